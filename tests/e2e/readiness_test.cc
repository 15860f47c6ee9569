// /ready while the service's dependencies go away and come back: each peer
// (MariaDB, ZooKeeper, Kafka, the S3 store) is stopped in turn, /ready must
// turn 503 naming it, and 200 again once the peer has been restarted, all in
// one run of the service. The peers must be this run's own
// (tests/e2e/readiness.sh starts them): they are stopped.

#include <gtest/gtest.h>
#include <signal.h>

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
    if (IsSkipped() || HasFailure()) return;
    // Stores pinged every 2 seconds, so that a stopped store shows soon.
    service_.emplace(*instance_, Env{{"TESSALINE_READY_PING_SECONDS", "2"}});
    service_->Start();
    ASSERT_TRUE(service_->WaitServing()) << service_->Log();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      (void)service_->WaitExit();
    }
    service_.reset();
    E2ETest::TearDown();
  }

  // Polls /ready until `done` holds for its answer or `limit` passes; the
  // last answer.
  Response WaitReady(const std::function<bool(const Response&)>& done, std::chrono::seconds limit) {
    Response r;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      r = Get(instance_->Get("DIAG_URL") + "/ready");
      if (done(r)) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < until);
    return r;
  }

  static bool Names(const Response& r, const std::string& name) {
    if (r.status != 503) return false;
    json body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("down") && body["down"].contains(name);
  }

  static int Peer(const std::string& peer, const std::string& action) {
    const std::string command =
        "bash " TESSALINE_SOURCE_DIR "/tests/peers/" + peer + ".sh " + action + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }

  std::optional<ServiceProcess> service_;
};

TEST_F(ReadinessTest, EachStoppedDependencyIsNamedUntilItReturns) {
  auto ready = [](const Response& r) { return r.status == 200; };
  Response r = WaitReady(ready, 60s);
  ASSERT_EQ(r.status, 200) << r.body;
  const pid_t pid = service_->Pid();

  struct Case {
    std::string peer;
    std::vector<std::string> names;  // what /ready must name while it is down
  } cases[] = {
      {"mariadb", {"database"}},
      {"zookeeper", {"configstore"}},
      {"kafka", {"consumer:CloudAccounts", "consumer:EncryptionPolicy"}},
      {"s3", {"store:" + instance_->Get("CLOUD_ACCOUNT_ID")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    ASSERT_EQ(Peer(c.peer, "stop"), 0);
    for (const auto& name : c.names) {
      r = WaitReady([&](const Response& a) { return Names(a, name); }, 60s);
      EXPECT_TRUE(Names(r, name)) << "not named: " << name << "; /ready: " << r.status << " "
                                  << r.body;
    }
    ASSERT_EQ(Peer(c.peer, "restart"), 0);
    r = WaitReady(ready, 120s);
    EXPECT_EQ(r.status, 200) << "still not ready after " << c.peer << " came back: " << r.body;
    ASSERT_TRUE(service_->Running());
    ASSERT_EQ(service_->Pid(), pid);
  }
}

}  // namespace
}  // namespace tessaline::e2e
