#pragma once
// The per-request values the cloud layer attaches to a task's context, under
// integer keys that are powers of two, and the getters the upload and
// download tasks read them with.
//
//   Context task = ctx.WithValue(TaskKey::kCloudObject, provider)       // CloudProvider
//                     .WithValue(TaskKey::kCloudStorageResrc, bucket)   // std::string
//                     .WithValue(TaskKey::kTierID, tierID)              // std::uint32_t
//                     .WithValue(TaskKey::kCloudAccountID, accountID)   // std::uint32_t
//                     .WithValue(TaskKey::kEncrypt, encrypt)            // bool
//                     .WithValue(TaskKey::kRunID, runID);               // std::uint64_t
//
// A getter that finds no value under its key, or a value of another type (an
// Azure provider when the S3 one is asked for), fails with its message
// instead of returning a value; the task that meets it must fail its request.

#include <cstdint>
#include <memory>
#include <string>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/registry.h"

namespace tessaline::providers {

enum class TaskKey : int {
  kCloudObject = 1,        // ctxKeyCloudObject: the tier's CloudProvider
  kCloudStorageResrc = 2,  // ctxKeyCloudStorageResrc: the tier's container name
  kTierID = 4,             // ctxKeyTierID
  kCloudAccountID = 8,     // ctxKeyCloudAccountID
  kEncrypt = 16,           // ctxKeyEncrypt: whether the tier encrypts
  kRunID = 32,             // ctxKeyRunID: the upload's run ID; no getter reads it
};

// The task's provider object when it is of the store of `kind`; otherwise
// the store's getter text (its descriptor's contextFailure). The typed
// getters (stores.h) go through it.
platform::Result<std::shared_ptr<ObjectStore>> GetStoreFromContext(const platform::Context& ctx,
                                                                   ProviderKind kind);
platform::Result<std::string> GetCloudStorageResrcFromContext(const platform::Context& ctx);
platform::Result<std::uint32_t> GetUInt32FromContext(const platform::Context& ctx, TaskKey key);
platform::Result<bool> GetEncryptFromContext(const platform::Context& ctx);

}  // namespace tessaline::providers
