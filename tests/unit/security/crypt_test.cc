/*
 * Exercises key generation and AES-GCM sealing and opening, on strings and on caller-owned
 * buffers. A sealed value is the ciphertext, a 16-byte tag and a 12-byte nonce, so it is 28 bytes
 * longer than its plaintext. Both directions overwrite their input, which is why the tests keep
 * copies of whatever they compare later. Besides round trips, the tests pin the byte layout, the
 * error for each kind of bad input, the wiping of the buffer after a failed opening, and what may
 * appear in the log.
 */
#include "src/security/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::security {
namespace {

namespace codes = platform::codes;
namespace clog = platform::clog;

// Reports a failure and returns an empty string, so the result of a failed generation is not
// dereferenced. ASSERT cannot be used in a function that returns a value.
std::string Key(int bits) {
  auto k = GenerateEncryptKey(bits);
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : std::string();
}

// Takes the text by value because EncryptGCM replaces it with the sealed bytes; the caller's
// plaintext stays intact for comparison.
std::string Seal(std::string plain, const std::string& key) {
  auto s = EncryptGCM(plain, key);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Error());
  return plain;
}

TEST(GenerateEncryptKeyTest, Sizes) {
  struct Case {
    int bits;
    bool ok;
    std::size_t size;
  };
  // Zero selects the 256-bit default. 192 is refused here, although sealing accepts a 24-byte key.
  for (const Case& c : {Case{0, true, 32}, Case{256, true, 32}, Case{128, true, 16},
                        Case{192, false, 0}, Case{-1, false, 0}}) {
    SCOPED_TRACE(c.bits);
    auto k = GenerateEncryptKey(c.bits);
    ASSERT_EQ(k.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(k->size(), c.size);
    } else {
      EXPECT_EQ(k.error().Error(), "keysize");
    }
  }
  // Two keys in a row must differ, which a constant or repeatedly seeded generator would fail.
  EXPECT_NE(Key(256), Key(256));
}

TEST(SealTest, RoundTripsForEveryKeySizeAndLength) {
  for (std::size_t keySize : {16u, 24u, 32u}) {
    std::string key(keySize, 'k');
    // The lengths surround the 16-byte AES block: empty, one below, exact, one above, and sizes of
    // many blocks.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
      SCOPED_TRACE(testing::Message() << keySize << "-byte key, " << n << " bytes");
      std::string plain(n, '\0');
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 3);
      std::string sealed = Seal(plain, key);
      ASSERT_EQ(sealed.size(), n + kSealOverhead);
      // A very short ciphertext can equal its plaintext by chance, one time in 256 for a single
      // byte, and an empty one is equal by nature.
      if (n >= 16) {
        EXPECT_NE(sealed.substr(0, n), plain);
      }
      std::string opened = sealed;
      ASSERT_TRUE(DecryptGCM(opened, key).ok());
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(SealTest, LayoutIsCiphertextTagNonceAsOpenSSLSees) {
  // Open a sealed value with a bare EVP call that takes the layout as given.
  std::string key = Key(256);
  // 12 bytes of text give 40 sealed bytes: ciphertext at 0 to 11, tag at 12 to 27, nonce at 28 to
  // 39.
  std::string plain = "layout check";
  std::string sealed = Seal(plain, key);
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t n = plain.size();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(n, '\0');
  int len = 0;
  // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), p + n + 16),
            1);
  // The expected tag must be in place before the final call. The cast is needed because the
  // control function takes a non-const pointer for all its uses.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + n)),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p,
                              static_cast<int>(n)),
            1);
  // Only this call compares the tag; the update before it hands out plaintext that is not yet
  // authenticated.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);
}

// Using a nonce twice under one key breaks GCM, so sealing the same text twice must give different
// nonces and different output.
TEST(SealTest, FreshNonceEachTime) {
  std::string key = Key(128);
  std::string a = Seal("same text", key);
  std::string b = Seal("same text", key);
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(a.size() - kGCMNonceSize), b.substr(b.size() - kGCMNonceSize));
  for (std::string s : {a, b}) {
    ASSERT_TRUE(DecryptGCM(s, key).ok());
    EXPECT_EQ(s, "same text");
  }
}

