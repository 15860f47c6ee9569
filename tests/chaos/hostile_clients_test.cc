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
// A second case drips bodies that no handler reads into connections over the
// cap, and counts how many alive calls still get through.
//
// Settings (environment): TESSALINE_CHAOS_SLOWLORIS (100),
// TESSALINE_CHAOS_SILENT (20), TESSALINE_CHAOS_AGENTS (4),
// TESSALINE_CHAOS_SECONDS (each run, 8), TESSALINE_CHAOS_SLOW_BODIES (150),
// TESSALINE_CHAOS_CONNECTIONS (the service's cap in the second case, 120; 0
// for its default).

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

// The attackers that hold connections, of three kinds: slow heads send an
// endless head one byte a second; silent bodies send a whole head (announcing
// a body) and then nothing; slow bodies send a whole head and then its body
// one byte every two seconds. A connection the service closes is opened
// again a second later, so the attack keeps its size. One thread polls them
// all.
struct AttackMix {
  int slowHeads = 0;
  int silentBodies = 0;
  std::string silentHead;
  int slowBodies = 0;
  std::string slowBodyHead;
};

class HoldingAttack {
 public:
  HoldingAttack(std::uint16_t port, AttackMix mix) : port_(port), mix_(std::move(mix)) {
    auto add = [&](int n, Kind kind) {
      for (int i = 0; i < n; ++i) conns_.push_back(Conn{kind});
    };
    add(mix_.slowHeads, Kind::kSlowHead);
    add(mix_.silentBodies, Kind::kSilentBody);
    add(mix_.slowBodies, Kind::kSlowBody);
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
  enum class Kind { kSlowHead, kSilentBody, kSlowBody };
  struct Conn {
    Kind kind = Kind::kSlowHead;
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

  void Send(const Conn& c, const std::string& bytes) {
    (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void Tick(Conn& c, Clock::time_point now) {
    if (c.fd < 0) {
      if (now < c.next) return;
      c.fd = ConnectLoopback(port_, false);
      c.sent = 0;
      c.next = now;
      if (c.fd < 0) {
        c.next = now + 1s;
        return;
      }
      opened_++;
      open_++;
      if (c.kind == Kind::kSilentBody) Send(c, mix_.silentHead);
      if (c.kind == Kind::kSlowBody) {
        Send(c, mix_.slowBodyHead);
        c.next = now + 2s;
      }
    }
    if (c.kind == Kind::kSilentBody || now < c.next) return;
    if (c.kind == Kind::kSlowHead) {
      const char b = SlowByte(c.sent);
      if (::send(c.fd, &b, 1, MSG_NOSIGNAL) == 1) c.sent++;
      c.next = now + 1s;
    } else {
      (void)::send(c.fd, "a", 1, MSG_NOSIGNAL);
      c.next = now + 2s;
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
  const AttackMix mix_;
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
  const int fd = ConnectLoopback(port, true);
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

// Raises the descriptor limit to its hard limit, for an attack of `needed`
// descriptors here and in the service, which inherits the limit; false
// (and `why`) when the hard limit is too low.
bool RaiseDescriptorLimit(std::size_t needed, std::string* why) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    *why = "getrlimit failed";
    return false;
  }
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
    *why = "needs " + std::to_string(needed) + " descriptors, the hard limit is " +
           std::to_string(files.rlim_max);
    return false;
  }
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    *why = "setrlimit failed";
    return false;
  }
  return true;
}

class HostileClientsTest : public E2ETest {};

TEST_F(HostileClientsTest, AgentsGetRightAnswersOrCodedRefusalsWhileAttacked) {
  const int slow = static_cast<int>(EnvNumber("TESSALINE_CHAOS_SLOWLORIS", 100));
  const int silent = static_cast<int>(EnvNumber("TESSALINE_CHAOS_SILENT", 20));
  const int agents = static_cast<int>(EnvNumber("TESSALINE_CHAOS_AGENTS", 4));
  const auto each = std::chrono::seconds(EnvNumber("TESSALINE_CHAOS_SECONDS", 8));

  std::string why;
  if (!RaiseDescriptorLimit(static_cast<std::size_t>(2 * (slow + silent) + 256), &why)) {
    GTEST_SKIP() << why;
  }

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
  AttackMix mix;
  mix.slowHeads = slow;
  mix.silentBodies = silent;
  mix.silentHead = silentHead;
  HoldingAttack holding(port, mix);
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

// Connections that announce a body to a route that has no use for it and
// send it a byte every two seconds, over the connection cap: the service
// answers them at once and closes them, or evicts them as stalled, so that
// callers still find room. The long run (scripts/chaos.sh --hostile) uses
// the default cap of 500 and 600 such connections.
TEST_F(HostileClientsTest, SlowBodiesNobodyReadsLeaveRoomForCallers) {
  const int dripping = static_cast<int>(EnvNumber("TESSALINE_CHAOS_SLOW_BODIES", 150));
  // 0 keeps the service's default cap.
  const long cap = EnvNumber("TESSALINE_CHAOS_CONNECTIONS", 120);
  const auto span = std::chrono::seconds(EnvNumber("TESSALINE_CHAOS_SECONDS", 8));
  constexpr int kCalls = 20;
  std::string why;
  if (!RaiseDescriptorLimit(static_cast<std::size_t>(2 * dripping + 256), &why)) {
    GTEST_SKIP() << why;
  }

  Env overrides;
  if (cap > 0) overrides["TESSALINE_MAX_CONNECTIONS"] = std::to_string(cap);
  ServiceProcess service(*instance_, overrides);
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  const auto port = static_cast<std::uint16_t>(std::stoul(instance_->Get("DATA_SERVER_PORT")));

  AttackMix mix;
  mix.slowBodies = dripping;
  mix.slowBodyHead =
      "POST /api/v1/objects/no_such_route HTTP/1.1\r\nHost: a\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n";
  HoldingAttack holding(port, mix);
  std::this_thread::sleep_for(3s);  // the attackers take their places

  int answered = 0;
  std::string firstMiss;
  for (int i = 0; i < kCalls; ++i) {
    const Response r = Post(instance_->Url("/api/v1/data/isalive"), "", {});
    if (r.status == 200) {
      answered++;
    } else if (firstMiss.empty()) {
      firstMiss = std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(span) / kCalls);
  }
  const std::size_t open = holding.Open();
  holding.Stop();
  std::cout << "slow bodies: " << dripping << " connections dripping into 200,000-byte bodies, cap "
            << (cap > 0 ? std::to_string(cap) : std::string("default")) << "; " << holding.Opened()
            << " opened, " << holding.ClosedByService() << " closed by the service, " << open
            << " open at the end; alive answered 200: " << answered << " of " << kCalls << " over "
            << span.count() << " s (goal at least 18)" << std::endl;

  ASSERT_TRUE(service.Running()) << service.Log();
  EXPECT_GE(answered, 18) << "first miss: " << firstMiss;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
}

}  // namespace
}  // namespace tessaline::e2e
