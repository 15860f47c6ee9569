// What systemd hears, with the serving checks injected: READY=1 only once the
// listener is bound, WATCHDOG=1 only while the checks pass, STOPPING=1 last
// and nothing after it. And the REST check itself against loopback servers
// that answer, that accept and stay silent, and that are not there.

#include "src/service/systemd_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::service {
namespace {

using namespace std::chrono_literals;

class NotifySocket {
 public:
  NotifySocket() : name_("@tessaline-watch-test-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "%s", name_.c_str() + 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(SystemdWatchTest, WatchdogNoticesOnlyWhileServingAndNothingAfterStopping) {
  NotifySocket notify;
  std::atomic<bool> serving{true};
  SystemdWatch watch(platform::SystemdNotifier(notify.name()), std::chrono::microseconds(200000),
                     {[] { return std::uint16_t{8080}; },
                      [&](std::uint16_t port, std::chrono::milliseconds) -> platform::Status {
                        EXPECT_EQ(port, 8080);
                        if (serving) return platform::Ok();
                        return platform::ErrorT::Plain("stuck");
                      }});
  watch.Start();
  EXPECT_EQ(notify.Next(5s), "READY=1\nSTATUS=Serving on port 8080");
  EXPECT_EQ(notify.Next(5s), "WATCHDOG=1");
  EXPECT_EQ(notify.Next(5s), "WATCHDOG=1");
  serving = false;
  // At most one notice of a check already made; then silence while stuck.
  if (notify.Next(150ms).has_value()) {
    EXPECT_EQ(notify.Next(500ms), std::nullopt) << "a notice while the checks fail";
  }
  serving = true;
  EXPECT_EQ(notify.Next(5s), "WATCHDOG=1");
  watch.Stopping();
  std::optional<std::string> last;
  while (auto next = notify.Next(100ms)) last = next;
  EXPECT_EQ(last, "STOPPING=1");
  watch.Stopping();
  EXPECT_EQ(notify.Next(300ms), std::nullopt) << "a notice after STOPPING=1";
}

TEST(SystemdWatchTest, NoReadyWhenTheListenerNeverBinds) {
  struct Case {
    const char* what;
    std::optional<std::chrono::microseconds> watchdog;
  } cases[] = {{"with a watchdog", std::chrono::microseconds(100000)},
               {"without one", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket notify;
    {
      SystemdWatch watch(platform::SystemdNotifier(notify.name()), c.watchdog,
                         {[] { return std::uint16_t{0}; },
                          [](std::uint16_t, std::chrono::milliseconds) { return platform::Ok(); }});
      watch.Start();
      EXPECT_EQ(notify.Next(500ms), std::nullopt);
      watch.Stopping();
    }
    EXPECT_EQ(notify.Next(1s), "STOPPING=1");
  }
}

// A loopback TCP listener; `answer` is written to each connection accepted
// once its request has arrived, or nothing is accepted when it is unset.
class Loopback {
 public:
  explicit Loopback(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (answer_) {
      thread_ = std::thread([this] {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buf[1024];
        (void)::recv(conn, buf, sizeof buf, 0);
        (void)::send(conn, answer_->data(), answer_->size(), MSG_NOSIGNAL);
        ::close(conn);
      });
    }
  }
  ~Loopback() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<std::string> answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(RestAnswersTest, OnlyAnHTTPAnswerCounts) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;
    bool answers;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      // The connection cap's refusal still comes from the accept loop.
      {"503 at the connection cap", "HTTP/1.1 503 Service Unavailable\r\n\r\n", true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false},
      {"closed without a word", "", false},
      // The kernel completes the handshake from the backlog: connecting
      // alone proves nothing about the accept loop.
      {"accepts nothing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loopback server(c.answer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RestAnswers(server.port(), 500ms).ok(), c.answers);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the time-out was not kept";
  }
}

}  // namespace
}  // namespace tessaline::service
