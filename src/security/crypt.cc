/*
 * Seals and opens byte buffers in place with AES-GCM, and makes random data keys. Both directions
 * choose the cipher by key length and rely on the same order of ciphertext, tag and nonce, so the
 * offsets in EncryptGCM and DecryptGCM must change together. The span overloads do the work, and
 * the string overloads only resize around them. Opening hands out plaintext only after the tag has
 * been verified.
 */
#include "src/security/crypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::security {

// Works through a reference, so the guarded string must outlive this object: declare the guard
// after the string. It clears the bytes the string holds at that moment. OPENSSL_cleanse is used
// because a compiler may drop a plain memset on memory that is about to die.
WipeOnExit::~WipeOnExit() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}
namespace {

using platform::ErrorT;
using platform::New;
using platform::Ok;
using platform::Result;
using platform::Status;
namespace clog = platform::clog;
namespace codes = platform::codes;

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The GCM cipher for a key length, fetched once for the life of the process.
Result<const EVP_CIPHER*> CipherFor(std::size_t keyLength) {
  // The first call fetches all three variants, whatever key length it asks for, and C++ runs each
  // initialiser once even when threads race here. A fetch that fails stays null and is reported
  // below as not available.
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes128(
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes192(
      EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes256(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const EVP_CIPHER* cipher = nullptr;
  switch (keyLength) {
    case 16:
      cipher = aes128.get();
      break;
    case 24:
      cipher = aes192.get();
      break;
    case 32:
      cipher = aes256.get();
      break;
    default:
      return ErrorT::Plain(fmt::format("crypto/aes: invalid key size {}", keyLength));
  }
  if (cipher == nullptr) return ErrorT::Plain("AES-GCM is not available");
  return cipher;
}

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, so that stale
// entries do not turn up in a later message. With an empty queue the text is `what` alone.
ErrorT OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return ErrorT::Plain(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return ErrorT::Plain(fmt::format("{}: {}", what, buf));
}

// EVP lengths are int: a chunk is at most a few MiB, but refuse what does not fit.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

Result<std::string> GenerateEncryptKey(int bits) {
  std::size_t size = 0;
  switch (bits) {
    case 0:
    case 256:
      size = 32;
      break;
    case 128:
      size = 16;
      break;
    default:
      return ErrorT::Plain("keysize");
  }
  std::string key(size, '\0');
  // The string starts as zero bytes, so an unchecked failure here would hand out a predictable
  // key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(size)) != 1) {
    return OpenSSLError("random source");
  }
  return key;
}

Result<std::size_t> EncryptGCM(std::span<std::uint8_t> buffer, std::size_t plaintextSize,
                               std::string_view key) {
  clog::LogFields(clog::mod::kData, clog::op::kCrypt).Debugf("Before Encrypt: {}\n", plaintextSize);
  clog::LogFields(clog::mod::kData, clog::op::kCrypt).Debugf("Key: {}\n", key.size());
  auto cipher = CipherFor(key.size());
  if (!cipher.ok()) return cipher.error();
  // The size comparison comes first because the unsigned subtraction would wrap on a short buffer.
  // For 100 bytes of plaintext the buffer needs 128: the tag goes to offset 100 and the nonce to
  // 116.
  if (buffer.size() < plaintextSize || buffer.size() - plaintextSize < kSealOverhead ||
      !FitsInt(plaintextSize)) {
    return New(codes::ErrInternalError, "Failed to encrypt, buffer too small");
  }
  std::uint8_t* data = buffer.data();
  std::uint8_t* tag = data + plaintextSize;
  std::uint8_t* nonce = tag + kGCMTagSize;
  // A nonce repeated under the same key breaks GCM, so each call draws a new one. It is not secret
  // and travels with the data, because opening needs it.
  if (RAND_bytes(nonce, static_cast<int>(kGCMNonceSize)) != 1) return OpenSSLError("random source");

  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int outLength = 0;
  // Input and output are the same pointer, which works because GCM produces one byte for each byte
  // it takes. The tag exists only after the Final call, so it is fetched last.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), *cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data, &outLength, data, static_cast<int>(plaintextSize)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + outLength, &outLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), tag) !=
          1) {
    return OpenSSLError("AES-GCM seal");
  }
  return plaintextSize + kSealOverhead;
}

Status EncryptGCM(std::string& data, std::string_view key) {
  std::size_t size = data.size();
  // May move the string's storage, so the span is built only after the resize.
  data.resize(size + kSealOverhead);
  auto sealed =
      EncryptGCM(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()),
                 size, key);
  if (!sealed.ok()) {
    // Only the length is put back: a failure after encryption began may already have changed the
    // bytes.
    data.resize(size);
    return sealed.error();
  }
  return Ok();
}

Result<std::span<std::uint8_t>> DecryptGCM(std::span<std::uint8_t> sealed, std::string_view key) {
  clog::LogFields(clog::mod::kData, clog::op::kCrypt).Debugf("Before Decrypt: {}\n", sealed.size());
  clog::LogFields(clog::mod::kData, clog::op::kCrypt).Debugf("Key: {}\n", key.size());
  auto cipher = CipherFor(key.size());
  if (!cipher.ok()) return cipher.error();
  if (sealed.size() < kGCMTagSize) {
    return New(codes::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }
  // The cipher's own error, as it is: callers wrap it in their coded error
  // (the download's "Error while decoding the data ...", the secrets' "Failed
  // to decrypt the cred"), which keeps this text as their detail.
  auto authFailure = [&](std::span<std::uint8_t> wipe) -> ErrorT {
    // Callers pass an empty span while no plaintext has been written yet, and the opened range
    // once it has.
    OPENSSL_cleanse(wipe.data(), wipe.size());
    ErrorT err = ErrorT::Plain(std::string(kErrGCMAuthentication));
    clog::LogFields(clog::mod::kData, clog::op::kCrypt).Errorf("Failed to decrypt : {}\n", err);
    return err;
  };
  // Between 16 and 27 bytes there is no room for a tag beside the nonce.
  if (sealed.size() < kSealOverhead) return authFailure({});
  // Cannot wrap after the check above. A sealed length of 100 gives 72 bytes of plaintext, the tag
  // at offset 72 and the nonce at 88; a length of 28 is a sealed empty value.
  const std::size_t plainSize = sealed.size() - kSealOverhead;
  if (!FitsInt(plainSize)) return authFailure({});
  std::uint8_t* data = sealed.data();
  std::uint8_t* tag = data + plainSize;
  const std::uint8_t* nonce = tag + kGCMTagSize;

  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int outLength = 0;
  // The expected tag has to be set before the Final call that compares it. A failure here is a
  // set-up error, and the buffer still holds the sealed bytes, so there is nothing to wipe.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), *cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag) !=
          1) {
    return OpenSSLError("AES-GCM open");
  }
  // Update already writes plaintext over the ciphertext, but only the Final call says whether it
  // is authentic, so the two results are judged together.
  if (EVP_DecryptUpdate(ctx.get(), data, &outLength, data, static_cast<int>(plainSize)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + outLength, &outLength) != 1) {
    // The error returned is a fixed text, so OpenSSL's entries are dropped for the sake of later
    // calls on this thread.
    ERR_clear_error();
    // Unauthenticated plaintext must not be left behind in the caller's buffer.
    return authFailure(sealed.first(plainSize));
  }
  // A view into the caller's buffer, valid only as long as that buffer. The old tag and nonce
  // still follow it.
  return sealed.first(plainSize);
}

Status DecryptGCM(std::string& data, std::string_view key) {
  auto plain = DecryptGCM(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()), key);
  if (!plain.ok()) return plain.error();
  // The plaintext already sits at the start, so shrinking cuts off just the tag and nonce. On an
  // error the string keeps its sealed length.
  data.resize(plain->size());
  return Ok();
}

}  // namespace tessaline::security
