// What four account validations at once cost in resident memory when the
// store answers their ping with a listing of tiny elements just under
// 16 MiB (its length announced, or only found out by reading to the end of
// the connection) or just under 8 MiB, per store, against the same four
// validations answered with a listing of 1,000 entries (the baseline). The
// fake store runs in a child process, so that its canned answers are not
// counted; each figure is the rise of the measuring process's peak resident
// size (VmHWM) over its resident size before the four pings, in MiB. Each
// figure is measured in a process of its own, so that memory an earlier run
// freed (and the allocator kept) cannot hide what a later one takes.
//
//   answer_memory_bench [--store s3|azure|gcs]...

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.h"
#include "src/platform/context.h"
#include "src/providers/registry.h"
#include "tests/integration/providers/gcs_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::bench {
namespace {

using providers::ProviderKind;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;

constexpr int kAtOnce = 4;
constexpr std::size_t kAttack = (16 << 20) - 64;
constexpr std::size_t kUnderBound = (8 << 20) - 64;

std::string Repeated(const std::string& open, const std::string& element, const std::string& close,
                     std::size_t bytes) {
  std::string out = open;
  while (out.size() + element.size() + close.size() <= bytes) out += element;
  return out + close;
}

struct Store {
  const char* name;
  ProviderKind kind;
  const char* contentType;
  std::function<std::string(std::size_t bytes)> listing;
  std::function<std::string(std::size_t entries)> entries;
};

std::vector<Store> Stores() {
  auto s3 = [](const std::string& entry, std::size_t bytes) {
    return Repeated("<ListAllMyBucketsResult><Buckets>", entry,
                    "</Buckets></ListAllMyBucketsResult>", bytes);
  };
  auto azure = [](const std::string& entry, std::size_t bytes) {
    return Repeated("<EnumerationResults><Containers>", entry, "</Containers></EnumerationResults>",
                    bytes);
  };
  auto gcs = [](const std::string& entry, std::size_t bytes) {
    return Repeated(R"({"items":[)", entry + ",", R"({"name":"last"}]})", bytes);
  };
  const std::string s3Entry = "<Bucket><Name>bucket-0001</Name></Bucket>";
  const std::string azureEntry = "<Container><Name>container-0001</Name></Container>";
  const std::string gcsEntry = R"({"name":"bucket-0001"})";
  return {
      {"s3", ProviderKind::kS3, "application/xml",
       [=](std::size_t bytes) { return s3("<Bucket/>", bytes); },
       [=](std::size_t n) { return s3(s3Entry, 70 + n * s3Entry.size()); }},
      {"azure", ProviderKind::kAzureBlob, "application/xml",
       [=](std::size_t bytes) { return azure("<Container/>", bytes); },
       [=](std::size_t n) { return azure(azureEntry, 70 + n * azureEntry.size()); }},
      {"gcs", ProviderKind::kGCS, "application/json",
       [=](std::size_t bytes) { return gcs("{}", bytes); },
       [=](std::size_t n) { return gcs(gcsEntry, 30 + n * (gcsEntry.size() + 1)); }},
  };
}

// A child process serving `answer` to every connection; its port.
struct FakeStore {
  pid_t pid = -1;
  int port = 0;

  FakeStore(const std::string& answer) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      TcpProxy proxy(0);
      proxy.Script(std::vector<TcpProxy::Action>(64, TcpProxy::Canned(answer)));
      const int p = proxy.Port();
      (void)!::write(fds[1], &p, sizeof p);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    (void)!::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
  }
  ~FakeStore() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Four validations' builds and pings at once; the rise of the peak resident
// size in MiB, and how many pings failed.
std::pair<double, int> FourPings(const Store& store, const std::string& answer,
                                 const std::string& keyFile, bool announced = true) {
  FakeStore fake(announced ? HttpAnswer(200, {{"Content-Type", store.contentType}}, answer)
                           : "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(store.contentType) +
                                 "\r\nConnection: close\r\n\r\n" + answer);
  providers::StoreSettings settings;
  settings.URI = "http://" + fake.Address();
  settings.Region = "us-east-1";
  settings.StorageAccountName = "acct1";
  settings.credentials = {"AKID", "a2V5a2V5a2V5a2V5", ""};
  settings.ServiceAccountInfo = keyFile;
  providers::ProviderDeps deps;
  deps.endpoints.azureBlobEndpoint = "http://" + fake.Address() + "/{account}";
  deps.endpoints.gcsEmulatorHost = fake.Address();
  const long before = StatusKiB(0, "VmRSS");
  ResetPeak(0);
  std::vector<std::thread> pings;
  std::vector<int> failed(kAtOnce, 0);
  for (int i = 0; i < kAtOnce; ++i) {
    pings.emplace_back([&, i] {
      auto object = providers::NewObjectStore(store.kind, settings, deps);
      if (!object.ok()) {
        failed[i] = 1;
        return;
      }
      auto reachable = (*object)->PingWithTimeOut(
          platform::Context().WithTimeout(std::chrono::seconds(60)), std::chrono::seconds(60));
      failed[i] = reachable.ok() && *reachable ? 0 : 1;
    });
  }
  for (std::thread& t : pings) t.join();
  const long peak = StatusKiB(0, "VmHWM");
  int failures = 0;
  for (int f : failed) failures += f;
  return {static_cast<double>(peak - before) / 1024.0, failures};
}

// FourPings in a fresh child process.
std::pair<double, int> Isolated(const Store& store, const std::string& answer,
                                const std::string& keyFile, bool announced = true) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, kAtOnce};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::pair<double, int> r = FourPings(store, answer, keyFile, announced);
    (void)!::write(fds[1], &r.first, sizeof r.first);
    (void)!::write(fds[1], &r.second, sizeof r.second);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::pair<double, int> r{-1, kAtOnce};
  (void)!::read(fds[0], &r.first, sizeof r.first);
  (void)!::read(fds[0], &r.second, sizeof r.second);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace
}  // namespace tessaline::bench

int main(int argc, char** argv) {
  using namespace tessaline::bench;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--store") == 0) only.push_back(argv[++i]);
  }
  const std::string keyFile = tessaline::providers::testing::KeyFile(
      tessaline::providers::testing::TestKey::Generate(), "proj-1", "https://oauth2.example/token");
  std::printf("%-6s %-34s %10s %8s\n", "store", "answer", "peak MiB", "failed");
  for (const Store& store : Stores()) {
    if (!only.empty() && std::find(only.begin(), only.end(), store.name) == only.end()) continue;
    const std::string baseline = store.entries(1000);
    const auto [baseMiB, baseFailed] = Isolated(store, baseline, keyFile);
    std::printf("%-6s %-34s %10.1f %6d/%d\n", store.name,
                ("1,000 entries, " + std::to_string(baseline.size() / 1024) + " KiB").c_str(),
                baseMiB, baseFailed, kAtOnce);
    struct Attack {
      const char* what;
      std::size_t bytes;
      bool announced;
    };
    for (const Attack& a : {Attack{"tiny elements, announced", kAttack, true},
                            Attack{"tiny elements, unannounced", kAttack, false},
                            Attack{"tiny elements, announced", kUnderBound, true}}) {
      const std::string attack = store.listing(a.bytes);
      const auto [attackMiB, attackFailed] = Isolated(store, attack, keyFile, a.announced);
      std::printf(
          "%-6s %-34s %10.1f %6d/%d\n", store.name,
          (std::string(a.what) + ", " + std::to_string(attack.size() >> 10) + " KiB").c_str(),
          attackMiB, attackFailed, kAtOnce);
    }
  }
  return 0;
}
