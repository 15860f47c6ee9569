#pragma once
// The digests the chunk path names as text: the Base64 MD5 that agents send
// and stores keep with an object (Content-MD5, "md5chksum"), and the hex
// SHA-256 that a download answers with and S3 signing uses.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::security {

// Standard Base64 (with its closing "=") of the MD5 digest: 24 characters.
std::string Md5Base64(std::span<const std::uint8_t> bytes);
std::string Md5Base64(std::string_view bytes);

// Base64url without padding (RFC 7515 section 2), as the parts of a JSON Web
// Token are written.
std::string Base64Url(std::string_view bytes);

// The SHA-256 digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
std::string Sha256Hex(std::string_view bytes);

// Every MD5 here goes through Md5Stream (md5_mb.h), which shares vector lanes
// with the other chunks hashed at the same time.
//
// The same digests over bytes that arrive in pieces, so that hashing
// overlaps the transfer: Update with each piece in order, then take the text
// once. A digest that could not be set up (OpenSSL out of memory) answers an
// empty text, which matches no checksum. The MD5 digest reads pieces that
// follow one another in memory (a body landing in one buffer) in batches of
// a few hundred KiB, so the bytes given to Update must stay in place and
// unchanged until Text() is taken.
class StreamDigest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit StreamDigest(Kind kind);
  ~StreamDigest();
  StreamDigest(StreamDigest&&) noexcept;
  StreamDigest& operator=(StreamDigest&&) noexcept;

  void Update(std::span<const std::uint8_t> bytes);
  // Base64 for MD5, lower-case hex for SHA-256, as the functions above.
  std::string Text();

 private:
  struct State;
  Kind kind_;
  std::unique_ptr<State> state_;
};

}  // namespace tessaline::security
