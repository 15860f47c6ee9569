// /ready and /live while the service's dependencies go away and come back:
// each peer (MariaDB, ZooKeeper, Kafka, the S3 store) is stopped in turn and
// restarted, all in one run of the service. Only the database makes this
// instance not ready by default; the shared dependencies are reported down
// with 200, unless TESSALINE_READY_REQUIRES names them. A shutdown is not
// ready while the requests in progress finish. The peers must be this run's
// own (tests/e2e/readiness.sh starts them): they are stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ReadinessTest : public E2ETest {
 protected:
  void SetUp() override {
    if (std::getenv("TESSALINE_READINESS_OWN_PEERS") == nullptr) {
      GTEST_SKIP()
          << "stops its peers: run it through tests/e2e/readiness.sh, which starts its own";
    }
    E2ETest::SetUp();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      (void)service_->WaitExit();
    }
    service_.reset();
    E2ETest::TearDown();
  }

  // Stores pinged every 2 seconds, so that a stopped store shows soon.
  void StartService(const std::string& required) {
    Env env{{"TESSALINE_READY_PING_SECONDS", "2"}};
    if (!required.empty()) env["TESSALINE_READY_REQUIRES"] = required;
    service_.emplace(*instance_, env);
    service_->Start();
    ASSERT_TRUE(service_->WaitServing()) << service_->Log();
  }

  std::string Diag(const std::string& path) const { return instance_->Get("DIAG_URL") + path; }

  // Polls /ready until `done` holds for its answer or `limit` passes; the
  // last answer.
  Response WaitReady(const std::function<bool(const Response&)>& done, std::chrono::seconds limit) {
    Response r;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      r = Get(Diag("/ready"));
      if (done(r)) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < until);
    return r;
  }

  static json Body(const Response& r) { return json::parse(r.body, nullptr, false); }

  // The component's state in the answer ("absent" when it is not there).
  static std::string StateOf(const Response& r, const std::string& name) {
    const json body = Body(r);
    if (!body.is_object() || !body.contains("components") || !body["components"].contains(name)) {
      return "absent";
    }
    return body["components"][name].value("state", "absent");
  }

  static bool NamedDown(const Response& r, const std::string& name) {
    const json body = Body(r);
    return body.is_object() && body.contains("down") && body["down"].contains(name);
  }

  // 200 and every component up: the first round of pings has answered too.
  static bool AllUp(const Response& r) {
    const json body = Body(r);
    if (r.status != 200 || !body.is_object() || !body.contains("components")) return false;
    for (const auto& [name, component] : body["components"].items()) {
      if (component.value("state", "") != "up") return false;
    }
    return true;
  }

  static int Peer(const std::string& peer, const std::string& action) {
    const std::string command =
        "bash " TESSALINE_SOURCE_DIR "/tests/peers/" + peer + ".sh " + action + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }

  // Stops each peer in turn: its components must be reported down, failing
  // readiness (503 naming them under "down") exactly when `required` says so
  // of them, and all must be up again once the peer is back.
  void StopEachPeer(const std::function<bool(const std::string& peer)>& required) {
    Response r = WaitReady(AllUp, 60s);
    ASSERT_TRUE(AllUp(r)) << r.status << " " << r.body;
    const pid_t pid = service_->Pid();

    struct Case {
      std::string peer;
      std::vector<std::string> names;  // the components it takes down
    } cases[] = {
        {"mariadb", {"database"}},
        {"zookeeper", {"configstore"}},
        {"kafka", {"consumer:CloudAccounts", "consumer:EncryptionPolicy"}},
        {"s3", {"store:" + instance_->Get("CLOUD_ACCOUNT_ID")}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.peer);
      const bool fails = required(c.peer);
      ASSERT_EQ(Peer(c.peer, "stop"), 0);
      for (const auto& name : c.names) {
        r = WaitReady([&](const Response& a) { return StateOf(a, name) == "down"; }, 60s);
        EXPECT_EQ(StateOf(r, name), "down") << name << "; /ready: " << r.status << " " << r.body;
        EXPECT_EQ(r.status, fails ? 503 : 200) << name << ": " << r.body;
        EXPECT_EQ(NamedDown(r, name), fails) << name << ": " << r.body;
        EXPECT_EQ(Body(r).value("status", ""), fails ? "not ready" : "ready") << r.body;
      }
      EXPECT_EQ(Get(Diag("/live")).status, 200);
      ASSERT_EQ(Peer(c.peer, "restart"), 0);
      r = WaitReady(AllUp, 120s);
      EXPECT_TRUE(AllUp(r)) << "not all up after " << c.peer << " came back: " << r.status << " "
                            << r.body;
      ASSERT_TRUE(service_->Running());
      ASSERT_EQ(service_->Pid(), pid);
    }
  }

  std::optional<ServiceProcess> service_;
};

TEST_F(ReadinessTest, OnlyTheDatabaseFailsReadinessByDefault) {
  ASSERT_NO_FATAL_FAILURE(StartService(""));
  StopEachPeer([](const std::string& peer) { return peer == "mariadb"; });
}

TEST_F(ReadinessTest, RequiredSharedDependenciesFailReadiness) {
  ASSERT_NO_FATAL_FAILURE(StartService("configstore,consumers,stores"));
  StopEachPeer([](const std::string&) { return true; });
}

// From the signal on, /ready is 503 "shutting down" while an upload in
// progress finishes, and /live still answers.
TEST_F(ReadinessTest, ShuttingDownIsNotReadyWhileRequestsFinish) {
  ASSERT_NO_FATAL_FAILURE(StartService(""));
  Response r = WaitReady(AllUp, 60s);
  ASSERT_TRUE(AllUp(r)) << r.status << " " << r.body;

  // 2 MiB in 20 pieces, one every 250 ms: about 5 s in flight.
  constexpr std::size_t kPieces = 20;
  const std::string body = Bytes(2 << 20, 7);
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> done{false};
  Response upload;
  std::thread uploader([&] {
    upload = SlowPost(
        instance_->Url("/api/v1/objects/upload_chunk"), body,
        {instance_->AuthHeader(),
         UploadArg(1, static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
                   Md5Base64(body))},
        kPieces, 250ms, &sent);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sent.load() < 2 * (body.size() / kPieces) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  service_->Signal(SIGTERM);
  r = WaitReady([](const Response& a) { return a.status == 503; }, 5s);
  const bool inFlight = !done.load();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r).value("down", json::object()), json({{"service", "shutting down"}})) << r.body;
  EXPECT_EQ(StateOf(r, "service"), "down") << r.body;
  EXPECT_EQ(Get(Diag("/live")).status, 200);
  EXPECT_TRUE(inFlight) << "the upload finished before /ready was seen shutting down";

  uploader.join();
  EXPECT_EQ(upload.status, 200) << upload.error << " " << upload.body;
  EXPECT_EQ(service_->WaitExit(), 0) << service_->Log();
}

}  // namespace
}  // namespace tessaline::e2e
