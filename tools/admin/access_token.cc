#include "tools/admin/access_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "src/security/keys.h"
#include "src/security/master_key.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {
namespace {

std::string Base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Mint(const TokenClaims& a, const std::string& key) {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"type", a.type}, {"sub", a.subject}, {"roles", a.role}};
  if (a.expiresIn > 0) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    claims["exp"] = now + a.expiresIn;
  }
  std::string signingInput = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLength) == nullptr) {
    Fail("HMAC-SHA256 failed");
  }
  return signingInput + "." +
         Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

}  // namespace

std::string MintWithMasterKey(const TokenClaims& claims) {
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } key{security::MasterKey()};
  if (key.bytes.empty()) Fail("no master key is held");
  return Mint(claims, key.bytes);
}

}  // namespace tessaline::tools
