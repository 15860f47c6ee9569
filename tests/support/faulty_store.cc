/*
 * Wraps another store, reached through inner_, and makes chosen calls fail or run late, so that a
 * caller's error handling can be exercised. A test queues faults per operation; each store method
 * hands Run its operation, a closure that calls inner_ and a function that turns an ErrorT into
 * its own result type. Run asks Take for the next queued fault and, without one, simply forwards
 * the call. The fault queues and the call counts are shared between threads under mu_.
 */
#include "tests/support/faulty_store.h"

#include "src/providers/memory/memory_store.h"

namespace tessaline::testing {

using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;
using providers::CloudAccountIDT;
using providers::ExistsResult;

namespace {

// Meant for a context that has already ended: the code is the same for a cancellation and for a
// deadline, and only the nested text from ctx.Err() tells them apart.
ErrorT ContextError(const Context& ctx) {
  return ErrorT(platform::ErrorCodeT(providers::memory::kErrRequestCanceled),
                "request context canceled",
                {ErrorT::Plain(std::string(platform::ContextErrText(ctx.Err())))});
}

template <class R>
bool Failed(const R& r) {
  // ExistsResult carries its outcome in a status member, so it needs its own branch; if constexpr
  // keeps the other branch from being instantiated for it.
  if constexpr (std::is_same_v<R, ExistsResult>) {
    return !r.status.ok();
  } else {
    return !r.ok();
  }
}

}  // namespace

ErrorT TransientError() {
  return ErrorT(platform::ErrorCodeT("RequestError"), "send request failed",
                {ErrorT::Plain("Couldn't connect to server")});
}

// Carries the memory store's own not-found code, so callers that compare codes treat it like a
// real miss there.
ErrorT NotFoundError() {
  return ErrorT(platform::ErrorCodeT(providers::memory::kErrNotFound), "object not found");
}

// Faults for one operation are used up in the order they were added, one per call. After Fail(op,
// 2, e) and Delay(op, 1, 50ms), calls one and two fail, the third waits 50 ms and the fourth
// passes straight through. With n of zero or less nothing is queued.
void FaultyStore::Add(Op op, int n, const Fault& fault) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) faults_[op].push_back(fault);
}

void FaultyStore::Fail(Op op, int n, ErrorT error) {
  Add(op, n, {Fault::Mode::kFail, std::move(error), {}});
}
void FaultyStore::Delay(Op op, int n, std::chrono::milliseconds delay) {
  Add(op, n, {Fault::Mode::kDelay, std::nullopt, delay});
}
void FaultyStore::StoreThenFail(Op op, int n, ErrorT error) {
  Add(op, n, {Fault::Mode::kStoreThenFail, std::move(error), {}});
}
void FaultyStore::DelayAnswer(Op op, int n, std::chrono::milliseconds delay) {
  Add(op, n, {Fault::Mode::kDelayAnswer, std::nullopt, delay});
}

// Drops the faults still queued but keeps the call counts; a call that has already taken its fault
// still plays it out.
void FaultyStore::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Counts calls as they arrive, so those failed before reaching the inner store are included.
int FaultyStore::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Const because const operations such as PingWithTimeOut also use up faults. The fault is moved
// out, so the lock is free again before any waiting or store work begins.
std::optional<FaultyStore::Fault> FaultyStore::Take(Op op) const {
  std::lock_guard lock(mu_);
  ++calls_[op];
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault fault = std::move(it->second.front());
  it->second.pop_front();
  return fault;
}

// The type parameter Failed hides the helper function of the same name, which is why the body
// calls it as testing::Failed.
template <class R, class Call, class Failed>
R FaultyStore::Run(Op op, const Context& ctx, Call call, Failed failed) const {
  std::optional<Fault> fault = Take(op);
  if (!fault) return call();
  switch (fault->mode) {
    case Fault::Mode::kFail:
      return failed(*fault->error);
    case Fault::Mode::kDelay:
      // If the context ends during the wait, the inner store is never called.
      if (ctx.WaitFor(fault->delay) != platform::ContextErr::kNone)
        return failed(ContextError(ctx));
      return call();
    case Fault::Mode::kStoreThenFail: {
      R r = call();
      // A call the store refused has no answer to lose.
      if (testing::Failed(r)) return r;
      return failed(*fault->error);
    }
    case Fault::Mode::kDelayAnswer: {
      // The store does its work before the wait, so a context that ends now yields an error
      // although the effect remains: a put delayed by 200 ms under a 50 ms deadline reports
      // failure, yet the object may be stored.
      R r = call();
      if (ctx.WaitFor(fault->delay) != platform::ContextErr::kNone)
        return failed(ContextError(ctx));
      return r;
    }
  }
  return call();
}

