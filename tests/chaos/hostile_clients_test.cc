// Slow and hostile clients against the service while normal agents keep
// uploading: connections that send their head one byte a second, connections
// that announce a 4 MiB body and send nothing, heads too large and request
// lines that are not HTTP. The service must stay up, answer every bad request
// with 400 or 431 (or the coded 503 when it is full) and close it, and give
// the agents only right answers or the coded 503.
//
// The agents run once quietly and once under attack, for the same time, and
// the figures of both runs are printed; the latency goal is read from them
// (scripts/chaos.sh --slow-clients), never asserted here.
//
// Settings (environment): TESSALINE_CHAOS_SLOWLORIS (100),
// TESSALINE_CHAOS_SILENT (20), TESSALINE_CHAOS_AGENTS (4),
// TESSALINE_CHAOS_SECONDS (each run, 8).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "tests/chaos/chaos_support.h"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A non-blocking TCP connection to 127.0.0.1:port; -1 on failure.
int Connect(std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The attackers that hold connections: `slow` of them send an endless head
// one byte a second, `silent` of them send a whole head announcing 4 MiB
// and then nothing. A connection the service closes is opened again a
// second later, so the attack keeps its size. One thread polls them all.
class HoldingAttack {
 public:
  HoldingAttack(std::uint16_t port, int slow, int silent, std::string silentHead)
      : port_(port), silentHead_(std::move(silentHead)) {
    conns_.resize(static_cast<std::size_t>(slow + silent));
    for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i].slow = i < std::size_t(slow);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingAttack() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_) Close(c);
  }
  std::size_t Opened() const { return opened_.load(); }
  std::size_t ClosedByService() const { return closed_.load(); }
  std::size_t Open() const { return open_.load(); }

 private:
  struct Conn {
    bool slow = true;
    int fd = -1;
    std::size_t sent = 0;  // of the slow head
    Clock::time_point next{};
  };

  // The n-th byte of an endless head: a request line, then fields without end.
  static char SlowByte(std::size_t n) {
    static const std::string kStart = "POST /api/v1/objects/upload_chunk HTTP/1.1\r\nHost: a\r\n";
    static const std::string kField = "X-Slow: a\r\n";
    return n < kStart.size() ? kStart[n] : kField[(n - kStart.size()) % kField.size()];
  }

  void Close(Conn& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    open_--;
  }

  void Tick(Conn& c, Clock::time_point now) {
    if (c.fd < 0) {
      if (now < c.next) return;
      c.fd = Connect(port_, false);
      c.sent = 0;
      c.next = now;
      if (c.fd < 0) {
        c.next = now + 1s;
        return;
      }
      opened_++;
      open_++;
      if (!c.slow) (void)::send(c.fd, silentHead_.data(), silentHead_.size(), MSG_NOSIGNAL);
    }
    if (c.slow && now >= c.next) {
      const char b = SlowByte(c.sent);
      if (::send(c.fd, &b, 1, MSG_NOSIGNAL) == 1) c.sent++;
      c.next = now + 1s;
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    char sink[4096];
    while (!stop_) {
      const auto now = Clock::now();
      fds.clear();
      which.clear();
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Tick(conns_[i], now);
        if (conns_[i].fd >= 0) {
          fds.push_back({conns_[i].fd, POLLIN, 0});
          which.push_back(i);
        }
      }
      (void)::poll(fds.data(), fds.size(), 100);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Conn& c = conns_[which[k]];
        // Whatever the service answers is read and dropped; its close ends
        // the connection, which comes back a second later.
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          Close(c);
          closed_++;
          c.next = Clock::now() + 1s;
        }
      }
    }
  }

  const std::uint16_t port_;
  const std::string silentHead_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, closed_{0}, open_{0};
  std::thread thread_;
};

// One bad request on a connection of its own: the status of the answer
// ("" when none came) and whether the service closed the connection within
// `limit`.
struct BadAnswer {
  std::string head;
  int status = 0;
  bool closed = false;
};

BadAnswer SendBad(std::uint16_t port, const std::string& request, std::chrono::seconds limit) {
  BadAnswer out;
  const int fd = Connect(port, true);
  if (fd < 0) return out;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The service may answer and close before all of a large head is sent.
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      out.closed = true;
      break;
    }
    if (n < 0) break;  // the time-out
    out.head.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.head.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(out.head.c_str() + 9);
  return out;
}

struct BadCase {
  const char* name;
  std::string request;
  std::vector<int> statuses;  // the answers it may get besides the coded 503
};

std::vector<BadCase> BadCases() {
  const std::string big(100 << 10, 'a');
  std::string many = "GET /api/v1/data/isalive HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 40; ++i)
    many += "X-Fill-" + std::to_string(i) + ": " + big.substr(0, 32 << 10) + "\r\n";
  return {
      {"one field over 64 KiB",
       "GET /api/v1/data/isalive HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n",
       {400, 431}},
      {"head over 1 MiB in fields of 32 KiB", many + "\r\n", {400, 431}},
      {"binary request line", std::string("\x16\x03\x01\x02\x00 garbage\r\n\r\n", 18), {400}},
      {"request line without target", "GET\r\n\r\n", {400}},
      {"request line of spaces", "   \r\nHost: a\r\n\r\n", {400}},
      {"unknown version", "GET / HTTP/7.3\r\nHost: a\r\n\r\n", {400}},
      {"negative length",
       "POST /api/v1/objects/upload_chunk HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n",
       {400}},
      {"no Host on HTTP/1.1", "GET /api/v1/data/isalive HTTP/1.1\r\n\r\n", {400}},
  };
}

