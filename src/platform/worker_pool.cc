/*
 * Runs tasks on a fixed set of worker threads with one dispatcher thread between callers and
 * workers. AddTask gives a task straight to an idle worker when nothing waits ahead of it;
 * otherwise the task goes through internalQ_ to PendingQManager, which keeps it in arrival order
 * until a worker is free. mu_ guards the intake, the idle list and the closing flags, and each
 * worker sleeps on its own condition variable, so a hand-off wakes just one. Do starts the threads
 * once; Stop and Abort both let running tasks finish and drop those still waiting.
 */
#include "src/platform/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusal =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";
// How the dispatcher names itself in its lines.
constexpr std::string_view kDispatcher = "PendingQManager:";

// As a default argument, current() is evaluated at the call, so the line carries the caller's
// place. Refuse passes on the location it was given instead.
clog::LogFields Log(std::string_view operation,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kThreadpool, operation, where);
}

// A task as the debug lines print it. Described only when a line is actually
// written, so a filtered line costs no formatting.
struct TaskRef {
  // Not owned: the task has to outlive the log call. Null prints as "<nil>".
  const Task* task;
};

// A duration written the way operators read them elsewhere in our logs:
// "850ns", "12.5µs", "3.2ms", "1.5s", "2m3s", "1h0m0s".
struct Elapsed {
  std::chrono::nanoseconds d;
};

// "." and the digits of `fraction` (which has `digits` digits), without
// trailing zeros; nothing when it is 0.
std::string Fraction(std::uint64_t fraction, int digits) {
  // Without this return an all-zero text would be erased completely and leave a lone ".". Padding
  // keeps leading zeros: 5 of 3 digits becomes "005" and then ".005", while 500 becomes ".5".
  if (fraction == 0) return {};
  std::string text = fmt::format("{:0{}}", fraction, digits);
  text.erase(text.find_last_not_of('0') + 1);
  return "." + text;
}

}  // namespace

