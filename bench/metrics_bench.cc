// What the metrics cost on the request path, against the work of one chunk:
// the figures one REST request records (RecordRequest: a counter by route
// and status, a latency histogram, the body bytes in and out), alone and from
// 64 threads at once on the same route, beside MD5 over one 4 MiB chunk (the
// least an upload does with its bytes), measured in the same run. The ratio
// of the two is the share of a chunk request's CPU the metrics can take.
// Beside them: the latency observation of one store request or statement,
// and what a scrape spends reading the process figures.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "src/platform/metrics.h"
#include "src/rest/request_metrics.h"
#include "src/service/process_stats.h"

namespace {

constexpr std::size_t kChunk = 4 << 20;

void BM_RecordRequest(benchmark::State& state) {
  for (auto _ : state) {
    tessaline::rest::RecordRequest("/api/v1/objects/upload_chunk", 200, kChunk, 120,
                                   std::chrono::milliseconds(12));
  }
}
BENCHMARK(BM_RecordRequest);
BENCHMARK(BM_RecordRequest)->Threads(64)->UseRealTime();

// What a store request and a database statement add for their latency
// histograms: one child looked up by its labels and one observation (the
// store's form; a statement's child is taken once, so it costs less), and
// the clock reads around the call.
void BM_LatencyObservation(benchmark::State& state) {
  static const tessaline::platform::metrics::HistogramFamily family(
      "bench_request_duration_seconds", "bench", tessaline::platform::metrics::LatencyBuckets());
  const tessaline::platform::metrics::Labels labels{{"provider", "s3"}, {"kind", "put"}};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    family.With(labels).Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_LatencyObservation);
BENCHMARK(BM_LatencyObservation)->Threads(64)->UseRealTime();

// A scrape's reading of the process figures from /proc.
void BM_ProcessFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessaline::service::ProcessMetrics());
}
BENCHMARK(BM_ProcessFigures);

void BM_Md5Chunk(benchmark::State& state) {
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Md5Chunk);

}  // namespace

BENCHMARK_MAIN();
