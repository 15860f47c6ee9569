/*
 * Checks Hmac against published vectors and against OpenSSL's one-shot HMAC, comparing lowercase
 * hex so that a failure prints readable digests. HmacHex runs the code under test and OpenSslHex
 * gives the reference answer for the same digest, key and data. The later tests aim at the state
 * that Hmac keeps between calls: first by changing key and digest on one thread, then by hashing
 * on eight threads at once.
 */
#include "src/security/hmac.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::security {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0xb0 becomes "b0".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string HmacHex(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Hmac returns the number of bytes it wrote, which depends on the digest: 32 for SHA-256, 48 for
  // SHA-384 and 64 for SHA-512. EVP_MAX_MD_SIZE has room for any of them.
  const std::size_t n = Hmac(md, key, data, out);
  return Hex(out, n);
}

std::string OpenSslHex(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return Hex(out, n);
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacTest, MatchesTheRfc4231Vectors) {
  const std::string key1(20, '\x0b');
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC has to hash the key before using it.
  const std::string key6(131, '\xaa');
  const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const EVP_MD* md;
    std::string key;
    std::string data;
    std::string mac;
  } cases[] = {
      {EVP_sha256(), key1, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {EVP_sha256(), "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {EVP_sha256(), key6, data6,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {EVP_sha384(), "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {EVP_sha512(), "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacHex(c.md, c.key, c.data), c.mac) << EVP_MD_get0_name(c.md);
  }
}

// The thread's context is reused with other keys, lengths and digests in any
// order: each answer is OpenSSL's, none carries a previous key.
TEST(HmacTest, ReusedContextsAgreeWithOpenSslForEveryKeyAndDigest) {
  // The fixed seed gives the same keys and data on each run, so a failing i can be reproduced.
  std::mt19937 rng(33);
  const EVP_MD* digests[] = {EVP_sha256(), EVP_sha512(), EVP_sha384()};
  auto text = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    // The digest changes on every round while key and data lengths move on their own cycles. Round
    // 41, for example, uses SHA-384, a 41-byte key and 41 * 37 % 1500 = 17 bytes of data. At round
    // 200 an empty key follows one of 199 bytes, where leftovers of the previous key would show.
    const EVP_MD* md = digests[static_cast<std::size_t>(i) % 3];
    const std::string key = text(static_cast<std::size_t>(i % 200));  // empty to past a block
    const std::string data = text(static_cast<std::size_t>((i * 37) % 1500));
    ASSERT_EQ(HmacHex(md, key, data), OpenSslHex(md, key, data)) << i;
  }
}

TEST(HmacTest, ThreadsKeepTheirOwnContexts) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector is never resized while they run, so no
  // lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      // Keys differ between threads while the messages are the same, so a context shared by two
      // threads could show up as a wrong MAC.
      const std::string key = "key of thread " + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        const std::string data = "message " + std::to_string(i);
        if (HmacHex(EVP_sha256(), key, data) != OpenSslHex(EVP_sha256(), key, data)) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // The counts may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tessaline::security
