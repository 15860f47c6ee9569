/*
 * Sends real HTTP requests through the service's token-checking chains and compares status and
 * body with exact expectations. The token routes end in a handler that echoes the user and role
 * left in the request context, so a 200 answer also proves that the claims reached the handler.
 * The tokens are signed with the key that the fixture installs as the master key, which is state
 * outside the fixture. Two further tests leave tokens aside: one runs the complete REST server
 * from start to shutdown, the other checks how the listening port is chosen.
 */
#include "src/rest/auth/validate_auth_token.h"

#include <gtest/gtest.h>

#include "src/rest/auth/route_permissions.h"
#include "src/rest/http_rest.h"
#include "src/rest/request_context.h"
#include "src/security/master_key.h"
#include "tests/unit/rest/test_http.h"
#include "tests/unit/rest/token_maker.h"

namespace tessaline::rest {
namespace {

using nlohmann::json;
using testing::Base64URL;
using testing::Curl;
using testing::HmacToken;
using testing::TestServer;

// Signing and checking must use the same bytes: Token() signs with this key and SetUp installs it
// as the master key.
constexpr std::string_view kKey = "a master key of thirty-two bytes";

// Answers with what the token check stored in the request context.
class WhoAmI : public RestHandler {
 public:
  HandlerResult ServeHTTP(ResponseWriter& w, Request& r) override {
    // For a token with sub "agent-7" and roles "server" the body is "agent-7/server". A claim that
    // the check failed to store would show up as a gap beside the slash.
    w.Write(ContextText(r, RequestKey::kUser) + "/" + ContextText(r, RequestKey::kRole));
    return std::nullopt;
  }
};

// The token-checked routes of the service with their own chains, each bound
// to WhoAmI.
Routes TokenRoutes() {
  // One handler object serves all the routes. Shared ownership keeps it alive in the chains after
  // this function returns.
  auto who = std::make_shared<WhoAmI>();
  Routes routes;
  for (const char* path :
       {"/api/v1/objects/download_chunk", "/api/v1/objects/upload_chunk",
        "/api/v1/objects/delete_chunk", "/api/v1/objects/delete_chunk_immediate"}) {
    routes.push_back({path, "POST", path, ExternalChain(who)});
  }
  // A plain handler returns nothing, so the result is dropped. The lambda holds its own copy of
  // the pointer, which the routes need once `who` is gone.
  Handler plain = [who](ResponseWriter& w, Request& r) { (void)who->ServeHTTP(w, r); };
  routes.push_back(
      {"GetContainerList", "POST", "/api/v1/data/get_container_list", ExternalPlainChain(plain)});
  // The one route here on the internal chain; it has to pass the same token and role checks as the
  // others.
  routes.push_back({"DeleteChunksForModifiedFiles", "POST", "/api/v1/data/delete_chunk",
                    InternalTokenChain(plain)});
  return routes;
}

// The server is a member, so it is already serving before SetUp installs the key and goes on until
// after TearDown. The chains therefore have to work with a key that is set after they were built.
// Each test gets a server of its own.
class ValidateAuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { security::SetMasterKey(kKey); }
  // The master key outlives the fixture, so it is replaced here; otherwise later tests in the same
  // process would run with this one still installed.
  void TearDown() override { security::SetMasterKey(""); }

  // Without exp or nbf these tokens do not depend on the clock. Type and role vary, while the user
  // is fixed, so expected bodies can spell out "agent-7".
  static std::string Token(const std::string& role, const std::string& type = "sauth") {
    return HmacToken({{"type", type}, {"sub", "agent-7"}, {"roles", role}}, kKey);
  }

  TestServer server_{NewRouter(TokenRoutes())};
};

// The fixed lead-in of the answer's detail when verification itself refuses the token; the reason
// is the verifier's own text. It is compared letter for letter.
std::string Detail(const std::string& reason) {
  return "Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, " +
         reason;
}

// Nothing is escaped, so the parts must not contain quotes or backslashes. With "ErrAccessDenied",
// "Access denied" and "Permission denied" the result is
// {"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}} and
// a newline, which is part of the comparison.
std::string Body(const std::string& code, const std::string& message, const std::string& detail) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","detail":")" +
         detail + "\"}}\n";
}

