// What the metrics cost on the request path, against the work of one chunk:
// the figures one REST request records (RecordRequest: a counter by route
// and status, a latency histogram, the body bytes in and out), alone and from
// 64 threads at once on the same route, beside MD5 over one 4 MiB chunk (the
// least an upload does with its bytes), measured in the same run. The ratio
// of the two is the share of a chunk request's CPU the metrics can take.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "src/rest/request_metrics.h"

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
