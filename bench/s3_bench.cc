// PUT and GET of 4 MiB objects through the S3 provider (S3Connecter) at
// concurrency 1 and 8, against the curl command line signing the same
// requests itself (--aws-sigv4) to the same store in the same run; and the
// provider's CPU time per 4 MiB against OpenSSL's MD5 and SHA-256 over the
// same bytes.
//
// Needs the S3 peer: TESSALINE_PEERS_DIR=... tests/peers/s3.sh start. The
// store is a separate process, so the CPU figures are this process's (and
// curl's) own work: signing, hashing, moving bytes through the sockets.
//
//   s3_bench [rounds]     (rounds per worker, default 12)

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/log.h"
#include "src/providers/s3/requests.h"
#include "src/providers/s3/s3_connecter.h"
#include "tests/support/peers_env.h"

namespace {

namespace fs = std::filesystem;
using tessaline::providers::Credentials;
using tessaline::providers::s3::S3Connecter;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kObject = 4 << 20;

// User plus system CPU time. RUSAGE_SELF covers all threads of the process, RUSAGE_CHILDREN only
// children already waited for, RUSAGE_THREAD the calling thread. The totals only grow, so callers
// subtract two readings.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Result of one run. `ops` counts attempts, failed ones included. `failures` counts calls in
// RunThreads but whole processes in RunCurl, so Print uses it only as a flag.
struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of CPU (ours or curl's)
  int ops = 0;
  int failures = 0;
};

void Print(const char* what, int concurrency, const Figures& f) {
  // The double cast comes first, so the product is not integer arithmetic: 8 workers with 12
  // rounds give 96 ops and 384 MiB.
  const double mib = static_cast<double>(f.ops) * kObject / (1 << 20);
  std::printf("%-28s c=%d  %4d ops  %8.1f MiB/s  %7.1f ops/s  %7.2f ms CPU/op%s\n", what,
              concurrency, f.ops, mib / f.wall, f.ops / f.wall, 1000 * f.cpu / f.ops,
              f.failures ? "  FAILURES" : "");
}

// `workers` threads each run `body(worker, round)` `rounds` times.
Figures RunThreads(int workers, int rounds, const std::function<bool(int, int)>& body) {
  std::atomic<int> failures{0};
  // Read before the threads start and again after the joins, so the difference includes thread
  // creation and whatever else the process ran meanwhile.
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // `w` is copied because the loop changes it while threads start. The references stay valid
    // because all threads are joined before the function returns.
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        if (!body(w, r)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  f.ops = workers * rounds;
  f.failures = failures;
  return f;
}

// `workers` curl processes, each doing `rounds` transfers on one kept-alive
// connection (all URLs on one command line).
Figures RunCurl(int workers, int rounds, const std::function<std::vector<std::string>(int)>& argv) {
  // Children enter this total only once they have been waited for, so the second reading must come
  // after the waitpid loop.
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    // Built before the fork, so the child only has to collect pointers into its own copy of the
    // strings.
    std::vector<std::string> args = argv(w);
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execvp("curl", cargs.data());
      // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, and the parent counts the non-zero status as a failure.
      _exit(127);
    }
    pids.push_back(pid);
  }
  int failures = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures++;
  }
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  f.ops = workers * rounds;
  f.failures = failures;
  return f;
}

