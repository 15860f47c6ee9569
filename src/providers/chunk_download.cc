#include "src/providers/chunk_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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

}  // namespace tessaline::providers
