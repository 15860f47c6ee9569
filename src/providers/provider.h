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
#include <vector>

#include "src/db/records.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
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

// Which digests a download takes beyond the MD5 every download is checked
// by: the SHA-256 a plain chunk is answered with, taken while its bytes
// arrive so that nothing reads the buffer a second time. A sealed chunk is
// answered with the SHA-256 of its plaintext, so its download takes none.
enum class BodyDigests { kMd5, kMd5AndSha256 };

// The result of a download. The provider fills BufPtr (a pool buffer whose
// size() is the number of bytes read) and Checksum (the Base64 MD5 text stored
// with the object); Err and Data are left empty for the caller. The provider
// does not compare the checksum with the bytes.
struct DownloadObjectOutput {
  std::optional<platform::ErrorT> Err;
  std::string Checksum;
  std::span<const std::uint8_t> Data;  // a view for readers; the provider leaves it empty
  platform::PooledBuffer BufPtr;
  // The Base64 MD5 of BufPtr's bytes, taken by the provider while they
  // arrived; empty when it did not take it.
  std::string BodyMD5;
  // The hex SHA-256 of BufPtr's bytes, taken likewise when the caller asked
  // for it (BodyDigests::kMd5AndSha256); empty otherwise.
  std::string BodySHA256;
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
  // length the caller expects; `chunkID` is used in messages only;
  // `digests` says whether the SHA-256 is taken beside the MD5.
  virtual platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& bucket,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
      BodyDigests digests) = 0;
  platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& bucket,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID) {
    return GetObject(ctx, cloudAccountID, bucket, expectedSize, key, chunkID, BodyDigests::kMd5);
  }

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

// The answer of an existence test: "Found", or the store-client code of the
// failure ("NotFound", "" when the error has none) together with the error.
struct ExistsResult {
  std::string text;
  platform::Status status;
};

// Where an object listing sends its entries, one at a time.
using ObjectQueue = platform::Chan<ObjectInfo>;

// The kinds of store, under the provider codes of the shared records.
enum class ProviderKind { kS3 = 1, kAzureBlob = 4, kGCS = 8 };

// Everything an account-level provider object offers, whatever its store:
// the part the upload and download tasks see (ProviderInterf) and the
// operations of deletion, listing, validation and the operators' tools.
// Each store implements it once; nothing outside a store's folder names the
// store's own classes for these.
class ObjectStore : public ProviderInterf {
 public:
  virtual ProviderKind Kind() const = 0;

  // Whether the store answers with the account's credentials.
  virtual platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                                 TimeOut timeOut) const = 0;
  // The account's containers (S3 buckets, GCS buckets, Azure containers).
  virtual platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const = 0;
  // Whether `container` exists and can hold the tier's objects; `region` is
  // checked by the stores that place containers in regions.
  virtual platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                                   const std::string& container,
                                                   const std::string& region) const = 0;
  // Creation and removal of a container (operators' tools and tests).
  virtual platform::Status CreateContainer(const platform::Context& ctx,
                                           const std::string& container,
                                           const std::string& region) const = 0;
  virtual platform::Status DeleteContainer(const platform::Context& ctx,
                                           const std::string& container) const = 0;

  virtual platform::Status DeleteObject(const platform::Context& ctx,
                                        CloudAccountIDT cloudAccountID,
                                        const std::string& container, const std::string& key) = 0;
  virtual platform::Status DeleteObjects(const platform::Context& ctx,
                                         CloudAccountIDT cloudAccountID,
                                         const std::string& container,
                                         const std::vector<std::string>& keys) = 0;
  virtual platform::Status ListObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                       const std::string& container, ObjectQueue& queue) = 0;
  virtual ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                      const std::string& container, const std::string& key) = 0;
};

}  // namespace tessaline::providers
