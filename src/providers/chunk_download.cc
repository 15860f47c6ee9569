#include "src/providers/chunk_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/platform/log.h"

namespace tessaline::providers {

ChunkSink::ChunkSink(BodyDigests digests) : digests_(digests) {
  if (digests_ == BodyDigests::kMd5AndSha256)
    sha256_.emplace(security::StreamDigest::Kind::kSha256);
}

void ChunkSink::Reset() {
  count_ = 0;
  md5_ = security::StreamDigest(security::StreamDigest::Kind::kMd5);
  sha256_.reset();
  if (digests_ == BodyDigests::kMd5AndSha256)
    sha256_.emplace(security::StreamDigest::Kind::kSha256);
}

bool ChunkSink::Begin(const http::ResponseHead& head) {
  if (!Accept(head)) return false;
  if (!buffer_.has_storage()) buffer_ = platform::GetBufFromPool();
  return true;
}

std::size_t ChunkSink::Write(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), buffer_.capacity() - count_);
  std::memcpy(buffer_.data() + count_, bytes.data(), n);
  // The SHA-256 reads the piece while it is still in cache; the MD5 takes the
  // pieces in batches from the buffer, where they stay until Take.
  const std::span<const std::uint8_t> kept{buffer_.data() + count_, n};
  md5_.Update(kept);
  if (sha256_) sha256_->Update(kept);
  count_ += n;
  return n;
}

Download ChunkSink::Take(std::string checksum) {
  // An empty body never reaches Begin.
  if (!buffer_.has_storage()) buffer_ = platform::GetBufFromPool();
  (void)buffer_.resize(count_);
  // The MD5 may still hold bytes of the buffer to hash: take it first.
  std::string md5 = md5_.Text();
  std::string sha256 = sha256_ ? sha256_->Text() : std::string();
  return Download{std::move(buffer_), std::move(checksum), std::move(md5), std::move(sha256)};
}

CheckedChunkSink::CheckedChunkSink(std::string_view checksumHeader, const std::string& key,
                                   const std::string& chunkID, std::uint64_t expectedSize,
                                   std::function<void(const std::string&)> logRefusal,
                                   BodyDigests digests)
    : ChunkSink(digests),
      checksumHeader_(checksumHeader),
      key_(key),
      chunkID_(chunkID),
      expectedSize_(expectedSize),
      logRefusal_(std::move(logRefusal)) {}

void CheckedChunkSink::Reset() {
  ChunkSink::Reset();
  checked_ = false;
  refusal_.reset();
}

bool CheckedChunkSink::Check(const http::ResponseHead& head) {
  if (checked_) return !refusal_.has_value();
  checked_ = true;
  // A head without Content-Length counts as 0 and is refused unless the expected size is 0 too.
  contentLength_ = head.contentLength.value_or(0);
  if (expectedSize_ > contentLength_) {
    refusal_ = platform::ErrorT::Plain(fmt::format(
        "Size of Object in cloud store does not match for chunkid {}, key {} with requested {} "
        "and received {}",
        chunkID_, key_, expectedSize_, contentLength_));
    logRefusal_(refusal_->Message());
    return false;
  }
  const std::string* md5 = head.Find(checksumHeader_);
  if (md5 == nullptr) {
    refusal_ = platform::ErrorT::Plain(
        fmt::format("Error fetching the object with key [ {} ] from cloud store", key_));
    return false;
  }
  checksum_ = *md5;
  return true;
}

namespace {

platform::clog::LogFields StoreLog(std::string_view logTag,
                                   std::source_location where = std::source_location::current()) {
  return platform::clog::LogFields(platform::clog::mod::kData, logTag, where);
}

}  // namespace

platform::Result<Download> FinishCheckedDownload(CheckedChunkSink& sink,
                                                 const http::ResponseHead& head,
                                                 http::Failure bodyFailure, const std::string& key,
                                                 const std::string& chunkID,
                                                 std::uint64_t expectedSize,
                                                 std::string_view logTag) {
  // An empty body never reaches the sink: run the head checks now.
  if (!sink.Check(head)) return *sink.refusal();
  const std::size_t count = sink.count();
  const bool readToEnd = bodyFailure == http::Failure::kNone;
  // The sink stops taking bytes only when its buffer is full.
  const bool bufferFull = bodyFailure == http::Failure::kSinkStopped;
  if (count == sink.contentLength() && readToEnd) {
    StoreLog(logTag).Debugf(
        "Chunk downloaded with count {} and hash {} and key {} and chunk id {}\n", count,
        sink.checksum(), key, chunkID);
    return sink.Take(sink.checksum());
  }
  platform::ErrorT err =
      count == sink.contentLength() && !bufferFull
          ? platform::ErrorT::Plain(fmt::format(
                "Error fetching the object with key [ {} ] from cloud store. Read response from "
                "cloud store failed.",
                key))
          : platform::ErrorT::Plain(
                fmt::format("Size does not match for chunkid {} with requested {} and received {}",
                            chunkID, expectedSize, count));
  StoreLog(logTag).Errorf("{}", err.Message());
  return err;
}

platform::Status DeleteEach(const std::vector<std::string>& keys,
                            const std::function<platform::Status(const std::string&)>& deleteOne,
                            std::string_view logTag, std::string_view failureLine) {
  for (const std::string& key : keys) {
    StoreLog(logTag).Debug("Object is ", key);
    platform::Status s = deleteOne(key);
    if (!s.ok()) {
      platform::clog::LogFields(platform::clog::mod::kData, logTag, s.error())
          .Errorf(fmt::runtime(failureLine), s.error());
      return s;
    }
    StoreLog(logTag).Debugf("Deleted cloud object id {}", key);
  }
  return platform::Ok();
}

bool SendAll(const platform::Context& ctx, std::vector<ObjectInfo>& items, ObjectQueue& queue,
             std::optional<http::Failure>& stopped,
             const std::function<void(const ObjectInfo&)>& each) {
  for (ObjectInfo& info : items) {
    if (each) each(info);
    if (queue.Send(ctx, std::move(info))) continue;
    if (platform::ContextErr err = ctx.Err(); err != platform::ContextErr::kNone) {
      stopped = err == platform::ContextErr::kCanceled ? http::Failure::kCanceled
                                                       : http::Failure::kDeadline;
    }
    return false;
  }
  return true;
}

}  // namespace tessaline::providers
