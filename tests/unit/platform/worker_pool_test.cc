#include "src/platform/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly before it
// fails instead of hanging. Never reached by a working pool.
constexpr auto kPatience = 30s;

// Lines the pool writes, captured through the logger's test sink. Waiting for
// a line is how the tests learn that the pool has reached a given point.
class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug") {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
    clog::SetLevelSource([level]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{level, nullptr};
    });
    clog::ClogInit();
  }
  ~LogCapture() { clog::ResetForTesting(); }

  // True when `line` is the THREADPOOL entry of `level` and `operation` whose
  // message is exactly `msg`.
  static bool Is(const std::string& line, std::string_view level, std::string_view operation,
                 std::string_view msg) {
    std::string head = fmt::format("level=\"{}\" msg={} ", level, clog::Quoted(msg));
    std::string tail = fmt::format(" module=\"THREADPOOL\" operation=\"{}\"\n", operation);
    return line.starts_with(head) && line.ends_with(tail);
  }

  int Count(std::string_view level, std::string_view operation, std::string_view msg) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return Is(line, level, operation, msg);
    }));
  }

  int CountContaining(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  [[nodiscard]] bool WaitFor(std::string_view level, std::string_view operation,
                             std::string_view msg) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const auto& line) { return Is(line, level, operation, msg); });
    });
  }

  // Waits until the dispatcher has filed its n-th task (counting from 1):
  // from then on the pending count includes it.
  [[nodiscard]] bool WaitFiled(int n) {
    const std::string mark = fmt::format(" Incoming={} of pool data", n - 1);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const auto& line) { return line.find(mark) != std::string::npos; });
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks of one test did: the order in which they started, how many
// ran at once, which finished.
class Recorder {
 public:
  void Started(int id) {
    {
      std::lock_guard lock(mu_);
      started_.push_back(id);
      maxRunning_ = std::max(maxRunning_, ++running_);
    }
    cv_.notify_all();
  }
  void Finished(int id) {
    {
      std::lock_guard lock(mu_);
      --running_;
      finished_.insert(id);
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return started_.size() >= n; });
  }
  [[nodiscard]] bool WaitFinished(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return finished_.size() >= n; });
  }
  std::vector<int> StartOrder() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool HasFinished(int id) {
    std::lock_guard lock(mu_);
    return finished_.count(id) > 0;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  std::set<int> finished_;
  int running_ = 0;
  int maxRunning_ = 0;
};

// Runs its function when the scope ends, also when an assertion has returned
// early: tests open their gates and join their threads there, so a failure
// reports instead of hanging.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

class GatedTask : public Task {
 public:
  GatedTask(int id, Recorder& recorder) : id_(id), recorder_(recorder) {}
  void Execute() override {
    recorder_.Started(id_);
    gate_.Pass();
    recorder_.Finished(id_);
  }
  std::string Describe() const override { return fmt::format("gated-{}", id_); }
  Gate& gate() { return gate_; }

 private:
  const int id_;
  Recorder& recorder_;
  Gate gate_;
};

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }
  std::string Describe() const override { return "probe"; }

 private:
  std::function<void()> fn_;
};

// Submits tasks 0..n-1 from `tasks`, from `first` on.
void Submit(WorkerPool& pool, std::vector<std::shared_ptr<GatedTask>>& tasks, int first, int n) {
  for (int i = first; i < first + n; ++i) ASSERT_TRUE(pool.AddTask(tasks[i]).ok());
}

std::vector<std::shared_ptr<GatedTask>> MakeTasks(int n, Recorder& recorder) {
  std::vector<std::shared_ptr<GatedTask>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(std::make_shared<GatedTask>(i, recorder));
  return tasks;
}

void OpenAll(std::vector<std::shared_ptr<GatedTask>>& tasks) {
  for (auto& task : tasks) task->gate().Open();
}

constexpr std::string_view kRefusal =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

// With every worker busy, further tasks wait: one held for hand-off, the rest
// in the pending list. Each time a worker frees up it gets the oldest waiting
// task, so tasks start in submission order and never more than numWorkers run.
struct BusyCase {
  int workers;
  int waiting;  // tasks submitted while all workers are busy
};

class PendingOrderTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(PendingOrderTest, TasksStartInArrivalOrderAsWorkersFreeUp) {
  LogCapture logs;
  const BusyCase c = GetParam();
  Recorder recorder;
  auto tasks = MakeTasks(c.workers + c.waiting, recorder);
  auto pool = NewWorkerPool(c.workers);
  pool->Do("data");
  AtExit cleanup([&] { OpenAll(tasks); });

  Submit(*pool, tasks, 0, c.workers);
  ASSERT_TRUE(recorder.WaitStarted(c.workers));
  std::vector<int> first = recorder.StartOrder();
  std::sort(first.begin(), first.end());
  std::vector<int> expectedFirst(c.workers);
  for (int i = 0; i < c.workers; ++i) expectedFirst[i] = i;
  EXPECT_EQ(first, expectedFirst);

  Submit(*pool, tasks, c.workers, c.waiting);
  ASSERT_TRUE(logs.WaitFiled(c.workers + c.waiting));
  EXPECT_EQ(pool->GetPendingTaskCount(), c.waiting - 1);

  // Free one worker at a time, oldest running task first: the next task in
  // submission order starts, and the pending list shrinks by one.
  for (int k = 0; k < c.waiting; ++k) {
    int oldest = recorder.StartOrder()[k];
    tasks[oldest]->gate().Open();
    ASSERT_TRUE(recorder.WaitStarted(c.workers + k + 1));
    EXPECT_EQ(recorder.StartOrder().back(), c.workers + k);
    EXPECT_EQ(pool->GetPendingTaskCount(), std::max(0, c.waiting - 2 - k));
  }
  EXPECT_LE(recorder.MaxRunning(), c.workers);
  OpenAll(tasks);
  ASSERT_TRUE(recorder.WaitFinished(tasks.size()));
  pool->Stop();
  EXPECT_EQ(logs.CountContaining("DATALOSS"), 0);
}

INSTANTIATE_TEST_SUITE_P(Busy, PendingOrderTest,
                         ::testing::Values(BusyCase{2, 5}, BusyCase{1, 4}, BusyCase{3, 7},
                                           BusyCase{2, 1}),
                         [](const auto& info) {
                           return fmt::format("Workers{}Waiting{}", info.param.workers,
                                              info.param.waiting);
                         });

TEST(WorkerPoolTest, StopWithNothingPendingLogsNoDataLoss) {
  LogCapture logs;
  Recorder recorder;
  auto tasks = MakeTasks(1, recorder);
  OpenAll(tasks);
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  Submit(*pool, tasks, 0, 1);
  ASSERT_TRUE(recorder.WaitFinished(1));

  pool->Stop();
  EXPECT_EQ(pool->State(),
            WorkerPool::kCreated | WorkerPool::kShutdownStarted | WorkerPool::kShutdownCompleted);
  EXPECT_EQ(logs.CountContaining("DATALOSS"), 0);
  EXPECT_EQ(logs.Count("info", "STOP", "Received stop request"), 1);
  EXPECT_EQ(logs.Count("info", "STOP",
                       "PendingQManager:: Input channel got closed, exiting. In tasks: 1, Out "
                       "tasks: 1 on pool data"),
            1);
  for (std::string worker : {"data#1:", "data#2:"}) {
    EXPECT_EQ(logs.Count("error", "STOP", worker + " taskQ closed. Out!\n"), 1) << worker;
  }
  EXPECT_EQ(logs.Count("debug", "STOP", "Everyone stopped!!"), 1);
}

