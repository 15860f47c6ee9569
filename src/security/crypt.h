#pragma once
// The sealed format and data keys.
//
// A sealed value is the AES-GCM ciphertext of the plaintext, then the 16-byte
// tag, then the 12-byte random nonce: always 28 bytes longer than the
// plaintext, with no header and no additional data. The AES variant follows
// the key length (16, 24 or 32 bytes). Chunk objects in the cloud and stored
// secrets use it.
//
// Both directions work in place, in the caller's buffer: sealing writes the
// ciphertext over the plaintext and the tag and nonce after it; opening
// writes the plaintext over the start of the sealed bytes. No copy is made and
// nothing is allocated beyond the cipher context. All functions keep no state
// and may run on any number of threads at once.
//
//   std::span<std::uint8_t> buf = chunk.Span();          // room for size + 28 bytes
//   auto sealed = EncryptGCM(buf, size, key);             // sealed length
//   auto plain = DecryptGCM(buf.first(*sealed), key);     // view over buf

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::security {

inline constexpr std::size_t kGCMTagSize = 16;
inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kSealOverhead = kGCMTagSize + kGCMNonceSize;

// Overwrites a key held in `key` when it goes out of scope, so that a data
// key copied for one request does not linger in freed memory.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& key) : key_(key) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& key_;
};

// A random data key: bits 128 gives 16 bytes, 256 or 0 gives 32. Other sizes
// fail with the error text "keysize".
platform::Result<std::string> GenerateEncryptKey(int bits);

// Seals the first `plaintextSize` bytes of `buffer` in place; `buffer` must
// hold at least plaintextSize + 28 bytes. Returns the sealed length.
platform::Result<std::size_t> EncryptGCM(std::span<std::uint8_t> buffer, std::size_t plaintextSize,
                                         std::string_view key);
// Seals the whole string in place; it grows by 28 bytes (into its spare
// capacity when it has some).
platform::Status EncryptGCM(std::string& data, std::string_view key);

// The error of a sealed value that does not authenticate.
inline constexpr std::string_view kErrGCMAuthentication = "cipher: message authentication failed";

// Opens `sealed` in place and returns the plaintext, which occupies its start.
// Shorter than 16 bytes: ErrInternalError "Failed to decrypt, ciphertext too
// short". A value that does not authenticate (damaged, truncated, sealed under
// another key, 16 to 27 bytes): the plain error kErrGCMAuthentication, and
// the bytes it would have opened are wiped.
platform::Result<std::span<std::uint8_t>> DecryptGCM(std::span<std::uint8_t> sealed,
                                                     std::string_view key);
// Opens the whole string in place; it shrinks to the plaintext.
platform::Status DecryptGCM(std::string& data, std::string_view key);

}  // namespace tessaline::security
