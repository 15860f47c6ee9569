// What a log call costs when its level is filtered out, against a call to an
// empty inline function (the floor). The filtered call must be one comparison:
// no formatting, no caller lookup, no allocation. The written-entry case shows
// what a debug line costs when it is not filtered.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "src/platform/log.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counts every allocation of the process, so the benchmark can show that a
// filtered call allocates nothing.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tessaline::platform::clog;

[[gnu::always_inline]] inline void EmptyInline(int value, const char* text) {
  benchmark::DoNotOptimize(value);
  benchmark::DoNotOptimize(text);
}

// Initialises the logger at `level` with lines thrown away.
void SetUpLogger(const char* level) {
  ResetForTesting();
  SetSinkForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  SetLevelSource([level]() -> tessaline::platform::Result<LevelWatch> {
    return LevelWatch{level, nullptr};
  });
  ClogInit();
}

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_EmptyInlineBaseline(benchmark::State& state) {
  int i = 0;
  long before = g_allocations.load();
  for (auto _ : state) EmptyInline(++i, "chunk");
  ReportAllocations(state, before);
}
BENCHMARK(BM_EmptyInlineBaseline);

void BM_FilteredDebugf(benchmark::State& state) {
  SetUpLogger("info");
  int i = 0;
  long before = g_allocations.load();
  for (auto _ : state) {
    LogFields(mod::kData, op::kUpload).Debugf("chunk {} of {} uploaded", ++i, "tier");
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FilteredDebugf);

void BM_FilteredDebugValues(benchmark::State& state) {
  SetUpLogger("info");
  int i = 0;
  long before = g_allocations.load();
  for (auto _ : state) LogFields(mod::kData, op::kUpload).Debug("chunk ", ++i, " uploaded");
  ReportAllocations(state, before);
}
BENCHMARK(BM_FilteredDebugValues);

void BM_WrittenDebugfWithSource(benchmark::State& state) {
  SetUpLogger("debug");
  int i = 0;
  long before = g_allocations.load();
  for (auto _ : state) {
    LogFields(mod::kData, op::kUpload).Debugf("chunk {} of {} uploaded", ++i, "tier");
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_WrittenDebugfWithSource);

void BM_WrittenInfof(benchmark::State& state) {
  SetUpLogger("info");
  int i = 0;
  long before = g_allocations.load();
  for (auto _ : state) {
    LogFields(mod::kData, op::kUpload).Infof("chunk {} of {} uploaded", ++i, "tier");
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_WrittenInfof);

}  // namespace

BENCHMARK_MAIN();
