// The kill loop: 16 agents upload, download and delete chunks without pause
// while a killer takes down one process at a time (the service, MariaDB, the
// S3 store, ZooKeeper or Kafka) with SIGKILL, SIGTERM or a SIGSTOP of a few
// seconds, and brings it back. Afterwards every chunk the service
// acknowledged and nobody deleted must come back byte for byte, every object
// row must name an object that is in the store, and every chunk row must
// have its object row. Objects in the store that no row names are counted.
//
// Settings (environment): TESSALINE_CHAOS_CYCLES (default 5),
// TESSALINE_CHAOS_LOAD_MS (load between two kills, default 1500),
// TESSALINE_CHAOS_SEED (default: the time). The peers must be this run's
// own (tests/chaos/chaos.sh starts them): they are killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/chaos/chaos_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/peers_env.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kAgents = 16;
// Above this many promised chunks the agents delete more than they upload,
// so that a long run keeps the store, and the final check, bounded.
constexpr std::size_t kMaxLive = 2000;
// The sweep's period in the loop. A restart starts the sweep's wait afresh,
// so at the hourly default it would never run: the released objects would
// pile up in the store for the whole run and no sweep would ever be killed
// in the middle of a pass.
constexpr char kSweepSeconds[] = "20";

class KillLoopTest : public E2ETest {
 protected:
  void SetUp() override {
    if (std::getenv("TESSALINE_CHAOS_OWN_PEERS") == nullptr) {
      GTEST_SKIP() << "kills its peers: run it through tests/chaos/chaos.sh, which starts its own";
    }
    E2ETest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    tiers_ = {static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
              static_cast<std::uint32_t>(std::stoul(instance_->Get("ENC_TIER_ID")))};
    StartService();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      (void)service_->WaitExit();
    }
    service_.reset();
    E2ETest::TearDown();
  }

  void StartService() {
    service_.emplace(*instance_, Env{{"TESSALINE_SWEEP_SECONDS", kSweepSeconds}});
    service_->Start();
    ASSERT_TRUE(service_->WaitServing(120s)) << service_->Log();
  }

  Response Call(const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
    headers.push_back(instance_->AuthHeader());
    Response r = Post(instance_->Url(path), body, headers);
    // An answer cut off on the way (the service killed in the middle of its
    // body) did not arrive: its head's status says nothing of the body, so
    // it counts as no answer, never as a wrong one.
    if (!r.error.empty()) r.status = 0;
    return r;
  }

  // One agent: uploads (60 %), downloads (30 %) and deletions (10 %) until
  // told to stop; past kMaxLive promised chunks 30 %, 30 % and 40 %.
  void Agent(unsigned id) {
    std::mt19937 rng(seed_ * 131 + id);
    while (!stop_) {
      const bool full = ledger_.Size() > kMaxLive;
      const unsigned draw = rng() % 10;
      const unsigned op = !full ? draw : draw < 3 ? 0 : draw < 6 ? 6 : 9;
      if (op < 6) {
        const unsigned seed = nextSeed_++;
        // Mostly small chunks, now and then one of the largest size.
        const std::size_t size = rng() % 100 == 0 ? 4194304 : 1 + rng() % (64 << 10);
        const std::string bytes = Bytes(size, seed);
        Response r = Call(kUpload, bytes, {UploadArg(1, tiers_[rng() % 2], Md5Base64(bytes))});
        if (r.status == 200) {
          json body = json::parse(r.body, nullptr, false);
          if (body.is_object() && body["chunkid"].is_string()) {
            ledger_.Add({body["chunkid"].get<std::string>(), seed, size});
          } else {
            corruptions_.Add("upload-" + std::to_string(seed), "200 without a chunk id: " + r.body);
          }
        } else {
          failedCalls_++;
        }
      } else if (op < 9) {
        auto c = ledger_.Pick(rng);
        if (!c) continue;
        Response r = Call(kDownload, "", {"HLX-Arg: " + json{{"chunkid", c->id}}.dump()});
        if (r.status == 200) {
          if (r.body != Bytes(c->size, c->seed)) {
            corruptions_.Add(c->id, "download of " + std::to_string(r.body.size()) + " bytes for " +
                                        std::to_string(c->size));
          }
        } else {
          failedCalls_++;
        }
      } else {
        auto c = ledger_.TakeForDeletion(rng);
        if (!c) continue;
        // Mostly at once: objects released by use count wait for the
        // hourly sweep.
        const bool now = rng() % 4 != 0;
        Response r =
            now ? Call(kDeleteNow, json{{"runid", 1}, {"chunkids", {{{"chunkid", c->id}}}}}.dump(),
                       {})
                : Call(kDelete, json{{"runid", 1}, {"chunkids", {{{"chunkid", c->id}}}}}.dump(),
                       {});
        if (r.status != 200) failedCalls_++;
      }
    }
  }

  // The process group a peer script recorded for `peer`.
  static pid_t PeerPid(const std::string& peer) {
    static const std::map<std::string, std::string> kPidFile = {
        {"mariadb", "mariadb/mariadbd.pid"},
        {"s3", "s3/versitygw.pid"},
        {"zookeeper", "zookeeper/zookeeper.pid"},
        {"kafka", "kafka/kafka.pid"}};
    std::ifstream in(tessaline::testing::PeersDir() + "/" + kPidFile.at(peer));
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  // One cycle: `signal` to `target`, then back to serving.
  void Hit(const std::string& target, int signal, std::mt19937& rng) {
    const auto stopFor = std::chrono::milliseconds(2000 + rng() % 2000);
    if (target == "service") {
      service_->Signal(signal);
      if (signal == SIGSTOP) {
        std::this_thread::sleep_for(stopFor);
        service_->Signal(SIGCONT);
        return;
      }
      auto status = service_->WaitExit(90s);
      ASSERT_TRUE(status.has_value()) << "the service did not end after signal " << signal;
      if (signal == SIGTERM) {
        EXPECT_EQ(*status, 0) << "shutdown after SIGTERM";
      }
      StartService();
      return;
    }
    const pid_t pid = PeerPid(target);
    ASSERT_GT(pid, 0) << target;
    ::kill(-pid, signal);
    if (signal == SIGSTOP) {
      std::this_thread::sleep_for(stopFor);
      ::kill(-pid, SIGCONT);
      return;
    }
    const std::string command = "bash " TESSALINE_SOURCE_DIR "/tests/peers/" + target +
                                ".sh restart >>" + instance_->dir + "/restarts.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0)
        << target << " did not restart; see " << instance_->dir << "/restarts.log";
  }

  std::vector<std::uint32_t> tiers_;
  std::optional<ServiceProcess> service_;
  unsigned seed_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> nextSeed_{1};
  std::atomic<std::size_t> failedCalls_{0};
  Ledger ledger_;
  Corruptions corruptions_;
};

