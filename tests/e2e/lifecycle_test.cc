// The service process's life: start-up failures, signals while uploads are in
// flight, and a diagnostics port that is taken. Each test provisions a stack
// of its own on the running peers and drives tessaline-data over HTTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"

namespace tessaline::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening TCP socket, closed at the end of its scope.
class Listener {
 public:
  // Port 0 picks a free port.
  Listener(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// Uploads whose bodies arrive slowly, each on its own thread.
class SlowUploads {
 public:
  SlowUploads(const Instance& instance, int n) : sent_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      bodies_.push_back(Bytes(2 << 20, static_cast<unsigned>(100 + i)));
      results_.emplace_back();
    }
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &instance, i] {
        const std::string& body = bodies_[static_cast<std::size_t>(i)];
        results_[static_cast<std::size_t>(i)] = SlowPost(
            instance.Url("/api/v1/objects/upload_chunk"), body,
            {instance.AuthHeader(),
             UploadArg(1, static_cast<std::uint32_t>(std::stoul(instance.Get("PLAIN_TIER_ID"))),
                       Md5Base64(body))},
            kPieces, kPause, &sent_[static_cast<std::size_t>(i)]);
        done_.fetch_add(1);
      });
    }
  }
  ~SlowUploads() { Join(); }

  // Waits until every upload has had its first piece on the wire for a
  // while: libcurl asks for the second piece only after it sent the first.
  bool WaitUnderWay() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    const std::size_t piece = bodies_[0].size() / kPieces;
    for (;;) {
      bool all = true;
      for (auto& sent : sent_) all = all && sent.load() >= 2 * piece;
      if (all) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  int Done() const { return done_.load(); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::vector<Response>& Results() const { return results_; }

  static constexpr std::size_t kPieces = 10;
  static constexpr std::chrono::milliseconds kPause{150};

 private:
  std::vector<std::string> bodies_;
  std::vector<Response> results_;
  std::vector<std::atomic<std::size_t>> sent_;
  std::atomic<int> done_{0};
  std::vector<std::thread> threads_;
};

// A datagram socket at a path of its own, which a service started with
// NOTIFY_SOCKET naming it sends its systemd notices to.
class NotifySocket {
 public:
  NotifySocket() : path_("/tmp/tessaline-notify-" + std::to_string(::getpid()) + ".sock") {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // The next notice, or nothing when `limit` passes first.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

using LifecycleTest = E2ETest;

// Under a Type=notify unit: READY=1 once the REST listener accepts,
// WATCHDOG=1 at half the watchdog interval while the service serves, and
// STOPPING=1 when SIGTERM starts the shutdown, after which nothing more.
TEST_F(LifecycleTest, SystemdHearsReadyWatchdogAndStopping) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  ServiceProcess service(*instance_,
                         {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "2000000"}});
  service.Start();
  const std::optional<std::string> ready = notify.Next(120s);
  ASSERT_TRUE(ready.has_value()) << service.Log();
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Serving on port " + instance_->Get("DATA_SERVER_PORT"));
  // Sent once the listener accepts: the first request after it is served.
  EXPECT_EQ(Post(instance_->Url("/api/v1/data/isalive"), "", {}).status, 200);

  // Two notices a second apart (half of WATCHDOG_USEC), give or take.
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notify.Next(10s).value_or("<none>"), "WATCHDOG=1") << i;
  }
  const auto twoPeriods = std::chrono::steady_clock::now() - first;
  EXPECT_GE(twoPeriods, 1500ms) << "notices come faster than every second";

  service.Signal(SIGTERM);
  std::vector<std::string> notices;
  while (notices.empty() || notices.back() != "STOPPING=1") {
    std::optional<std::string> next = notify.Next(30s);
    ASSERT_TRUE(next.has_value()) << service.Log();
    notices.push_back(*next);
    if (*next != "STOPPING=1") {
      EXPECT_EQ(*next, "WATCHDOG=1");
    }
  }
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
  EXPECT_EQ(notify.Next(100ms), std::nullopt) << "a notice after STOPPING=1";
}

TEST_F(LifecycleTest, SigtermLetsTheUploadsInFlightFinish) {
  ServiceProcess service(*instance_);
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();

  constexpr int kUploads = 6;
  SlowUploads uploads(*instance_, kUploads);
  ASSERT_TRUE(uploads.WaitUnderWay());
  service.Signal(SIGTERM);

  // The listener closes at once, while the uploads are still arriving.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !refused && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    refused = !Post(instance_->Url("/api/v1/data/isalive"), "", {}).error.empty();
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(uploads.Done(), kUploads);

  uploads.Join();
  std::vector<std::string> chunks;
  for (const Response& r : uploads.Results()) {
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.status, 200) << r.body;
    chunks.push_back(nlohmann::json::parse(r.body).at("chunkid").get<std::string>());
  }
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();

  // Every answered upload is recorded whole: one object row and one chunk
  // row each, and one object in the bucket each.
  db::DB db = instance_->Database();
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM core_chunk_journal"), std::to_string(kUploads));
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM core_object_journal"), std::to_string(kUploads));
  for (const std::string& chunk : chunks) {
    const std::string object =
        Scalar(db, "SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", {chunk});
    EXPECT_TRUE(fs::exists(instance_->ObjectFile(object))) << chunk;
  }
  EXPECT_EQ(instance_->StoredObjects(), static_cast<std::size_t>(kUploads));

  EXPECT_EQ(service.Count("msg=\"Received SIGINT..\""), 1u);
  EXPECT_EQ(service.Count("msg=\"Tessaline Data Service going down...\""), 1u);
  EXPECT_EQ(service.Count("Error while starting data listener server closed"), 1u);
}

