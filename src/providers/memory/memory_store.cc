/*
 * Keeps containers and their objects in ordered maps behind one mutex and answers store calls from
 * them. Calls that take a context test it through Ended, then lock for the map work; hashing an
 * upload, checking a download and sending a listing happen outside the lock. GetObject and
 * IsObjectExists work on the copy Stored returns, and ListObjects on the copied entries of Page.
 * Helpers split by locking: Stored and Page take the mutex themselves, while DeleteLocked relies
 * on its caller holding it. The kind in the options decides how regions, absent objects and
 * missing checksums are answered.
 */
#include "src/providers/memory/memory_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/chunk_download.h"
#include "src/security/digest.h"

namespace tessaline::providers::memory {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

// The error of a call whose context had ended, in the stores' words.
std::optional<ErrorT> Ended(const Context& ctx) {
  // An empty optional means the call may go on, so callers return the error as soon as one is
  // present.
  if (!ctx.Done()) return std::nullopt;
  return ErrorT(platform::ErrorCodeT(kErrRequestCanceled), "request context canceled",
                {ErrorT::Plain(std::string(platform::ContextErrText(ctx.Err())))});
}

// Refusals are logged as the network stores log them.
void LogRefusal(const std::string& text) {
  // The text goes in as an argument, not as the format, so braces in a key or chunk ID are printed
  // as they are.
  clog::LogFields(clog::mod::kData, clog::op::kCloudProviderOperation).Errorf("{}", text);
}

ErrorT NotFound(std::string_view what, const std::string& name) {
  return ErrorT(platform::ErrorCodeT(kErrNotFound), fmt::format("{} {} not found", what, name));
}

}  // namespace

Result<bool> MemoryStore::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  if (auto e = Ended(ctx)) return *e;
  return true;
}

Result<std::vector<std::string>> MemoryStore::ListContainersWithTimeOut(const Context& ctx,
                                                                        TimeOut /*timeOut*/) const {
  if (auto e = Ended(ctx)) return *e;
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // The map is ordered by name, so the names come out sorted.
  for (const auto& [name, container] : containers_) names.push_back(name);
  return names;
}

Result<bool> MemoryStore::ValidateContainer(const Context& ctx, const std::string& container,
                                            const std::string& region) const {
  if (auto e = Ended(ctx)) return *e;
  std::lock_guard lock(mu_);
  auto it = containers_.find(container);
  // A missing container is an error, while a region mismatch further down is a plain false;
  // callers have to handle both.
  if (it == containers_.end()) {
    const std::string text =
        options_.kind == ProviderKind::kS3 ? "Bucket is not found" : "Container is not found";
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, text, {ErrorT::Plain(text)});
  }
  // Only S3 places its buckets in regions.
  if (options_.kind != ProviderKind::kS3) return true;
  // A container with no region matches whichever region is asked for, which covers those PutRaw
  // creates.
  return it->second.region.empty() || it->second.region == region;
}

Status MemoryStore::CreateContainer(const Context& ctx, const std::string& container,
                                    const std::string& region) const {
  if (auto e = Ended(ctx)) return *e;
  std::lock_guard lock(mu_);
  // This test has to come before the insertion below: operator[] would find the existing container
  // and overwrite its region.
  if (containers_.contains(container)) {
    return ErrorT(platform::ErrorCodeT(kErrContainerExists),
                  fmt::format("container {} exists", container));
  }
  containers_[container].region = region;
  return platform::Ok();
}

Status MemoryStore::DeleteContainer(const Context& ctx, const std::string& container) const {
  if (auto e = Ended(ctx)) return *e;
  std::lock_guard lock(mu_);
  // The objects go with their container; it need not be empty.
  if (containers_.erase(container) == 0) return NotFound("container", container);
  return platform::Ok();
}

