// The data service's chunk path against its own floor, in one run:
//
//   - throughput: uploads and downloads of 4 MiB chunks through the service
//     (plain and encrypting tier) at concurrency 1, 8 and 64, beside direct
//     PUTs and GETs of the same bytes to the same bucket of the same store
//     through our own client of that store (what a user would do without
//     the service), and beside the same uploads and downloads through
//     chunk_forwarder (the same digests, sealing and store client with
//     nothing of a service around them: the floor of this job on this
//     machine); printed as MB/s and the ratios to direct and to forwarder;
//   - CPU: the CPU time per chunk of the process serving the run (utime +
//     stime from /proc/<pid>/stat around it), the service's beside the
//     forwarder's, and each beside the floor of the work a chunk needs,
//     measured here with OpenSSL EVP over the same bytes: MD5 on upload, MD5
//     and SHA-256 on download, plus AES-256-GCM on the encrypting tier;
//   - allocations: the allocations of 1 MiB or more per chunk of the process
//     serving each run (large_alloc_counter, preloaded), to show that a
//     request reuses a pooled buffer instead of allocating one;
//   - memory: the service's peak resident set (VmHWM, reset through
//     /proc/<pid>/clear_refs before the run) with 64 uploads in flight,
//     beside 64 x 5 MiB (the pooled chunk buffers) + 64 MiB;
//   - the cost of a request beside its bytes: uploads and downloads of
//     1,000-byte chunks by one client, through the forwarder and the
//     service, as the time and the serving process's CPU per request;
//   - overload: 512 uploads at once against the service's default limits
//     (500 connections, 250 chunk requests, 300 chunk buffers): how many were
//     stored and how many refused with 503, the MB/s of those stored, and the
//     peak resident set beside the buffer ceiling (300 x 5 MiB) + 64 MiB.
//
// It provisions its own instance with scripts/provision.sh on the running
// peers (TESSALINE_PEERS_DIR: MariaDB, ZooKeeper, Kafka and the store),
// starts tessaline-data on it at log level "error", and removes what it
// stored.
//
//   chunk_bench [scale] [nolimits] [metrics] [--store s3|gcs|azure]
//     scale     runs scale x the default number of chunks (1), in as many
//               passes, the forwarder and the service taking turns to go
//               first
//     nolimits  the service's three limits off, to measure what they cost
//     small     only the rows of 1,000-byte chunks
//     cores     instead of the rows above: the 4 MiB rows at concurrency 64
//               with the service and the forwarder each held to 1, 2, 4 and
//               8 cores (taskset -a, as many as the machine has; the
//               clients and peers are not held), printed as MB/s per core
//               beside the forwarder's and beside the same figure at 1 core
//     metrics   instead of the rows above: uploads and downloads on the plain
//               tier at concurrency 64 against the service with its metrics
//               recording off (TESSALINE_METRICS=off) and on, restarted
//               between runs in the order off, on, on, off, off, on (so that
//               a drift of the machine weighs on both alike); prints each
//               run and the on/off ratio of the MB/s over all runs
//     --store   the store of the instance's tiers and of the direct client
//               (s3: versitygw, gcs: fake-gcs-server, azure: Azurite)

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_store.h"
#include "bench/proc_memory.h"
#include "src/db/mysql_driver.h"
#include "src/db/pool.h"
#include "src/db/sql.h"
#include "src/platform/log.h"
#include "src/providers/provider.h"
#include "tests/support/peers_env.h"
#include "tools/agent/chunking.h"
#include "tools/agent/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
using tessaline::agent::DataClient;
using tessaline::agent::Outcome;

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kSmallChunk = 1000;
constexpr int kMaxConnections = 500;
constexpr int kMaxChunkRequests = 250;
constexpr int kMaxChunkBuffers = 300;
constexpr int kOverload = 512;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "chunk_bench: %s\n", text.c_str());
  std::exit(1);
}

// The allocation counter files of the processes started with the counter
// preloaded, by process id.
std::map<pid_t, std::string>& AllocCounterFiles() {
  static std::map<pid_t, std::string> files;
  return files;
}

std::string AllocCounterPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".large-allocs";
}

// Allocations of 1 MiB or more by `pid` so far (0 when not counted).
std::uint64_t LargeAllocs(pid_t pid) {
  auto it = AllocCounterFiles().find(pid);
  if (it == AllocCounterFiles().end()) return 0;
  std::uint64_t n = 0;
  std::ifstream in(it->second, std::ios::binary);
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  return in ? n : 0;
}

// ---- the service process ----------------------------------------------------

struct Service {
  pid_t pid = -1;
  std::string dir;
  Env env;
};

// Runs scripts/provision.sh into `dir`; its output goes to dir + ".log".
Env Provision(const std::string& dir) {
  const std::string log = dir + ".provision.log";
  const std::string cmd = std::string("TESSALINE_LOG_LEVEL=error bash '") + TESSALINE_SOURCE_DIR +
                          "/scripts/provision.sh' '" + TESSALINE_BUILD_DIR + "' '" + dir + "' > '" +
                          log + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) Die("provisioning failed; see " + log);
  fs::remove(log);
  return tessaline::testing::ReadEnvFile(dir + "/service.env");
}

