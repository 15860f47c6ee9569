#pragma once
// The common model of the cloud storage providers: what the upload and
// download tasks see of a store (ProviderInterf), one entry of an object
// listing (ObjectInfo), the secret material a provider is built from
// (Credentials), and the download result.
//
// Every provider (S3, GCS, Azure Blob) has the same shape: an account-level
// object built from a cloud account, holding one client for the account and a
// map from container name to a per-container connector, filled when the
// object is built and lazily afterwards.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/db/records.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/context.h"
#include "src/platform/error.h"
#include "src/platform/result.h"

namespace tessaline::providers {

using db::CloudAccountIDT;
using db::RunIDT;
using db::TierIDT;

// The time-out of a store operation (its deadline is now + the time-out).
using TimeOut = std::chrono::steady_clock::duration;
// The deadline of every store operation unless the caller passes another.
inline constexpr std::chrono::seconds kDefaultTimeOut{180};

// One entry of an object listing.
struct ObjectInfo {
  std::string Key;
  std::chrono::system_clock::time_point LastModified{};  // zero when the store gives none
  std::int64_t Size = 0;
};

// The secret material handed to a provider constructor. Never logged.
struct Credentials {
  std::string AccessKeyId;  // S3 access key ID; empty for Azure
  std::string SecretKey;    // S3 secret key or Azure storage-account key, decrypted
  std::string Token;        // temporary security token; always empty in this service
};

// The result of a download. The provider fills BufPtr (a pool buffer whose
// size() is the number of bytes read) and Checksum (the Base64 MD5 text stored
// with the object); Err and Data are left empty for the caller. The provider
// does not compare the checksum with the bytes.
struct DownloadObjectOutput {
  std::optional<platform::ErrorT> Err;
  std::string Checksum;
  std::span<const std::uint8_t> Data;  // a view for readers; the provider leaves it empty
  platform::PooledBuffer BufPtr;
};

// A container-name check against a stored cloud account (the validation
// task's input).
struct ValidateCloudStorageResrcNameInput {
  std::string ClAcName;
  std::string ClAcType;
  CloudAccountIDT ClAcID = 0;
  std::string CloudStorageResrcName;
  std::string Region;
};

// What the upload and download tasks need of any store. The account-level
// objects of all providers implement it. `ctx` bounds the call from outside
// (cancellation, an earlier deadline); each operation adds its own deadline.
class ProviderInterf {
 public:
  virtual ~ProviderInterf() = default;

  // Fetches `key` from `bucket` into a pool buffer. `expectedSize` is the
  // length the caller expects; `chunkID` is used in messages only.
  virtual platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& bucket,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID) = 0;

  // Stores `data` as `key` in `bucket`, with its checksum metadata.
  // `md5Base64`, when not empty, is the Base64 MD5 of `data` that the caller
  // has computed already (an upload checks it against the agent's), so the
  // bytes are hashed once; empty: the provider computes it.
  virtual platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                     const std::string& bucket, const std::string& key,
                                     std::span<const std::uint8_t> data,
                                     std::string_view md5Base64) = 0;
  platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& bucket, const std::string& key,
                             std::span<const std::uint8_t> data) {
    return PutObject(ctx, cloudAccountID, bucket, key, data, {});
  }
};

}  // namespace tessaline::providers