namespace detail {

// Picks the largest unit below a second that fits, and splits longer times into hours, minutes and
// seconds. 123,500,000,000 ns is 123 whole seconds, so it prints "2m", then 3 and ".5": "2m3.5s".
std::string FormatElapsed(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the cast to unsigned also works for the lowest int64 value, which has no
  // positive counterpart.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return fmt::format("{}{}{}µs", sign, u / 1'000, Fraction(u % 1'000, 3));
  if (u < 1'000'000'000) {
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, Fraction(u % 1'000'000, 6));
  }
  std::uint64_t seconds = u / 1'000'000'000;
  std::string out = sign;
  if (seconds >= 3600) out += fmt::format("{}h", seconds / 3600);
  // Tests the total seconds, not the remainder, so that 3600 s prints "1h0m0s" with its zero
  // minutes.
  if (seconds >= 60) out += fmt::format("{}m", seconds / 60 % 60);
  out += fmt::format("{}{}s", seconds % 60, Fraction(u % 1'000'000'000, 9));
  return out;
}

}  // namespace detail

namespace {

// pthread_setname_np refuses a longer name instead of shortening it, hence the cut here. The "#n"
// of a worker is lost when the pool's name is long.
void SetThreadName(const std::string& name) {
  // The kernel keeps 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace
}  // namespace tessaline::platform

// A specialization of fmt's template can't be declared inside tessaline::platform, so that
// namespace is closed and reopened around it. It must come before the first log call that prints a
// TaskRef.
template <>
struct fmt::formatter<tessaline::platform::TaskRef> : fmt::formatter<std::string_view> {
  auto format(const tessaline::platform::TaskRef& ref, format_context& ctx) const {
    std::string text = ref.task == nullptr ? "<nil>" : ref.task->Describe();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<tessaline::platform::Elapsed> : fmt::formatter<std::string_view> {
  auto format(const tessaline::platform::Elapsed& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessaline::platform::detail::FormatElapsed(e.d),
                                                    ctx);
  }
};

namespace tessaline::platform {

WorkerPool::WorkerPool(int numWorkers, WorkerPoolOptions options)
    : numWorkers_(numWorkers), options_(options) {}

std::unique_ptr<WorkerPool> NewWorkerPool(int n, WorkerPoolOptions options) {
  return std::make_unique<WorkerPool>(n, options);
}

// Stops a pool that is still running; after Abort, after Stop or without a start it only joins,
// which does nothing for threads already joined. The lock is released first because Stop takes mu_
// itself.
WorkerPool::~WorkerPool() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = started_ && !kill_;
  }
  if (running && !shutdownCompleted()) {
    Stop();
  } else {
    WaitAll();
  }
}

// Starts the workers, then the dispatcher. A second call, or one after Stop, ends the process.
// Tasks added earlier stay on internalQ_ until the dispatcher picks them up.
void WorkerPool::Do(const std::string& name) {
  if (shutdownStarted() || shutdownCompleted()) {
    Log(clog::op::kInit).Errorf("WorkerPool in Shutdown progress/complete mode. Cant start now");
    std::abort();
  }
  {
    // Testing and setting started_ under one lock lets just one of two simultaneous calls go on.
    std::unique_lock lock(mu_);
    if (started_) {
      lock.unlock();
      Log(clog::op::kInit).Errorf("WorkerPool {} already started. Cant start again", name_);
      std::abort();
    }
    started_ = true;
  }
  inQ_.Init();
  pendingCount_.store(0, std::memory_order_relaxed);
  // Set before the threads exist, because the dispatcher reads name_ without a lock.
  name_ = name;

  {
    std::lock_guard lock(joinMu_);
    // One place more than the workers, for the dispatcher. The max keeps a negative count from
    // turning into a huge unsigned size.
    wg_.reserve(static_cast<std::size_t>(std::max(numWorkers_, 0)) + 1);
    for (int i = 1; i <= numWorkers_; ++i) {
      wg_.emplace_back([this, worker = name + "#" + std::to_string(i)] { Work(worker); });
    }
  }
  Log(clog::op::kInit).Debugf("Started all ({}) workers..\n", numWorkers_);
  {
    std::lock_guard lock(joinMu_);
    wg_.emplace_back([this] { PendingQManager(); });
  }
  Log(clog::op::kInit).Infof("Started PendingQManager of pool {}", name_);
  metrics_ = metrics::AddSource([this] { return SampleMetrics(); });
}

Status WorkerPool::Refuse(std::source_location where) {
  Log(clog::op::kEnqueue, where).Errorf("{}", kRefusal);
  return New(codes::ErrInternalError, std::string(kRefusal));
}

// Returns Ok once the task is queued or handed over, not when it has run. The first check is a
// quick exit without the lock; the one repeated under mu_ decides.
Status WorkerPool::AddTask(std::shared_ptr<Task> task) {
  if (shutdownStarted() || shutdownCompleted()) return Refuse();
  Log(clog::op::kEnqueue).Debugf("Got task {} on pool {}:\n", TaskRef{task.get()}, name_);

  {
    std::unique_lock lock(mu_);
    // Stop sets its bit and closes the intake under this lock, so a task is
    // either on the intake before it closes (and the dispatcher files it) or
    // refused here. After Abort no dispatcher would ever take it.
    if (shutdownStarted() || kill_) {
      lock.unlock();
      return Refuse();
    }
    // Zero means no limit. queued_ covers the intake, the pending queue and the dispatcher's held
    // task, but not running ones: with a limit of 2 and two waiting, the third is turned away.
    if (options_.maxQueued != 0 && queued_ >= options_.maxQueued) {
      const std::size_t queued = queued_;
      lock.unlock();
      std::string text =
          fmt::format("WorkerPool {} is full: {} tasks are waiting for a worker", name_, queued);
      Log(clog::op::kEnqueue).Warnf("{}", text);
      return New(codes::ErrServiceBusy, std::move(text));
    }
    // dispatcherEmpty_ is true only while the dispatcher sleeps with nothing waiting, so this
    // shortcut can't overtake an earlier task.
    if (dispatcherEmpty_ && internalQ_.empty() && !internalQClosed_ && !idle_.empty()) {
      // The dispatcher's lines for a task it would have handed on at once.
      if (clog::Enabled(clog::Level::kDebug)) {
        Log(clog::op::kEnqueue)
            .Debugf("{} Incoming task: {} on pool {}\n", kDispatcher, TaskRef{task.get()}, name_);
        Log(clog::op::kEnqueue)
            .Debugf("{} Immediately processing the task. len={} Incoming={} of pool {}\n",
                    kDispatcher, 0, dispatcherIncoming_ + handedDirectly_, name_);
      }
      IdleWorker* worker = idle_.back();
      idle_.pop_back();
      ++handedDirectly_;
      worker->task = std::move(task);
      // Notified under mu_ because the IdleWorker lives on the worker's stack: the worker can't
      // wake, finish and destroy it before the lock is released.
      worker->cv.notify_one();
      return Ok();
    }
    ++queued_;
    internalQ_.push_back(std::move(task));
  }
  dispatcherCv_.notify_one();
  return Ok();
}

// Each turn goes through pings, kill, intake, close, hand-off and tick in that order, and starts
// over after acting, since the state may have changed while mu_ was released. Queue lines are
// logged without the lock, so slow logging doesn't hold up callers.
void WorkerPool::PendingQManager() {
  const std::string& name = name_;
  // While this is empty, inQ_ is empty too. If A, B and C arrive together, A is held and B and C
  // are queued; once A has a worker, B moves up.
  std::shared_ptr<Task> held;  // the task waiting for a free worker
  std::int64_t inTaskCnt = 0;
  std::int64_t outTaskCnt = 0;
  std::int64_t reportedIn = 0;
  std::int64_t reportedOut = 0;
  Clock::time_point nextTick = Clock::now() + options_.dispatcherTick;
  auto updatePending = [&] { pendingCount_.store(inQ_.Len(), std::memory_order_relaxed); };

  std::unique_lock lock(mu_);
  for (;;) {
    // Both flags describe a sleeping dispatcher, so they are cleared as soon as it is awake and
    // may be holding tasks AddTask can't see.
    dispatcherWantsWorker_ = false;
    dispatcherEmpty_ = false;
    // The tasks that bypassed the dispatcher count as in and out.
    inTaskCnt += handedDirectly_;
    outTaskCnt += handedDirectly_;
    handedDirectly_ = 0;
    if (pingsAnswered_ != pingsAsked_) {
      pingsAnswered_ = pingsAsked_;
      pingCv_.notify_all();
    }

    if (kill_) {
      // Moved out so that the tasks' destructors run without mu_; one that called back into the
      // pool would otherwise block on it.
      std::deque<std::shared_ptr<Task>> dropped = std::move(internalQ_);
      internalQ_.clear();
      lock.unlock();
      dropped.clear();
      Log(clog::op::kStop).Infof("{} Received kill request! Out!! on pool {}\n", kDispatcher, name);
      Log(clog::op::kStop)
          .Infof("{} Total jobs Incoming: {} on pool {}\n", kDispatcher, inTaskCnt, name);
      Log(clog::op::kStop)
          .Infof("{} Total jobs Outgoing: {} on pool {}\n", kDispatcher, outTaskCnt, name);
      held.reset();
      inQ_.Init();
      updatePending();
      return;
    }

    // Intake first: every turn takes whatever has arrived.
    if (!internalQ_.empty()) {
      // Taking the whole intake at once keeps the lock short. Tasks that arrive during filing land
      // on the emptied queue and are found on the next turn.
      std::deque<std::shared_ptr<Task>> arrived = std::move(internalQ_);
      internalQ_.clear();
      lock.unlock();
      for (std::shared_ptr<Task>& task : arrived) {
        Log(clog::op::kEnqueue)
            .Debugf("{} Incoming task: {} on pool {}\n", kDispatcher, TaskRef{task.get()}, name);
        if (held) {
          inQ_.EnqueueTUnsafe(std::move(task));
          updatePending();
          Log(clog::op::kEnqueue)
              .Debugf("{} Queued the task in pending. len={} Incoming={} of pool {}\n", kDispatcher,
                      inQ_.Len(), inTaskCnt, name);
        } else {
          held = std::move(task);
          Log(clog::op::kEnqueue)
              .Debugf("{} Immediately processing the task. len={} Incoming={} of pool {}\n",
                      kDispatcher, inQ_.Len(), inTaskCnt, name);
        }
        ++inTaskCnt;
      }
      arrived.clear();
      lock.lock();
      continue;
    }

    // Closed by Stop, and everything handed in before that has been filed.
    if (internalQClosed_) {
      lock.unlock();
      Log(clog::op::kStop)
          .Infof("{}: Input channel got closed, exiting. In tasks: {}, Out tasks: {} on pool {}",
                 kDispatcher, inTaskCnt, outTaskCnt, name);
      if (inQ_.Len() > 0) {
        Log(clog::op::kStop)
            .Errorf("DATALOSS: {} tasks pending in the in-memory queue of {}. But, shutting down..",
                    inQ_.Len(), name);
      }
      held.reset();
      inQ_.Init();
      updatePending();
      lock.lock();
      // Workers leave only after this flag, so they outlast the dispatcher's last hand-off.
      // Setting it under mu_ means a worker about to sleep sees it in its wait condition.
      taskQClosed_ = true;
      WakeIdleWorkers();
      return;
    }

    // Hand-off, only to a worker that is waiting: the one idle the shortest.
    if (held && !idle_.empty()) {
      IdleWorker* worker = idle_.back();
      idle_.pop_back();
      // Lowered under the same lock that takes the worker off the idle list, so the limit in
      // AddTask and the gauge count a task until it has a worker.
      --queued_;
      worker->task = std::move(held);
      worker->cv.notify_one();
      ++outTaskCnt;
      if (std::optional<std::shared_ptr<Task>> next = inQ_.DequeueTUnsafe()) {
        held = std::move(*next);
        updatePending();
      }
      continue;
    }

    Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      nextTick = now + options_.dispatcherTick;
      // An idle pool stays quiet: the line is written only if a count has moved since the last
      // report.
      if (inTaskCnt != reportedIn || outTaskCnt != reportedOut) {
        reportedIn = inTaskCnt;
        reportedOut = outTaskCnt;
        std::int64_t pending = inQ_.Len();
        lock.unlock();
        Log(clog::op::kKeepalive)
            .Debugf(
                "{} Waiting for work in the InternalQ..., inTaskCnt: {}, outTaskCnt: {}, pending "
                "in q {} on pool {}",
                kDispatcher, inTaskCnt, outTaskCnt, pending, name);
        lock.lock();
      }
      continue;
    }

    // mu_ stays held from here until the wait releases it, so AddTask and the workers never see
    // these flags set while the dispatcher is busy.
    dispatcherWantsWorker_ = held != nullptr;
    dispatcherEmpty_ = held == nullptr && inQ_.Len() == 0;
    dispatcherIncoming_ = inTaskCnt;
    // The condition has to name every event the loop acts on; one left out would go unnoticed
    // until the next tick.
    dispatcherCv_.wait_until(lock, nextTick, [&] {
      return kill_ || !internalQ_.empty() || internalQClosed_ || (held && !idle_.empty()) ||
             pingsAnswered_ != pingsAsked_;
    });
  }
}

// Asks the dispatcher for a sign of life; false means it isn't running or didn't come round in
// time. Pings are numbered, so one turn answers several callers: after pings 5 and 6 the answer is
// 6, which satisfies both.
bool WorkerPool::DispatcherAnswers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!started_ || kill_ || internalQClosed_) return false;
  const std::uint64_t ping = ++pingsAsked_;
  dispatcherCv_.notify_all();
  return pingCv_.wait_for(lock, timeout, [&] { return pingsAnswered_ >= ping; });
}

