/*
 * Checks the access token of a request and decides whether its role may call a path.
 * ValidateReqToken takes the token from the request, verifies it under the master key and returns
 * its claims; ValidateAuthorization then matches the path against the route table and the "roles"
 * claim against the entry found. The second step does not look at the signature, so it must be
 * given claims that came out of the first. Verification errors are plain texts until
 * ValidateReqToken wraps them in one coded error.
 */
#include "src/rest/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/rest/auth/route_permissions.h"
#include "src/rest/request_trace.h"
#include "src/security/hmac.h"
#include "src/security/master_key.h"

namespace tessaline::rest::auth {
namespace {

namespace clog = platform::clog;
using platform::ErrorT;

// Collects six bits per character and emits a byte whenever eight are pending. "QUI" has the
// values 16, 20 and 8: after two characters acc is 1044, whose top eight of twelve bits are 65
// ('A'); the third completes 66 ('B') and leaves two zero bits. "QUJ" would leave the bits 01 and
// is refused.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Padding is optional; when present it must complete the last group.
  if (text.size() % 4 == 0) {
    std::size_t pad = 0;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single character left over carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      // Also refuses "=" in the middle of the text or in padding of the wrong length, as well as
      // the "+" and "/" of plain base64.
      return std::nullopt;
    }
    // Older bits shifted out at the top were written already: at most 12 bits are pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that each token has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> ParseObject(const std::string& text) {
  // With the last argument false the parser reports bad input as a discarded value instead of
  // throwing. Arrays and bare values are refused too, because the callers look up members by name.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The digest of an HMAC algorithm the service accepts, or null.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Algorithms of the JWS registries (RFC 7518, RFC 8037) that are refused here.
bool IsOtherKnownAlgorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 11> kKnown = {"RS256", "RS384", "RS512", "ES256",
                                                              "ES384", "ES512", "PS256", "PS384",
                                                              "PS512", "EdDSA", "none"};
  // Affects only the wording of the error: VerifyToken refuses names in this list and unknown
  // names alike.
  for (std::string_view known : kKnown) {
    if (alg == known) return true;
  }
  return false;
}

// Seconds since the epoch of a time claim; nullopt when absent; an error
// when present but not a number.
platform::Result<std::optional<double>> TimeClaim(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number()) return ErrorT::Plain(std::string("claim ") + name + " is not a number");
  return std::optional<double>(it->get<double>());
}

}  // namespace

platform::Result<Claims> VerifyToken(std::string_view token, std::string_view key,
                                     std::chrono::system_clock::time_point now) {
  std::size_t dot1 = token.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Requires exactly two dots, so "a.b" and "a.b.c.d" both fail.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return ErrorT::Plain("token contains an invalid number of segments");
  }
  std::string_view headerText = token.substr(0, dot1);
  // In "aa.bbb.c" the dots are at 2 and 6, so the payload is the 3 characters from position 3, and
  // the signed text, substr(0, dot2), is "aa.bbb".
  std::string_view payloadText = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signatureText = token.substr(dot2 + 1);

  auto headerJSON = DecodeBase64URL(headerText);
  if (!headerJSON) return ErrorT::Plain("token header is not valid base64url");
  auto header = ParseObject(*headerJSON);
  if (!header) return ErrorT::Plain("token header is not a JSON object");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return ErrorT::Plain("token names no signing method (alg)");
  }
  const std::string& algorithm = alg->get_ref<const std::string&>();
  const EVP_MD* digest = HmacDigest(algorithm);
  if (digest == nullptr) {
    if (IsOtherKnownAlgorithm(algorithm)) {
      return ErrorT::Plain("Unexpected signing method: " + algorithm);
    }
    return ErrorT::Plain("signing method (alg) is unavailable");
  }

  // The payload is read only once the signature shows that the key holder
  // wrote it: nothing a stranger sends reaches the JSON parser beyond the
  // header.
  auto signature = DecodeBase64URL(signatureText);
  if (!signature) return ErrorT::Plain("token signature is not valid base64url");
  // HMAC is defined for an empty key as well, so without this test a service lacking its key would
  // accept signatures that anyone can compute.
  if (key.empty()) return ErrorT::Plain("no key to verify the token with");
  unsigned char mac[EVP_MAX_MD_SIZE];
  // The signature covers the encoded header and payload as received, with the dot between them,
  // not their decoded bytes.
  const std::size_t macLength = security::Hmac(digest, key, token.substr(0, dot2), mac);
  if (macLength == 0) return ErrorT::Plain("cannot compute the token signature");
  // The sizes are compared first because CRYPTO_memcmp reads macLength bytes from both sides;
  // HS256, for instance, needs 32. Its running time does not depend on where the bytes differ, so
  // it does not reveal how much of a forged signature matched.
  if (signature->size() != macLength || CRYPTO_memcmp(signature->data(), mac, macLength) != 0) {
    return ErrorT::Plain("signature is invalid");
  }

  auto payloadJSON = DecodeBase64URL(payloadText);
  if (!payloadJSON) return ErrorT::Plain("token payload is not valid base64url");
  auto claims = ParseObject(*payloadJSON);
  if (!claims) return ErrorT::Plain("token payload is not a JSON object");

  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = TimeClaim(*claims, "exp");
  if (!exp.ok()) return exp.error();
  // The first test asks whether the claim is present, the second star reads its number. With exp
  // 100 a token passes at 99.5 s and is expired at 100 s; with nbf 100 it becomes valid at exactly
  // 100 s. An absent claim sets no bound.
  if (*exp && !(seconds < **exp)) return ErrorT::Plain("token is expired");
  auto nbf = TimeClaim(*claims, "nbf");
  if (!nbf.ok()) return nbf.error();
  if (*nbf && !(**nbf <= seconds)) return ErrorT::Plain("token is not valid yet");
  return std::move(*claims);
}

