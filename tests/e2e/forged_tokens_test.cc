// Forged, damaged and misused access tokens against the running service:
// every one is refused with its coded answer, and none gets as far as a
// handler (an upload with a valid body stores nothing, a deletion counts
// nothing down).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/platform/strings.h"
#include "src/security/keys.h"
#include "src/security/master_key.h"
#include "tests/e2e/service_process.h"
#include "tests/unit/rest/token_maker.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using rest::testing::Base64URL;
using rest::testing::HmacToken;
using rest::testing::RS256Token;
using rest::testing::SignSegments;

constexpr char kDeleteMOM[] = "/api/v1/data/delete_chunk";
constexpr std::size_t kMiB = 1 << 20;

std::string ErrorBody(const std::string& code, const std::string& message,
                      const std::string& detail) {
  return nlohmann::ordered_json{
             {"error", {{"code", code}, {"message", message}, {"detail", detail}}}}
             .dump() +
         "\n";
}

// The answer to a token that does not verify, with the verifier's reason.
std::string Unverified(const std::string& reason) {
  return ErrorBody("ErrTokenInvalidOrExpired", "Unknown internal error occurred",
                   "Token validataion failed, ErrTokenInvalidOrExpired: User provided token "
                   "invalid, " +
                       reason);
}
const std::string kBadType =
    ErrorBody("ErrTokenInvalidOrExpired", "Unknown internal error occurred", "Invalid token type");
const std::string kDenied = ErrorBody("ErrAccessDenied", "Access denied", "Permission denied");

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The master key as the service obtains it: the test process runs the same
// start-up step with the instance's settings.
std::string ObtainMasterKey(const Instance& instance) {
  for (const auto& [key, value] : instance.env) ::setenv(key.c_str(), value.c_str(), 1);
  security::ResetKeyStateForTesting();
  platform::Status s = security::InitORVKeys();
  EXPECT_TRUE(s.ok()) << s.error().Error();
  std::string key = security::MasterKey();
  security::SetMasterKey("");
  return key;
}

// One request over a plain socket, for request heads larger than libcurl
// sends (1 MiB); the answer as it came, up to the server's close.
Response RawPost(const std::string& dataUrl, const std::string& path,
                 const std::vector<std::string>& headers, const std::string& body) {
  Response r;
  const int port = std::stoi(dataUrl.substr(dataUrl.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    r.error = "connect failed";
    return r;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The server may answer and close before it has read everything: a failed
  // send is not the end, the answer is still read.
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.starts_with("HTTP/1.1 ") && answer.size() > 12)
    r.status = std::stol(answer.substr(9, 3));
  std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    r.body = answer.substr(headEnd + 4);
    std::string head = answer.substr(0, headEnd);
    head = platform::ToLower(head);
    if (std::size_t ct = head.find("\r\ncontent-type: "); ct != std::string::npos) {
      std::size_t end = answer.find("\r\n", ct + 2);
      r.headers["content-type"] = answer.substr(ct + 16, end - ct - 16);
    }
  }
  return r;
}

class ForgedTokensTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    db_ = instance_->Database();
    key_ = ObtainMasterKey(*instance_);
    ASSERT_FALSE(key_.empty());
  }
  void TearDown() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    ServingTest::TearDown();
  }

  // A token with the claims of the instance's agent, `changes` applied (a
  // null value removes the claim), signed with the master key.
  json Claims(const json& changes = json::object()) const {
    json claims = {{"type", "sauth"}, {"sub", "agent"}, {"roles", "server"}, {"exp", Now() + 600}};
    for (const auto& [name, value] : changes.items()) {
      if (value.is_null()) {
        claims.erase(name);
      } else {
        claims[name] = value;
      }
    }
    return claims;
  }
  std::string Signed(const json& changes = json::object()) const {
    return HmacToken(Claims(changes), key_);
  }

  std::string Rows(const char* table) {
    return Scalar(db_, std::string("SELECT COUNT(*) FROM ") + table);
  }

  db::DB db_;
  std::string key_;
};

