#pragma once
// Builds compact JSON Web Tokens for tests: HMAC-signed with a given key, or
// RS256-signed with a fresh RSA key.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaline::rest::testing {

inline std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// header.payload, both base64url-encoded JSON.
inline std::string SigningInput(const nlohmann::json& header, const nlohmann::json& claims) {
  return Base64URL(header.dump()) + "." + Base64URL(claims.dump());
}

// "header.payload.signature" from two segments as given (any text, encoded or
// not), the signature an HS256 HMAC under `key` over them.
inline std::string SignSegments(const std::string& header, const std::string& payload,
                                std::string_view key) {
  std::string input = header + "." + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), n));
}

// A token signed with HMAC under `key`; `alg` is HS256, HS384 or HS512 and
// is written into the header unless `header` already names one.
inline std::string HmacToken(const nlohmann::json& claims, std::string_view key,
                             const std::string& alg = "HS256",
                             nlohmann::json header = nlohmann::json::object()) {
  if (!header.contains("alg")) header["alg"] = alg;
  if (!header.contains("typ")) header["typ"] = "JWT";
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  std::string input = SigningInput(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), n));
}

// A token with a valid RS256 signature under a fresh 2048-bit RSA key.
inline std::string RS256Token(const nlohmann::json& claims) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::string input = SigningInput({{"alg", "RS256"}, {"typ", "JWT"}}, claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  std::size_t length = 0;
  EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  return input + "." + Base64URL(signature);
}

}  // namespace tessaline::rest::testing