std::vector<metrics::SampledFamily> WorkerPool::SampleMetrics() {
  std::size_t queued = 0;
  {
    // Only queued_ needs the lock; busy_ is atomic.
    std::lock_guard lock(mu_);
    queued = queued_;
  }
  const metrics::Labels labels{{"pool", name_}};
  auto gauge = [&](std::string name, std::string help, double value) {
    return metrics::SampledFamily{
        std::move(name), std::move(help), metrics::Type::kGauge, {{labels, value}}};
  };
  return {
      gauge("tessaline_pool_queued_tasks",
            "Tasks submitted to the pool and not yet given a worker.", static_cast<double>(queued)),
      gauge("tessaline_pool_busy_workers", "Workers of the pool running a task.",
            static_cast<double>(busy_.load(std::memory_order_relaxed))),
      gauge("tessaline_pool_workers", "Workers of the pool.", static_cast<double>(numWorkers_)),
  };
}

// A worker is on idle_ except between receiving a task and finishing it. Its IdleWorker is a local
// variable, so each way out must take the pointer off the list first.
void WorkerPool::Work(std::string name) {
  const std::string label = name + ":";
  SetThreadName(name);
  Log(clog::op::kInit).Debugf("Running: {}\n", label);
  std::int64_t processed = 0;
  std::int64_t reported = 0;
  Clock::time_point nextTick = Clock::now() + options_.workerTick;

  IdleWorker self;
  std::unique_lock lock(mu_);
  idle_.push_back(&self);
  // The dispatcher has a task but found no idle worker; without this call the task could wait
  // until the dispatcher's next tick. The same holds after each finished task below.
  if (dispatcherWantsWorker_) dispatcherCv_.notify_one();
  for (;;) {
    self.cv.wait_until(lock, nextTick, [&] { return self.task || kill_ || taskQClosed_; });

    // A task handed to this worker runs even when kill or close arrive at the
    // same moment. The dispatcher took the worker off the idle list.
    if (self.task) {
      std::shared_ptr<Task> task = std::move(self.task);
      self.task.reset();
      lock.unlock();
      Log(clog::op::kDequeue)
          .Debugf("{} Received task:{} *task={}\n", label, fmt::ptr(task.get()),
                  TaskRef{task.get()});
      Clock::time_point start = Clock::now();
      busy_.fetch_add(1, std::memory_order_relaxed);
      // Runs without mu_, so a task may itself call AddTask on this pool.
      task->Execute();
      busy_.fetch_sub(1, std::memory_order_relaxed);
      Log(clog::op::kExecute)
          .Debugf(
              "{} Elapsed time:{}\n", label,
              Elapsed{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)});
      ++processed;
      // Possibly the last reference, so the task is destroyed before mu_ is taken again.
      task.reset();
      lock.lock();
      idle_.push_back(&self);
      if (dispatcherWantsWorker_) dispatcherCv_.notify_one();
      continue;
    }

    if (kill_) {
      std::erase(idle_, &self);
      lock.unlock();
      Log(clog::op::kStop).Infof("{} Total jobs processed {}\n", label, processed);
      Log(clog::op::kStop).Infof("{} kill channel! Bailing out...\n", label);
      return;
    }

    if (taskQClosed_) {
      std::erase(idle_, &self);
      lock.unlock();
      Log(clog::op::kStop).Errorf("{} taskQ closed. Out!\n", label);
      Log(clog::op::kStop).Errorf("{} Total jobs processed {}\n", label, processed);
      return;
    }

    Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      nextTick = now + options_.workerTick;
      if (processed != reported) {
        reported = processed;
        lock.unlock();
        Log(clog::op::kKeepalive).Debugf("{} Total jobs processed: {}\n", label, processed);
        lock.lock();
      }
    }
  }
}

