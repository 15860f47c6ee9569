#pragma once
// Readiness, stopping and watchdog notices to systemd (a Type=notify unit),
// over the documented datagram protocol: one AF_UNIX SOCK_DGRAM datagram of
// newline-separated "KEY=VALUE" assignments sent to the socket that
// NOTIFY_SOCKET names (a path, or an abstract-namespace name when it starts
// with '@'). Outside systemd NOTIFY_SOCKET is unset and every notice is
// dropped without a word.
//
// Our own few lines instead of libsystemd's sd_notify: the protocol is one
// sendto, its message format is what the tests check, and the service and
// its package need one library fewer.
//
// WATCHDOG_USEC (with WATCHDOG_PID naming this process, when set) is the
// watchdog interval the unit's WatchdogSec= gives; notices should come at
// half of it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::platform {

class SystemdNotifier {
 public:
  // Notices to nobody (all dropped).
  SystemdNotifier() = default;
  // Notices to the socket `address` names ("" drops them).
  explicit SystemdNotifier(std::string address) : address_(std::move(address)) {}
  // From NOTIFY_SOCKET.
  static SystemdNotifier FromEnvironment();

  // Whether notices go anywhere.
  bool Enabled() const { return !address_.empty(); }

  // Sends `state`, e.g. "READY=1\nSTATUS=Serving". A disabled notifier
  // returns Ok; a failure to reach the socket is the error.
  Status Notify(std::string_view state) const;

 private:
  std::string address_;
};

// The interval systemd expects watchdog notices in: WATCHDOG_USEC (whole
// microseconds, above 0) when WATCHDOG_PID is unset or names `pid`; none
// otherwise.
std::optional<std::chrono::microseconds> WatchdogInterval(std::string_view usec,
                                                          std::string_view watchdogPid, long pid);
// The same from the environment and this process's id.
std::optional<std::chrono::microseconds> WatchdogIntervalFromEnvironment();

}  // namespace tessaline::platform
