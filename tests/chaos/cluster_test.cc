// The kill loop on clustered peers: three services on one Galera cluster
// (behind HAProxy), one ZooKeeper ensemble, one Kafka cluster and one bucket.
// 16 agents spread over the three services upload, download and delete (by
// use count, and at once) while each cycle SIGKILLs or SIGSTOPs one member
// of one cluster (a database node, a ZooKeeper server, a Kafka node) or one
// service, then brings it back. Afterwards every chunk the services
// acknowledged and nobody deleted must come back byte for byte, every
// object row must name an object in the store and every chunk row its
// object row.
//
// Per cluster it prints the requests that failed per cycle (from the hit to
// the next one) and the time from the hit until the first request begun
// after it succeeded; at the end the conflicts the services ran again.
//
// Settings (environment): TESSALINE_CHAOS_CYCLES (default 4),
// TESSALINE_CHAOS_LOAD_MS (load between two hits, default 3000),
// TESSALINE_CHAOS_SEED (default: the time), TESSALINE_CHAOS_AGENTS (16).
// The peers must be this run's own clustered ones (tests/chaos/chaos.sh
// --cluster starts them): they are killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 3;
constexpr std::size_t kMaxLive = 2000;
// Each service sweeps often, so that the three sweeps meet on the same rows.
constexpr char kSweepSeconds[] = "5";
// The database connections give up a node that stopped answering after
// this long, instead of the default minute (a SIGSTOP lasts up to 4 s).
constexpr char kDBIOTimeout[] = "10";

// The clusters a cycle hits, in turn, and the peer script of each.
struct Cluster {
  const char* name;
  const char* script;  // tests/peers/<script>.sh kill|restart N; empty: the services
  const char* member;  // the member's pid file: <script>/<member><N>.pid
};
const Cluster kClusters[] = {
    {"database", "galera", "node"},
    {"zookeeper", "zookeeper-ensemble", "server"},
    {"kafka", "kafka-cluster", "node"},
    {"service", "", ""},
};

// One request's outcome, for the per-cycle figures.
struct Call {
  Clock::time_point start, end;
  bool ok = false;
  int service = 0;  // 0 to 2
};

class ClusterChaosTest : public E2ETest {
 protected:
  void SetUp() override {
    const char* cluster = std::getenv("TESSALINE_CHAOS_CLUSTER");
    if (cluster == nullptr || *cluster == '\0') {
      GTEST_SKIP() << "kills its clustered peers: run it through tests/chaos/chaos.sh --cluster";
    }
    E2ETest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    tiers_ = {static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
              static_cast<std::uint32_t>(std::stoul(instance_->Get("ENC_TIER_ID")))};
    addresses_.push_back(*instance_);
    for (int i = 1; i < kInstances; ++i) {
      std::vector<const Instance*> taken;
      for (const Instance& a : addresses_) taken.push_back(&a);
      auto other = OtherAddresses(*instance_, taken);
      ASSERT_TRUE(other.has_value()) << "no free port or diagnostics address for service " << i;
      addresses_.push_back(*other);
    }
    services_.resize(kInstances);
    for (int i = 0; i < kInstances; ++i) NewService(i);
    // All three at once.
    for (auto& s : services_) s->Start();
    for (auto& s : services_) ASSERT_TRUE(s->WaitServing(120s)) << s->Log();
  }
  void TearDown() override {
    for (auto& s : services_) {
      if (s && s->Running()) {
        s->Signal(SIGCONT);
        s->Signal(SIGTERM);
        (void)s->WaitExit();
      }
    }
    services_.clear();
    E2ETest::TearDown();
  }

  // A fresh process for service `i` (0 to 2): a ServiceProcess runs once.
  ServiceProcess& NewService(int i) {
    auto& slot = services_[static_cast<std::size_t>(i)];
    slot = std::make_unique<ServiceProcess>(
        addresses_[static_cast<std::size_t>(i)],
        Env{{"TESSALINE_SWEEP_SECONDS", kSweepSeconds}, {"TESSALINE_DB_IO_TIMEOUT", kDBIOTimeout}},
        "service-" + std::to_string(i + 1) + ".log");
    return *slot;
  }

