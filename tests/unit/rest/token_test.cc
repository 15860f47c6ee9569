/*
 * Calls the token verifier, the route permission table, the role rule and the authorization check
 * directly, with no server in between. Tokens come from the HMAC and RSA helpers, and broken ones
 * are made by swapping or cutting segments of a good one. The current time is an argument of the
 * verifier, so the expiry cases do not depend on the real clock. Refusals are compared by their
 * exact text, which also pins the order in which the verifier looks at segment count, header,
 * signature and payload.
 */
#include "src/rest/auth/token.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "src/rest/auth/route_permissions.h"
#include "tests/unit/rest/token_maker.h"

namespace tessaline::rest::auth {
namespace {

using nlohmann::json;
using testing::Base64URL;
using testing::HmacToken;

// The key of the tokens that should verify and the key handed to the verifier; the cases for a
// wrong key sign with other text.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Counts whole seconds from the clock's epoch, the same scale as the exp and nbf claims, so a
// claim of 1001 lies one second after At(1000).
std::chrono::system_clock::time_point At(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Replaces segment `index` (0 header, 1 payload, 2 signature) of a token.
std::string WithSegment(const std::string& token, int index, const std::string& segment) {
  // The token must hold two dots. For "aaa.bbb.ccc" the dots are at 3 and 7, and the middle part
  // is the 3 characters from 4.
  std::size_t dot1 = token.find('.');
  std::size_t dot2 = token.find('.', dot1 + 1);
  std::string parts[3] = {token.substr(0, dot1), token.substr(dot1 + 1, dot2 - dot1 - 1),
                          token.substr(dot2 + 1)};
  // The signature is not recomputed, so a token with a new header or payload still carries the
  // signature of the old one. The index must be 0, 1 or 2.
  parts[index] = segment;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

TEST(VerifyTokenTest, AcceptedTokens) {
  // The time cases sit on the boundaries: nbf equal to now is accepted, and exp 1000.5 still holds
  // at 1000. Cutting the fraction off would make it 1000, which the next test expects to be
  // expired.
  const json claims = {{"type", "sauth"}, {"sub", "agent"}, {"roles", "server"}};
  struct Case {
    const char* name;
    std::string token;
    std::int64_t now;
  } cases[] = {
      {"HS256 without time claims", HmacToken(claims, kKey, "HS256"), 1000},
      {"HS384", HmacToken(claims, kKey, "HS384"), 1000},
      {"HS512", HmacToken(claims, kKey, "HS512"), 1000},
      {"exp one second ahead", HmacToken({{"exp", 1001}}, kKey), 1000},
      {"nbf now", HmacToken({{"nbf", 1000}}, kKey), 1000},
      {"fractional exp", HmacToken({{"exp", 1000.5}}, kKey), 1000},
  };
  for (const auto& c : cases) {
    auto got = VerifyToken(c.token, kKey, At(c.now));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Error();
  }
  // Success must hand back the whole claims object, not just a verdict.
  auto got = VerifyToken(HmacToken(claims, kKey), kKey, At(0));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, claims);
}

TEST(VerifyTokenTest, RefusedTokensAndTheirReasons) {
  const json claims = {{"type", "sauth"}, {"sub", "agent"}, {"roles", "server"}};
  const std::string good = HmacToken(claims, kKey);
  const std::string kHS256Header = Base64URL(R"({"alg":"HS256","typ":"JWT"})");
  // The trailing dot leaves an empty third segment, so the token still has three and is refused
  // for its algorithm, not for its shape.
  const std::string unsignedNone =
      Base64URL(R"({"alg":"none","typ":"JWT"})") + "." + Base64URL(claims.dump()) + ".";
  // Each row breaks one thing and names the check that must notice it. An HS256 signature is 32
  // bytes, or 43 base64url characters; the truncated one keeps 40, which still decode to 30 bytes,
  // so it fails as a mismatch and not as bad encoding. The ES256 and XX999 rows are really
  // HMAC-signed: the helper keeps an alg that the header already names.
  struct Case {
    const char* name;
    std::string token;
    std::string reason;
  } cases[] = {
      {"alg none", unsignedNone, "Unexpected signing method: none"},
      {"RS256 with a valid signature", testing::RS256Token(claims),
       "Unexpected signing method: RS256"},
      {"ES256 header", HmacToken(claims, kKey, "HS256", {{"alg", "ES256"}}),
       "Unexpected signing method: ES256"},
      {"unknown algorithm", HmacToken(claims, kKey, "HS256", {{"alg", "XX999"}}),
       "signing method (alg) is unavailable"},
      {"no algorithm", WithSegment(good, 0, Base64URL(R"({"typ":"JWT"})")),
       "token names no signing method (alg)"},
      {"another key", HmacToken(claims, "another key"), "signature is invalid"},
      {"expired", HmacToken({{"exp", 1000}}, kKey), "token is expired"},
      {"not yet valid", HmacToken({{"nbf", 1001}}, kKey), "token is not valid yet"},
      {"exp as text", HmacToken({{"exp", "2000"}}, kKey), "claim exp is not a number"},
      {"garbage header", WithSegment(good, 0, "!!!"), "token header is not valid base64url"},
      {"header not JSON", WithSegment(good, 0, Base64URL("{alg")),
       "token header is not a JSON object"},
      // The payload is looked at only under a valid signature: unsigned
      // garbage is a bad signature, signed garbage a bad payload.
      {"garbage payload", WithSegment(good, 1, "$$$"), "signature is invalid"},
      {"payload an array", WithSegment(good, 1, Base64URL("[1,2]")), "signature is invalid"},
      {"signed garbage payload", testing::SignSegments(kHS256Header, "$$$", kKey),
       "token payload is not valid base64url"},
      {"signed payload an array", testing::SignSegments(kHS256Header, Base64URL("[1,2]"), kKey),
       "token payload is not a JSON object"},
      {"signed payload not JSON", testing::SignSegments(kHS256Header, Base64URL("{\"a\":"), kKey),
       "token payload is not a JSON object"},
      {"unsigned payload not JSON", WithSegment(good, 1, Base64URL("{\"a\":")),
       "signature is invalid"},
      {"garbage signature", WithSegment(good, 2, "***"), "token signature is not valid base64url"},
      {"signature of another token", WithSegment(good, 2, Base64URL(std::string(32, 'x'))),
       "signature is invalid"},
      {"truncated signature", good.substr(0, good.rfind('.') + 41), "signature is invalid"},
      {"two segments", good.substr(0, good.rfind('.')),
       "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", "", "token contains an invalid number of segments"},
  };
  // At 1000 an exp of 1000 is already over, while an nbf of 1001 is one second away.
  for (const auto& c : cases) {
    auto got = VerifyToken(c.token, kKey, At(1000));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Error(), c.reason) << c.name;
  }
}

TEST(VerifyTokenTest, NoKeyVerifiesNothing) {
  // Signer and verifier get the same key here, so the refusal cannot come from a signature
  // mismatch.
  auto got = VerifyToken(HmacToken({{"sub", "x"}}, ""), "", At(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Error(), "no key to verify the token with");
}

TEST(RoutePermissionTableTest, EntriesRolesAndFlags) {
  auto table = RoutePermissionTable();
  // The per-role counts below add up to this total: 95 + 44 + 40 + 19 = 198. A new route changes
  // both figures.
  EXPECT_EQ(table.size(), 198u);
  std::map<std::string_view, int> perRole;
  for (const auto& entry : table) {
    ++perRole[entry.role];
    EXPECT_EQ(entry.subPath, "f") << entry.path;
    // Compares addresses, not contents. If two entries shared a path, the lookup could return only
    // one of them and the other would fail here. The table must therefore be a view of the storage
    // that the lookup searches.
    EXPECT_EQ(FindRoutePermission(entry.path), &entry) << "duplicate " << entry.path;
  }
  EXPECT_EQ(perRole,
            (std::map<std::string_view, int>{
                {"readadmin", 95}, {"executeadmin", 44}, {"server", 40}, {"rootadmin", 19}}));
  struct Fixed {
    const char* path;
    const char* role;
  } fixed[] = {
      {"/api/v1/objects/download_chunk", "server"},
      {"/api/v1/objects/upload_chunk", "server"},
      {"/api/v1/objects/delete_chunk", "server"},
      {"/api/v1/objects/delete_chunk_immediate", "server"},
      {"/api/v1/data/get_container_list", "readadmin"},
      {"/api/v1/data/delete_chunk", "executeadmin"},
      {"/api/v1/data/isdataalive", "readadmin"},
  };
  for (const auto& f : fixed) {
    const RoutePermission* entry = FindRoutePermission(f.path);
    ASSERT_NE(entry, nullptr) << f.path;
    EXPECT_EQ(entry->role, f.role) << f.path;
  }
}

TEST(RoleHierarchyTest, WhoSatisfiesWhat) {
  const char* roles[] = {"readadmin", "executeadmin", "rootadmin", "server", "other"};
  // Maps a required role to the held roles that satisfy it. The three admin roles form a ladder
  // with rootadmin on top; server stands outside it in both directions, and an unknown role does
  // not even satisfy itself.
  std::map<std::string, std::set<std::string>> want = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
      {"other", {}},
  };
  for (const char* required : roles) {
    for (const char* held : roles) {
      EXPECT_EQ(RoleSatisfies(required, held), want[required].count(held) == 1)
          << required << " by " << held;
    }
  }
}

TEST(ValidateAuthorizationTest, PathsQueriesAndRoles) {
  // A trailing slash or a query string does not change the route, but a further path segment does.
  // A roles claim that is absent or not a string means denial, as does a path that matches no
  // route.
  struct Case {
    const char* url;
    json claims;
    bool allowed;
  } cases[] = {
      {"/api/v1/objects/upload_chunk", {{"roles", "server"}}, true},
      {"/api/v1/objects/upload_chunk/", {{"roles", "server"}}, true},
      {"/api/v1/objects/upload_chunk?a=1&b=2", {{"roles", "server"}}, true},
      {"/api/v1/objects/upload_chunk", {{"roles", "rootadmin"}}, false},
      {"/api/v1/data/get_container_list", {{"roles", "executeadmin"}}, true},
      {"/api/v1/data/get_container_list", {{"roles", "rootadmin"}}, true},
      {"/api/v1/data/get_container_list", {{"roles", "server"}}, false},
      {"/api/v1/data/delete_chunk", {{"roles", "readadmin"}}, false},
      {"/api/v1/data/delete_chunk", {{"roles", "executeadmin"}}, true},
      {"/api/v1/data/get_container_list", {{"sub", "x"}}, false},
      {"/api/v1/data/get_container_list", {{"roles", 7}}, false},
      {"/api/v1/data/isalive", {{"roles", "rootadmin"}}, false},
      {"/api/v1/objects/upload_chunk/more", {{"roles", "server"}}, false},
      {"noslash", {{"roles", "rootadmin"}}, false},
      {"", {{"roles", "rootadmin"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateAuthorization(c.url, c.claims), c.allowed) << c.url << " " << c.claims;
  }
}

}  // namespace
}  // namespace tessaline::rest::auth
