/*
 * Sends service state to systemd as single datagrams and works out the watchdog interval from the
 * environment. Notify opens a socket per call and lets Socket close it on every return path, so a
 * notifier keeps nothing but its address between calls.
 */
#include "src/platform/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "src/platform/env.h"

namespace tessaline::platform {
namespace {

// An owned socket descriptor.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket address of `address`: a path, or for "@name" the abstract name
// "\0name", whose length counts exactly its bytes (no terminating NUL).
Result<socklen_t> SocketAddress(const std::string& address, sockaddr_un& out) {
  // The zeroing supplies a path's terminating NUL, since only the characters of `address` are
  // copied below.
  std::memset(&out, 0, sizeof(out));
  out.sun_family = AF_UNIX;
  // With `>=`, one byte stays free for that NUL. `address` must not be empty, because front() is
  // read below; Notify returns earlier for an empty one.
  if (address.size() >= sizeof(out.sun_path)) {
    return ErrorT::Plain("NOTIFY_SOCKET is longer than a socket address");
  }
  std::memcpy(out.sun_path, address.data(), address.size());
  // The '@' is overwritten in place, so the size stays right: "@abc" gives base + 4, while the
  // path "/abc" gives base + 5.
  if (address.front() == '@') out.sun_path[0] = '\0';
  const auto base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  const auto length = static_cast<socklen_t>(address.size());
  // A path's terminating NUL is counted, as for bind.
  return address.front() == '@' ? base + length : base + length + 1;
}

}  // namespace

SystemdNotifier SystemdNotifier::FromEnvironment() {
  return SystemdNotifier(GetEnv("NOTIFY_SOCKET"));
}

Status SystemdNotifier::Notify(std::string_view state) const {
  if (!Enabled()) return Ok();
  if (address_.front() != '/' && address_.front() != '@') {
    return ErrorT::Plain("NOTIFY_SOCKET is neither a path nor an abstract name");
  }
  sockaddr_un addr{};
  auto length = SocketAddress(address_, addr);
  if (!length.ok()) return std::move(length).error();
  Socket sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return ErrorT::Plain(std::string("notify socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), *length);
  if (sent < 0) return ErrorT::Plain(std::string("notify: ") + std::strerror(errno));
  if (static_cast<std::size_t>(sent) != state.size()) return ErrorT::Plain("notify: short send");
  return Ok();
}

// A `watchdogPid` that is not a whole number also yields no interval, because an empty optional
// never equals `pid`.
std::optional<std::chrono::microseconds> WatchdogInterval(std::string_view usec,
                                                          std::string_view watchdogPid, long pid) {
  // from_chars stops at the first character it can't use, so the check on `end` is what rejects
  // "30s" instead of reading it as 30.
  auto whole = [](std::string_view text) -> std::optional<long long> {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  // A watchdog meant for another process (a parent that exported it).
  if (!watchdogPid.empty() && whole(watchdogPid) != pid) return std::nullopt;
  const std::optional<long long> n = whole(usec);
  if (!n || *n <= 0) return std::nullopt;
  return std::chrono::microseconds(*n);
}

std::optional<std::chrono::microseconds> WatchdogIntervalFromEnvironment() {
  return WatchdogInterval(GetEnv("WATCHDOG_USEC"), GetEnv("WATCHDOG_PID"),
                          static_cast<long>(::getpid()));
}

}  // namespace tessaline::platform
