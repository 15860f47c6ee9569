#pragma once
// A store that keeps its containers and objects in memory, behind the same
// interface as the stores reached over the network. It keeps what they keep
// (the bytes, the Base64 MD5 checksum metadata, the time of the write) and
// answers by their rules:
//   - an upload whose caller-given MD5 does not match the bytes is refused
//     and nothing is stored;
//   - a download runs the shared size and checksum checks on the object as
//     the network stores run them on an answer head, and its bytes go into a
//     pool buffer with their digests;
//   - a listing sends every object, a page at a time, and waits for the
//     receiver; it never closes the queue;
//   - a context that has ended fails the call before anything is done.
// Where the stores differ, the memory store follows the kind it stands for:
// an object without checksum metadata downloads with an empty checksum only
// as a GCS one, and deleting an absent object succeeds only as an S3 one
// (GCS and Azure answer not-found, and a batch stops at the first one).
//
// For tests of the layers above the stores: it needs no peer, and tests
// reach into it (PutRaw, Stored) for what no caller of a store can do.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/providers/provider.h"

namespace tessaline::providers::memory {

// The error code of a missing object or container, and the text IsObjectExists
// answers then.
inline constexpr std::string_view kErrNotFound = "NotFound";
// The code of an upload whose checksum does not match its bytes.
inline constexpr std::string_view kErrBadDigest = "BadDigest";
// The code of a call whose context had ended.
inline constexpr std::string_view kErrRequestCanceled = "RequestCanceled";
// The code of a container created twice.
inline constexpr std::string_view kErrContainerExists = "ContainerAlreadyExists";

// The metadata header the stored checksum is read under by a download.
inline constexpr std::string_view kChecksumHeader = "md5chksum";

struct MemoryStoreOptions {
  // The kind the store stands for (what Kind() reports, and the rules above).
  ProviderKind kind = ProviderKind::kS3;
  // The most objects a listing page holds.
  std::size_t pageSize = 1000;
};

class MemoryStore : public ObjectStore {
 public:
  struct Object {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> checksum;  // the md5chksum metadata; none: stored without it
    std::chrono::system_clock::time_point lastModified;
  };

  explicit MemoryStore(MemoryStoreOptions options = {}) : options_(options) {}

  // ProviderInterf.
  platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& container,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
      BodyDigests digests) override;
  platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& container, const std::string& key,
                             std::span<const std::uint8_t> data,
                             std::string_view md5Base64) override;
  using ProviderInterf::GetObject;
  using ProviderInterf::PutObject;

  // ObjectStore.
  ProviderKind Kind() const override { return options_.kind; }
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const override;
  // True when the container exists and was made in `region` (or in none);
  // a missing one is ErrInvalidCloudStorageResrcName with the stores' text.
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container,
                                           const std::string& region) const override;
  platform::Status CreateContainer(const platform::Context& ctx, const std::string& container,
                                   const std::string& region) const override;
  platform::Status DeleteContainer(const platform::Context& ctx,
                                   const std::string& container) const override;
  platform::Status DeleteObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container, const std::string& key) override;
  platform::Status DeleteObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                 const std::string& container,
                                 const std::vector<std::string>& keys) override;
  platform::Status ListObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& container, ObjectQueue& queue) override;
  ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, const std::string& key) override;

  // For tests: stores an object as given, creating its container if needed
  // (no checksum: as written by a tool that sets no metadata).
  void PutRaw(const std::string& container, const std::string& key, std::vector<std::uint8_t> bytes,
              std::optional<std::string> checksum);
  // The stored object, or nothing.
  std::optional<Object> Stored(const std::string& container, const std::string& key) const;
  // The keys of a container, in listing order (empty when it is missing).
  std::vector<std::string> Keys(const std::string& container) const;

 private:
  struct Container {
    std::string region;
    std::map<std::string, Object> objects;
  };

  // Listing page number `page` of `container` (empty past the end), or the
  // not-found error.
  platform::Result<std::vector<ObjectInfo>> Page(const std::string& container,
                                                 std::size_t page) const;
  platform::Status DeleteLocked(const std::string& container, const std::string& key);

  const MemoryStoreOptions options_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Container> containers_;
};

}  // namespace tessaline::providers::memory
