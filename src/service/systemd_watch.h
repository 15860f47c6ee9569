#pragma once
// What systemd hears from the service (a Type=notify unit): READY=1 once the
// REST listener accepts connections, WATCHDOG=1 at half the watchdog
// interval for as long as the process serves, and STOPPING=1 when the
// shutdown begins. Without NOTIFY_SOCKET nothing is sent and no thread runs.
//
// "Serving" is what can be checked cheaply and still says something: the
// REST listener answers an HTTP request on loopback (the token-less alive
// route; any answer counts, also a 503 at the connection cap, because the
// accept loop and a connection thread gave it), and every worker pool's
// dispatcher comes round its loop. Busy workers do not count against it: a
// pool at full load is serving. A round that fails sends nothing, so a
// process that stays stuck for the whole interval is restarted by systemd.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "src/platform/result.h"
#include "src/platform/systemd_notify.h"

namespace tessaline::service {

// Whether an HTTP server on 127.0.0.1 (or ::1) at `port` answers a POST of
// "/api/v1/data/isalive" with a status line within `timeout`.
platform::Status RestAnswers(std::uint16_t port, std::chrono::milliseconds timeout);

class SystemdWatch {
 public:
  struct Probes {
    // Blocks until the REST listener is bound (its port) or has stopped (0).
    std::function<std::uint16_t()> waitForListener;
    // Whether the process serves (given the REST port and the time a check
    // may take).
    std::function<platform::Status(std::uint16_t, std::chrono::milliseconds)> serving;
  };

  SystemdWatch(platform::SystemdNotifier notifier,
               std::optional<std::chrono::microseconds> watchdog, Probes probes);
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  static std::unique_ptr<SystemdWatch> FromEnvironment(Probes probes);
  ~SystemdWatch();
  SystemdWatch(const SystemdWatch&) = delete;
  SystemdWatch& operator=(const SystemdWatch&) = delete;

  // Starts the thread that sends READY=1 and then the watchdog notices.
  void Start();
  // Ends the watchdog notices, then sends STOPPING=1. Idempotent.
  void Stopping();

 private:
  void Run();
  // Ends the thread; false when it was ended before.
  bool EndThread();
  // Waits `period` or until Stopping; false once stopping.
  bool Sleep(std::chrono::microseconds period);

  const platform::SystemdNotifier notifier_;
  const std::optional<std::chrono::microseconds> watchdog_;
  const Probes probes_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace tessaline::service
