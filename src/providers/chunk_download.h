#pragma once
// What every store's download of one object shares: the pool buffer the
// bytes land in, and their MD5 taken while they arrive, so that checking a
// chunk against its stored checksum overlaps its transfer instead of
// following it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/context.h"
#include "src/platform/error.h"
#include "src/platform/result.h"
#include "src/providers/http/message.h"
#include "src/providers/provider.h"
#include "src/security/digest.h"

namespace tessaline::providers {

// A downloaded object: the pool buffer holding its bytes (size() = bytes
// read), the checksum text the store keeps with it (empty when it has
// none), the Base64 MD5 of the bytes read, and their hex SHA-256 when the
// sink was asked for it (empty otherwise).
struct Download {
  platform::PooledBuffer buffer;
  std::string checksum;
  std::string bytesMd5;
  std::string bytesSha256;
};

// Reads an answer's body into a pool buffer, taken once an accepted answer
// head has arrived, until the body ends or the buffer is full (the transfer
// then stops: no more than a buffer's worth is read), hashing the bytes it
// keeps. A store refines it with the checks of its answer head.
class ChunkSink : public http::BodySink {
 public:
  explicit ChunkSink(BodyDigests digests = BodyDigests::kMd5);

  void Reset() override;
  bool Begin(const http::ResponseHead& head) override;
  std::size_t Write(std::span<const std::uint8_t> bytes) override;

  std::size_t count() const { return count_; }
  // The buffer (one is taken if no body arrived) with `count()` bytes in
  // use, and the digests of those bytes; once, at the end.
  Download Take(std::string checksum);

 protected:
  // The checks of an answer head before its body is read; false refuses
  // the body.
  virtual bool Accept(const http::ResponseHead& head) {
    (void)head;
    return true;
  }

 private:
  platform::PooledBuffer buffer_;
  std::size_t count_ = 0;
  BodyDigests digests_;
  security::StreamDigest md5_{security::StreamDigest::Kind::kMd5};
  std::optional<security::StreamDigest> sha256_;
};

// A ChunkSink that refuses, before its body is read, an object shorter than
// the chunk recorded for it or one without its stored checksum (the
// metadata header `checksumHeader`); `logRefusal` logs the size refusal in
// the store's own terms.
class CheckedChunkSink : public ChunkSink {
 public:
  CheckedChunkSink(std::string_view checksumHeader, const std::string& key,
                   const std::string& chunkID, std::uint64_t expectedSize,
                   std::function<void(const std::string&)> logRefusal,
                   BodyDigests digests = BodyDigests::kMd5);

  void Reset() override;
  // The head checks, once per try. False when the object is refused
  // (`refusal()` says why). An empty body never reaches the sink: the caller
  // runs them itself then.
  bool Check(const http::ResponseHead& head);

  const std::optional<platform::ErrorT>& refusal() const { return refusal_; }
  std::uint64_t contentLength() const { return contentLength_; }
  const std::string& checksum() const { return checksum_; }

 protected:
  bool Accept(const http::ResponseHead& head) override { return Check(head); }

 private:
  const std::string checksumHeader_;
  const std::string& key_;
  const std::string& chunkID_;
  const std::uint64_t expectedSize_;
  const std::function<void(const std::string&)> logRefusal_;
  bool checked_ = false;
  std::optional<platform::ErrorT> refusal_;
  std::uint64_t contentLength_ = 0;
  std::string checksum_;
};

// The size rules of a checked download once its GET answered 2xx with
// `head`, its body ending with `bodyFailure`, in order:
// 1. the head checks (an object shorter than expected, no stored checksum),
//    run here when an empty body never reached the sink: the refusal;
// 2. the body was read to its end and its count is the announced length:
//    the download, logged at debug level;
// 3. the count matches but reading failed otherwise: "Error fetching the
//    object with key [ k ] from cloud store. Read response from cloud store
//    failed.";
// 4. otherwise (a body longer than the buffer, a short body): "Size does not
//    match for chunkid ...".
// The failures are logged as errors under `logTag`.
platform::Result<Download> FinishCheckedDownload(CheckedChunkSink& sink,
                                                 const http::ResponseHead& head,
                                                 http::Failure bodyFailure, const std::string& key,
                                                 const std::string& chunkID,
                                                 std::uint64_t expectedSize,
                                                 std::string_view logTag);

// Deletes `keys` one after another with `deleteOne`, stopping at the first
// failure, which is logged as an error under `logTag` with `failureLine`
// ("{}" the error). The debug lines name each key before and after.
platform::Status DeleteEach(const std::vector<std::string>& keys,
                            const std::function<platform::Status(const std::string&)>& deleteOne,
                            std::string_view logTag, std::string_view failureLine);

// Sends `items` on `queue` in order, each send waiting until the receiver
// takes it; `each` (when set) sees every item before its send. False when
// the receiver went away (or closed the queue) and nobody takes the rest;
// `stopped` is then set to the context's end, or left empty when the
// context has not ended.
bool SendAll(const platform::Context& ctx, std::vector<ObjectInfo>& items, ObjectQueue& queue,
             std::optional<http::Failure>& stopped,
             const std::function<void(const ObjectInfo&)>& each = {});

}  // namespace tessaline::providers