// Sends every bad case in turn, twenty a second, until stopped; what went
// against the expectation is collected in `wrong`. (The pace keeps the
// client's own work from taking the machine's cores from the service.)
void SendBadCases(std::uint16_t port, const std::atomic<bool>& stop, std::size_t& sent,
                  std::vector<std::string>& wrong) {
  const std::vector<BadCase> cases = BadCases();
  while (!stop) {
    for (const BadCase& c : cases) {
      if (stop) break;
      const BadAnswer a = SendBad(port, c.request, 20s);
      sent++;
      std::this_thread::sleep_for(50ms);
      Response asResponse;
      asResponse.status = a.status;
      const std::size_t body = a.head.find("\r\n\r\n");
      if (body != std::string::npos) asResponse.body = a.head.substr(body + 4);
      const bool expected =
          std::find(c.statuses.begin(), c.statuses.end(), a.status) != c.statuses.end() ||
          IsCodedBusy(asResponse);
      if (!expected || !a.closed) {
        wrong.push_back(std::string(c.name) + ": status " + std::to_string(a.status) +
                        (a.closed ? "" : ", connection left open") + ": " + a.head.substr(0, 200));
      }
    }
  }
}

class HostileClientsTest : public E2ETest {};

TEST_F(HostileClientsTest, AgentsGetRightAnswersOrCodedRefusalsWhileAttacked) {
  const int slow = static_cast<int>(EnvNumber("TESSALINE_CHAOS_SLOWLORIS", 100));
  const int silent = static_cast<int>(EnvNumber("TESSALINE_CHAOS_SILENT", 20));
  const int agents = static_cast<int>(EnvNumber("TESSALINE_CHAOS_AGENTS", 4));
  const auto each = std::chrono::seconds(EnvNumber("TESSALINE_CHAOS_SECONDS", 8));

  // Descriptors for the attack here and in the service, which inherits them.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = static_cast<rlim_t>(2 * (slow + silent) + 256);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
    GTEST_SKIP() << "needs " << needed << " descriptors, the hard limit is " << files.rlim_max;
  }
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  ServiceProcess service(*instance_);
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  const auto port = static_cast<std::uint16_t>(std::stoul(instance_->Get("DATA_SERVER_PORT")));
  MemorySampler memory(service.Pid());

  const AgentOutcome quiet = RunAgents(*instance_, agents, each);

  const auto tier = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  const std::string silentHead =
      "POST /api/v1/objects/upload_chunk HTTP/1.1\r\nHost: a\r\n" + instance_->AuthHeader() +
      "\r\n" + UploadArg(1, tier, Md5Base64(Bytes(4 << 20, 1))) +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: 4194304\r\n\r\n";
  HoldingAttack holding(port, slow, silent, silentHead);
  std::atomic<bool> stopBad = false;
  std::size_t badSent = 0;
  std::vector<std::string> badWrong;
  std::thread bad([&] { SendBadCases(port, stopBad, badSent, badWrong); });
  // The attackers take their places before the agents start.
  std::this_thread::sleep_for(2s);
  const AgentOutcome attacked = RunAgents(*instance_, agents, each);
  stopBad = true;
  bad.join();
  const std::size_t holdingOpen = holding.Open();
  holding.Stop();
  memory.Stop();

  // The service runs with its default limits: 300 chunk buffers.
  const std::size_t ceilingKiB = (300 * platform::kChunkBufSize + (64u << 20)) / 1024;
  std::cout << "slow clients: " << slow << " slow heads, " << silent << " silent bodies, "
            << holding.Opened() << " opened, " << holding.ClosedByService()
            << " closed by the service, " << holdingOpen << " open at the end; " << badSent
            << " bad requests; " << agents << " agents, " << each.count() << " s each run"
            << std::endl;
  std::cout << "slow clients: quiet    uploads " << Figures(quiet.uploadMs) << " refused "
            << quiet.refused << std::endl;
  std::cout << "slow clients: attacked uploads " << Figures(attacked.uploadMs) << " refused "
            << attacked.refused << std::endl;
  const double ratio = quiet.uploadMs.Percentile(99) > 0
                           ? attacked.uploadMs.Percentile(99) / quiet.uploadMs.Percentile(99)
                           : 0;
  std::cout << "slow clients: p99 attacked/quiet " << ratio << " (goal at most 2); resident peak "
            << memory.PeakKiB() << " KiB, ceiling " << ceilingKiB << " KiB" << std::endl;

  ASSERT_TRUE(service.Running()) << service.Log();
  for (const auto* outcome : {&quiet, &attacked}) {
    EXPECT_TRUE(outcome->wrong.empty())
        << outcome->wrong.size() << " wrong answers, first: " << outcome->wrong.front();
    EXPECT_GT(outcome->uploads, 0u);
  }
  EXPECT_TRUE(badWrong.empty()) << badWrong.size() << " of " << badSent
                                << " bad requests answered wrongly, first: " << badWrong.front();
  EXPECT_GT(badSent, 0u);
  EXPECT_LT(memory.PeakKiB(), ceilingKiB);
  EXPECT_EQ(Post(instance_->Url("/api/v1/data/isalive"), "", {}).status, 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
}

}  // namespace
}  // namespace tessaline::e2e