Status MemoryStore::PutObject(const Context& ctx, CloudAccountIDT /*cloudAccountID*/,
                              const std::string& container, const std::string& key,
                              std::span<const std::uint8_t> data, std::string_view md5Base64) {
  if (auto e = Ended(ctx)) return *e;
  // Hashed before the lock is taken, so a large upload does not hold up other calls. The result
  // serves both as the check of the caller's value and as the stored checksum.
  const std::string md5 = security::Md5Base64(data);
  // The stores check the checksum sent with the bytes against the bytes.
  if (!md5Base64.empty() && md5Base64 != md5) {
    return ErrorT(platform::ErrorCodeT(kErrBadDigest),
                  "The Content-MD5 you specified did not match what we received.");
  }
  std::lock_guard lock(mu_);
  auto it = containers_.find(container);
  if (it == containers_.end()) return NotFound("container", container);
  // An existing object under this key is replaced whole. The bytes are copied, so the caller's
  // span need not outlive the call.
  it->second.objects[key] =
      Object{{data.begin(), data.end()}, md5, std::chrono::system_clock::now()};
  return platform::Ok();
}

// The stores' download rules, run on the stored object as on an answer: a
// head with the object's length and its checksum metadata, then the bytes.
Result<DownloadObjectOutput> MemoryStore::GetObject(
    const Context& ctx, CloudAccountIDT /*cloudAccountID*/, const std::string& container,
    std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
    BodyDigests digests) {
  if (auto e = Ended(ctx)) return *e;
  // Works on a copy, so the sink runs without the lock and a concurrent write or delete cannot
  // change the bytes midway. A missing container is also reported as a missing object here.
  std::optional<Object> object = Stored(container, key);
  if (!object) return NotFound("object", key);
  http::ResponseHead head;
  head.status = 200;
  head.contentLength = object->bytes.size();
  // A GCS object without the metadata downloads with an empty checksum.
  if (object->checksum || options_.kind == ProviderKind::kGCS) {
    head.headers.push_back({std::string(kChecksumHeader), object->checksum.value_or("")});
  }
  CheckedChunkSink sink(kChecksumHeader, key, chunkID, expectedSize, LogRefusal, digests);
  // The head is judged before any byte is written; the refusal is read only after Begin has
  // returned false.
  if (!sink.Begin(head)) return *sink.refusal();
  // An empty object skips Write and counts as 0 taken, which equals its size and passes the test
  // below.
  const std::size_t taken = object->bytes.empty() ? 0 : sink.Write(object->bytes);
  if (taken != object->bytes.size()) {
    ErrorT err = ErrorT::Plain(
        fmt::format("Size does not match for chunkid {} with requested {} and received {}", chunkID,
                    expectedSize, sink.count()));
    LogRefusal(err.Message());
    return err;
  }
  Download d = sink.Take(sink.checksum());
  DownloadObjectOutput out;
  out.Checksum = std::move(d.checksum);
  out.BufPtr = std::move(d.buffer);
  out.BodyMD5 = std::move(d.bytesMd5);
  out.BodySHA256 = std::move(d.bytesSha256);
  return out;
}

// The caller must hold mu_. Locking it here as well would deadlock, since std::mutex is not
// recursive. A missing container fails for S3 too; only the absent key is forgiven.
Status MemoryStore::DeleteLocked(const std::string& container, const std::string& key) {
  auto it = containers_.find(container);
  if (it == containers_.end()) return NotFound("container", container);
  // S3 answers a delete of an absent key with success; the others do not.
  if (it->second.objects.erase(key) == 0 && options_.kind != ProviderKind::kS3) {
    return NotFound("object", key);
  }
  return platform::Ok();
}

Status MemoryStore::DeleteObject(const Context& ctx, CloudAccountIDT /*cloudAccountID*/,
                                 const std::string& container, const std::string& key) {
  if (auto e = Ended(ctx)) return *e;
  std::lock_guard lock(mu_);
  return DeleteLocked(container, key);
}

Status MemoryStore::DeleteObjects(const Context& ctx, CloudAccountIDT /*cloudAccountID*/,
                                  const std::string& container,
                                  const std::vector<std::string>& keys) {
  // An empty list succeeds before the context or the container is looked at.
  if (keys.empty()) return platform::Ok();
  if (auto e = Ended(ctx)) return *e;
  // Held for the whole batch, so other calls never see it half done.
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    // Keys erased before a failure stay erased. With GCS and keys a, x, b where x is absent, a is
    // gone and b remains; a key listed twice fails the same way on its second turn.
    if (Status s = DeleteLocked(container, key); !s.ok()) return s;
  }
  return platform::Ok();
}

