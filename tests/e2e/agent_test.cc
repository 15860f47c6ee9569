// tessaline-agent as its users run it, against the service process on the
// real peers: the exit statuses a script acts on, and a count-down whose
// answer is lost is never sent twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessaline::testing::TcpProxy;

class AgentTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    tier_ = instance_->Get("PLAIN_TIER_ID");
    work_ = instance_->dir + "/agent";
    fs::create_directories(work_);
    service_.emplace(*instance_);
    service_->Start();
    ASSERT_TRUE(service_->WaitServing()) << service_->Log();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(), 0) << service_->Log();
    }
    service_.reset();
    E2ETest::TearDown();
  }

  // The environment an agent of the instance runs with.
  Env AgentEnv() const {
    return {{"DATA_URL", instance_->Get("DATA_URL")}, {"TOKEN", instance_->Get("TOKEN")}};
  }
  std::string Path(const std::string& name) const { return work_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  json Manifest(const std::string& name) const { return json::parse(ReadFile(name)); }
  std::string Chunks(const std::string& where = "") const {
    return Scalar(instance_->Database(), "SELECT COUNT(*) FROM core_chunk_journal" + where);
  }

  std::string tier_;
  std::string work_;
  std::optional<ServiceProcess> service_;
};

TEST_F(AgentTest, ExitStatusesTellWhatHappened) {
  const std::string token = instance_->Get("TOKEN");
  const std::string badToken =
      token.substr(0, token.rfind('.')) + ".AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string file = WriteFile("f.bin", Bytes(3 * 100000 + 7, 1));
  AgentProcess setup(work_, "setup");
  ASSERT_EQ(setup.Run({"put", file, "--tier", tier_, "--chunk-size", "100000", "--manifest",
                       Path("f.json")},
                      AgentEnv()),
            0)
      << setup.Err();
  // A manifest naming a chunk the service never stored.
  json missing = Manifest("f.json");
  missing["chunks"][1]["chunk_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(Path("missing.json")) << missing.dump();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int want;
    bool serviceStopped = false;
  };
  Env noToken = AgentEnv();
  noToken.erase("TOKEN");
  Env bad = AgentEnv();
  bad["TOKEN"] = badToken;
  const Case cases[] = {
      {"done", {"get", Path("f.json"), Path("f.out")}, AgentEnv(), 0},
      {"usage: no tier", {"put", file}, AgentEnv(), 2},
      {"usage: unknown flag", {"get", Path("f.json"), Path("x"), "--bogus"}, AgentEnv(), 2},
      {"usage: no token", {"get", Path("f.json"), Path("x")}, noToken, 2},
      {"token refused", {"--retries", "5", "get", Path("f.json"), Path("x")}, bad, 3},
      {"token refused on put",
       {"put", file, "--tier", tier_, "--manifest", Path("b.json")},
       bad,
       3},
      {"chunk not found", {"get", Path("missing.json"), Path("x")}, AgentEnv(), 4},
      {"manifest not found", {"rm", Path("nowhere.json")}, AgentEnv(), 4},
      {"service stopped",
       {"--retries", "1", "get", Path("f.json"), Path("x")},
       AgentEnv(),
       5,
       true},
      {"service stopped, put",
       {"--retries", "0", "put", file, "--tier", tier_, "--manifest", Path("s.json")},
       AgentEnv(),
       5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serviceStopped && service_->Running()) {
      service_->Signal(SIGTERM);
      ASSERT_EQ(service_->WaitExit(), 0) << service_->Log();
    }
    AgentProcess agent(work_, "case");
    EXPECT_EQ(agent.Run(c.args, c.env), c.want) << agent.Err();
    EXPECT_EQ(agent.Err().find(token), std::string::npos);
    EXPECT_EQ(agent.Err().find(badToken), std::string::npos);
    if (c.want != 0) {
      EXPECT_FALSE(fs::exists(Path("x"))) << "a failed get left its output";
      EXPECT_EQ(agent.Out(), "") << "a failed command printed a summary";
    }
  }
  EXPECT_EQ(ReadFile("f.out"), ReadFile("f.bin"));
  EXPECT_FALSE(fs::exists(Path("b.json")));
  EXPECT_FALSE(fs::exists(Path("s.json")));
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST_F(AgentTest, ACountDownWhoseAnswerIsLostIsNotSentAgain) {
  const std::string file = WriteFile("d.bin", Bytes(250000, 2));
  AgentProcess put(work_, "put");
  ASSERT_EQ(put.Run({"put", file, "--tier", tier_, "--chunk-size", "100000", "--manifest",
                     Path("d.json")},
                    AgentEnv()),
            0)
      << put.Err();
  const json m = Manifest("d.json");
  ASSERT_EQ(m["chunks"].size(), 3u);
  std::string ids;
  for (const auto& c : m["chunks"]) {
    ids += (ids.empty() ? "'" : ",'") + c["chunk_id"].get<std::string>() + "'";
  }
  auto useCounts = [&] {
    return Scalar(instance_->Database(),
                  "SELECT GROUP_CONCAT(o.usecount) FROM core_chunk_journal c JOIN "
                  "core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid IN (" +
                      ids + ")");
  };
  ASSERT_EQ(useCounts(), "1,1,1");

  // The request reaches the service, which counts down; its answer never
  // reaches the agent.
  TcpProxy proxy(PortOf(instance_->Get("DATA_URL")));
  proxy.CutAt("/api/v1/objects/delete_chunk HTTP", /*forwardFirst=*/true);
  Env viaProxy = AgentEnv();
  viaProxy["DATA_URL"] = proxy.Url();
  AgentProcess rm(work_, "rm");
  EXPECT_EQ(rm.Run({"rm", Path("d.json"), "--retries", "3"}, viaProxy), 1) << rm.Err();
  EXPECT_TRUE(proxy.CutDone());
  EXPECT_EQ(useCounts(), "0,0,0") << "counted down other than once";
  EXPECT_EQ(service_->Count("Received delete chunk request for"), 1u);
  for (const auto& c : m["chunks"]) {
    EXPECT_NE(rm.Err().find("chunk in doubt: " + c["chunk_id"].get<std::string>()),
              std::string::npos)
        << rm.Err();
  }
  EXPECT_NE(rm.Err().find("3 chunks in doubt"), std::string::npos) << rm.Err();
  EXPECT_TRUE(fs::exists(Path("d.json"))) << "the manifest is left for later";

  // An immediate delete is repeated after the same loss, and is done.
  proxy.CutAt("/api/v1/objects/delete_chunk_immediate HTTP", /*forwardFirst=*/true);
  AgentProcess now(work_, "now");
  EXPECT_EQ(now.Run({"rm", "--now", Path("d.json")}, viaProxy), 0) << now.Err();
  EXPECT_TRUE(proxy.CutDone());
  EXPECT_EQ(useCounts(), "NULL");
  EXPECT_EQ(Chunks(), "0");
}

}  // namespace
}  // namespace tessaline::e2e