TEST_F(ValidateAuthTokenTest, TokenCases) {
  const std::string good = Token("server");
  const json claims = {{"type", "sauth"}, {"sub", "agent-7"}, {"roles", "server"}};
  // The good token with its header, payload or signature replaced in turn by text outside the
  // base64url alphabet. The dots are kept, so each still has three segments and gets past the
  // segment count.
  const std::string garbled[3] = {
      "%%%" + good.substr(good.find('.')),
      good.substr(0, good.find('.') + 1) + "%%%" + good.substr(good.rfind('.')),
      good.substr(0, good.rfind('.') + 1) + "%%%",
  };
  // All refusals of the token itself share this message; only the detail tells them apart.
  const std::string unknown = "Unknown internal error occurred";
  const std::string path = "/api/v1/objects/upload_chunk";
  // The rows cover where a token may come from, what makes it invalid, and which failure is
  // reported when several apply. The service uses the real clock here: exp 1000 is long past, and
  // nbf 4102444800 works only while that moment is still ahead. In the row where the header wins,
  // the query holds garbage, so the request would fail if the query were preferred.
  struct Case {
    const char* name;
    std::string uri;
    std::vector<std::string> headers;
    // A token in the body is sent together with the form content type, which marks the body as
    // fields to be parsed.
    std::string body;
    // A bad token and a missing permission both give 401, so the status alone does not separate
    // them; the code in the body does.
    long status;
    std::string response;
  } cases[] = {
      {"Bearer prefix", path, {"Authorization: Bearer " + good}, "", 200, "agent-7/server"},
      {"lower-case prefix", path, {"Authorization: bearer " + good}, "", 200, "agent-7/server"},
      {"upper-case prefix", path, {"Authorization: BEARER " + good}, "", 200, "agent-7/server"},
      {"bare token", path, {"Authorization: " + good}, "", 200, "agent-7/server"},
      {"access_token in the query", path + "?access_token=" + good, {}, "", 200, "agent-7/server"},
      {"access_token in a form body",
       path,
       {"Content-Type: application/x-www-form-urlencoded"},
       "access_token=" + good,
       200,
       "agent-7/server"},
      {"header wins over the query",
       path + "?access_token=garbage",
       {"Authorization: Bearer " + good},
       "",
       200,
       "agent-7/server"},
      {"no token",
       path,
       {},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("no token present in request"))},
      {"alg none",
       path,
       {"Authorization: Bearer " + Base64URL(R"({"alg":"none"})") + "." + Base64URL(claims.dump()) +
        "."},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("Unexpected signing method: none"))},
      {"RS256",
       path,
       {"Authorization: Bearer " + testing::RS256Token(claims)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("Unexpected signing method: RS256"))},
      {"another key",
       path,
       {"Authorization: Bearer " + HmacToken(claims, "not the key")},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("signature is invalid"))},
      {"expired",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "sauth"}, {"sub", "a"}, {"roles", "server"}, {"exp", 1000}}, kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("token is expired"))},
      {"not yet valid",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "sauth"}, {"sub", "a"}, {"roles", "server"}, {"nbf", 4102444800}},
                  kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("token is not valid yet"))},
      {"garbage header",
       path,
       {"Authorization: Bearer " + garbled[0]},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("token header is not valid base64url"))},
      // The payload is decoded only under a valid signature.
      {"garbage payload",
       path,
       {"Authorization: Bearer " + garbled[1]},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("signature is invalid"))},
      {"signed garbage payload",
       path,
       {"Authorization: Bearer " +
        testing::SignSegments(good.substr(0, good.find('.')), "%%%", kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("token payload is not valid base64url"))},
      {"garbage signature",
       path,
       {"Authorization: Bearer " + garbled[2]},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, Detail("token signature is not valid base64url"))},
      {"type neither uauth nor sauth",
       path,
       {"Authorization: Bearer " + Token("server", "refresh")},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, "Invalid token type")},
      {"no sub",
       path,
       {"Authorization: Bearer " + HmacToken({{"type", "sauth"}, {"roles", "server"}}, kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, "Invalid token claims")},
      {"sub a number",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "sauth"}, {"sub", 7}, {"roles", "server"}}, kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, "Invalid token claims")},
      // The role is checked before the other claims' types: a token that
      // lacks the route's role is denied whatever else is wrong with it.
      {"roles a list",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "sauth"}, {"sub", "a"}, {"roles", {"server"}}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      {"roles a number",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "sauth"}, {"sub", "a"}, {"roles", 1}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      {"no roles",
       path,
       {"Authorization: Bearer " + HmacToken({{"type", "uauth"}, {"sub", "a"}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      {"no roles and no sub",
       path,
       {"Authorization: Bearer " + HmacToken({{"type", "uauth"}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      {"sub a number and the wrong role",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "uauth"}, {"sub", 7}, {"roles", "rootadmin"}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      {"sub a list and roles a list",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", "uauth"}, {"sub", {"a"}}, {"roles", {"server"}}}, kKey)},
       "",
       401,
       Body("ErrAccessDenied", "Access denied", "Permission denied")},
      // The type is checked before the role.
      {"wrong type and no roles",
       path,
       {"Authorization: Bearer " + HmacToken({{"type", "refresh"}, {"sub", "a"}}, kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, "Invalid token type")},
      {"type a number",
       path,
       {"Authorization: Bearer " +
        HmacToken({{"type", 1}, {"sub", "a"}, {"roles", "server"}}, kKey)},
       "",
       401,
       Body("ErrTokenInvalidOrExpired", unknown, "Invalid token type")},
      {"query string on the URL",
       path + "?runid=5&x=%2F",
       {"Authorization: Bearer " + good},
       "",
       200,
       "agent-7/server"},
  };
  for (const auto& c : cases) {
    auto r = Curl("POST", server_.URL(c.uri), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.response) << c.name;
  }
  // Context is kept in a store outside the requests. It must be empty after accepted and refused
  // requests alike, or it would grow with the traffic.
  EXPECT_EQ(ContextStoreSize(), 0u);
}

// Tries each token route with each of the four roles, 6 times 4 requests, using the token type
// "uauth" where the fixed cases below use "sauth".
TEST_F(ValidateAuthTokenTest, RoleTableOnTheServicesRoutes) {
  const char* tokenRoles[] = {"server", "readadmin", "executeadmin", "rootadmin"};
  // A second set of routes, built only to read the patterns; the requests go to the fixture's
  // server.
  for (const Route& route : TokenRoutes()) {
    const auth::RoutePermission* entry = auth::FindRoutePermission(route.Pattern);
    ASSERT_NE(entry, nullptr) << route.Pattern;
    for (const char* role : tokenRoles) {
      // The query string must not disturb the match between the request and its permission entry.
      auto r = Curl("POST", server_.URL(route.Pattern + "?q=1"), "",
                    {"Authorization: Bearer " + Token(role, "uauth")});
      // The expected status is computed from the table and the role rule themselves. The loop thus
      // proves that the routes agree with them, not that their contents are right; the literal
      // statuses further down pin that.
      const bool allowed = auth::RoleSatisfies(entry->role, role);
      EXPECT_EQ(r.status, allowed ? 200 : 401) << route.Pattern << " as " << role;
      if (!allowed) {
        EXPECT_EQ(r.body, Body("ErrAccessDenied", "Access denied", "Permission denied"));
      }
    }
  }
  // The fixed expectations behind the table, spelled out.
  struct Case {
    const char* path;
    const char* role;
    long status;
  } cases[] = {
      {"/api/v1/objects/upload_chunk", "server", 200},
      {"/api/v1/objects/upload_chunk", "rootadmin", 401},
      {"/api/v1/data/get_container_list", "rootadmin", 200},
      {"/api/v1/data/get_container_list", "executeadmin", 200},
      {"/api/v1/data/get_container_list", "server", 401},
      {"/api/v1/data/delete_chunk", "readadmin", 401},
      {"/api/v1/data/delete_chunk", "executeadmin", 200},
  };
  for (const auto& c : cases) {
    auto r = Curl("POST", server_.URL(c.path), "", {"Authorization: Bearer " + Token(c.role)});
    EXPECT_EQ(r.status, c.status) << c.path << " as " << c.role;
  }
}

// Runs the whole life of the server: create, configure, serve on a second thread, answer requests,
// shut down.
TEST(HTTPRestTest, ServesTheAliveRoute) {
  auto rest = NewHTTPRest(nullptr);
  // Creating the server also makes it the default instance.
  EXPECT_EQ(DefaultHTTPRest(), rest.get());
  rest->serverOptions.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so parallel runs do not collide. Address and port
  // have to be set before Do starts listening.
  rest->serverOptions.port = "0";
  std::thread serving;
  std::string outcome;
  // Do blocks for as long as the server runs, hence the thread. It ends with an error even after
  // an orderly shutdown, and its text is kept for the last check.
  serving = std::thread([&] { outcome = rest->Do().error().Error(); });
  // Waits until the listener exists and returns the port really in use; a request sent earlier
  // could find nobody listening.
  const std::uint16_t port = rest->WaitForListener();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/data/isalive";
  // The alive route must answer whatever the caller sends: broken JSON, an unfinished header value
  // and a 100000-byte body all give 200 with an empty body. Only the method matters, so GET gives
  // 405.
  struct Case {
    const char* method;
    std::string body;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"POST", "", {}, 200},
      {"POST", "{not json", {"HLX-Arg: [1,2"}, 200},
      {"POST", std::string(100000, 'z'), {"Content-Type: application/x-www-form-urlencoded"}, 200},
      {"GET", "", {}, 405},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.method, url, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(r.body, "") << c.method;
  }
  // Curl follows no redirects, so the Location header that sends the trailing-slash form to the
  // plain path can be read here.
  EXPECT_EQ(Curl("POST", url + "/").Header("Location"), "/api/v1/data/isalive");
  // Shutdown makes Do return. The join must come before `outcome` is read, because the other
  // thread writes it.
  rest->Shutdown();
  serving.join();
  EXPECT_EQ(outcome, "server closed");
}

// An unset variable and an empty one both fall back to 8080.
TEST(HTTPRestTest, ListenPortFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* port;
  } cases[] = {{nullptr, "8080"}, {"", "8080"}, {"9123", "9123"}};
  for (const auto& c : cases) {
    // setenv needs a real string, so the unset case takes its own branch. The environment belongs
    // to the whole process, which is why the variable is removed again after the loop.
    if (c.value == nullptr) {
      ::unsetenv("DATA_SERVER_PORT");
    } else {
      ::setenv("DATA_SERVER_PORT", c.value, 1);
    }
    EXPECT_EQ(ListenPort(), c.port) << (c.value ? c.value : "unset");
  }
  ::unsetenv("DATA_SERVER_PORT");
}

}  // namespace
}  // namespace tessaline::rest