  // Starts service `i` again after it ended.
  ::testing::AssertionResult Restart(int i) {
    ServiceProcess& s = NewService(i);
    s.Start();
    if (s.WaitServing(120s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s.Log();
  }

  Response Send(int which, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
    const Instance& to = addresses_[static_cast<std::size_t>(which)];
    headers.push_back(to.AuthHeader());
    const auto start = Clock::now();
    Response r = Post(to.Url(path), body, headers);
    if (!r.error.empty()) r.status = 0;
    Record({start, Clock::now(), r.status == 200, which});
    return r;
  }

  void Record(const Call& c) {
    std::lock_guard lock(callsMu_);
    calls_.push_back(c);
  }

  // One agent on service `home`: uploads (60 %), downloads from any service
  // (30 %), deletions (10 %; past kMaxLive live chunks 30/30/40).
  void Agent(unsigned id, int home) {
    std::mt19937 rng(seed_ * 131 + id);
    while (!stop_) {
      const bool full = ledger_.Size() > kMaxLive;
      const unsigned draw = rng() % 10;
      const unsigned op = !full ? draw : draw < 3 ? 0 : draw < 6 ? 6 : 9;
      if (op < 6) {
        const unsigned seed = nextSeed_++;
        const std::size_t size = rng() % 100 == 0 ? 4194304 : 1 + rng() % (64 << 10);
        const std::string bytes = Bytes(size, seed);
        Response r =
            Send(home, kUpload, bytes, {UploadArg(1, tiers_[rng() % 2], Md5Base64(bytes))});
        if (r.status == 200) {
          json body = json::parse(r.body, nullptr, false);
          if (body.is_object() && body["chunkid"].is_string()) {
            ledger_.Add({body["chunkid"].get<std::string>(), seed, size});
            writes_++;
          } else {
            corruptions_.Add("upload-" + std::to_string(seed), "200 without a chunk id: " + r.body);
          }
        }
      } else if (op < 9) {
        auto c = ledger_.Pick(rng);
        if (!c) continue;
        Response r = Send(static_cast<int>(rng() % kInstances), kDownload, "",
                          {"HLX-Arg: " + json{{"chunkid", c->id}}.dump()});
        if (r.status == 200 && r.body != Bytes(c->size, c->seed)) {
          corruptions_.Add(c->id, "download of " + std::to_string(r.body.size()) + " bytes for " +
                                      std::to_string(c->size));
        }
      } else {
        auto c = ledger_.TakeForDeletion(rng);
        if (!c) continue;
        const bool now = rng() % 4 != 0;
        const std::string body = json{{"runid", 1}, {"chunkids", {{{"chunkid", c->id}}}}}.dump();
        Response r = Send(home, now ? kDeleteNow : kDelete, body, {});
        writes_ += r.status == 200;
      }
    }
  }

  static pid_t MemberPid(const Cluster& c, int member) {
    std::ifstream in(tessaline::testing::PeersDir() + "/" + c.script + "/" + c.member +
                     std::to_string(member) + ".pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  // `signal` to member `member` (1 to 3) of `c`, then back to serving.
  void Hit(const Cluster& c, int member, int signal, std::mt19937& rng) {
    const auto stopFor = std::chrono::milliseconds(2000 + rng() % 2000);
    if (std::string(c.script).empty()) {
      ServiceProcess& s = *services_[static_cast<std::size_t>(member - 1)];
      s.Signal(signal);
      if (signal == SIGSTOP) {
        std::this_thread::sleep_for(stopFor);
        s.Signal(SIGCONT);
        return;
      }
      ASSERT_TRUE(s.WaitExit(90s).has_value()) << "service " << member << " did not end";
      ASSERT_TRUE(Restart(member - 1));
      return;
    }
    const pid_t pid = MemberPid(c, member);
    ASSERT_GT(pid, 0) << c.name << " " << member;
    ::kill(-pid, signal);
    if (signal == SIGSTOP) {
      std::this_thread::sleep_for(stopFor);
      ::kill(-pid, SIGCONT);
      return;
    }
    const std::string command = "bash " TESSALINE_SOURCE_DIR "/tests/peers/" +
                                std::string(c.script) + ".sh restart " + std::to_string(member) +
                                " >>" + instance_->dir + "/restarts.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0)
        << c.name << " " << member << " did not restart; see " << instance_->dir << "/restarts.log";
  }

  // Which ZooKeeper server leads now (0 when it cannot be told).
  static int ZooKeeperLeader() {
    const std::string command =
        "bash " TESSALINE_SOURCE_DIR "/tests/peers/zookeeper-ensemble.sh leader 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return 0;
    int n = 0;
    if (std::fscanf(p, "%d", &n) != 1) n = 0;
    ::pclose(p);
    return n;
  }

  std::vector<std::uint32_t> tiers_;
  std::vector<Instance> addresses_;
  std::vector<std::unique_ptr<ServiceProcess>> services_;
  unsigned seed_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> nextSeed_{1};
  std::atomic<std::size_t> writes_{0};
  Ledger ledger_;
  Corruptions corruptions_;
  std::mutex callsMu_;
  std::vector<Call> calls_;
};

// The figures of one cycle: requests that ended failed between the hit and
// the next one, and how long after the hit the first request begun after it
// succeeded (-1: none did before the next hit).
struct CycleFigures {
  std::size_t failed = 0;
  long firstSuccessMs = -1;
};

// For a service that was hit, only the requests sent to it count for the
// first success (`service` 0 to 2; -1: any).
CycleFigures Figure(const std::vector<Call>& calls, Clock::time_point hit, Clock::time_point next,
                    int service) {
  CycleFigures f;
  std::optional<Clock::time_point> first;
  for (const Call& c : calls) {
    if (c.end >= hit && c.end < next && !c.ok) f.failed++;
    if (service >= 0 && c.service != service) continue;
    if (c.ok && c.start >= hit && c.end < next && (!first || c.end < *first)) first = c.end;
  }
  if (first) {
    f.firstSuccessMs = std::chrono::duration_cast<std::chrono::milliseconds>(*first - hit).count();
  }
  return f;
}

TEST_F(ClusterChaosTest, AcknowledgedChunksSurviveKillsOfEveryClusterMember) {
  ASSERT_FALSE(HasFailure()) << "the stack did not start";
  const long cycles = EnvNumber("TESSALINE_CHAOS_CYCLES", 4);
  const auto load = std::chrono::milliseconds(EnvNumber("TESSALINE_CHAOS_LOAD_MS", 3000));
  const int agentCount = static_cast<int>(EnvNumber("TESSALINE_CHAOS_AGENTS", 16));
  seed_ = static_cast<unsigned>(
      EnvNumber("TESSALINE_CHAOS_SEED",
                std::chrono::system_clock::now().time_since_epoch().count() % 100000));
  std::cout << "chaos-cluster: seed " << seed_ << ", " << cycles << " cycles, " << agentCount
            << " agents over " << kInstances << " services, instance " << instance_->dir
            << std::endl;
  std::mt19937 rng(seed_);

  AgentThreads agents(stop_);
  for (int i = 0; i < agentCount; ++i) {
    agents.Start([this, i] { Agent(static_cast<unsigned>(i), i % kInstances); });
  }

  struct Hitting {
    std::size_t cluster;
    Clock::time_point at;
    std::string what;
    int service;  // the service hit (0 to 2), or -1
  };
  std::vector<Hitting> hits;
  long done = 0;
  std::size_t unexpectedExits = 0;
  const std::size_t offset = rng() % std::size(kClusters);
  for (long cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
    std::this_thread::sleep_for(load);
    for (int i = 0; i < kInstances; ++i) {
      if (!services_[static_cast<std::size_t>(i)]->Running()) {
        unexpectedExits++;
        ADD_FAILURE() << "service " << i + 1 << " ended on its own before cycle " << cycle;
        EXPECT_TRUE(Restart(i));
      }
    }
    const std::size_t which = (offset + static_cast<std::size_t>(cycle)) % std::size(kClusters);
    const Cluster& c = kClusters[which];
    const int member = 1 + static_cast<int>(rng() % 3);
    const int signal = rng() % 2 == 0 ? SIGKILL : SIGSTOP;
    std::string role;
    if (which == 1 && ZooKeeperLeader() == member) role = " (the leader)";
    const auto at = Clock::now();
    Hit(c, member, signal, rng);
    done++;
    const std::string what =
        std::string(strsignal(signal)) + " " + c.name + " " + std::to_string(member) + role;
    hits.push_back({which, at, what, std::string(c.script).empty() ? member - 1 : -1});
    std::cout << "chaos-cluster: cycle " << done << " " << what << ", back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count()
              << " ms; acknowledged " << ledger_.Acknowledged() << std::endl;
  }
  std::this_thread::sleep_for(load);
  const auto loadEnd = Clock::now();
  agents.Stop();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < kInstances; ++i) {
    ServiceProcess& s = *services_[static_cast<std::size_t>(i)];
    if (!s.Running()) {
      unexpectedExits++;
      ADD_FAILURE() << "service " << i + 1 << " ended on its own after the last cycle";
      ASSERT_TRUE(Restart(i));
    }
    ASSERT_TRUE(services_[static_cast<std::size_t>(i)]->WaitServing(120s));
  }

  // Per cycle and per cluster.
  std::vector<Call> calls;
  {
    std::lock_guard lock(callsMu_);
    calls = calls_;
  }
  std::map<std::size_t, std::vector<CycleFigures>> byCluster;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto next = i + 1 < hits.size() ? hits[i + 1].at : loadEnd;
    CycleFigures f = Figure(calls, hits[i].at, next, hits[i].service);
    byCluster[hits[i].cluster].push_back(f);
    std::cout << "chaos-cluster: cycle " << i + 1 << " " << hits[i].what << ": failed=" << f.failed
              << " first_success_ms=" << f.firstSuccessMs << std::endl;
  }

  // Every promised chunk, byte for byte, each through the services in turn.
  std::size_t verified = 0, lost = 0, turn = 0;
  for (const Chunk& c : ledger_.Live()) {
    const std::string bytes = Bytes(c.size, c.seed);
    Response r;
    const auto until = Clock::now() + 60s;
    do {
      r = Send(static_cast<int>(turn++ % kInstances), kDownload, "",
               {"HLX-Arg: " + json{{"chunkid", c.id}}.dump()});
      if (r.status == 200) break;
      std::this_thread::sleep_for(500ms);
    } while (Clock::now() < until);
    if (r.status != 200) {
      lost++;
      std::cout << "LOST " << c.id << ": " << r.status << " " << r.body << r.error << std::endl;
    } else if (r.body != bytes) {
      corruptions_.Add(c.id, "final download differs");
    } else {
      verified++;
    }
  }
  const JournalCheck journals = CheckJournals(*instance_);
  ASSERT_TRUE(journals.error.empty()) << journals.error;
  const std::size_t dangling =
      journals.objectRowsWithoutObject + journals.chunkRowsWithoutObjectRow;
  std::size_t conflicts = 0;
  std::size_t givenUp = 0;
  for (auto& s : services_) {
    conflicts += s->Count("was refused by a conflict (attempt");
    givenUp += s->Count("times; given up");
  }

  std::cout << "chaos-cluster: cycles=" << done << " acked=" << ledger_.Acknowledged()
            << " lost=" << lost << " corrupted=" << corruptions_.Count()
            << " dangling_rows=" << dangling << " orphans=" << journals.orphans
            << " verified=" << verified << " deleted=" << ledger_.Deleted()
            << " released_rows_without_object=" << journals.releasedRowsWithoutObject
            << " service_exits=" << unexpectedExits << std::endl;
  for (const auto& [which, figures] : byCluster) {
    std::size_t failed = 0, maxFailed = 0, none = 0;
    std::vector<long> firsts;
    for (const CycleFigures& f : figures) {
      failed += f.failed;
      maxFailed = std::max(maxFailed, f.failed);
      if (f.firstSuccessMs < 0) {
        none++;
      } else {
        firsts.push_back(f.firstSuccessMs);
      }
    }
    std::sort(firsts.begin(), firsts.end());
    std::cout << "chaos-cluster: cluster=" << kClusters[which].name << " cycles=" << figures.size()
              << " failed_per_cycle=" << (figures.empty() ? 0.0 : double(failed) / figures.size())
              << " failed_max=" << maxFailed
              << " first_success_ms_median=" << (firsts.empty() ? -1 : firsts[firsts.size() / 2])
              << " first_success_ms_max=" << (firsts.empty() ? -1 : firsts.back())
              << " cycles_without_success=" << none << std::endl;
  }
  std::cout << "chaos-cluster: conflict_retries=" << conflicts << " conflicts_given_up=" << givenUp
            << " acknowledged_writes=" << writes_.load()
            << " (uploads and deletions; retries per write "
            << (writes_.load() == 0 ? 0.0 : double(conflicts) / double(writes_.load())) << ")"
            << std::endl;

  EXPECT_EQ(done, cycles);
  EXPECT_GT(ledger_.Acknowledged(), 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(corruptions_.Count(), 0u);
  EXPECT_EQ(dangling, 0u);
  EXPECT_EQ(verified, ledger_.Live().size());
}

// CPU seconds (user and system) of every process in the process groups
// `groups`, read from /proc now.
double GroupCpuSeconds(const std::set<pid_t>& groups) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (groups.count(static_cast<pid_t>(pgrp)) == 0) continue;
    std::string skip;
    for (int f = 0; f < 8; ++f) fields >> skip;  // session .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// Throughput of the chunk path through one service, then through all three,
// on the same clusters, with the same agents: operations per second (an
// upload and its download back are one operation each) and the cores that
// the services and the peers used meanwhile.
TEST_F(ClusterChaosTest, ThroughputOfThreeServicesAgainstOne) {
  ASSERT_FALSE(HasFailure()) << "the stack did not start";
  const auto duration = std::chrono::seconds(EnvNumber("TESSALINE_THROUGHPUT_SECONDS", 20));
  const int agentCount = static_cast<int>(EnvNumber("TESSALINE_CHAOS_AGENTS", 16));
  std::set<pid_t> peers;
  for (const Cluster& c : kClusters) {
    if (std::string(c.script).empty()) continue;
    for (int m = 1; m <= 3; ++m) peers.insert(MemberPid(c, m));
  }
  for (const char* file : {"/galera/haproxy.pid", "/s3/versitygw.pid"}) {
    std::ifstream in(tessaline::testing::PeersDir() + file);
    pid_t pid = -1;
    if (in >> pid) peers.insert(pid);
  }
  auto measure = [&](int services) {
    std::set<pid_t> groups = peers;
    std::size_t conflicts0 = 0;
    for (auto& svc : services_) {
      groups.insert(svc->Pid());
      conflicts0 += svc->Count("was refused by a conflict (attempt");
    }
    const double cpu0 = GroupCpuSeconds(groups);
    const auto t0 = Clock::now();
    std::vector<std::optional<AgentOutcome>> outcomes(static_cast<std::size_t>(services));
    std::vector<std::thread> runs;
    for (int i = 0; i < services; ++i) {
      const int agents = agentCount / services + (i < agentCount % services ? 1 : 0);
      runs.emplace_back([&, i, agents] {
        outcomes[static_cast<std::size_t>(i)].emplace(
            RunAgents(addresses_[static_cast<std::size_t>(i)], agents, duration));
      });
    }
    for (auto& t : runs) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cores = (GroupCpuSeconds(groups) - cpu0) / wall;
    std::size_t ops = 0, wrong = 0;
    for (const auto& outcome : outcomes) {
      const AgentOutcome& o = *outcome;
      ops += o.uploads + o.downloads;
      wrong += o.wrong.size();
      for (std::size_t w = 0; w < o.wrong.size() && w < 3; ++w)
        std::cout << "WRONG " << o.wrong[w] << std::endl;
    }
    const double rate = static_cast<double>(ops) / wall;
    std::size_t conflicts = 0;
    for (auto& svc : services_) conflicts += svc->Count("was refused by a conflict (attempt");
    conflicts -= conflicts0;
    std::cout << "throughput: services=" << services << " agents=" << agentCount
              << " seconds=" << wall << " ops=" << ops << " ops_per_s=" << rate
              << " cores=" << cores << " ops_per_core_s=" << rate / cores << " wrong=" << wrong
              << " conflict_retries=" << conflicts << std::endl;
    EXPECT_EQ(wrong, 0u);
    return std::pair<double, double>{rate, cores};
  };
  const auto one = measure(1);
  const auto three = measure(3);
  std::cout << "throughput: three/one ops ratio=" << three.first / one.first
            << " cores ratio=" << three.second / one.second
            << " per-core ratio=" << (three.first / three.second) / (one.first / one.second)
            << " (machine has " << std::thread::hardware_concurrency() << " cores, shared)"
            << std::endl;
}

}  // namespace
}  // namespace tessaline::e2e
