/*
 * Checks the process-wide metrics page as a scraper would see it: each test creates counters,
 * histograms, sampled sources or live pools, calls Serialize() and searches the returned text. The
 * registry is shared by the whole process, so the tests use family names or pool labels of their
 * own, or a baseline count, and never compare the whole page. Sampled values come from callbacks
 * tied to a handle or a pool, so some tests serialize again after the owner has gone.
 */
#include "src/platform/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/worker_pool.h"

namespace tessaline::platform::metrics {
namespace {

// Hands a lambda to the pool as a task. Whatever the lambda captures by reference must outlive the
// pool's use of the task.
class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
  void Execute() override { f_(); }

 private:
  std::function<void()> f_;
};

bool Has(const std::string& text, const std::string& line) {
  // The newline is part of the needle, so the value has to end the line: a sample of 3 is not
  // found in one of 30.
  return text.find(line + "\n") != std::string::npos;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(MetricsTest, CountersAndHistogramsKeepOneChildPerLabelSet) {
  static const CounterFamily counters("test_things_total", "Things.");
  static const HistogramFamily latency("test_wait_seconds", "Waits.", {0.1, 1});
  counters.With({{"kind", "a"}}).Inc();
  // A second With() with equal labels must reach the same child: 1 + 2 gives 3 for "a", while "b"
  // stays at 1.
  counters.With({{"kind", "a"}}).Inc(2);
  counters.With({{"kind", "b"}}).Inc();
  // Buckets are cumulative. Of 0.05, 0.5 and 5, one is within 0.1, two are within 1 and all three
  // are within +Inf; the sum is 5.55.
  latency.With({{"route", "/x"}}).Observe(0.05);
  latency.With({{"route", "/x"}}).Observe(0.5);
  latency.With({{"route", "/x"}}).Observe(5);

  const std::string text = Serialize();
  EXPECT_TRUE(Has(text, "# TYPE test_things_total counter")) << text;
  EXPECT_TRUE(Has(text, "test_things_total{kind=\"a\"} 3")) << text;
  EXPECT_TRUE(Has(text, "test_things_total{kind=\"b\"} 1")) << text;
  EXPECT_TRUE(Has(text, "# TYPE test_wait_seconds histogram")) << text;
  EXPECT_TRUE(Has(text, "test_wait_seconds_bucket{route=\"/x\",le=\"0.1\"} 1")) << text;
  EXPECT_TRUE(Has(text, "test_wait_seconds_bucket{route=\"/x\",le=\"1\"} 2")) << text;
  EXPECT_TRUE(Has(text, "test_wait_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3")) << text;
  EXPECT_TRUE(Has(text, "test_wait_seconds_count{route=\"/x\"} 3")) << text;
  EXPECT_TRUE(Has(text, "test_wait_seconds_sum{route=\"/x\"} 5.55")) << text;
}

TEST(MetricsTest, ConcurrentIncrementsAreAllCounted) {
  // Being static, the family can be used in the thread lambda below without a capture.
  static const CounterFamily counters("test_concurrent_total", "Concurrent things.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // With() is called anew for each increment, so the threads race on finding or creating the
      // child as well as on adding to it.
      for (int i = 0; i < 1000; ++i) counters.With({{"t", "x"}}).Inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Has(Serialize(), "test_concurrent_total{t=\"x\"} 8000"));
}

// Two owners reporting the same family (two pools, say) must come out as
// one family with one HELP and one TYPE line, or a scraper refuses the page.
TEST(MetricsTest, SampledFamiliesOfSeveralSourcesAreMergedAndRemovedWithTheirHandle) {
  auto source = [](std::string pool, double value) {
    // Pool and value are captured by copy because the callback runs in later Serialize() calls,
    // when the parameters of `source` no longer exist.
    return AddSource([pool, value] {
      return std::vector<SampledFamily>{
          {"test_queue_depth", "Queued.", Type::kGauge, {{{{"pool", pool}}, value}}}};
    });
  };
  SourceHandle a = source("a", 3);
  std::string text;
  {
    // The inner scope ends the life of this handle alone; afterwards the family must still be
    // there with the sample of "a".
    SourceHandle b = source("b", 4);
    text = Serialize();
    EXPECT_EQ(CountOf(text, "# TYPE test_queue_depth gauge"), 1u) << text;
    EXPECT_EQ(CountOf(text, "# HELP test_queue_depth"), 1u) << text;
    EXPECT_TRUE(Has(text, "test_queue_depth{pool=\"a\"} 3")) << text;
    EXPECT_TRUE(Has(text, "test_queue_depth{pool=\"b\"} 4")) << text;
  }
  text = Serialize();
  EXPECT_TRUE(Has(text, "test_queue_depth{pool=\"a\"} 3")) << text;
  EXPECT_EQ(text.find("pool=\"b\""), std::string::npos) << text;
  a.Reset();
  // The brace restricts the search to sample lines, since HELP and TYPE lines have a space after
  // the family name.
  EXPECT_EQ(Serialize().find("test_queue_depth{"), std::string::npos);
}

TEST(MetricsTest, WorkerPoolReportsQueuedAndBusyAndLeavesWithThePool) {
  std::mutex gate;
  // Taken before any task is submitted, so every task that starts blocks on the gate and keeps its
  // worker busy.
  std::unique_lock hold(gate);
  {
    WorkerPool pool(2);
    pool.Do("metrics test");
    std::atomic<int> started{0};
    for (int i = 0; i < 5; ++i) {
      auto task = std::make_shared<FunctionTask>([&] {
        started.fetch_add(1);
        std::lock_guard wait(gate);
      });
      ASSERT_TRUE(pool.AddTask(task).ok());
    }
    // Waits up to 500 * 10 ms = 5 s until both workers are inside a task. Only then are the
    // numbers settled: of five tasks, two run and three are queued.
    for (int i = 0; i < 500 && started.load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started.load(), 2);
    const std::string text = Serialize();
    EXPECT_TRUE(Has(text, "tessaline_pool_busy_workers{pool=\"metrics test\"} 2")) << text;
    EXPECT_TRUE(Has(text, "tessaline_pool_queued_tasks{pool=\"metrics test\"} 3")) << text;
    EXPECT_TRUE(Has(text, "tessaline_pool_workers{pool=\"metrics test\"} 2")) << text;
    // The gate must open before Stop(), which waits for running tasks. Stop() in turn must come
    // before the scope ends, because `started` is declared after the pool and is destroyed first.
    hold.unlock();
    pool.Stop();
  }
  EXPECT_EQ(Serialize().find("pool=\"metrics test\""), std::string::npos);
}

TEST(MetricsTest, BufferPoolReportsBuffersAndThoseInUse) {
  TrimBufPool();
  // The count is taken after trimming, and the expectations are relative to it. An idle buffer
  // left over would be lent out again without raising the total, and before + 2 would not be
  // reached.
  const std::size_t before = LiveBufCount();
  PooledBuffer lent = GetBufFromPool();
  PooledBuffer idle = GetBufFromPool();
  PutBufBackInPool(std::move(idle));
  const std::string text = Serialize();
  EXPECT_TRUE(Has(text, "tessaline_buffer_pool_buffers " + std::to_string(before + 2))) << text;
  // The returned buffer still counts as existing but no longer as in use, hence 2 more buffers and
  // only 1 more in use.
  EXPECT_TRUE(Has(text, "tessaline_buffer_pool_buffers_in_use " + std::to_string(before + 1)))
      << text;
  PutBufBackInPool(std::move(lent));
}

}  // namespace
}  // namespace tessaline::platform::metrics
