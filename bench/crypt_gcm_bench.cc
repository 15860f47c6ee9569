// Sealing and opening a 4 MiB chunk in place, against a bare OpenSSL EVP loop
// over the same bytes in the same run (the floor). Both sides pay for one
// cipher context per call; EncryptGCM and DecryptGCM must add no copy and no
// allocation of their own, so the ratio printed at the end should be close
// to 1.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "src/platform/log.h"
#include "src/security/crypt.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counts the allocations made through operator new (our code's), so the
// figures show that a call allocates nothing beyond OpenSSL's cipher context.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tessaline::security::DecryptGCM;
using tessaline::security::EncryptGCM;
using tessaline::security::kGCMNonceSize;
using tessaline::security::kGCMTagSize;
using tessaline::security::kSealOverhead;
namespace clog = tessaline::platform::clog;

constexpr std::size_t kChunk = 4 * 1024 * 1024;

struct Fixture {
  std::string key = std::string(32, '\0');
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kChunk);
  std::vector<std::uint8_t> sealed;  // plain sealed once under key
  Fixture() {
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    sealed = plain;
    sealed.resize(kChunk + kSealOverhead);
    if (!EncryptGCM(std::span<std::uint8_t>(sealed), kChunk, key).ok()) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The logger at error level with lines thrown away, so the debug lines of the
// sealing code cost their one comparison only.
void QuietLogger() {
  clog::ResetForTesting();
  clog::SetSinkForTesting([](std::string_view) {});
  clog::SetLevelSource([]() -> tessaline::platform::Result<clog::LevelWatch> {
    return clog::LevelWatch{"error", nullptr};
  });
  clog::ClogInit();
}

// The same work done with OpenSSL directly: one context, seal in place,
// tag and nonce after the ciphertext.
void BareSeal(std::uint8_t* data, std::size_t n, const std::string& key) {
  std::uint8_t* tag = data + n;
  std::uint8_t* nonce = tag + kGCMTagSize;
  RAND_bytes(nonce, static_cast<int>(kGCMNonceSize));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nonce);
  EVP_EncryptUpdate(ctx, data, &len, data, static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, data + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), tag);
  EVP_CIPHER_CTX_free(ctx);
}

bool BareOpen(std::uint8_t* data, std::size_t sealedSize, const std::string& key) {
  std::size_t n = sealedSize - kSealOverhead;
  std::uint8_t* tag = data + n;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), tag + kGCMTagSize);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag);
  EVP_DecryptUpdate(ctx, data, &len, data, static_cast<int>(n));
  bool ok = EVP_DecryptFinal_ex(ctx, data + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void Finish(benchmark::State& state, long allocationsBefore) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocationsBefore) /
                         static_cast<double>(state.iterations()));
}

void BM_BareEVPSeal(benchmark::State& state) {
  std::vector<std::uint8_t> buf = F().sealed;
  long before = g_allocations.load();
  for (auto _ : state) {
    BareSeal(buf.data(), kChunk, F().key);
    benchmark::DoNotOptimize(buf.data());
  }
  Finish(state, before);
}
BENCHMARK(BM_BareEVPSeal)->Unit(benchmark::kMillisecond);

void BM_EncryptGCM(benchmark::State& state) {
  QuietLogger();
  std::vector<std::uint8_t> buf = F().sealed;
  long before = g_allocations.load();
  for (auto _ : state) {
    auto sealed = EncryptGCM(std::span<std::uint8_t>(buf), kChunk, F().key);
    if (!sealed.ok()) state.SkipWithError("EncryptGCM failed");
    benchmark::DoNotOptimize(buf.data());
  }
  Finish(state, before);
}
BENCHMARK(BM_EncryptGCM)->Unit(benchmark::kMillisecond);

// Opening destroys the sealed bytes, so each iteration starts from a fresh
// copy made outside the timed region.
void BM_BareEVPOpen(benchmark::State& state) {
  std::vector<std::uint8_t> buf = F().sealed;
  long before = g_allocations.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buf.data(), F().sealed.data(), buf.size());
    state.ResumeTiming();
    if (!BareOpen(buf.data(), buf.size(), F().key)) state.SkipWithError("open failed");
  }
  Finish(state, before);
}
BENCHMARK(BM_BareEVPOpen)->Unit(benchmark::kMillisecond);

void BM_DecryptGCM(benchmark::State& state) {
  QuietLogger();
  std::vector<std::uint8_t> buf = F().sealed;
  long before = g_allocations.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buf.data(), F().sealed.data(), buf.size());
    state.ResumeTiming();
    auto plain = DecryptGCM(std::span<std::uint8_t>(buf), F().key);
    if (!plain.ok()) state.SkipWithError("DecryptGCM failed");
  }
  Finish(state, before);
}
BENCHMARK(BM_DecryptGCM)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each operation's time over its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // CPU time: on a shared machine the wall clock also counts other work.
    // With repetitions, the mean of them wins over the single runs.
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        perCall_[name] = run.GetAdjustedCPUTime();
        means_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !means_.count(name)) {
        perCall_[name] = run.GetAdjustedCPUTime();
      }
    }
  }
  void PrintRatios() const {
    for (auto [ours, bare] : {std::pair{"BM_EncryptGCM", "BM_BareEVPSeal"},
                              std::pair{"BM_DecryptGCM", "BM_BareEVPOpen"}}) {
      auto a = perCall_.find(ours);
      auto b = perCall_.find(bare);
      if (a == perCall_.end() || b == perCall_.end() || b->second <= 0) continue;
      std::printf("%s / %s (CPU time per 4 MiB call) = %.3f\n", ours, bare, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> perCall_;
  std::set<std::string> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
