// The systemd notices: the datagram that reaches the socket NOTIFY_SOCKET
// names, for a path and for an abstract name, and the watchdog interval read
// from WATCHDOG_USEC and WATCHDOG_PID.

#include "src/platform/systemd_notify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace tessaline::platform {
namespace {

// A datagram socket bound to `address` ("@name": abstract) that the test
// reads notices from.
class Receiver {
 public:
  explicit Receiver(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address.front() == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
      path_ = address;
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~Receiver() {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "<none>" after 5 seconds.
  std::string Next() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string path_;
};

std::string UniqueName(const char* what) {
  return fmt::format("tessaline-notify-{}-{}", what, ::getpid());
}

TEST(SystemdNotifierTest, SendsEachNoticeAsOneDatagramToAPathOrAnAbstractName) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // The abstract name's length counts its bytes only: a trailing NUL, or a
  // '@' left in place, would name another socket and fail to reach this one.
  for (const std::string& address :
       {dir + "/" + UniqueName("path"), "@" + UniqueName("abstract")}) {
    SCOPED_TRACE(address);
    Receiver receiver(address);
    ASSERT_TRUE(receiver.bound());
    SystemdNotifier notifier(address);
    ASSERT_TRUE(notifier.Enabled());
    for (const std::string notice :
         {"READY=1\nSTATUS=Serving on port 8080", "WATCHDOG=1", "STOPPING=1"}) {
      ASSERT_TRUE(notifier.Notify(notice).ok());
      EXPECT_EQ(receiver.Next(), notice);
    }
  }
}

TEST(SystemdNotifierTest, WithoutASocketNothingIsSentAndBadAddressesFail) {
  EXPECT_FALSE(SystemdNotifier().Enabled());
  EXPECT_TRUE(SystemdNotifier().Notify("READY=1").ok());
  EXPECT_TRUE(SystemdNotifier("").Notify("READY=1").ok());
  EXPECT_FALSE(SystemdNotifier("relative/socket").Notify("READY=1").ok());
  EXPECT_FALSE(SystemdNotifier("/" + std::string(200, 'x')).Notify("READY=1").ok());
  EXPECT_FALSE(SystemdNotifier("/nonexistent-dir/socket").Notify("READY=1").ok());
}

struct IntervalCase {
  const char* usec;
  const char* pid;
  std::optional<long long> expected;  // microseconds
};

TEST(WatchdogIntervalTest, ReadsTheIntervalMeantForThisProcess) {
  constexpr long kSelf = 4242;
  const IntervalCase cases[] = {
      {"30000000", "", 30000000},          // no WATCHDOG_PID: ours
      {"30000000", "4242", 30000000},      // ours by pid
      {"30000000", "4243", std::nullopt},  // a parent's
      {"30000000", "42x", std::nullopt},
      {"", "", std::nullopt},  // no watchdog
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"15s", "", std::nullopt},
      {"1", "", 1},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(fmt::format("WATCHDOG_USEC={} WATCHDOG_PID={}", c.usec, c.pid));
    const auto got = WatchdogInterval(c.usec, c.pid, kSelf);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace tessaline::platform
