#pragma once
// A store that wraps another and misbehaves on demand, for the faults a real
// store cannot be made to show when a test wants them: the next N calls of
// an operation fail with a chosen error (a transient one, a not-found one, as
// the stores report them), wait before they reach the store, or reach it and
// then fail or wait with their answer (the store keeps what it was given but
// the caller never hears so). Calls without a fault pass through unchanged;
// every call is counted.
//
//   auto store = std::make_shared<FaultyStore>(std::make_shared<MemoryStore>());
//   store->StoreThenFail(Op::kPut, 1, TransientError());
//
// A store in the shape of a wrapper of the environment: it holds the wrapped
// store and overrides nothing it does not change.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "src/platform/error.h"
#include "src/providers/provider.h"

namespace tessaline::testing {

class FaultyStore : public providers::ObjectStore {
 public:
  enum class Op {
    kPut,
    kGet,
    kDelete,
    kDeleteMany,
    kList,
    kExists,
    kPing,
    kListContainers,
    kValidate,
    kCreateContainer,
    kDeleteContainer,
  };

  explicit FaultyStore(std::shared_ptr<providers::ObjectStore> inner) : inner_(std::move(inner)) {}

  // The next `n` calls of `op` fail with `error` without reaching the store.
  void Fail(Op op, int n, platform::ErrorT error);
  // The next `n` calls of `op` wait `delay` (or until their context ends,
  // which fails them as the stores do) before they reach the store.
  void Delay(Op op, int n, std::chrono::milliseconds delay);
  // The next `n` calls of `op` reach the store, which does what they ask,
  // and then fail with `error`.
  void StoreThenFail(Op op, int n, platform::ErrorT error);
  // The next `n` calls of `op` reach the store and then wait `delay` with
  // the answer; a context that ends meanwhile fails them as the stores do,
  // although the store did what they asked.
  void DelayAnswer(Op op, int n, std::chrono::milliseconds delay);
  // Drops every fault not yet used.
  void Clear();

  // Calls of `op` made so far, faulty or not.
  int Calls(Op op) const;
  providers::ObjectStore& Inner() const { return *inner_; }

  // ProviderInterf.
  platform::Result<providers::DownloadObjectOutput> GetObject(
      const platform::Context& ctx, providers::CloudAccountIDT cloudAccountID,
      const std::string& container, std::uint64_t expectedSize, const std::string& key,
      const std::string& chunkID, providers::BodyDigests digests) override;
  platform::Status PutObject(const platform::Context& ctx,
                             providers::CloudAccountIDT cloudAccountID,
                             const std::string& container, const std::string& key,
                             std::span<const std::uint8_t> data,
                             std::string_view md5Base64) override;
  using ProviderInterf::GetObject;
  using ProviderInterf::PutObject;

  // ObjectStore.
  providers::ProviderKind Kind() const override { return inner_->Kind(); }
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         providers::TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, providers::TimeOut timeOut) const override;
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container,
                                           const std::string& region) const override;
  platform::Status CreateContainer(const platform::Context& ctx, const std::string& container,
                                   const std::string& region) const override;
  platform::Status DeleteContainer(const platform::Context& ctx,
                                   const std::string& container) const override;
  platform::Status DeleteObject(const platform::Context& ctx,
                                providers::CloudAccountIDT cloudAccountID,
                                const std::string& container, const std::string& key) override;
  platform::Status DeleteObjects(const platform::Context& ctx,
                                 providers::CloudAccountIDT cloudAccountID,
                                 const std::string& container,
                                 const std::vector<std::string>& keys) override;
  platform::Status ListObjects(const platform::Context& ctx,
                               providers::CloudAccountIDT cloudAccountID,
                               const std::string& container,
                               providers::ObjectQueue& queue) override;
  providers::ExistsResult IsObjectExists(const platform::Context& ctx,
                                         providers::CloudAccountIDT cloudAccountID,
                                         const std::string& container,
                                         const std::string& key) override;

 private:
  struct Fault {
    enum class Mode { kFail, kDelay, kStoreThenFail, kDelayAnswer } mode;
    std::optional<platform::ErrorT> error;
    std::chrono::milliseconds delay{0};
  };

  void Add(Op op, int n, const Fault& fault);
  // Counts the call and takes its fault, if one is queued.
  std::optional<Fault> Take(Op op) const;
  // Runs `call` on the wrapped store under the call's fault; `failed` turns
  // an error into the call's own result type.
  template <class R, class Call, class Failed>
  R Run(Op op, const platform::Context& ctx, Call call, Failed failed) const;

  std::shared_ptr<providers::ObjectStore> inner_;
  mutable std::mutex mu_;
  mutable std::map<Op, std::deque<Fault>> faults_;
  mutable std::map<Op, int> calls_;
};

// The errors the stores report, for Fail and StoreThenFail: one the stores'
// clients retry and then give up on (the connection could not be made), and
// a missing object.
platform::ErrorT TransientError();
platform::ErrorT NotFoundError();

}  // namespace tessaline::testing
