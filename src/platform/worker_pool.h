#pragma once
// WorkerPool: a named pool of long-lived worker threads that run Tasks, so
// that the number of tasks running at once is bounded while submitters never
// wait for a worker.
//
//   std::unique_ptr<WorkerPool> pool = NewWorkerPool(200);
//   pool->Do("data");                      // workers "data#1" ... "data#200"
//   Status s = pool->AddTask(task);        // refused once Stop has begun
//   ...
//   pool->Stop();                          // drops what is still pending
//
// Inside, AddTask puts the task on the intake and returns; one dispatcher
// thread takes everything off the intake at every turn of its loop. It holds
// one task for hand-off and keeps the rest in an unbounded pending list;
// whenever a worker is idle and waiting, the held task goes to it and the head
// of the pending list becomes the held task. Of the idle workers, the one that
// became idle last takes it: under light load the same few threads do all the
// work and stay warm (their stacks, their caches, the core the scheduler keeps
// them on), instead of every task waking the thread that slept longest.
// Tasks therefore reach workers in exactly the order they were submitted, a
// task leaves the dispatcher only when a worker is free to run it, and at
// most numWorkers run at once.
//
// The intake, the hand-off and the kill signal live under one mutex with
// condition variables rather than on channels. The intake is a buffer, not a
// rendezvous: a submitter does not wait for the dispatcher to come round
// (with threads that would cost a context switch per task), so a task may sit
// on the intake for a moment before the dispatcher files it, and
// GetPendingTaskCount lags by that moment. The hand-off is a rendezvous: a
// task goes only to a worker that is waiting for one.
//
// The tasks waiting for a worker (on the intake, held, or pending) are
// bounded by WorkerPoolOptions::maxQueued: a submission beyond it is refused
// at once with ErrServiceBusy (answered 503), so that a burst slows callers
// down instead of growing the process without limit.
//
// Stop closes the intake (later submissions are refused), lets running tasks
// finish and drops the held and pending tasks, reporting the pending ones in
// a DATALOSS line. Abort stops everything at once without that line.
//
// All log lines carry module THREADPOOL.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/metrics.h"
#include "src/platform/queue_tunsafe.h"
#include "src/platform/result.h"
#include "src/platform/task.h"

namespace tessaline::platform {

// The default bound on waiting tasks. Each REST request submits one task and
// waits for it, so the requests of the default connection cap never reach
// it; it bounds what a runaway submitter could pile up.
inline constexpr std::size_t kDefaultMaxQueuedTasks = 1024;

struct WorkerPoolOptions {
  // The most tasks waiting for a worker at once; 0 sets no bound.
  std::size_t maxQueued = kDefaultMaxQueuedTasks;
  // How often the dispatcher reports its counters (when they changed).
  std::chrono::steady_clock::duration dispatcherTick = std::chrono::seconds(30);
  // How often each worker reports its processed count (when it changed).
  std::chrono::steady_clock::duration workerTick = std::chrono::seconds(60);
};

class WorkerPool {
 public:
  // Bits of the state.
  static constexpr int kCreated = 1;
  static constexpr int kShutdownStarted = 2;
  static constexpr int kShutdownCompleted = 4;