// Stop with tasks waiting drops them unrun, reports the pending list in a
// DATALOSS line, and returns only after the running tasks have finished.
TEST(WorkerPoolTest, StopDropsPendingTasksAndWaitsForRunningOnes) {
  LogCapture logs;
  Recorder recorder;
  auto tasks = MakeTasks(6, recorder);
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  std::vector<std::thread> threads;
  AtExit cleanup([&] {
    OpenAll(tasks);
    JoinAll(threads);
  });
  Submit(*pool, tasks, 0, 2);
  ASSERT_TRUE(recorder.WaitStarted(2));
  Submit(*pool, tasks, 2, 4);  // one held, three pending
  ASSERT_TRUE(logs.WaitFiled(6));
  ASSERT_EQ(pool->GetPendingTaskCount(), 3);

  std::atomic<bool> runningFinishedWhenStopReturned = false;
  threads.emplace_back([&] {
    pool->Stop();
    runningFinishedWhenStopReturned = recorder.HasFinished(0) && recorder.HasFinished(1);
  });
  const std::string dataloss =
      "DATALOSS: 3 tasks pending in the in-memory queue of data. But, shutting down..";
  ASSERT_TRUE(logs.WaitFor("error", "STOP", dataloss));
  EXPECT_FALSE(pool->shutdownCompleted());
  EXPECT_EQ(pool->AddTask(std::make_shared<FunctionTask>([] {})).error().Message(), kRefusal);
  OpenAll(tasks);
  JoinAll(threads);

  EXPECT_TRUE(runningFinishedWhenStopReturned);
  EXPECT_EQ(recorder.StartOrder().size(), 2u) << "a dropped task ran";
  EXPECT_EQ(logs.Count("error", "STOP", dataloss), 1);
  EXPECT_EQ(logs.Count("error", "STOP", "data#1: Total jobs processed 1\n") +
                logs.Count("error", "STOP", "data#2: Total jobs processed 1\n"),
            2);
  EXPECT_EQ(pool->GetPendingTaskCount(), 0);
  EXPECT_TRUE(pool->shutdownCompleted());
}

// The dispatcher answers a ping while the pool runs, also with every worker
// busy and tasks pending (a pool at full load is serving), and not before Do
// or once Stop has begun.
TEST(WorkerPoolTest, DispatcherAnswersWhileRunningEvenWithEveryWorkerBusy) {
  using std::chrono::milliseconds;
  Recorder recorder;
  auto tasks = MakeTasks(3, recorder);
  auto pool = NewWorkerPool(2);
  EXPECT_FALSE(pool->DispatcherAnswers(milliseconds(50))) << "answered before Do";
  pool->Do("data");
  AtExit cleanup([&] { OpenAll(tasks); });
  EXPECT_TRUE(pool->DispatcherAnswers(milliseconds(5000)));
  Submit(*pool, tasks, 0, 3);
  ASSERT_TRUE(recorder.WaitStarted(2));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool->DispatcherAnswers(milliseconds(5000))) << "ping " << i << " at full load";
  }
  OpenAll(tasks);
  pool->Stop();
  EXPECT_FALSE(pool->DispatcherAnswers(milliseconds(50))) << "answered after Stop";
}

// The tasks waiting for a worker are bounded: one more is refused at once with
// a 503 code and never runs, and room opens again as workers take tasks.
TEST(WorkerPoolTest, WaitingTasksAreBounded) {
  LogCapture logs("info");
  Recorder recorder;
  auto tasks = MakeTasks(6, recorder);
  WorkerPoolOptions options;
  options.maxQueued = 3;
  auto pool = NewWorkerPool(1, options);
  pool->Do("data");
  AtExit cleanup([&] { OpenAll(tasks); });
  Submit(*pool, tasks, 0, 1);
  ASSERT_TRUE(recorder.WaitStarted(1));
  Submit(*pool, tasks, 1, 3);  // the worker is busy: three wait

  Status full = pool->AddTask(tasks[4]);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(codes::ErrServiceBusy));
  EXPECT_EQ(full.error().Code().GetHTTPError(), 503);
  EXPECT_EQ(logs.CountContaining("WorkerPool data is full: 3 tasks are waiting for a worker"), 1);

  tasks[0]->gate().Open();
  ASSERT_TRUE(recorder.WaitStarted(2));  // task 1 left the queue for the worker
  EXPECT_TRUE(pool->AddTask(tasks[5]).ok());
  OpenAll(tasks);
  ASSERT_TRUE(recorder.WaitFinished(5));
  pool->Stop();
  std::vector<int> order = recorder.StartOrder();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5}));
}