TEST_F(LifecycleTest, SecondSignalDuringShutdownChangesNothing) {
  ServiceProcess service(*instance_);
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();

  SlowUploads uploads(*instance_, 2);
  ASSERT_TRUE(uploads.WaitUnderWay());
  service.Signal(SIGINT);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       service.Count("Tessaline Data Service going down...") == 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // The shutdown now waits for the two uploads.
  service.Signal(SIGINT);
  service.Signal(SIGTERM);
  uploads.Join();
  for (const Response& r : uploads.Results()) EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
  EXPECT_EQ(service.Count("msg=\"Received SIGINT..\""), 1u);
  EXPECT_EQ(service.Count("msg=\"Tessaline Data Service going down...\""), 1u);
}

TEST_F(LifecycleTest, TakenDiagnosticsPortIsNotFatal) {
  Listener taken(instance_->Get("TESSALINE_DIAG_ADDR"), 6060);
  ASSERT_TRUE(taken.ok());
  ServiceProcess service(*instance_);
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();

  const std::string chunk = Bytes(70001, 7);
  Response up =
      Post(instance_->Url("/api/v1/objects/upload_chunk"), chunk,
           {instance_->AuthHeader(),
            UploadArg(3, static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
                      Md5Base64(chunk))});
  ASSERT_EQ(up.status, 200) << up.body;
  Response down =
      Post(instance_->Url("/api/v1/objects/download_chunk"), "",
           {instance_->AuthHeader(), "HLX-Arg: " + up.body.substr(0, up.body.find('\n'))});
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == chunk);

  // Only an info line records the listener's failure.
  EXPECT_EQ(service.Count("level=\"info\" msg=\"listen tcp " +
                          instance_->Get("TESSALINE_DIAG_ADDR") + ":6060: "),
            1u)
      << service.Log();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
}

// When the REST port cannot be bound, serving ends at once and, with no
// shutdown under way, the process ends as a failed start does: a fatal line
// and status 1, so that a supervisor restarts it.
TEST_F(LifecycleTest, TakenRESTPortEndsTheProcessWithStatus1) {
  Listener taken("0.0.0.0", std::stoi(instance_->Get("DATA_SERVER_PORT")));
  ASSERT_TRUE(taken.ok());
  ServiceProcess service(*instance_);
  service.Start();
  EXPECT_EQ(service.WaitExit(120s), 1) << service.Log();
  EXPECT_EQ(service.Count("Error while starting data listener listen tcp :" +
                          instance_->Get("DATA_SERVER_PORT") + ": "),
            1u)
      << service.Log();
  EXPECT_EQ(
      service.Count("level=\"fatal\" msg=\"The REST listener stopped, exiting, err: listen tcp :" +
                    instance_->Get("DATA_SERVER_PORT") + ": "),
      1u)
      << service.Log();
  EXPECT_EQ(service.Count("Tessaline Data Service going down..."), 0u);
}

// A start that cannot reach the database ends with status 1 before any queue
// consumer or the REST listener exists, at every log level; at level panic
// the fatal line itself is not written.
TEST_F(LifecycleTest, UnreachableDatabaseIsFatal) {
  Listener closed("127.0.0.1", 0);
  const std::string address = "127.0.0.1:" + std::to_string(closed.port());
  closed.Close();
  ASSERT_EQ(instance_->Admin({"params", "set", "dburi", address}), 0);
  struct Case {
    const char* level;
    std::size_t fatalLines;
  } cases[] = {{"info", 1}, {"panic", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::string output;
    ASSERT_EQ(instance_->Admin({"params", "set", "loglevel", c.level}, &output), 0) << output;
    std::filesystem::remove(instance_->dir + "/service.log");
    NotifySocket notify;
    ASSERT_TRUE(notify.ok());
    ServiceProcess service(*instance_, {{"NOTIFY_SOCKET", notify.path()}});
    service.Start();
    EXPECT_EQ(service.WaitExit(180s), 1) << service.Log();
    // systemd never hears READY=1 from a start that failed.
    EXPECT_EQ(notify.Next(100ms), std::nullopt);
    EXPECT_EQ(service.Count("level=\"fatal\" msg=\"Error initializing DB, exiting, err: "),
              c.fatalLines)
        << service.Log();
    EXPECT_EQ(service.Count("cloudBrokers Pool Inited"), 0u);
    EXPECT_EQ(service.Count("Starting starting insecure listener"), 0u);
    EXPECT_NE(Post(instance_->Url("/api/v1/data/isalive"), "", {}).error, "");
  }
}

}  // namespace
}  // namespace tessaline::e2e
