// What the worker pool costs per task, against two baselines measured in the
// same run: the same tasks run inline on the submitting thread (the floor),
// and a plain mutex-and-condition-variable queue feeding the same number of
// worker threads (what a pool without a dispatcher costs).
//
// Throughput: 100,000 trivial tasks submitted back to back, timed until the
// last has run. Latency: one task at a time, timed from submission until the
// submitter learns it has run; the counter handoff_us is the part from the
// submission to the start of Execute.
//
// The pool runs at log level info (its debug lines filtered out), as in
// production; one extra case runs it at debug with lines thrown away, to show
// what the debug lines cost.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/log.h"
#include "src/platform/worker_pool.h"

namespace {

using tessaline::platform::NewWorkerPool;
using tessaline::platform::Result;
using tessaline::platform::Task;
using tessaline::platform::WorkerPool;
using Clock = std::chrono::steady_clock;
namespace clog = tessaline::platform::clog;

constexpr int kTasks = 100'000;

// Initialises the logger at `level` with lines thrown away.
void SetUpLogger(const char* level) {
  clog::ResetForTesting();
  clog::SetSinkForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  clog::SetLevelSource([level]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{level, nullptr};
  });
  clog::ClogInit();
}

// Counts down; the submitter waits until everything it submitted has run.
class Countdown {
 public:
  void Reset(int n) {
    std::lock_guard lock(mu_);
    left_ = n;
  }
  void Done() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> left_{0};
};

class TrivialTask : public Task {
 public:
  TrivialTask(Countdown& done, Clock::time_point submitted = {})
      : done_(done), submitted_(submitted) {}
  void Execute() override {
    started_ = Clock::now();
    done_.Done();
  }
  Clock::duration Handoff() const { return started_ - submitted_; }

 private:
  Countdown& done_;
  Clock::time_point submitted_;
  Clock::time_point started_;
};

// The baseline pool: one mutex, one condition variable, a deque.
class MutexCvQueue {
 public:
  explicit MutexCvQueue(int workers) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          std::shared_ptr<Task> task;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
          }
          task->Execute();
        }
      });
    }
  }
  ~MutexCvQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::shared_ptr<Task> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---- Throughput: kTasks per iteration ----

void BM_Throughput_Inline(benchmark::State& state) {
  Countdown done;
  for (auto _ : state) {
    done.Reset(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      std::shared_ptr<Task> task = std::make_shared<TrivialTask>(done);
      task->Execute();
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_Throughput_MutexCvQueue(benchmark::State& state) {
  MutexCvQueue queue(static_cast<int>(state.range(0)));
  Countdown done;
  for (auto _ : state) {
    done.Reset(kTasks);
    for (int i = 0; i < kTasks; ++i) queue.Submit(std::make_shared<TrivialTask>(done));
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void RunPoolThroughput(benchmark::State& state, const char* level) {
  SetUpLogger(level);
  // The whole batch is submitted at once: no bound on the waiting tasks.
  tessaline::platform::WorkerPoolOptions unbounded;
  unbounded.maxQueued = 0;
  auto pool = NewWorkerPool(static_cast<int>(state.range(0)), unbounded);
  pool->Do("bench");
  Countdown done;
  for (auto _ : state) {
    done.Reset(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      if (!pool->AddTask(std::make_shared<TrivialTask>(done)).ok()) {
        state.SkipWithError("task refused");
        return;
      }
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  pool->Stop();
}

void BM_Throughput_WorkerPool(benchmark::State& state) { RunPoolThroughput(state, "info"); }

void BM_Throughput_WorkerPoolDebugLines(benchmark::State& state) {
  RunPoolThroughput(state, "debug");
}

// ---- Latency: one task at a time ----

template <class Submit>
void RunLatency(benchmark::State& state, Submit submit) {
  Countdown done;
  Clock::duration handoff{};
  for (auto _ : state) {
    done.Reset(1);
    auto task = std::make_shared<TrivialTask>(done, Clock::now());
    submit(task);
    done.Wait();
    handoff += task->Handoff();
  }
  state.counters["handoff_us"] =
      benchmark::Counter(std::chrono::duration<double, std::micro>(handoff).count() /
                         static_cast<double>(state.iterations()));
}

void BM_Latency_Inline(benchmark::State& state) {
  RunLatency(state, [](const std::shared_ptr<Task>& task) { task->Execute(); });
}

void BM_Latency_MutexCvQueue(benchmark::State& state) {
  MutexCvQueue queue(static_cast<int>(state.range(0)));
  RunLatency(state, [&](std::shared_ptr<Task> task) { queue.Submit(std::move(task)); });
}

void BM_Latency_WorkerPool(benchmark::State& state) {
  SetUpLogger("info");
  auto pool = NewWorkerPool(static_cast<int>(state.range(0)));
  pool->Do("bench");
  RunLatency(state, [&](std::shared_ptr<Task> task) {
    if (!pool->AddTask(std::move(task)).ok()) std::abort();
  });
  pool->Stop();
}

constexpr int kThroughputIterations = 5;

BENCHMARK(BM_Throughput_Inline)->Unit(benchmark::kMillisecond)->Iterations(kThroughputIterations);
BENCHMARK(BM_Throughput_MutexCvQueue)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kThroughputIterations)
    ->UseRealTime();
BENCHMARK(BM_Throughput_WorkerPool)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kThroughputIterations)
    ->UseRealTime();
BENCHMARK(BM_Throughput_WorkerPoolDebugLines)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_Latency_Inline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Latency_MutexCvQueue)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Latency_WorkerPool)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