TEST(WorkerPoolTest, AddTaskAfterStopIsRefusedAndNeverRuns) {
  LogCapture logs;
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  pool->Stop();

  std::atomic<bool> ran = false;
  Status status = pool->AddTask(std::make_shared<FunctionTask>([&] { ran = true; }));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(codes::ErrInternalError));
  EXPECT_EQ(status.error().Message(), kRefusal);
  EXPECT_EQ(logs.Count("error", "ENQUEUE", kRefusal), 1);
  // Every thread of the pool has been joined: nothing is left to run it.
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, ConcurrentStopsBothReturnAndStopOnce) {
  LogCapture logs;
  Recorder recorder;
  auto tasks = MakeTasks(1, recorder);
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  std::vector<std::thread> stoppers;
  AtExit cleanup([&] {
    OpenAll(tasks);
    JoinAll(stoppers);
  });
  Submit(*pool, tasks, 0, 1);
  ASSERT_TRUE(recorder.WaitStarted(1));

  std::latch go(2);
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      go.arrive_and_wait();
      pool->Stop();
    });
  }
  ASSERT_TRUE(logs.WaitFor(
      "info", "STOP",
      "PendingQManager:: Input channel got closed, exiting. In tasks: 1, Out tasks: 1 on "
      "pool data"));
  tasks[0]->gate().Open();
  JoinAll(stoppers);

  EXPECT_EQ(logs.Count("info", "STOP", "Received stop request"), 2);
  EXPECT_EQ(logs.CountContaining("Input channel got closed"), 1);
  EXPECT_EQ(logs.CountContaining("taskQ closed. Out!"), 2);
  EXPECT_EQ(logs.Count("debug", "STOP", "Everyone stopped!!"), 1);
  EXPECT_TRUE(pool->shutdownCompleted());
}

// Abort ends the dispatcher and the workers at once; the running task still
// finishes, the waiting ones are dropped without a DATALOSS line, and the
// state bits stay as they were.
TEST(WorkerPoolTest, AbortDropsWaitingTasksWithoutDataLossLine) {
  LogCapture logs;
  Recorder recorder;
  auto tasks = MakeTasks(3, recorder);
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  Gate holdSecond;
  std::vector<std::thread> threads;
  AtExit cleanup([&] {
    OpenAll(tasks);
    holdSecond.Open();
    JoinAll(threads);
  });
  // Occupy both workers.
  Submit(*pool, tasks, 0, 1);
  ASSERT_TRUE(recorder.WaitStarted(1));
  std::latch runningSecond(1);
  ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] {
                    runningSecond.count_down();
                    holdSecond.Pass();
                  }))
                  .ok());
  runningSecond.wait();
  Submit(*pool, tasks, 1, 2);  // one held, one pending: both workers are busy
  ASSERT_TRUE(logs.WaitFiled(4));
  ASSERT_EQ(pool->GetPendingTaskCount(), 1);

  threads.emplace_back([&] { pool->Abort(); });
  ASSERT_TRUE(
      logs.WaitFor("info", "STOP", "PendingQManager: Received kill request! Out!! on pool data\n"));
  OpenAll(tasks);
  holdSecond.Open();
  JoinAll(threads);

  EXPECT_TRUE(recorder.HasFinished(0));
  EXPECT_EQ(recorder.StartOrder(), std::vector<int>{0}) << "a dropped task ran";
  EXPECT_EQ(logs.CountContaining("DATALOSS"), 0);
  EXPECT_EQ(logs.Count("info", "STOP", "Abort!"), 1);
  EXPECT_EQ(logs.Count("info", "STOP", "PendingQManager: Total jobs Incoming: 4 on pool data\n"),
            1);
  EXPECT_EQ(logs.Count("info", "STOP", "PendingQManager: Total jobs Outgoing: 2 on pool data\n"),
            1);
  EXPECT_EQ(logs.CountContaining("kill channel! Bailing out..."), 2);
  EXPECT_EQ(logs.Count("debug", "STOP", "Everyone stopped!!"), 1);
  EXPECT_EQ(pool->State(), WorkerPool::kCreated);
  // No dispatcher is left to take a task: it is refused rather than stuck.
  EXPECT_FALSE(pool->AddTask(std::make_shared<FunctionTask>([] {})).ok());
}

