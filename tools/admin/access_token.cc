#include "tools/admin/access_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "src/security/digest.h"
#include "src/security/keys.h"
#include "src/security/master_key.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {

std::string MintToken(const TokenClaims& a, const std::string& key) {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"type", a.type}, {"sub", a.subject}, {"roles", a.role}};
  if (a.expiresIn > 0) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    claims["exp"] = now + a.expiresIn;
  }
  std::string signingInput =
      security::Base64Url(header.dump()) + "." + security::Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLength) == nullptr) {
    Fail("HMAC-SHA256 failed");
  }
  return signingInput + "." +
         security::Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

std::string MintWithMasterKey(const TokenClaims& claims) {
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } key{security::MasterKey()};
  if (key.bytes.empty()) Fail("no master key is held");
  return MintToken(claims, key.bytes);
}

}  // namespace tessaline::tools