TEST_F(KillLoopTest, AcknowledgedChunksSurviveKillsOfEveryProcess) {
  const long cycles = EnvNumber("TESSALINE_CHAOS_CYCLES", 5);
  const auto load = std::chrono::milliseconds(EnvNumber("TESSALINE_CHAOS_LOAD_MS", 1500));
  seed_ = static_cast<unsigned>(
      EnvNumber("TESSALINE_CHAOS_SEED",
                std::chrono::system_clock::now().time_since_epoch().count() % 100000));
  std::cout << "chaos: seed " << seed_ << ", " << cycles << " cycles, instance " << instance_->dir
            << std::endl;
  std::mt19937 rng(seed_);

  AgentThreads agents(stop_);
  for (unsigned i = 0; i < kAgents; ++i) agents.Start([this, i] { Agent(i); });

  const std::vector<std::string> targets = {"service", "mariadb", "s3", "zookeeper", "kafka"};
  long done = 0;
  std::size_t unexpectedExits = 0;
  const unsigned offset = rng() % targets.size();
  for (long cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
    std::this_thread::sleep_for(load);
    if (!service_->Running()) {
      unexpectedExits++;
      ADD_FAILURE() << "the service ended on its own before cycle " << cycle;
      StartService();
    }
    // Every target in turn, so that even a short run hits each one; the
    // signal at random.
    const std::string& target = targets[(offset + cycle) % targets.size()];
    const unsigned pick = rng() % 4;
    const int signal = pick < 2 ? SIGKILL : pick == 2 ? SIGTERM : SIGSTOP;
    const auto started = std::chrono::steady_clock::now();
    Hit(target, signal, rng);
    done++;
    std::cout << "chaos: cycle " << done << " " << strsignal(signal) << " " << target
              << ", back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms; acknowledged " << ledger_.Acknowledged() << std::endl;
  }
  std::this_thread::sleep_for(load);
  agents.Stop();
  ASSERT_FALSE(HasFatalFailure());
  if (!service_->Running()) {
    unexpectedExits++;
    ADD_FAILURE() << "the service ended on its own after the last cycle";
    StartService();
  }
  ASSERT_TRUE(service_->WaitServing(120s)) << service_->Log();

  // Every promised chunk, byte for byte. The last kill may still be settling
  // (a restarted broker, a pool reconnecting): a failed download is tried
  // again for a while before the chunk counts as lost.
  std::size_t verified = 0;
  std::size_t lost = 0;
  for (const Chunk& c : ledger_.Live()) {
    const std::string bytes = Bytes(c.size, c.seed);
    Response r;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      r = Call(kDownload, "", {"HLX-Arg: " + json{{"chunkid", c.id}}.dump()});
      if (r.status == 200) break;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < until);
    if (r.status != 200) {
      lost++;
      std::cout << "LOST " << c.id << ": " << r.status << " " << r.body << r.error << std::endl;
    } else if (r.body != bytes) {
      corruptions_.Add(c.id, "final download differs");
    } else {
      verified++;
    }
  }

  // The journals against the store.
  const JournalCheck journals = CheckJournals(*instance_);
  ASSERT_TRUE(journals.error.empty()) << journals.error;
  const std::size_t missingObjects = journals.objectRowsWithoutObject;
  const std::string chunksWithoutObject = std::to_string(journals.chunkRowsWithoutObjectRow);
  const std::size_t orphans = journals.orphans;

  const std::size_t corrupted = corruptions_.Count();
  std::cout << "chaos: cycles=" << done << " uploads_acknowledged=" << ledger_.Acknowledged()
            << " chunks_verified=" << verified << " lost=" << lost << " corrupted=" << corrupted
            << " orphans=" << orphans << " deleted=" << ledger_.Deleted()
            << " failed_calls=" << failedCalls_.load()
            << " object_rows_without_object=" << missingObjects
            << " released_rows_without_object=" << journals.releasedRowsWithoutObject
            << " chunk_rows_without_object_row=" << chunksWithoutObject
            << " service_exits=" << unexpectedExits << std::endl;
  EXPECT_EQ(done, cycles);
  EXPECT_GT(ledger_.Acknowledged(), 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(corrupted, 0u);
  EXPECT_EQ(missingObjects, 0u);
  EXPECT_EQ(chunksWithoutObject, "0");
  EXPECT_EQ(verified, ledger_.Live().size());
}

}  // namespace
}  // namespace tessaline::e2e