// Submitters racing Stop: every task is run, refused, or dropped by Stop and
// counted in its DATALOSS line (plus at most the one held for hand-off).
TEST(WorkerPoolTest, AddTaskRacingStopNeverLosesATaskSilently) {
  LogCapture logs("info");  // the race needs no debug lines

  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 2000;
  std::atomic<int> executed = 0;
  std::atomic<int> destroyedUnrun = 0;
  struct CountingTask : Task {
    std::atomic<int>& executed;
    std::atomic<int>& destroyedUnrun;
    bool ran = false;
    CountingTask(std::atomic<int>& e, std::atomic<int>& d) : executed(e), destroyedUnrun(d) {}
    ~CountingTask() override {
      if (!ran) ++destroyedUnrun;
    }
    void Execute() override {
      ran = true;
      ++executed;
    }
  };

  auto pool = NewWorkerPool(2);
  pool->Do("data");
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> refusedButKept = 0;
  std::latch started(kSubmitters + 1);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      started.arrive_and_wait();
      for (int i = 0; i < kPerSubmitter; ++i) {
        auto task = std::make_shared<CountingTask>(executed, destroyedUnrun);
        std::weak_ptr<CountingTask> watch = task;
        if (pool->AddTask(std::move(task)).ok()) {
          ++accepted;
        } else {
          ++refused;
          // The pool kept no reference, so the task cannot run later.
          if (!watch.expired()) ++refusedButKept;
        }
      }
    });
  }
  started.arrive_and_wait();
  pool->Stop();
  for (auto& t : submitters) t.join();

  EXPECT_EQ(refusedButKept, 0);
  EXPECT_EQ(accepted + refused, kSubmitters * kPerSubmitter);
  int dropped = accepted - executed;
  EXPECT_EQ(dropped, destroyedUnrun.load() - refused.load());
  int reportedPending = 0;
  for (const std::string& line : logs.Lines()) {
    if (auto at = line.find("DATALOSS: "); at != std::string::npos) {
      reportedPending = std::stoi(line.substr(at + 10));
    }
  }
  EXPECT_TRUE(dropped == reportedPending || dropped == reportedPending + 1)
      << "dropped " << dropped << ", reported pending " << reportedPending;
}

// A task handed in while the dispatcher is still starting goes through it; one
// handed in once the pool sleeps idle goes straight to the idle worker. Both
// write the same lines and count as the dispatcher's.
TEST(WorkerPoolTest, LogsEachStepOfATask) {
  for (std::chrono::milliseconds idleFirst : {0ms, 100ms}) {
    SCOPED_TRACE(idleFirst.count());
    LogCapture logs;
    std::latch done(1);
    auto pool = NewWorkerPool(1);
    pool->Do("data");
    std::this_thread::sleep_for(idleFirst);
    auto task = std::make_shared<FunctionTask>([&] { done.count_down(); });
    ASSERT_TRUE(pool->AddTask(task).ok());
    done.wait();
    pool->Stop();

    const std::string address = fmt::format("{}", fmt::ptr(task.get()));
    struct Expected {
      std::string_view level;
      std::string_view operation;
      std::string msg;
    };
    const Expected expected[] = {
        {"debug", "INIT", "Started all (1) workers..\n"},
        {"debug", "INIT", "Running: data#1:\n"},
        {"debug", "ENQUEUE", "Got task probe on pool data:\n"},
        {"debug", "ENQUEUE", "PendingQManager: Incoming task: probe on pool data\n"},
        {"debug", "ENQUEUE",
         "PendingQManager: Immediately processing the task. len=0 Incoming=0 of pool data\n"},
        {"debug", "DEQUEUE", "data#1: Received task:" + address + " *task=probe\n"},
        {"error", "STOP", "data#1: Total jobs processed 1\n"},
    };
    for (const Expected& e : expected) {
      EXPECT_EQ(logs.Count(e.level, e.operation, e.msg), 1) << e.msg;
    }
    EXPECT_EQ(logs.CountContaining("msg=\"data#1: Elapsed time:"), 1);
    EXPECT_EQ(logs.CountContaining("In tasks: 1, Out tasks: 1 on pool data"), 1);
  }
}

TEST(WorkerPoolTest, KeepaliveLinesReportChangedCounters) {
  LogCapture logs;
  WorkerPoolOptions options;
  options.dispatcherTick = 5ms;
  options.workerTick = 5ms;
  auto pool = NewWorkerPool(1, options);
  pool->Do("data");
  // Let several ticks pass with nothing to report; this only gives a wrong
  // pool the chance to write lines it should not.
  (void)Context().Sleep(8 * options.dispatcherTick);
  std::latch done(1);
  ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] { done.count_down(); })).ok());
  done.wait();
  ASSERT_TRUE(logs.WaitFor(
      "debug", "KEEPALIVE",
      "PendingQManager: Waiting for work in the InternalQ..., inTaskCnt: 1, outTaskCnt: "
      "1, pending in q 0 on pool data"));
  ASSERT_TRUE(logs.WaitFor("debug", "KEEPALIVE", "data#1: Total jobs processed: 1\n"));
  pool->Stop();
  // Counters that did not change are not reported again.
  EXPECT_EQ(logs.CountContaining("inTaskCnt: 0"), 0);
  EXPECT_EQ(logs.CountContaining("Total jobs processed: 0"), 0);
}