Result<providers::DownloadObjectOutput> FaultyStore::GetObject(
    const Context& ctx, CloudAccountIDT cloudAccountID, const std::string& container,
    std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
    providers::BodyDigests digests) {
  using R = Result<providers::DownloadObjectOutput>;
  return Run<R>(
      Op::kGet, ctx,
      [&] {
        // Capturing by reference is fine here, since Run calls the closure before it returns.
        return inner_->GetObject(ctx, cloudAccountID, container, expectedSize, key, chunkID,
                                 digests);
      },
      [](ErrorT e) { return R(std::move(e)); });
}

Status FaultyStore::PutObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, const std::string& key,
                              std::span<const std::uint8_t> data, std::string_view md5Base64) {
  return Run<Status>(
      Op::kPut, ctx,
      [&] { return inner_->PutObject(ctx, cloudAccountID, container, key, data, md5Base64); },
      [](ErrorT e) { return Status(std::move(e)); });
}

Result<bool> FaultyStore::PingWithTimeOut(const Context& ctx, providers::TimeOut timeOut) const {
  return Run<Result<bool>>(
      Op::kPing, ctx, [&] { return inner_->PingWithTimeOut(ctx, timeOut); },
      [](ErrorT e) { return Result<bool>(std::move(e)); });
}

Result<std::vector<std::string>> FaultyStore::ListContainersWithTimeOut(
    const Context& ctx, providers::TimeOut timeOut) const {
  using R = Result<std::vector<std::string>>;
  return Run<R>(
      Op::kListContainers, ctx, [&] { return inner_->ListContainersWithTimeOut(ctx, timeOut); },
      [](ErrorT e) { return R(std::move(e)); });
}

Result<bool> FaultyStore::ValidateContainer(const Context& ctx, const std::string& container,
                                            const std::string& region) const {
  return Run<Result<bool>>(
      Op::kValidate, ctx, [&] { return inner_->ValidateContainer(ctx, container, region); },
      [](ErrorT e) { return Result<bool>(std::move(e)); });
}

Status FaultyStore::CreateContainer(const Context& ctx, const std::string& container,
                                    const std::string& region) const {
  return Run<Status>(
      Op::kCreateContainer, ctx, [&] { return inner_->CreateContainer(ctx, container, region); },
      [](ErrorT e) { return Status(std::move(e)); });
}

Status FaultyStore::DeleteContainer(const Context& ctx, const std::string& container) const {
  return Run<Status>(
      Op::kDeleteContainer, ctx, [&] { return inner_->DeleteContainer(ctx, container); },
      [](ErrorT e) { return Status(std::move(e)); });
}

Status FaultyStore::DeleteObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                                 const std::string& container, const std::string& key) {
  return Run<Status>(
      Op::kDelete, ctx, [&] { return inner_->DeleteObject(ctx, cloudAccountID, container, key); },
      [](ErrorT e) { return Status(std::move(e)); });
}

Status FaultyStore::DeleteObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                                  const std::string& container,
                                  const std::vector<std::string>& keys) {
  // A batch counts as one call and takes one fault, however many keys it holds.
  return Run<Status>(
      Op::kDeleteMany, ctx,
      [&] { return inner_->DeleteObjects(ctx, cloudAccountID, container, keys); },
      [](ErrorT e) { return Status(std::move(e)); });
}

Status FaultyStore::ListObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container, providers::ObjectQueue& queue) {
  // Under a kFail fault the queue is left untouched, whereas kStoreThenFail reports the error
  // after the inner listing has already used it.
  return Run<Status>(
      Op::kList, ctx, [&] { return inner_->ListObjects(ctx, cloudAccountID, container, queue); },
      [](ErrorT e) { return Status(std::move(e)); });
}

ExistsResult FaultyStore::IsObjectExists(const Context& ctx, CloudAccountIDT cloudAccountID,
                                         const std::string& container, const std::string& key) {
  return Run<ExistsResult>(
      Op::kExists, ctx, [&] { return inner_->IsObjectExists(ctx, cloudAccountID, container, key); },
      [](ErrorT e) {
        return ExistsResult{"", Status(std::move(e))};
      });
}

}  // namespace tessaline::testing