Result<std::vector<ObjectInfo>> MemoryStore::Page(const std::string& container,
                                                  std::size_t page) const {
  std::lock_guard lock(mu_);
  auto it = containers_.find(container);
  if (it == containers_.end()) return NotFound("container", container);
  std::vector<ObjectInfo> infos;
  std::size_t index = 0;
  // With a page size of 1000, page 2 starts at 2000: entries 0 to 1999 are skipped and 2000 to
  // 2999 taken. Each call counts from the start of the map, as no position is kept between pages.
  const std::size_t first = page * options_.pageSize;
  for (const auto& [key, object] : it->second.objects) {
    if (index++ < first) continue;
    if (infos.size() == options_.pageSize) break;
    infos.push_back({key, object.lastModified, static_cast<std::int64_t>(object.bytes.size())});
  }
  return infos;
}

// A page is read under the lock and sent without it: the receiver may take
// its time, and writes go on meanwhile (as on a store, a later page may then
// miss or repeat a key).
Status MemoryStore::ListObjects(const Context& ctx, CloudAccountIDT /*cloudAccountID*/,
                                const std::string& container, ObjectQueue& queue) {
  for (std::size_t page = 0;; ++page) {
    // Tested again for each page, so a long listing stops soon after its context ends.
    if (auto e = Ended(ctx)) return *e;
    Result<std::vector<ObjectInfo>> infos = Page(container, page);
    // If the container is deleted between pages, the listing fails here although earlier entries
    // were already sent.
    if (!infos.ok()) return std::move(infos).error();
    // Reached for an empty container, or when the count is a multiple of the page size: 2000
    // objects at 1000 a page give two full pages, then this empty one.
    if (infos->empty()) return platform::Ok();
    for (ObjectInfo& info : *infos) {
      if (!queue.Send(ctx, std::move(info))) {
        // The receiver went away or closed the queue: nobody takes the rest.
        if (auto e = Ended(ctx)) return *e;
        return platform::Ok();
      }
    }
    // A short page is the last: with 2500 objects, page 2 holds 500 and no further read is made.
    if (infos->size() < options_.pageSize) return platform::Ok();
  }
}

ExistsResult MemoryStore::IsObjectExists(const Context& ctx, CloudAccountIDT /*cloudAccountID*/,
                                         const std::string& container, const std::string& key) {
  // The text is empty here, which tells an ended context apart from an absent object.
  if (auto e = Ended(ctx)) return {"", *e};
  if (Stored(container, key)) return {"Found", platform::Ok()};
  return {std::string(kErrNotFound), NotFound("object", key)};
}

void MemoryStore::PutRaw(const std::string& container, const std::string& key,
                         std::vector<std::uint8_t> bytes, std::optional<std::string> checksum) {
  std::lock_guard lock(mu_);
  // Creates the container with an empty region when it is missing, and stores the checksum without
  // comparing it with the bytes, so a mismatching object can be set up.
  containers_[container].objects[key] =
      Object{std::move(bytes), std::move(checksum), std::chrono::system_clock::now()};
}

// Takes mu_ itself, so it must not be called with the lock held. Returning a copy keeps the result
// valid after the object is replaced or deleted.
std::optional<MemoryStore::Object> MemoryStore::Stored(const std::string& container,
                                                       const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = containers_.find(container);
  if (it == containers_.end()) return std::nullopt;
  auto object = it->second.objects.find(key);
  if (object == it->second.objects.end()) return std::nullopt;
  return object->second;
}

std::vector<std::string> MemoryStore::Keys(const std::string& container) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  auto it = containers_.find(container);
  if (it == containers_.end()) return keys;
  for (const auto& [key, object] : it->second.objects) keys.push_back(key);
  return keys;
}

}  // namespace tessaline::providers::memory