// Tasks submitted one after another, each once the previous one finished,
// go to the worker that became idle last: one warm thread does the work
// instead of every task waking the worker that slept longest.
TEST(WorkerPoolTest, TasksOneAtATimeStayOnTheWorkerIdleTheShortest) {
  LogCapture logs("error");
  constexpr int kWorkers = 8;
  constexpr int kTasks = 24;
  auto pool = NewWorkerPool(kWorkers);
  pool->Do("data");
  std::map<std::thread::id, int> ranOn;
  for (int i = 0; i < kTasks; ++i) {
    std::latch done(1);
    std::thread::id id;
    ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] {
                      id = std::this_thread::get_id();
                      done.count_down();
                    }))
                    .ok());
    done.wait();
    ++ranOn[id];
    // The worker goes back on the idle list just after its task returns;
    // give it that moment, so that the next task finds it there.
    std::this_thread::sleep_for(2ms);
  }
  pool->Stop();
  int most = 0;
  for (const auto& [id, n] : ranOn) most = std::max(most, n);
  // A pool that woke its workers in turn would give each one 3 of the 24.
  EXPECT_GE(most, kTasks - 4) << ranOn.size() << " workers ran the tasks";
}

TEST(WorkerPoolTest, TaskSubmittedBeforeDoRunsOnceStarted) {
  LogCapture logs;
  auto pool = NewWorkerPool(1);
  std::latch done(1);
  ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] { done.count_down(); })).ok());
  pool->Do("data");
  done.wait();
}

// Without a dispatcher, Stop itself reports what was submitted and dropped.
TEST(WorkerPoolTest, StopOfAPoolNeverStartedReportsDroppedTasks) {
  LogCapture logs;
  auto pool = NewWorkerPool(1);
  std::atomic<bool> ran = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] { ran = true; })).ok());
  }
  pool->Stop();
  EXPECT_EQ(
      logs.Count("error", "STOP",
                 "DATALOSS: 2 tasks pending in the in-memory queue of . But, shutting down.."),
      1);
  EXPECT_FALSE(pool->AddTask(std::make_shared<FunctionTask>([&] { ran = true; })).ok());
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, DestroyingARunningPoolStopsIt) {
  LogCapture logs;
  std::latch done(1);
  {
    auto pool = NewWorkerPool(3);
    pool->Do("data");
    ASSERT_TRUE(pool->AddTask(std::make_shared<FunctionTask>([&] { done.count_down(); })).ok());
    done.wait();
  }
  EXPECT_EQ(logs.Count("debug", "STOP", "Everyone stopped!!"), 1);
  EXPECT_EQ(logs.CountContaining("taskQ closed. Out!"), 3);
}

using WorkerPoolDeathTest = ::testing::Test;

TEST_F(WorkerPoolDeathTest, DoAfterStopAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogCapture logs;
        clog::SetSinkForTesting(
            [](std::string_view line) { (void)!::write(2, line.data(), line.size()); });
        auto pool = NewWorkerPool(1);
        pool->Stop();
        pool->Do("data");
      },
      "level=\"error\" msg=\"WorkerPool in Shutdown progress/complete mode. Cant start now\"");
}

struct ElapsedCase {
  std::chrono::nanoseconds d;
  std::string_view text;
};

TEST(FormatElapsedTest, WritesDurationsWithTheLargestFittingUnit) {
  using std::chrono::nanoseconds;
  const ElapsedCase cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'000), "1µs"},
      {nanoseconds(12'500), "12.5µs"},
      {nanoseconds(3'200'000), "3.2ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {nanoseconds(1'500'000'000), "1.5s"},
      {nanoseconds(123'000'000'000), "2m3s"},
      {nanoseconds(3'600'000'000'000), "1h0m0s"},
      {nanoseconds(3'661'000'000'001), "1h1m1.000000001s"},
      {nanoseconds(-1'500), "-1.5µs"},
  };
  for (const ElapsedCase& c : cases) EXPECT_EQ(detail::FormatElapsed(c.d), c.text);
}

}  // namespace
}  // namespace tessaline::platform