std::string ExtractToken(Request& r) {
  std::string_view header = r.Header("Authorization");
  if (!header.empty()) {
    constexpr std::string_view kBearer = "bearer ";
    // A header without this prefix is returned whole and left for VerifyToken to refuse. Once the
    // header is non-empty the request parameter is not consulted, even if nothing follows "bearer
    // ".
    if (platform::HasPrefixFold(header, kBearer)) header.remove_prefix(kBearer.size());
    return std::string(header);
  }
  return r.FormValue("access_token");
}

platform::Result<Claims> ValidateReqToken(Request& r) {
  auto fail = [](ErrorT reason) {
    return platform::New(platform::codes::ErrTokenInvalidOrExpired, "User provided token invalid",
                         std::move(reason));
  };
  std::string token = ExtractToken(r);
  if (token.empty()) return fail(ErrorT::Plain("no token present in request"));
  // This request's copy of the master key is wiped as soon as it is used.
  std::string key = security::MasterKey();
  auto claims = VerifyToken(token, key, std::chrono::system_clock::now());
  // Wipes both strings before the result is examined, so success and failure are covered alike.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about to
  // be freed.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(token.data(), token.size());
  if (!claims.ok()) return fail(std::move(claims).error());
  return claims;
}

bool ValidateAuthorization(std::string_view url, const Claims& claims) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (clog::Enabled(clog::Level::kDebug)) {
    clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval)
        .Debugf("The claims is {}, {}", RedactURI(url),
                claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Looks up the text with its query first, then without it, then the parent path. For
  // "/a/b/c?x=1" that means the whole text, "/a/b/c", and at last "/a/b", which counts only if its
  // subPath is "t".
  const RoutePermission* entry = FindRoutePermission(url);
  if (entry == nullptr) {
    url = url.substr(0, url.find('?'));
    entry = FindRoutePermission(url);
  }
  if (entry == nullptr) {
    clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval).Debugf("val: {}", url);
    // Cuts off one segment and no more, so an entry for "/a/b" never covers "/a/b/c/d".
    std::size_t slash = url.rfind('/');
    if (slash == std::string_view::npos) return false;
    entry = FindRoutePermission(url.substr(0, slash));
    if (entry == nullptr) {
      clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval).Debugf("Failed at api Perm");
      return false;
    }
    if (entry->subPath != "t") {
      clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval).Debugf("Failed at val");
      return false;
    }
  }
  auto roles = claims.find("roles");
  if (roles == claims.end()) {
    clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval).Debugf("Failed at api roles");
    return false;
  }
  // The claim must be one text: an array of roles is denied even if it contains the required one.
  if (roles->is_string() && RoleSatisfies(entry->role, roles->get_ref<const std::string&>())) {
    return true;
  }
  clog::LogFields(clog::mod::kAuthval, clog::op::kAuthval).Debugf("Failed at end ");
  return false;
}

}  // namespace tessaline::rest::auth