// The caller holds mu_. Busy workers are not on the list and need no wake-up: they test the flags
// before sleeping again.
void WorkerPool::WakeIdleWorkers() {
  for (IdleWorker* worker : idle_) worker->cv.notify_one();
}

// A simultaneous second call waits on the sequencer and then returns, as the work is done. It must
// not be called from one of the pool's own tasks, since WaitAll would join the calling thread.
void WorkerPool::Stop() {
  Log(clog::op::kStop).Infof("Received stop request");
  std::lock_guard sequencer(shutdownSequencer_);
  if (shutdownCompleted()) return;
  {
    std::lock_guard lock(mu_);
    setShutdownStarted();
    internalQClosed_ = true;
  }
  dispatcherCv_.notify_all();
  WaitAll();
  // A pool never started has no dispatcher to report what it dropped.
  std::deque<std::shared_ptr<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the tasks are destroyed after mu_ is released.
    dropped.swap(internalQ_);
  }
  if (!dropped.empty()) {
    Log(clog::op::kStop)
        .Errorf("DATALOSS: {} tasks pending in the in-memory queue of {}. But, shutting down..",
                dropped.size(), name_);
  }
  dropped.clear();
  // Set only after the threads are joined, so a completed shutdown means that no worker is still
  // running a task.
  setShutdownCompleted();
  Log(clog::op::kStop).Debugf("Everyone stopped!!");
}

// Leaves the shutdown bits alone; kill_ by itself makes AddTask refuse. Like Stop it waits for
// running tasks, so it can't be called from one.
void WorkerPool::Abort() {
  {
    std::lock_guard lock(mu_);
    kill_ = true;
    WakeIdleWorkers();
  }
  dispatcherCv_.notify_all();
  Log(clog::op::kStop).Infof("Abort!");
  WaitAll();
  Log(clog::op::kStop).Debugf("Everyone stopped!!");
}

// May be called repeatedly: joined threads are no longer joinable and are skipped. joinMu_ keeps
// two callers from joining the same thread, and the later one waits until the first is done.
void WorkerPool::WaitAll() {
  std::lock_guard lock(joinMu_);
  for (std::thread& t : wg_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tessaline::platform
