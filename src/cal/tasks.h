#pragma once
// The common shape of a cloud operation: a task carrying the request context
// (with the values the task reads), the provider code, its input and a result
// channel without buffering; the caller submits it to a pool and waits for
// the one output the task sends on every path.

#include <memory>
#include <utility>

#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/platform/error.h"
#include "src/platform/error_codes.h"
#include "src/platform/task.h"
#include "src/platform/worker_pool.h"

namespace tessaline::cal::detail {

template <class Input, class Output>
class CloudTask : public platform::Task {
 public:
  CloudTask(platform::Context ctx, int provider, Input* arg)
      : ctx(std::move(ctx)), provider(provider), arg(arg) {}
  // A task that a stopping pool drops never runs; closing its channel wakes
  // the submitter instead of leaving it waiting for ever.
  ~CloudTask() override { result->Close(); }

  // Taken by the submitter before it lets go of the task.
  std::shared_ptr<platform::Chan<Output>> ResultChannel() const { return result; }

 protected:
  void Send(Output out) { result->Send(std::move(out)); }

  platform::Context ctx;
  int provider;
  Input* arg;
  std::shared_ptr<platform::Chan<Output>> result = std::make_shared<platform::Chan<Output>>(0);
};

// Submits `task` to `pool` and waits, without a deadline, for its output. A
// refused submission (the pool is stopping) is returned as the output's
// error without waiting.
template <class Output, class TaskT>
Output SubmitAndWait(platform::WorkerPool& pool, std::shared_ptr<TaskT> task) {
  std::shared_ptr<platform::Chan<Output>> result = task->ResultChannel();
  if (platform::Status s = pool.AddTask(std::move(task)); !s.ok()) {
    Output out;
    out.Err = s.error();
    return out;
  }
  std::optional<Output> out = result->Recv();
  if (out) return std::move(*out);
  Output dropped;
  dropped.Err =
      platform::New(platform::codes::ErrInternalError, "Task dropped by a stopping worker pool");
  return dropped;
}

}  // namespace tessaline::cal::detail