TEST_F(ForgedTokensTest, EveryForgedOrMisusedTokenIsRefusedBeforeTheHandler) {
  const std::string body = Bytes(70001, 3);
  const std::string uploadArg = UploadArg(
      5, static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))), Md5Base64(body));
  const std::string good = Signed();
  const std::string goodSignature = good.substr(good.rfind('.') + 1);
  const json claims = Claims();
  struct Case {
    const char* name;
    std::string authorization;  // "" for no Authorization header
    std::string query;          // appended to the path
    long status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no token at all", "", "", 401, Unverified("no token present in request")},
      {"alg none, no signature",
       "Bearer " + Base64URL(R"({"alg":"none","typ":"JWT"})") + "." + Base64URL(claims.dump()) +
           ".",
       "", 401, Unverified("Unexpected signing method: none")},
      {"alg none, with the HMAC signature",
       "Bearer " + HmacToken(claims, key_, "HS256", {{"alg", "none"}}), "", 401,
       Unverified("Unexpected signing method: none")},
      {"alg None", "Bearer " + HmacToken(claims, key_, "HS256", {{"alg", "None"}}), "", 401,
       Unverified("signing method (alg) is unavailable")},
      {"RS256 header, HMAC key used as the public key",
       "Bearer " + HmacToken(claims, key_, "HS256", {{"alg", "RS256"}}), "", 401,
       Unverified("Unexpected signing method: RS256")},
      {"ES256 header, HMAC key used as the public key",
       "Bearer " + HmacToken(claims, key_, "HS256", {{"alg", "ES256"}}), "", 401,
       Unverified("Unexpected signing method: ES256")},
      {"RS256 with a valid RSA signature", "Bearer " + RS256Token(claims), "", 401,
       Unverified("Unexpected signing method: RS256")},
      {"another key", "Bearer " + HmacToken(claims, "another key"), "", 401,
       Unverified("signature is invalid")},
      {"HS512 header over an HS256 signature",
       "Bearer " + HmacToken(claims, key_, "HS256", {{"alg", "HS512"}}), "", 401,
       Unverified("signature is invalid")},
      {"truncated signature", "Bearer " + good.substr(0, good.size() - 3), "", 401,
       Unverified("signature is invalid")},
      {"signature cut to nothing", "Bearer " + good.substr(0, good.rfind('.') + 1), "", 401,
       Unverified("signature is invalid")},
      {"claims changed under a kept signature",
       "Bearer " + Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
           Base64URL(Claims({{"roles", "rootadmin"}}).dump()) + "." + goodSignature,
       "", 401, Unverified("signature is invalid")},
      {"expired", "Bearer " + Signed({{"exp", Now() - 5}}), "", 401,
       Unverified("token is expired")},
      {"not yet valid", "Bearer " + Signed({{"nbf", Now() + 600}}), "", 401,
       Unverified("token is not valid yet")},
      {"exp as text", "Bearer " + Signed({{"exp", std::to_string(Now() + 600)}}), "", 401,
       Unverified("claim exp is not a number")},
      {"nbf as text", "Bearer " + Signed({{"nbf", "0"}}), "", 401,
       Unverified("claim nbf is not a number")},
      {"payload not an object",
       "Bearer " + SignSegments(Base64URL(R"({"alg":"HS256"})"), Base64URL("[1]"), key_), "", 401,
       Unverified("token payload is not a JSON object")},
      {"missing type", "Bearer " + Signed({{"type", nullptr}}), "", 401, kBadType},
      {"wrong type", "Bearer " + Signed({{"type", "xauth"}}), "", 401, kBadType},
      {"type in other letter case", "Bearer " + Signed({{"type", "SAUTH"}}), "", 401, kBadType},
      {"type as a list", "Bearer " + Signed({{"type", {"sauth"}}}), "", 401, kBadType},
      {"role of an operator on an agent's route", "Bearer " + Signed({{"roles", "rootadmin"}}), "",
       401, kDenied},
      {"no role", "Bearer " + Signed({{"roles", nullptr}}), "", 401, kDenied},
      {"roles as a list", "Bearer " + Signed({{"roles", {"server"}}}), "", 401, kDenied},
      {"a valid token in the query, another one in the header",
       "Bearer " + HmacToken(claims, "another key"), "?access_token=" + good, 401,
       Unverified("signature is invalid")},
      {"a forged token in the query only", "",
       "?access_token=" + HmacToken(claims, key_, "HS256", {{"alg", "RS256"}}), 401,
       Unverified("Unexpected signing method: RS256")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {uploadArg};
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    Response r = Post(instance_->Url(kUpload + c.query), body, headers);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
  }

  // Large tokens are refused too: one of 60 KiB is read and checked like any
  // other. One of 1 MiB is refused either by the check or by the listener,
  // which (Boost.Beast 1.74 keeps a field's length in 16 bits) answers 431 to
  // any single header field over 64 KiB. Headers beyond the listener's
  // 1 MiB never reach the check.
  for (std::size_t size : {std::size_t{60} << 10, kMiB}) {
    SCOPED_TRACE(size);
    const std::string big =
        HmacToken(Claims({{"pad", std::string(size / 4 * 3 - 50, 'p')}}), "not the key");
    ASSERT_GT(big.size(), size);
    ASSERT_LT(big.size(), size + 2048);
    Response r = RawPost(instance_->Get("DATA_URL"), kUpload,
                         {uploadArg, "Authorization: Bearer " + big}, body);
    if (size == kMiB && r.status == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    } else {
      EXPECT_EQ(r.status, 401) << r.error;
      EXPECT_EQ(r.body, Unverified("signature is invalid"));
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
    }
  }
  std::vector<std::string> padded = {uploadArg, "Authorization: Bearer " + good};
  for (int i = 0; i < 17; ++i) {
    padded.push_back("X-Padding-" + std::to_string(i) + ": " + std::string(63 << 10, 'x'));
  }
  Response tooLong = RawPost(instance_->Get("DATA_URL"), kUpload, padded, body);
  EXPECT_EQ(tooLong.status, 431) << tooLong.error << tooLong.body;

  // None of them reached the upload handler: nothing stored, nothing
  // recorded.
  EXPECT_EQ(Rows("core_object_journal"), "0");
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(instance_->StoredObjects(), 0u);

  // The same request with a good token is stored, so the refusals above were
  // the token's doing; the header's token wins over the query's, and the
  // query's is used when there is no header.
  Response withHeader =
      Post(instance_->Url(std::string(kUpload) + "?access_token=" + Signed({{"exp", Now() - 5}})),
           body, {uploadArg, "Authorization: Bearer " + good});
  ASSERT_EQ(withHeader.status, 200) << withHeader.body;
  Response fromQuery =
      Post(instance_->Url(std::string(kUpload) + "?access_token=" + good), body, {uploadArg});
  ASSERT_EQ(fromQuery.status, 200) << fromQuery.body;
  EXPECT_EQ(Rows("core_chunk_journal"), "2");

  // A deletion with a role below the route's counts nothing down.
  const std::string chunk = json::parse(withHeader.body).at("chunkid").get<std::string>();
  const std::string deletion = json{{"Chunks", {{{"chunkid", chunk}}}}, {"runid", 5}}.dump();
  for (const char* role : {"readadmin", "server"}) {
    SCOPED_TRACE(role);
    Response r = Post(instance_->Url(kDeleteMOM), deletion,
                      {"Authorization: Bearer " + Signed({{"type", "uauth"}, {"roles", role}})});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kDenied);
  }
  EXPECT_EQ(Scalar(db_,
                   "SELECT o.usecount FROM core_object_journal o JOIN core_chunk_journal c ON "
                   "c.objectid = o.objectid WHERE c.chunkid = ?",
                   {chunk}),
            "1");
  Response allowed = Post(instance_->Url(kDeleteMOM), deletion,
                          {"Authorization: Bearer " + Signed({{"roles", "executeadmin"}})});
  EXPECT_EQ(allowed.status, 200) << allowed.body;

  // The service is still up, and no token text reached its log.
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(service_->Count(goodSignature), 0u);
}

}  // namespace
}  // namespace tessaline::e2e
