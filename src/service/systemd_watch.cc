/*
 * Tells systemd over the notify socket how the service stands, from one background thread that
 * owns the ready and watchdog notices. The thread blocks until the listener's port is known,
 * announces readiness, then alternates a serving check with an interruptible sleep. RestAnswers is
 * a bounded loopback HTTP exchange with a given port, built on non-blocking sockets that all share
 * one deadline. The mutex guards the stop flag and the thread handle; the flag is set once and
 * never cleared, so a stopped watch cannot be started again.
 */
#include "src/service/systemd_watch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "src/platform/log.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;

// The longest a serving check may take: a stuck part must not hold the
// loop past the next notice.
constexpr std::chrono::milliseconds kMaxCheck{5000};

// Closes the socket on each return path of AskOnce. It must not be copied, since both copies would
// close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so a signal that interrupts poll does not extend the wait.
    // Whole milliseconds only: with 0.9 ms left this is 0 and counts as a time-out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return (p.revents & events) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One HTTP exchange with the server at `addr`; true when a status line came.
bool AskOnce(const sockaddr* addr, socklen_t length, Clock::time_point deadline) {
  Fd sock{::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  if (::connect(sock.fd, addr, length) != 0) {
    if (errno != EINPROGRESS || !WaitFor(sock.fd, POLLOUT, deadline)) return false;
    // Writable only means the connect has finished, not that it succeeded; SO_ERROR holds its
    // outcome, for example a refused connection.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  constexpr std::string_view kRequest =
      "POST /api/v1/data/isalive HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    if (!WaitFor(sock.fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here instead of a SIGPIPE,
    // which by default ends the process. A short send advances `sent` and the loop sends the rest.
    const ssize_t n = ::send(sock.fd, kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  std::string got;
  // The prefix may arrive in pieces, so bytes are gathered until all 9 can be compared; the status
  // code after them is never looked at.
  while (got.size() < kStatusLine.size()) {
    if (!WaitFor(sock.fd, POLLIN, deadline)) return false;
    char buf[64];
    const ssize_t n = ::recv(sock.fd, buf, sizeof(buf), 0);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got.compare(0, kStatusLine.size(), kStatusLine) == 0;
}

}  // namespace

platform::Status RestAnswers(std::uint16_t port, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both attempts share the deadline: a refused IPv4 connect fails at once and leaves the time to
  // IPv6, while one that times out leaves none.
  if (AskOnce(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), deadline)) return platform::Ok();
  // A host with IPv6 alone.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  if (AskOnce(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), deadline)) return platform::Ok();
  return platform::ErrorT::Plain("the REST listener did not answer on loopback");
}

SystemdWatch::SystemdWatch(platform::SystemdNotifier notifier,
                           std::optional<std::chrono::microseconds> watchdog, Probes probes)
    : notifier_(std::move(notifier)), watchdog_(watchdog), probes_(std::move(probes)) {}

std::unique_ptr<SystemdWatch> SystemdWatch::FromEnvironment(Probes probes) {
  return std::make_unique<SystemdWatch>(platform::SystemdNotifier::FromEnvironment(),
                                        platform::WatchdogIntervalFromEnvironment(),
                                        std::move(probes));
}

SystemdWatch::~SystemdWatch() { EndThread(); }

void SystemdWatch::Start() {
  if (!notifier_.Enabled()) return;
  // Under the lock: the shutdown may call Stopping at the same moment.
  std::lock_guard lock(mu_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "systemd-watch");
    Run();
  });
}

bool SystemdWatch::EndThread() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    stopping_ = true;
    // The handle is moved out under the lock but joined after it is released, because Run and
    // Sleep take the same mutex and a join under it would deadlock.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
  return true;
}

void SystemdWatch::Stopping() {
  // The thread ends first, so that no watchdog notice follows STOPPING=1. A
  // READY=1 not sent yet is not sent at all: the listener never served.
  if (!EndThread()) return;
  if (platform::Status s = notifier_.Notify("STOPPING=1"); !s.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kStop, s.error()).Warnf("systemd notice failed");
  }
}

bool SystemdWatch::Sleep(std::chrono::microseconds period) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, period, [&] { return stopping_; });
}

void SystemdWatch::Run() {
  // Setting the stop flag does not wake this call, so EndThread's join lasts until the probe
  // returns.
  const std::uint16_t port = probes_.waitForListener();
  {
    std::lock_guard lock(mu_);
    // The listener could not bind (the start fails) or the shutdown came
    // first.
    if (port == 0 || stopping_) return;
  }
  auto log = [](std::string_view op, const platform::ErrorT& err) {
    return clog::LogFields(clog::mod::kData, op, err);
  };
  if (platform::Status s =
          notifier_.Notify(fmt::format("READY=1\nSTATUS=Serving on port {}", port));
      !s.ok()) {
    log(clog::op::kInit, s.error()).Warnf("systemd notice failed");
  }
  if (!watchdog_) return;
  const std::chrono::microseconds period = *watchdog_ / 2;
  // For a 30 s watchdog the period is 15 s and the check gets min(5000, 7501) = 5000 ms; for 4 s
  // they are 2 s and 1001 ms. The added millisecond keeps a tiny interval from rounding down to 0.
  const auto check = std::min(kMaxCheck, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             period / 2 + std::chrono::milliseconds(1)));
  do {
    platform::Status serving = probes_.serving(port, check);
    if (!serving.ok()) {
      log(clog::op::kKeepalive, serving.error())
          .Warnf("The service is not serving; no watchdog notice to systemd");
      // In a do-while this jumps to the condition, so a failed round still sleeps a full period
      // before the next check.
      continue;
    }
    if (platform::Status s = notifier_.Notify("WATCHDOG=1"); !s.ok()) {
      log(clog::op::kKeepalive, s.error()).Warnf("systemd notice failed");
    }
  } while (Sleep(period));
}

}  // namespace tessaline::service