TEST(SealTest, WorksInPlaceInTheCallersBuffer) {
  std::string key = Key(256);
  // 64 bytes of plaintext plus 28 spare bytes at the end for tag and nonce.
  std::vector<std::uint8_t> buffer(64 + kSealOverhead, 0xaa);
  for (std::size_t i = 0; i < 64; ++i) buffer[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t* start = buffer.data();
  auto sealed = EncryptGCM(std::span<std::uint8_t>(buffer), 64, key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, 64 + kSealOverhead);
  auto plain = DecryptGCM(std::span<std::uint8_t>(buffer).first(*sealed), key);
  ASSERT_TRUE(plain.ok());
  // The result is a view into the caller's buffer, not a new allocation.
  EXPECT_EQ(plain->data(), start);
  ASSERT_EQ(plain->size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ((*plain)[i], i);

  // Room for the tag and nonce is required.
  std::vector<std::uint8_t> tight(64 + kSealOverhead - 1);
  // The buffer is one byte too small, 91 instead of 92, and must be refused.
  auto refused = EncryptGCM(std::span<std::uint8_t>(tight), 64, key);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(codes::ErrInternalError));
}

TEST(OpenTest, EveryDamagedByteIsRefusedAndWiped) {
  std::string key = Key(256);
  const std::string plain = "the database password";
  const std::string sealed = Seal(plain, key);
  // Flips one bit at a time across ciphertext, tag and nonce, so each position is shown to be
  // covered by the authentication.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string damaged = sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    // The span form leaves `damaged` at its full size, so what remains in it can be searched. With
    // only the tag damaged, decryption itself would still yield the complete plaintext.
    auto opened = DecryptGCM(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(damaged.data()), damaged.size()),
        key);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_TRUE(opened.error().IsPlain());
    EXPECT_EQ(opened.error().Error(), "cipher: message authentication failed");
    // No unauthenticated plaintext is left behind.
    EXPECT_EQ(damaged.find("password"), std::string::npos);
  }
}

TEST(OpenTest, BadInputsAndTheirErrors) {
  std::string key = Key(256);
  const std::string sealed = Seal("some secret", key);
  const std::string auth = "cipher: message authentication failed";
  // 10 bytes cannot even hold the nonce and get a coded error. From 12 bytes up, a missing or
  // partial tag counts as failed authentication, as with the 20- and 27-byte rows.
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    bool coded;  // ErrInternalError with this message, else the cipher's own error
    std::string want;
  };
  const Case cases[] = {
      {"10 bytes", std::string(10, 'x'), key, true, "Failed to decrypt, ciphertext too short"},
      {"20 bytes", std::string(20, 'x'), key, false, auth},
      {"27 bytes", std::string(27, 'x'), key, false, auth},
      {"truncated by one byte", sealed.substr(0, sealed.size() - 1), key, false, auth},
      {"nonce cut off", sealed.substr(0, sealed.size() - kGCMNonceSize), key, false, auth},
      {"sealed under another key", sealed, Key(256), false, auth},
      {"other key size", sealed, Key(128), false, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.data;
    auto s = DecryptGCM(data, c.key);
    ASSERT_FALSE(s.ok());
    if (c.coded) {
      EXPECT_TRUE(s.error().Is(codes::ErrInternalError)) << s.error().Error();
      EXPECT_EQ(s.error().Message(), c.want);
    } else {
      EXPECT_TRUE(s.error().IsPlain()) << s.error().Error();
      EXPECT_EQ(s.error().Error(), c.want);
    }
  }
  std::string data = sealed;
  // 20 is none of the AES key lengths 16, 24 and 32.
  auto badKey = DecryptGCM(data, std::string(20, 'k'));
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().Error(), "crypto/aes: invalid key size 20");
  std::string plain = "x";
  EXPECT_FALSE(EncryptGCM(plain, std::string(7, 'k')).ok());
  // A refused key must leave the caller's text as it was.
  EXPECT_EQ(plain, "x");
}

TEST(OpenTest, EmptyPlaintext) {
  std::string key = Key(256);
  std::string sealed = Seal("", key);
  // Written as a number, 16 + 12, so that a change of the overhead constant is noticed. An empty
  // text still has a tag to verify.
  ASSERT_EQ(sealed.size(), 28u);
  ASSERT_TRUE(DecryptGCM(sealed, key).ok());
  EXPECT_TRUE(sealed.empty());
}

TEST(OpenTest, LogLinesCarryLengthsOnly) {
  platform::clog::ResetForTesting();
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to local variables, so it has to be removed before they go out of scope. The
  // lock covers lines logged from other threads.
  clog::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  std::string key = "0123456789abcdef0123456789abcdef";
  std::string data = Seal("plaintext-marker", key);
  // The damage makes opening fail, so the log lines of the error path are examined too.
  data[0] ^= 1;
  EXPECT_FALSE(DecryptGCM(data, key).ok());
  clog::ResetForTesting();
  // With no lines captured, the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  bool sawLength = false;
  for (const auto& line : lines) {
    // The key is this 16-character text twice over, so a log line showing either half is caught.
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("plaintext-marker"), std::string::npos) << line;
    if (line.find("Key: 32") != std::string::npos) sawLength = true;
  }
  EXPECT_TRUE(sawLength);
}

}  // namespace
}  // namespace tessaline::security