  explicit WorkerPool(int numWorkers, WorkerPoolOptions options = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops a running pool (as Stop does) and joins every thread.
  ~WorkerPool();

  // Starts numWorkers workers named name + "#" + i and the dispatcher. Called
  // once, before the pool is shared with other threads. Calling it on a pool
  // that was started or stopped is a programming error: it logs and aborts.
  void Do(const std::string& name);

  // Submits a task (not null) and returns at once, never waiting for a worker
  // or for the dispatcher. Refused with ErrInternalError once Stop has begun
  // (or after Abort), and with ErrServiceBusy when maxQueued tasks are
  // already waiting; a refused task is never run. A task submitted before Do
  // waits on the intake until Do starts the dispatcher.
  Status AddTask(std::shared_ptr<Task> task);

  // Orderly stop: refuses new tasks, drops held and pending ones, waits for
  // running tasks and all threads. Idempotent; concurrent calls run one after
  // the other. Must not be called from a task of this pool.
  void Stop();

  // Immediate stop: the dispatcher and the idle workers end now, running
  // tasks finish, held and pending tasks are dropped. Waits for all threads.
  // The state bits are left as they were. Must not be called from a task of
  // this pool.
  void Abort();

  // Whether the dispatcher comes round its loop within `timeout`. Every task
  // reaches a worker through it, so a pool whose dispatcher does not answer
  // serves nothing; busy workers do not count against it (a pool at full
  // load still answers). False before Do and once Stop or Abort has begun.
  bool DispatcherAnswers(std::chrono::milliseconds timeout);

  // The length of the pending list a moment ago (the held task not counted).
  std::int64_t GetPendingTaskCount() const { return pendingCount_.load(std::memory_order_relaxed); }

  int State() const { return state_.load(std::memory_order_acquire); }
  bool shutdownStarted() const { return (State() & kShutdownStarted) != 0; }
  bool shutdownCompleted() const { return (State() & kShutdownCompleted) != 0; }

 private:
  void setShutdownStarted() { state_.fetch_or(kShutdownStarted, std::memory_order_acq_rel); }
  void setShutdownCompleted() { state_.fetch_or(kShutdownCompleted, std::memory_order_acq_rel); }

  // The dispatcher's loop.
  void PendingQManager();
  // The pool's figures for /metrics: queued tasks, busy workers, workers.
  std::vector<metrics::SampledFamily> SampleMetrics();
  // One worker's loop.
  void Work(std::string name);
  // Joins every thread that has not been joined yet.
  void WaitAll();
  // With mu_ held: wakes every idle worker, to see kill or the closed hand-off.
  void WakeIdleWorkers();
  // Logs and returns the refusal of a submission; the line names the caller.
  Status Refuse(std::source_location where = std::source_location::current());

  const int numWorkers_;
  const WorkerPoolOptions options_;
  std::atomic<int> state_{kCreated};
  std::string name_;  // written by Do before any thread starts

  // Held by Stop while it runs, so that concurrent Stops serialise.
  std::mutex shutdownSequencer_;

  // The running workers and the dispatcher; Do starts them, WaitAll joins
  // them under joinMu_.
  std::mutex joinMu_;
  std::vector<std::thread> wg_;

  // Everything below is shared between submitters, the dispatcher and the
  // workers, and guarded by mu_.
  std::mutex mu_;
  bool started_ = false;
  // Intake: tasks submitted and not yet taken by the dispatcher.
  std::deque<std::shared_ptr<Task>> internalQ_;
  bool internalQClosed_ = false;  // set by Stop
  // Tasks submitted and not yet handed to a worker (intake, held, pending).
  std::size_t queued_ = 0;
  // Hand-off: the workers waiting for a task, the one that became idle last at
  // the back. Each waits on its own condition variable, so a hand-off wakes
  // exactly the worker it chose.
  struct IdleWorker {
    std::condition_variable cv;
    std::shared_ptr<Task> task;  // set by the dispatcher when it chose this one
  };
  std::vector<IdleWorker*> idle_;
  bool taskQClosed_ = false;
  bool kill_ = false;
  bool dispatcherWantsWorker_ = false;
  // True while the dispatcher sleeps holding no task and nothing is pending:
  // a submission may then go straight to an idle worker, in the order the
  // dispatcher would have chosen, without waking the dispatcher in between.
  bool dispatcherEmpty_ = false;
  // The tasks that went straight to a worker, for the dispatcher's counts,
  // and the dispatcher's count of incoming tasks when it went to sleep.
  std::int64_t handedDirectly_ = 0;
  std::int64_t dispatcherIncoming_ = 0;
  std::condition_variable dispatcherCv_;
  // DispatcherAnswers: the pings asked, and the last one the dispatcher saw.
  std::uint64_t pingsAsked_ = 0;
  std::uint64_t pingsAnswered_ = 0;
  std::condition_variable pingCv_;

  // The pending list: touched by the dispatcher alone (and by Do before it
  // starts). pendingCount_ mirrors its length for GetPendingTaskCount.
  Queue<std::shared_ptr<Task>> inQ_;
  std::atomic<std::int64_t> pendingCount_{0};
  // Workers running a task.
  std::atomic<int> busy_{0};
  // Last, so that it is removed first: the source reads the fields above.
  metrics::SourceHandle metrics_;
};

// A new pool of n workers, not yet started.
std::unique_ptr<WorkerPool> NewWorkerPool(int n, WorkerPoolOptions options = {});

namespace detail {
// A duration as the pool's lines write it: "850ns", "12.5µs", "3.2ms", "1.5s",
// "2m3s", "1h0m0s".
std::string FormatElapsed(std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace tessaline::platform