pid_t StartService(const Service& s) {
  const std::string log = s.dir + "/service.log";
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    for (const auto& [k, v] : s.env) ::setenv(k.c_str(), v.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    if (::chdir(s.dir.c_str()) != 0) _exit(126);
    ::execl(TESSALINE_DATA_BIN, TESSALINE_DATA_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct ForwarderProcess {
  pid_t pid = -1;
  std::string url;
};

// Starts chunk_forwarder on the instance's bucket and waits for its port.
ForwarderProcess StartForwarder(const std::string& store, const Service& s,
                                const std::string& bucket, std::uint32_t encTier) {
  const std::string portFile = s.dir + "/forwarder.port";
  const std::string log = s.dir + "/forwarder.log";
  const std::string tier = std::to_string(encTier);
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::setenv("LD_PRELOAD", TESSALINE_ALLOC_COUNTER_LIB, 1);
    ::setenv("TESSALINE_LARGE_ALLOC_FILE", AllocCounterPath(s.dir, "forwarder").c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execl(TESSALINE_FORWARDER_BIN, TESSALINE_FORWARDER_BIN, store.c_str(), s.dir.c_str(),
            bucket.c_str(), tier.c_str(), portFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(portFile)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) Die("the forwarder exited; see " + log);
    if (Clock::now() > deadline) Die("the forwarder did not start; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(portFile);
  std::string port;
  in >> port;
  AllocCounterFiles()[pid] = AllocCounterPath(s.dir, "forwarder");
  return {pid, "http://127.0.0.1:" + port};
}

bool Alive(const std::string& url) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return false;
  const std::string target = url + "/api/v1/data/isalive";
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status == 200;
}

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/<pid>/stat");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  std::string t;
  while (fields >> t) f.push_back(t);
  // After the command: state (field 3) ... utime (14), stime (15).
  const double ticks = static_cast<double>(std::stoull(f.at(11)) + std::stoull(f.at(12)));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM of a process, in MiB.
double PeakResidentMiB(pid_t pid) {
  const long kib = tessaline::bench::StatusKiB(pid, "VmHWM");
  if (kib < 0) Die("no VmHWM in /proc/<pid>/status");
  return static_cast<double>(kib) / 1024.0;
}

// ---- runs ------------------------------------------------------------------

struct Figures {
  double wall = 0;
  int ops = 0;
  int failures = 0;
  double serviceCpu = 0;          // seconds of the serving process during the run
  std::uint64_t largeAllocs = 0;  // its allocations of 1 MiB or more
  std::string firstError;
};

// `workers` threads, each running `body(worker, round)` `rounds` times.
Figures RunThreads(int workers, int rounds, pid_t service,
                   const std::function<bool(int, int, std::string*)>& body) {
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string firstError;
  const double cpu0 = ProcessCpuSeconds(service);
  const std::uint64_t allocs0 = LargeAllocs(service);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        std::string why;
        if (!body(w, r, &why)) {
          failures++;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = why;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.serviceCpu = ProcessCpuSeconds(service) - cpu0;
  f.largeAllocs = LargeAllocs(service) - allocs0;
  f.ops = workers * rounds;
  f.failures = failures;
  f.firstError = firstError;
  return f;
}

double MBps(const Figures& f) { return static_cast<double>(f.ops) * kChunk / 1e6 / f.wall; }
double CpuPerOp(const Figures& f) { return f.serviceCpu / f.ops; }

// Adds one pass of a row to the figures of the row so far.
void Add(Figures& total, const Figures& pass) {
  total.wall += pass.wall;
  total.ops += pass.ops;
  total.failures += pass.failures;
  total.serviceCpu += pass.serviceCpu;
  total.largeAllocs += pass.largeAllocs;
  if (total.firstError.empty()) total.firstError = pass.firstError;
}

// One upload per client and round to `tier`; the chunk ids land in `ids`
// (worker-major), empty where an upload failed.
Figures UploadRun(std::vector<std::unique_ptr<DataClient>>& clients, int rounds, pid_t server,
                  std::uint32_t tier, const std::string& md5, const std::vector<std::uint8_t>& data,
                  std::vector<std::string>& ids) {
  return RunThreads(static_cast<int>(clients.size()), rounds, server,
                    [&](int w, int r, std::string* why) {
                      Outcome o;
                      auto id = clients[static_cast<std::size_t>(w)]->Upload(7, tier, md5, data, o);
                      if (!id.ok()) {
                        *why = id.error().Error();
                        return false;
                      }
                      ids[static_cast<std::size_t>(w * rounds + r)] = *id;
                      return true;
                    });
}

// Downloads every chunk of `ids` on the client that uploaded it, checking
// its bytes' SHA-256 against `sha`.
Figures DownloadRun(std::vector<std::unique_ptr<DataClient>>& clients, int rounds, pid_t server,
                    const std::string& sha, std::size_t size, const std::vector<std::string>& ids) {
  std::vector<std::vector<std::uint8_t>> buffers(clients.size());
  for (auto& b : buffers) b.reserve(kChunk);
  return RunThreads(static_cast<int>(clients.size()), rounds, server,
                    [&](int w, int r, std::string* why) {
                      const std::string& id = ids[static_cast<std::size_t>(w * rounds + r)];
                      if (id.empty()) {
                        *why = "no chunk id (its upload failed)";
                        return false;
                      }
                      Outcome o;
                      auto& into = buffers[static_cast<std::size_t>(w)];
                      auto sum = clients[static_cast<std::size_t>(w)]->Download(id, into, o);
                      if (!sum.ok()) {
                        *why = sum.error().Error();
                        return false;
                      }
                      if (*sum != sha || into.size() != size) {
                        *why = "the chunk came back different";
                        return false;
                      }
                      return true;
                    });
}

// `c` clients of the chunk routes at `url`, each on its own connection.
std::vector<std::unique_ptr<DataClient>> MakeClients(const std::string& url,
                                                     const std::string& token, int c) {
  std::vector<std::unique_ptr<DataClient>> clients;
  for (int w = 0; w < c; ++w) {
    tessaline::agent::ClientOptions options;
    options.baseUrl = url;
    options.token = token;
    auto client = DataClient::Create(options);
    if (!client.ok()) Die(client.error().Error());
    clients.push_back(std::move(*client));
  }
  return clients;
}

// Lets the chunks of `ids` (empty ones skipped) go at once, in batches.
void ReleaseChunks(DataClient& client, const std::vector<std::string>& ids) {
  std::vector<std::string> stored;
  for (const auto& id : ids) {
    if (!id.empty()) stored.push_back(id);
  }
  for (std::size_t at = 0; at < stored.size(); at += 1000) {
    Outcome o;
    std::span<const std::string> batch(stored.data() + at,
                                       std::min<std::size_t>(1000, stored.size() - at));
    if (auto s = client.Delete(true, 7, batch, o); !s.ok()) {
      std::fprintf(stderr, "deleting chunks: %s\n", s.error().Error().c_str());
    }
  }
}

// The uploads and downloads of one row through the forwarder and through
// the service.
struct BothWays {
  Figures up, down, fwdUp, fwdDown;
};

bool AnyFailed(const BothWays& f) {
  return f.up.failures > 0 || f.down.failures > 0 || f.fwdUp.failures > 0 || f.fwdDown.failures > 0;
}

// Where the rows of one concurrency go: the clients of each, its process
// (whose CPU a run counts), and the forwarder's chunk ids for the bucket's
// clean-up at the end.
struct Targets {
  std::vector<std::unique_ptr<DataClient>>& service;
  pid_t servicePid;
  std::vector<std::unique_ptr<DataClient>>& forwarder;
  pid_t forwarderPid;
  std::vector<std::string>& forwarderKeys;
};

// `passes` passes of `rounds` rounds per client, each an upload of `data` to
// `tier` and then its download, through the forwarder and through the
// service; the two take turns to go first, so that a drift of the machine
// (the store's growing bucket, a busy neighbour) weighs on both alike. The
// service's chunks are released after each of its passes. `aroundUpload`
// runs before (true) and after (false) each of the service's uploads.
BothWays ThroughBoth(Targets& to, int rounds, int passes, std::uint32_t tier,
                     const std::vector<std::uint8_t>& data, const std::string& md5,
                     const std::string& sha, const std::function<void(bool)>& aroundUpload) {
  BothWays f;
  const std::size_t n = to.service.size() * static_cast<std::size_t>(rounds);
  auto throughForwarder = [&] {
    std::vector<std::string> ids(n);
    Add(f.fwdUp, UploadRun(to.forwarder, rounds, to.forwarderPid, tier, md5, data, ids));
    Add(f.fwdDown, DownloadRun(to.forwarder, rounds, to.forwarderPid, sha, data.size(), ids));
    for (auto& id : ids) {
      if (!id.empty()) to.forwarderKeys.push_back(id);
    }
  };
  auto throughService = [&] {
    std::vector<std::string> ids(n);
    aroundUpload(true);
    Add(f.up, UploadRun(to.service, rounds, to.servicePid, tier, md5, data, ids));
    aroundUpload(false);
    Add(f.down, DownloadRun(to.service, rounds, to.servicePid, sha, data.size(), ids));
    ReleaseChunks(*to.service[0], ids);
  };
  for (int pass = 0; pass < passes; ++pass) {
    if (pass % 2 == 0) {
      throughForwarder();
      throughService();
    } else {
      throughService();
      throughForwarder();
    }
  }
  return f;
}

// ---- the floor ----------------------------------------------------------------

double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Mean CPU seconds of `work` over `rounds` calls.
double Measure(int rounds, const std::function<void()>& work) {
  work();  // warm
  const double t0 = ThreadCpuSeconds();
  for (int i = 0; i < rounds; ++i) work();
  return (ThreadCpuSeconds() - t0) / rounds;
}

double Digest(const EVP_MD* md, const std::vector<std::uint8_t>& data, int rounds) {
  return Measure(rounds, [&] {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  });
}

// AES-256-GCM over the bytes, in place, with a 12-byte nonce and 16-byte tag.
double Gcm(bool encrypt, std::vector<std::uint8_t> data, int rounds) {
  unsigned char key[32];
  unsigned char iv[12];
  unsigned char tag[16] = {};
  std::mt19937 rng(7);
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  for (auto& b : iv) b = static_cast<unsigned char>(rng());
  return Measure(rounds, [&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
      EVP_EncryptFinal_ex(ctx, data.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    } else {
      // The tag check fails (the bytes are not a seal) after the same work.
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
      EVP_DecryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      EVP_DecryptFinal_ex(ctx, data.data() + n, &n);
    }
    EVP_CIPHER_CTX_free(ctx);
  });
}

}  // namespace

// Stops the service and the forwarder and removes what the run stored; the
// exit status.
int Finish(Service& svc, pid_t forwarder, Env& dbenv,
           const std::shared_ptr<tessaline::providers::ObjectStore>& direct,
           const std::string& bucket, bool anyFailure) {
  kill(forwarder, SIGKILL);
  waitpid(forwarder, nullptr, 0);
  kill(svc.pid, SIGTERM);
  int status = 0;
  waitpid(svc.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the service did not stop cleanly; its log is in %s\n", svc.dir.c_str());
    anyFailure = true;
  }
  {
    tessaline::db::MySQLOptions o;
    o.host = dbenv["MARIADB_HOST"];
    o.port = static_cast<unsigned>(std::stoul(dbenv["MARIADB_PORT"]));
    o.user = dbenv["MARIADB_USER"];
    o.password = dbenv["MARIADB_PASSWORD"];
    tessaline::db::PoolLimits limits;
    limits.maxOpen = 1;
    tessaline::db::DB db(tessaline::db::Pool::Create(tessaline::db::NewMySQLConnector(o), limits));
    (void)db.Exec("DROP DATABASE IF EXISTS " + svc.env["TESSALINE_DB_NAME"]);
  }
  (void)direct->DeleteContainer(tessaline::platform::Context(), bucket);
  if (!anyFailure) fs::remove_all(svc.dir);
  curl_global_cleanup();
  return anyFailure ? 1 : 0;
}

// Waits until the service answers; dies when it exits or takes 90 s.
void WaitAlive(const Service& svc) {
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (!Alive(svc.env.at("DATA_URL"))) {
    int status = 0;
    if (waitpid(svc.pid, &status, WNOHANG) == svc.pid) Die("the service exited; see " + svc.dir);
    if (Clock::now() > deadline) Die("the service did not answer; see " + svc.dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The service with metrics recording off against on, at concurrency 64,
// each run on a freshly started service; see the usage above.
bool CompareMetrics(Service& svc, const std::vector<std::uint8_t>& data, const std::string& md5,
                    const std::string& sha, std::uint32_t tier, int scale) {
  constexpr int kConcurrency = 64;
  const int rounds = 4 * scale;
  struct Total {
    double upBytes = 0, upWall = 0, downBytes = 0, downWall = 0;
    double upCpu = 0, downCpu = 0;  // seconds of the service process
    int upOps = 0, downOps = 0;
  } totals[2];  // [0] off, [1] on
  bool ok = true;
  std::printf("metrics off against on: plain tier, 4 MiB chunks, concurrency %d, %d per client\n",
              kConcurrency, rounds);
  std::printf("%-6s %-4s %10s %10s %14s %14s\n", "run", "rec", "up MB/s", "down MB/s",
              "up CPU ms/op", "down CPU ms/op");
  int run = 0;
  for (bool on : {false, true, true, false, false, true}) {
    kill(svc.pid, SIGTERM);
    waitpid(svc.pid, nullptr, 0);
    svc.env["TESSALINE_METRICS"] = on ? "on" : "off";
    svc.pid = StartService(svc);
    WaitAlive(svc);
    auto clients = MakeClients(svc.env["DATA_URL"], svc.env["TOKEN"], kConcurrency);
    std::vector<std::string> ids(static_cast<std::size_t>(kConcurrency * rounds));
    const Figures up = UploadRun(clients, rounds, svc.pid, tier, md5, data, ids);
    const Figures down = DownloadRun(clients, rounds, svc.pid, sha, kChunk, ids);
    ReleaseChunks(*clients[0], ids);
    Total& t = totals[on ? 1 : 0];
    t.upBytes += static_cast<double>(up.ops) * kChunk;
    t.upWall += up.wall;
    t.downBytes += static_cast<double>(down.ops) * kChunk;
    t.downWall += down.wall;
    t.upCpu += up.serviceCpu;
    t.downCpu += down.serviceCpu;
    t.upOps += up.ops;
    t.downOps += down.ops;
    std::printf("%-6d %-4s %10.1f %10.1f %14.2f %14.2f", ++run, on ? "on" : "off", MBps(up),
                MBps(down), 1e3 * up.serviceCpu / up.ops, 1e3 * down.serviceCpu / down.ops);
    if (up.failures + down.failures > 0) {
      std::printf("  %d FAILURES: %s", up.failures + down.failures,
                  (up.firstError + down.firstError).c_str());
      ok = false;
    }
    std::printf("\n");
  }
  auto rate = [](double bytes, double wall) { return bytes / 1e6 / wall; };
  const double upOff = rate(totals[0].upBytes, totals[0].upWall);
  const double upOn = rate(totals[1].upBytes, totals[1].upWall);
  const double downOff = rate(totals[0].downBytes, totals[0].downWall);
  const double downOn = rate(totals[1].downBytes, totals[1].downWall);
  std::printf("upload   MB/s: off %.1f, on %.1f, on/off %.3f\n", upOff, upOn, upOn / upOff);
  std::printf("download MB/s: off %.1f, on %.1f, on/off %.3f\n", downOff, downOn, downOn / downOff);
  // The service's CPU per chunk moves less with the load of other processes
  // than the wall-clock rate does.
  auto cpu = [](double seconds, int ops) { return 1e3 * seconds / ops; };
  const double upCpuOff = cpu(totals[0].upCpu, totals[0].upOps);
  const double upCpuOn = cpu(totals[1].upCpu, totals[1].upOps);
  const double downCpuOff = cpu(totals[0].downCpu, totals[0].downOps);
  const double downCpuOn = cpu(totals[1].downCpu, totals[1].downOps);
  std::printf("upload   service CPU ms/chunk: off %.2f, on %.2f, on/off %.3f\n", upCpuOff, upCpuOn,
              upCpuOn / upCpuOff);
  std::printf("download service CPU ms/chunk: off %.2f, on %.2f, on/off %.3f\n", downCpuOff,
              downCpuOn, downCpuOn / downCpuOff);
  return ok;
}

// The forwarder's chunk ids of the cores rows, for the bucket's clean-up.
std::vector<std::string>& CoreForwarderKeys() {
  static std::vector<std::string> keys;
  return keys;
}

// Holds every thread of `pid` to the first `cores` CPUs; threads it starts
// later inherit the mask of the thread that starts them.
void HoldToCores(pid_t pid, int cores) {
  const std::string cmd = "taskset -a -p -c 0-" + std::to_string(cores - 1) + " " +
                          std::to_string(pid) + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) Die("taskset failed: " + cmd);
}

// The cores rows; see the usage above.
bool CompareCores(Service& svc, pid_t fwdPid, const std::string& fwdUrl,
                  const std::vector<std::uint8_t>& data, const std::string& md5,
                  const std::string& sha, std::uint32_t plainTier, std::uint32_t encTier,
                  int scale) {
  constexpr int kConcurrency = 64;
  const int rounds = 2;
  const int machine = static_cast<int>(std::thread::hardware_concurrency());
  auto clients = MakeClients(svc.env["DATA_URL"], svc.env["TOKEN"], kConcurrency);
  auto fwdClients = MakeClients(fwdUrl, svc.env["TOKEN"], kConcurrency);
  struct Kind {
    const char* name;
    std::uint32_t tier;
    bool upload;
  };
  const Kind kinds[] = {{"upload plain", plainTier, true},
                        {"upload encrypting", encTier, true},
                        {"download plain", plainTier, false},
                        {"download encrypting", encTier, false}};
  // [kind][0: forwarder, 1: service] MB/s per core at one core.
  double atOne[4][2] = {};
  bool ok = true;
  std::printf(
      "service and forwarder each held to N cores (taskset -a -c 0-(N-1)); 4 MiB chunks, "
      "concurrency %d, %d per client and pass, %d pass(es); clients, store and database not "
      "held\n",
      kConcurrency, rounds, scale);
  std::printf("%-20s %5s %10s %10s %10s %10s %8s %9s %9s %8s %8s\n", "run", "cores", "fwd MB/s",
              "fwd /core", "svc MB/s", "svc /core", "svc/fwd", "fwd eff", "svc eff", "fwd CPU",
              "svc CPU");
  for (int cores : {1, 2, 4, 8}) {
    if (cores > machine) break;
    HoldToCores(svc.pid, cores);
    HoldToCores(fwdPid, cores);
    std::vector<std::string> fwdKeys;
    Targets to{clients, svc.pid, fwdClients, fwdPid, fwdKeys};
    BothWays tiers[2];
    tiers[0] = ThroughBoth(to, rounds, scale, plainTier, data, md5, sha, [](bool) {});
    tiers[1] = ThroughBoth(to, rounds, scale, encTier, data, md5, sha, [](bool) {});
    for (auto& k : fwdKeys) CoreForwarderKeys().push_back(k);
    for (int i = 0; i < 4; ++i) {
      const BothWays& b = tiers[kinds[i].tier == plainTier ? 0 : 1];
      const Figures& f = kinds[i].upload ? b.fwdUp : b.fwdDown;
      const Figures& g = kinds[i].upload ? b.up : b.down;
      const double fwdPerCore = MBps(f) / cores;
      const double svcPerCore = MBps(g) / cores;
      if (cores == 1) {
        atOne[i][0] = fwdPerCore;
        atOne[i][1] = svcPerCore;
      }
      std::printf("%-20s %5d %10.1f %10.1f %10.1f %10.1f %8.2f %9.2f %9.2f %8.2f %8.2f",
                  kinds[i].name, cores, MBps(f), fwdPerCore, MBps(g), svcPerCore, MBps(g) / MBps(f),
                  fwdPerCore / atOne[i][0], svcPerCore / atOne[i][1], 1e3 * CpuPerOp(f),
                  1e3 * CpuPerOp(g));
      if (f.failures + g.failures > 0) {
        std::printf("  %d FAILURES: %s", f.failures + g.failures,
                    (f.firstError + g.firstError).c_str());
        ok = false;
      }
      std::printf("\n");
    }
  }
  std::printf(
      "(MB/s per core = MB/s / N; eff = MB/s per core at N cores / the same at 1 core, the goal "
      "for the service at 8 cores being 0.9 or more; CPU in ms per chunk)\n");
  HoldToCores(svc.pid, machine);
  HoldToCores(fwdPid, machine);
  return ok;
}

int main(int argc, char** argv) {
  int scale = 1;
  bool limits = true;
  bool metricsMode = false;
  bool smallOnly = false;
  bool coresMode = false;
  std::string store = "s3";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "nolimits") {
      limits = false;
    } else if (arg == "metrics") {
      metricsMode = true;
    } else if (arg == "small") {
      smallOnly = true;
    } else if (arg == "cores") {
      coresMode = true;
    } else if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else {
      scale = std::max(1, std::atoi(argv[i]));
    }
  }
  if (store != "s3" && store != "gcs" && store != "azure") Die("--store takes s3, gcs or azure");
  const std::string storePeer = store == "azure" ? "azurite" : store;
  auto dbenv = tessaline::testing::ReadPeerEnv("mariadb");
  if (tessaline::testing::ReadPeerEnv(storePeer).empty() || dbenv.empty()) {
    Die("peers not running: start them with tests/peers/start-all.sh (TESSALINE_PEERS_DIR)");
  }
  // provision.sh makes the instance's account on this store.
  ::setenv("TESSALINE_CLOUD", store.c_str(), 1);
  std::printf("store %s\n", store.c_str());
  tessaline::platform::clog::SetSinkForTesting([](std::string_view) {});
  (void)tessaline::platform::clog::SetLogLevel("error");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // ---- instance and service ----
  Service svc;
  svc.dir = (fs::temp_directory_path() / ("chunk_bench." + std::to_string(getpid()))).string();
  svc.env = Provision(svc.dir);
  // The limits' defaults (DATA_THREADS unset), stated so that the overload
  // row can print the ceiling it is held to.
  // Without limits (0) the overload row is left out.
  svc.env["TESSALINE_MAX_CONNECTIONS"] = std::to_string(limits ? kMaxConnections : 0);
  svc.env["TESSALINE_MAX_CHUNK_REQUESTS"] = std::to_string(limits ? kMaxChunkRequests : 0);
  svc.env["TESSALINE_MAX_CHUNK_BUFFERS"] = std::to_string(limits ? kMaxChunkBuffers : 0);
  std::printf("limits %s\n", limits ? "on (the defaults)" : "off");
  svc.env["LD_PRELOAD"] = TESSALINE_ALLOC_COUNTER_LIB;
  svc.env["TESSALINE_LARGE_ALLOC_FILE"] = AllocCounterPath(svc.dir, "service");
  svc.pid = StartService(svc);
  AllocCounterFiles()[svc.pid] = svc.env["TESSALINE_LARGE_ALLOC_FILE"];
  const std::string url = svc.env["DATA_URL"];
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (!Alive(url)) {
    int status = 0;
    if (waitpid(svc.pid, &status, WNOHANG) == svc.pid) Die("the service exited; see " + svc.dir);
    if (Clock::now() > deadline) Die("the service did not answer; see " + svc.dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::uint32_t plainTier = static_cast<std::uint32_t>(std::stoul(svc.env["PLAIN_TIER_ID"]));
  const std::uint32_t encTier = static_cast<std::uint32_t>(std::stoul(svc.env["ENC_TIER_ID"]));
  const std::string bucket = svc.env["BUCKET"];
  const ForwarderProcess fwd = StartForwarder(store, svc, bucket, encTier);

  // ---- the bytes, and the direct client on the same bucket ----
  std::vector<std::uint8_t> data(kChunk);
  std::mt19937_64 rng(20261215);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const std::string md5 = tessaline::agent::Md5Base64(data);
  const std::string sha = tessaline::agent::Sha256Hex(data);
  std::shared_ptr<tessaline::providers::ObjectStore> direct =
      tessaline::bench::DirectStore(store, svc.env, svc.dir, bucket);
  auto inTime = [] {
    return tessaline::platform::Context().WithTimeout(std::chrono::seconds(180));
  };

  if (metricsMode) {
    const bool ok = CompareMetrics(svc, data, md5, sha, plainTier, scale);
    return Finish(svc, fwd.pid, dbenv, direct, bucket, !ok);
  }

  // ---- the floor, over the same bytes ----
  const int floorRounds = 16;
  const double fMd5 = Digest(EVP_md5(), data, floorRounds);
  const double fSha = Digest(EVP_sha256(), data, floorRounds);
  const double fEnc = Gcm(true, data, floorRounds);
  const double fDec = Gcm(false, data, floorRounds);

  std::printf(
      "chunk_bench: 4 MiB chunks; service pid %d at log level error; store versitygw on "
      "loopback; %u cores\n",
      svc.pid, std::thread::hardware_concurrency());
  std::printf(
      "floor per chunk (OpenSSL EVP, this process): MD5 %.2f ms, SHA-256 %.2f ms, "
      "AES-256-GCM seal %.2f ms, open %.2f ms\n\n",
      1e3 * fMd5, 1e3 * fSha, 1e3 * fEnc, 1e3 * fDec);
  if (coresMode) {
    const bool ok = CompareCores(svc, fwd.pid, fwd.url, data, md5, sha, plainTier, encTier, scale);
    (void)direct->DeleteObjects(inTime(), 0, bucket, CoreForwarderKeys());
    return Finish(svc, fwd.pid, dbenv, direct, bucket, !ok);
  }

  std::printf("%-30s %3s %5s %9s %7s %7s %9s %8s %9s %9s\n", "run", "c", "ops", "MB/s", "/direct",
              "/fwd", "CPU ms/op", "CPU/fwd", "CPU/floor", ">=1MiB/op");

  // One row: throughput against the direct and forwarder runs of the same
  // kind, and the CPU per chunk of the process that served it (service or
  // forwarder) against the forwarder's and the hash floor.
  auto row = [](const std::string& what, int c, const Figures& f, const Figures* direct,
                const Figures* fwd, double floor) {
    std::printf("%-30s %3d %5d %9.1f", what.c_str(), c, f.ops, MBps(f));
    auto ratio = [](double a, const Figures* b, double (*of)(const Figures&)) {
      if (b == nullptr) {
        std::printf(" %7s", "-");
      } else {
        std::printf(" %7.2f", a / of(*b));
      }
    };
    ratio(MBps(f), direct, MBps);
    ratio(MBps(f), fwd, MBps);
    if (floor > 0) {
      std::printf(" %9.2f", 1e3 * CpuPerOp(f));
      ratio(CpuPerOp(f), fwd, CpuPerOp);
      std::printf(" %9.2f", CpuPerOp(f) / floor);
      std::printf(" %9.2f", static_cast<double>(f.largeAllocs) / f.ops);
    }
    if (f.failures > 0) std::printf("  %d FAILURES: %s", f.failures, f.firstError.c_str());
    std::printf("\n");
  };

  struct Peak {
    const char* what;
    double mib;
  };
  std::vector<Peak> peaks;
  bool anyFailure = false;

  for (int c : {1, 8, 64}) {
    if (smallOnly) break;
    // Each row is `scale` passes of `rounds` rounds (ThroughBoth).
    const int rounds = c == 1 ? 16 : c == 8 ? 4 : 2;
    const int passes = scale;
    auto clients = MakeClients(url, svc.env["TOKEN"], c);
    auto fwdClients = MakeClients(fwd.url, svc.env["TOKEN"], c);
    auto key = [](int w, int r) {
      return "bench-direct-" + std::to_string(w) + "-" + std::to_string(r);
    };

    const Figures put =
        RunThreads(c, rounds * passes, svc.pid, [&](int w, int r, std::string* why) {
          auto s = direct->PutObject(inTime(), 0, bucket, key(w, r), data, md5);
          if (!s.ok()) *why = s.error().Error();
          return s.ok();
        });
    const Figures get =
        RunThreads(c, rounds * passes, svc.pid, [&](int w, int r, std::string* why) {
          auto d = direct->GetObject(inTime(), 0, bucket, kChunk, key(w, r), "bench");
          if (!d.ok()) *why = d.error().Error();
          return d.ok() && d->BufPtr.size() == kChunk;
        });

    struct TierRun {
      const char* name;
      std::uint32_t tier;
      double upFloor;
      double downFloor;
      BothWays f;
    };
    TierRun tiers[] = {{"plain", plainTier, fMd5, fMd5 + fSha, {}},
                       {"encrypting", encTier, fMd5 + fEnc, fMd5 + fDec + fSha, {}}};
    std::vector<std::string> fwdKeys;
    Targets to{clients, svc.pid, fwdClients, fwd.pid, fwdKeys};
    for (TierRun& t : tiers) {
      // MiB, the service's, with c uploads in flight. Taken in the tier's
      // first pass only: the later ones start with what the allocator kept
      // of the buffers of the pass's downloads (two each on the encrypting
      // tier), which a reset of the peak cannot take back.
      double uploadPeak = 0;
      bool peakTaken = false;
      t.f = ThroughBoth(to, rounds, passes, t.tier, data, md5, sha, [&](bool before) {
        if (c != 64 || peakTaken) return;
        if (before && !tessaline::bench::ResetPeak(svc.pid)) {
          Die("cannot reset the service's VmHWM");
        }
        if (!before) {
          uploadPeak = PeakResidentMiB(svc.pid);
          peakTaken = true;
        }
      });
      if (c == 64) peaks.push_back({t.name, uploadPeak});
    }

    row("direct PUT", c, put, nullptr, nullptr, 0);
    for (const TierRun& t : tiers) {
      row(std::string("forwarder upload ") + t.name, c, t.f.fwdUp, &put, nullptr, t.upFloor);
      row(std::string("service upload ") + t.name, c, t.f.up, &put, &t.f.fwdUp, t.upFloor);
    }
    row("direct GET", c, get, nullptr, nullptr, 0);
    for (const TierRun& t : tiers) {
      row(std::string("forwarder download ") + t.name, c, t.f.fwdDown, &get, nullptr, t.downFloor);
      row(std::string("service download ") + t.name, c, t.f.down, &get, &t.f.fwdDown, t.downFloor);
    }
    std::printf("\n");
    anyFailure = anyFailure || put.failures > 0 || get.failures > 0;
    for (const TierRun& t : tiers) {
      anyFailure = anyFailure || AnyFailed(t.f);
    }

    std::vector<std::string> keys = fwdKeys;
    for (int w = 0; w < c; ++w) {
      for (int r = 0; r < rounds * passes; ++r) keys.push_back(key(w, r));
    }
    (void)direct->DeleteObjects(inTime(), 0, bucket, keys);
  }

  // ---- what a request costs beside its bytes ----
  // One client uploads and downloads chunks of kSmallChunk bytes, so that
  // the time and CPU per request are those of everything but the bytes:
  // parsing, the token, the lookups and records, the hand-offs between
  // threads, the store's round trip.
  {
    const std::vector<std::uint8_t> small(data.begin(), data.begin() + kSmallChunk);
    const std::string smallMd5 = tessaline::agent::Md5Base64(small);
    const std::string smallSha = tessaline::agent::Sha256Hex(small);
    auto clients = MakeClients(url, svc.env["TOKEN"], 1);
    auto fwdClients = MakeClients(fwd.url, svc.env["TOKEN"], 1);
    std::vector<std::string> fwdKeys;
    Targets to{clients, svc.pid, fwdClients, fwd.pid, fwdKeys};
    const BothWays f =
        ThroughBoth(to, 400, scale, plainTier, small, smallMd5, smallSha, [](bool) {});
    std::printf("%-30s %3s %5s %9s %8s %9s %8s   (%zu-byte chunks, plain tier)\n", "run", "c",
                "ops", "ms/op", "time/fwd", "CPU ms/op", "CPU/fwd", kSmallChunk);
    auto smallRow = [](const char* what, const Figures& g, const Figures* fwdFigures) {
      auto perOp = [](const Figures& x) { return x.wall / x.ops; };
      std::printf("%-30s %3d %5d %9.3f", what, 1, g.ops, 1e3 * perOp(g));
      if (fwdFigures != nullptr) {
        std::printf(" %8.2f", perOp(g) / perOp(*fwdFigures));
      } else {
        std::printf(" %8s", "-");
      }
      std::printf(" %9.3f", 1e3 * CpuPerOp(g));
      if (fwdFigures != nullptr) {
        std::printf(" %8.2f", CpuPerOp(g) / CpuPerOp(*fwdFigures));
      } else {
        std::printf(" %8s", "-");
      }
      if (g.failures > 0) std::printf("  %d FAILURES: %s", g.failures, g.firstError.c_str());
      std::printf("\n");
    };
    smallRow("forwarder upload", f.fwdUp, nullptr);
    smallRow("service upload", f.up, &f.fwdUp);
    smallRow("forwarder download", f.fwdDown, nullptr);
    smallRow("service download", f.down, &f.fwdDown);
    std::printf(
        "(the forwarder records and looks up each chunk's rows with the service's statements on "
        "the same database; goal: time/fwd and CPU/fwd at most 1.30)\n\n");
    anyFailure = anyFailure || AnyFailed(f);
    (void)direct->DeleteObjects(inTime(), 0, bucket, fwdKeys);
  }

  // ---- overload: more uploads at once than the limits admit ----
  if (limits && !smallOnly) {
    const int c = kOverload;
    const int rounds = scale;
    auto clients = MakeClients(url, svc.env["TOKEN"], c);
    std::vector<std::string> ids(static_cast<std::size_t>(c * rounds));
    std::atomic<int> refused{0};
    if (!tessaline::bench::ResetPeak(svc.pid)) Die("cannot reset the service's VmHWM");
    Figures up = RunThreads(c, rounds, svc.pid, [&](int w, int r, std::string* why) {
      Outcome o;
      auto id = clients[static_cast<std::size_t>(w)]->Upload(7, plainTier, md5, data, o);
      if (id.ok()) {
        ids[static_cast<std::size_t>(w * rounds + r)] = *id;
        return true;
      }
      if (o.status == 503) {
        ++refused;
        return true;
      }
      *why = id.error().Error();
      return false;
    });
    const double peak = PeakResidentMiB(svc.pid);
    std::vector<std::string> stored;
    for (auto& id : ids) {
      if (!id.empty()) stored.push_back(id);
    }
    up.ops = static_cast<int>(stored.size());
    std::printf("%-30s %3d %5d %9.1f  (%d uploads, %d refused with 503", "service upload plain", c,
                up.ops, up.ops > 0 ? MBps(up) : 0.0, c * rounds, refused.load());
    if (up.failures > 0) std::printf(", %d FAILURES: %s", up.failures, up.firstError.c_str());
    std::printf(")\n");
    const double ceiling = kMaxChunkBuffers * 5 + 64;
    std::printf(
        "peak resident set of the service, %d uploads at once: %.0f MiB; buffer ceiling "
        "%d x 5 MiB + 64 MiB = %.0f MiB (%.2f of it)\n\n",
        c, peak, kMaxChunkBuffers, ceiling, peak / ceiling);
    anyFailure = anyFailure || up.failures > 0;
    ReleaseChunks(*clients[0], stored);
  }

  const double budget = 64 * 5 + 64;
  for (const Peak& p : peaks) {
    std::printf(
        "peak resident set of the service, 64 uploads in flight (%s): %.0f MiB; "
        "64 x 5 MiB + 64 MiB = %.0f MiB (%.2f of it)\n",
        p.what, p.mib, budget, p.mib / budget);
  }
  std::printf("peak resident set since its last reset: %.0f MiB\n", PeakResidentMiB(svc.pid));

  return Finish(svc, fwd.pid, dbenv, direct, bucket, anyFailure);
}