// Mean CPU seconds of one digest pass. Reading the calling thread alone keeps other threads of the
// process out of the figure; `rounds` must not be 0.
double DigestSeconds(const EVP_MD* md, const std::vector<std::uint8_t>& data, int rounds) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  for (int i = 0; i < rounds; ++i) EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return (CpuSeconds(RUSAGE_THREAD) - cpu0) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  auto env = tessaline::testing::ReadPeerEnv("s3");
  if (env.empty()) {
    std::fprintf(stderr, "S3 peer not running: start it with tests/peers/s3.sh start\n");
    return 1;
  }
  // The provider's log lines are not what is measured.
  tessaline::platform::clog::SetSinkForTesting([](std::string_view) {});
  (void)tessaline::platform::clog::SetLogLevel("error");

  const std::string endpoint = env["S3_ENDPOINT"];
  const std::string region = env["S3_REGION"];
  const std::string bucket = env["S3_BUCKET"];
  const Credentials creds{env["S3_ACCESS_KEY"], env["S3_SECRET_KEY"], ""};
  auto connector = S3Connecter::InitializeS3Connector(endpoint, region, bucket, &creds, {});
  if (!connector.ok()) {
    std::fprintf(stderr, "%s\n", connector.error().Error().c_str());
    return 1;
  }
  std::vector<std::uint8_t> data(kObject);
  // Fills the object with a fixed pattern, the same in every run: byte 0 is 0 and byte 1 is 187.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  // Computed once, outside the timed runs, and handed to curl as a header, so curl's CPU figure
  // contains no MD5 pass.
  const std::string md5 = tessaline::providers::s3::Md5Base64(data);

  const fs::path dir = fs::temp_directory_path() / ("s3_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "object").string();
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // curl process opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Keys are reproducible from their parts, so GET and the deletion rebuild what PUT stored:
  // provider, worker 0, round 3 in process 4711 gives "bench-p-4711-0-3".
  auto key = [](const char* who, int w, int r) {
    return std::string("bench-") + who + "-" + std::to_string(getpid()) + "-" + std::to_string(w) +
           "-" + std::to_string(r);
  };
  auto curlBase = [&] {
    return std::vector<std::string>{"curl",
                                    "-sS",
                                    "--fail",
                                    "--aws-sigv4",
                                    "aws:amz:" + region + ":s3",
                                    "--user",
                                    creds.AccessKeyId + ":" + creds.SecretKey};
  };

  std::printf("4 MiB objects, %d rounds per worker; store: versitygw on loopback\n\n", rounds);
  // Within one concurrency level the order matters: each GET run reads the objects its own PUT run
  // stored, and deletion comes last.
  for (int c : {1, 8}) {
    // Warm the connections so that both sides start with what they keep.
    (void)(*connector)->PingWithTimeOut({}, std::chrono::seconds(10));
    const Figures put = RunThreads(c, rounds, [&](int w, int r) {
      return (*connector)->UploadObject({}, bucket, key("p", w, r), data).ok();
    });
    Print("provider PUT", c, put);
    const Figures get = RunThreads(c, rounds, [&](int w, int r) {
      auto d = (*connector)->DownloadObject({}, bucket, key("p", w, r), "bench", kObject);
      // A short body counts as a failure too, so a truncated download is not taken for a full
      // transfer.
      return d.ok() && d->buffer.size() == kObject;
    });
    Print("provider GET", c, get);

    const Figures cput = RunCurl(c, rounds, [&](int w) {
      std::vector<std::string> a = curlBase();
      // With this value curl signs the request without hashing the file, which matches the
      // provider's unsigned payload.
      for (const char* h : {"x-amz-content-sha256: UNSIGNED-PAYLOAD"}) {
        a.insert(a.end(), {"-H", h});
      }
      // The empty "Expect:" removes that header from curl's request, so an upload does not pause
      // for a 100 Continue reply.
      a.insert(a.end(), {"-H", "Content-MD5: " + md5, "-H", "x-amz-meta-md5chksum: " + md5, "-H",
                         "Expect:"});
      for (int r = 0; r < rounds; ++r) {
        // Each -T applies to one URL, so the file is named again for every round.
        a.insert(a.end(), {"-T", file, endpoint + "/" + bucket + "/" + key("c", w, r)});
      }
      return a;
    });
    Print("curl --aws-sigv4 PUT", c, cput);
    const Figures cget = RunCurl(c, rounds, [&](int w) {
      std::vector<std::string> a = curlBase();
      a.insert(a.end(), {"-H", "x-amz-content-sha256: " + emptyHash});
      for (int r = 0; r < rounds; ++r) {
        // Like -T, -o covers a single URL; without its own, a later body would go to standard
        // output.
        a.insert(a.end(), {"-o", "/dev/null", endpoint + "/" + bucket + "/" + key("c", w, r)});
      }
      return a;
    });
    Print("curl --aws-sigv4 GET", c, cget);
    // Both sides make the same number of transfers, so wall times divide directly. A ratio above 1
    // means the provider took longer or used more CPU.
    std::printf(
        "  ratios provider/curl: PUT wall %.2f, GET wall %.2f; CPU/op PUT %.2f, GET %.2f\n\n",
        put.wall / cput.wall, get.wall / cget.wall, (put.cpu / put.ops) / (cput.cpu / cput.ops),
        (get.cpu / get.ops) / (cget.cpu / cget.ops));

    std::vector<std::string> keys;
    // Collects the keys of both sides: at concurrency 8 with 12 rounds, 2 * 8 * 12 = 192.
    for (const char* who : {"p", "c"}) {
      for (int w = 0; w < c; ++w) {
        for (int r = 0; r < rounds; ++r) keys.push_back(key(who, w, r));
      }
    }
    // S3 accepts at most 1000 keys per delete request. 2500 keys would go as 1000, 1000 and 500,
    // the min trimming the last batch. Results are ignored, so a failed deletion does not stop the
    // benchmark.
    for (std::size_t i = 0; i < keys.size(); i += 1000) {
      std::vector<std::string> batch(
          keys.begin() + static_cast<long>(i),
          keys.begin() + static_cast<long>(std::min(keys.size(), i + 1000)));
      (void)(*connector)->DeleteObjects({}, bucket, batch);
    }
  }

  const double md5s = DigestSeconds(EVP_md5(), data, 40);
  const double sha = DigestSeconds(EVP_sha256(), data, 40);
  std::printf("OpenSSL over the same 4 MiB: MD5 %.2f ms, SHA-256 %.2f ms\n", 1000 * md5s,
              1000 * sha);
  std::printf(
      "A provider PUT hashes once (MD5; the payload is sent unsigned). Signing the\n"
      "payload would add one SHA-256 pass: +%.2f ms CPU per 4 MiB chunk.\n",
      1000 * sha);
  std::printf("connections opened by the provider's client: %ld\n",
              (*connector)->S3().ConnectionsOpened());
  // The early returns above come before the directory is created, so this is the one place that
  // has to remove it.
  fs::remove_all(dir);
  return 0;
}
