// The service-account token flow of the GCS client against a token endpoint
// of the test's own (the store emulator cannot issue tokens): the assertion's
// claims and signature checked with the key's public half, one exchange per
// key shared by every client of it, renewal of expiring and refused tokens,
// and a refused key reported the way the provider's callers expect. The
// store side is a recorder, so that the bearer token it got can be checked.
// Also the HTTP client's body sent in pieces, which the uploads rely on.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/gcs/oauth.h"
#include "src/providers/http/client.h"
#include "tests/integration/providers/gcs_env.h"
#include "tests/integration/providers/gcs_http_server.h"
#include "tests/integration/providers/s3_env.h"

namespace tessaline::providers::gcs {
namespace {

namespace codes = platform::codes;
using platform::Context;
using providers::testing::HttpTestServer;
using providers::testing::KeyFile;
using providers::testing::LogCapture;
using providers::testing::ServedAnswer;
using providers::testing::ServedRequest;
using providers::testing::TestKey;

// Decodes the URL-safe base64 of a JWT part. The alphabet is mapped back to the standard one and
// the missing padding added, because EVP_DecodeBlock takes whole groups of four. Returns an empty
// string on invalid input.
std::string FromBase64Url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  // Larger than needed: four characters decode to three bytes, so the text's own length is enough
  // room, and the string is cut to size below.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, which must come off again. "TQ" becomes
  // "TQ==", the call returns 3, pad is 2, and one byte, "M", is left.
  std::size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Returns the percent-decoded value of one form field, or an empty string when the field is
// absent. A "+" is kept as it is and not turned into a space.
std::string FormValue(const std::string& body, const std::string& name) {
  std::size_t at = body.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  // For the last field there is no "&" and find returns npos; the length is then far too large,
  // and substr stops at the end of the body.
  std::string value = body.substr(at, body.find('&', at) - at);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // An escape takes three characters, as in "%3A" for ":". The bound makes sure that both digits
    // exist; a "%" too near the end is copied as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// A token endpoint that checks every assertion against the key's public half
// and issues "tok-1", "tok-2", ... with the lifetime the test sets, unless
// the test makes it refuse.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(const TestKey& key)
      : key_(key), server_([this](const ServedRequest& r) { return Answer(r); }) {}

  std::string Url() const { return server_.Url() + "/token"; }
  // "127.0.0.1:port": the token endpoint is plain http on loopback, so the
  // clients are told it stands where an emulator would (the one address a
  // key's token_uri may name besides https ones).
  std::string Host() const { return server_.Url().substr(7); }
  int Issued() const { return issued_.load(); }
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  void SetLifetime(int seconds) { lifetime_ = seconds; }
  // The next `n` requests are answered `status`.
  void Refuse(int status, int n) {
    refuseStatus_ = status;
    refuseLeft_ = n;
  }
  int Requests() const { return server_.Count(); }

 private:
  ServedAnswer Answer(const ServedRequest& r) {
    // Refusals come before the check, so a refused request adds no problem and uses up no token
    // number. It still counts in Requests().
    if (refuseLeft_.load() > 0) {
      --refuseLeft_;
      return {refuseStatus_.load(), "application/json",
              R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
    }
    const std::string problem = Check(r);
    if (!problem.empty()) {
      std::lock_guard lock(mu_);
      problems_.push_back(problem);
      return {400, "application/json", R"({"error":"invalid_request"})"};
    }
    // Incremented and read in one atomic step, so two requests at once get different numbers. The
    // first token is "tok-1", which lets the tests tell from its name which exchange it came from.
    const int n = ++issued_;
    return {200, "application/json",
            nlohmann::json{{"access_token", "tok-" + std::to_string(n)},
                           {"expires_in", lifetime_.load()},
                           {"token_type", "Bearer"}}
                .dump()};
  }

  std::string Check(const ServedRequest& r) const {
    if (r.method != "POST" || r.target != "/token") return "request line " + r.target;
    if (r.headers.count("content-type") == 0 ||
        r.headers.at("content-type") != "application/x-www-form-urlencoded") {
      return "content type";
    }
    if (FormValue(r.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return "grant type";
    }
    const std::string assertion = FormValue(r.body, "assertion");
    const std::size_t dot1 = assertion.find('.');
    const std::size_t dot2 = assertion.rfind('.');
    if (dot1 == std::string::npos || dot1 == dot2) return "assertion shape";
    const auto header =
        nlohmann::json::parse(FromBase64Url(assertion.substr(0, dot1)), nullptr, false);
    const auto claims = nlohmann::json::parse(
        FromBase64Url(assertion.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
    if (!header.is_object() || header.value("alg", "") != "RS256" ||
        header.value("kid", "") != "kid-1") {
      return "header " + header.dump();
    }
    if (!claims.is_object() ||
        claims.value("iss", "") != "tessaline-test@example.iam.gserviceaccount.com" ||
        claims.value("aud", "") != Url() ||
        claims.value("scope", "") != "https://www.googleapis.com/auth/devstorage.read_write") {
      return "claims " + claims.dump();
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const long long iat = claims.value("iat", 0LL);
    if (claims.value("exp", 0LL) - iat != 3600 || iat > now + 5 || iat < now - 60) {
      return "times " + claims.dump();
    }
    const std::string input = assertion.substr(0, dot2);
    const std::string signature = FromBase64Url(assertion.substr(dot2 + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.key.get()) != 1 ||
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                         input.size()) != 1) {
      return "signature";
    }
    return "";
  }

  // A reference, so the key must outlive the endpoint. The tests declare the key first for that
  // reason.
  const TestKey& key_;
  std::atomic<int> issued_{0};
  std::atomic<int> lifetime_{3600};
  std::atomic<int> refuseStatus_{0};
  std::atomic<int> refuseLeft_{0};
  mutable std::mutex mu_;
  std::vector<std::string> problems_;
  HttpTestServer server_;
};

// A store that records the bearer tokens it is sent; it lists one bucket,
// and answers 401 to the requests the test names.
class RecordingStore {
 public:
  RecordingStore()
      : server_([this](const ServedRequest&) {
          // Counts down the refusals asked for with Unauthorized, whatever token is sent. The
          // requests refused this way are recorded as well, so their tokens show up in Tokens().
          if (unauthorizedLeft_.load() > 0) {
            --unauthorizedLeft_;
            return ServedAnswer{401, "application/json",
                                R"({"error":{"code":401,"message":"Invalid Credentials"}})"};
          }
          return ServedAnswer{200, "application/json",
                              R"({"kind":"storage#buckets","items":[{"name":"tier-bucket"}]})"};
        }) {}

  Endpoint Authenticated() const { return {server_.Url(), server_.Url().substr(7), true}; }
  std::vector<std::string> Tokens() const {
    std::vector<std::string> tokens;
    for (const ServedRequest& r : server_.Requests()) {
      auto it = r.headers.find("authorization");
      // A request without the header gives an empty entry and is not left out, so the list has one
      // entry for each request, in order.
      tokens.push_back(it == r.headers.end() ? "" : it->second);
    }
    return tokens;
  }
  void Unauthorized(int n) { unauthorizedLeft_ = n; }

 private:
  std::atomic<int> unauthorizedLeft_{0};
  HttpTestServer server_;
};

class GcsTokenTest : public ::testing::Test {
 protected:
  GcsTokenTest() : key_(TestKey::Generate()), tokens_(key_) {}

  std::shared_ptr<GcsObject> Object() {
    SessionOptions options;
    options.endpoint = store_.Authenticated();
    options.emulatorHost = tokens_.Host();
    auto object =
        GcsObject::Initialize(KeyFile(key_, "proj-1", tokens_.Url()), ProviderDeps{}, options);
    EXPECT_TRUE(object.ok()) << object.error().Error();
    return object.ok() ? *object : nullptr;
  }

  Context ctx_;
  TestKey key_;
  // Has to follow key_, since it keeps a reference to it and members are built in the order they
  // are declared.
  TokenEndpoint tokens_;
  RecordingStore store_;
};

TEST_F(GcsTokenTest, AssertionIsSignedAndItsTokenReachesTheStore) {
  auto object = Object();
  auto names = object->ListBuckets(ctx_);
  ASSERT_TRUE(names.ok()) << names.error().Error();
  EXPECT_EQ(*names, std::vector<std::string>{"tier-bucket"});
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(tokens_.Problems().empty()) << tokens_.Problems().front();
  EXPECT_EQ(tokens_.Issued(), 1);
  EXPECT_EQ(store_.Tokens(), std::vector<std::string>{"Bearer tok-1"});
}

// The account object and its connectors are built from the same key file:
// one exchange serves them all while the token lasts.
// A key whose token address is plain http somewhere else than the emulator's
// is refused when the client is built: no assertion is signed or sent.
TEST_F(GcsTokenTest, PlainTokenAddressElsewhereIsRefused) {
  for (const std::string& emulator : {std::string(), std::string("127.0.0.1:1")}) {
    SCOPED_TRACE(emulator);
    SessionOptions options;
    options.endpoint = store_.Authenticated();
    options.emulatorHost = emulator;
    auto object =
        GcsObject::Initialize(KeyFile(key_, "proj-1", tokens_.Url()), ProviderDeps{}, options);
    ASSERT_FALSE(object.ok());
    EXPECT_TRUE(object.error().Error().starts_with(
        "google: unusable service account key file: token_uri is "))
        << object.error().Error();
  }
  EXPECT_EQ(tokens_.Requests(), 0);
  EXPECT_EQ(store_.Tokens().size(), 0u);
}

TEST_F(GcsTokenTest, ClientsOfOneKeyShareOneToken) {
  auto object = Object();
  SessionOptions options;
  options.endpoint = store_.Authenticated();
  options.emulatorHost = tokens_.Host();
  auto connector = GcsConnecter::InitializeGCSConnector(KeyFile(key_, "proj-1", tokens_.Url()),
                                                        "tier-bucket", options);
  ASSERT_TRUE(connector.ok());
  ASSERT_TRUE(object->Ping(ctx_).ok());
  ASSERT_TRUE((*connector)->Ping(ctx_).ok());
  ASSERT_TRUE(object->ValidateBucket(ctx_, "tier-bucket").ok());
  EXPECT_EQ(tokens_.Issued(), 1);
  EXPECT_EQ(store_.Tokens(), std::vector<std::string>(3, "Bearer tok-1"));

  // Another key gets its own token.
  TestKey other = TestKey::Generate();
  auto second =
      GcsObject::Initialize(KeyFile(other, "proj-1", tokens_.Url()), ProviderDeps{}, options);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->Ping(ctx_).ok());  // the endpoint checks against the first key only
  EXPECT_EQ(tokens_.Problems(), std::vector<std::string>{"signature"});
}

TEST_F(GcsTokenTest, TokenCloseToItsExpiryIsRenewed) {
  tokens_.SetLifetime(30);  // inside the renewal margin: renewed before every use
  auto object = Object();
  ASSERT_TRUE(object->Ping(ctx_).ok());
  // Changed after tok-1 went out with 30 seconds. The second ping therefore replaces it by tok-2,
  // which lasts an hour and serves the third ping too.
  tokens_.SetLifetime(3600);
  ASSERT_TRUE(object->Ping(ctx_).ok());
  ASSERT_TRUE(object->Ping(ctx_).ok());
  EXPECT_EQ(tokens_.Issued(), 2);
  EXPECT_EQ(store_.Tokens(),
            (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2", "Bearer tok-2"}));
}

TEST_F(GcsTokenTest, TokenRefusedByTheStoreIsReplacedOnce) {
  auto object = Object();
  ASSERT_TRUE(object->Ping(ctx_).ok());
  // The next store request gets a 401 although tok-1 has not expired. The client must drop the
  // token, fetch tok-2 and repeat the request within the same ping.
  store_.Unauthorized(1);
  ASSERT_TRUE(object->Ping(ctx_).ok());
  EXPECT_EQ(store_.Tokens(),
            (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-2"}));
  // A store that keeps refusing gets one new token, not an endless series.
  store_.Unauthorized(5);
  LogCapture log;
  auto ping = object->Ping(ctx_);
  ASSERT_FALSE(ping.ok());
  EXPECT_TRUE(log.Has("googleapi: Error 401: Invalid Credentials")) << log.Dump();
  EXPECT_EQ(tokens_.Issued(), 3);
}

TEST_F(GcsTokenTest, RefusedKeyFailsListingPingAndValidation) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    TestKey key = TestKey::Generate();
    TokenEndpoint tokens(key);
    tokens.Refuse(status, 100);
    SessionOptions options;
    options.endpoint = store_.Authenticated();
    options.emulatorHost = tokens.Host();
    auto object =
        GcsObject::Initialize(KeyFile(key, "proj-1", tokens.Url()), ProviderDeps{}, options);
    ASSERT_TRUE(object.ok());
    LogCapture log;
    auto ping = (*object)->PingWithTimeOut(ctx_, std::chrono::seconds(1));
    ASSERT_FALSE(ping.ok());
    EXPECT_TRUE(ping.error().Is(codes::ErrInternalError));
    EXPECT_EQ(ping.error().Message(), "Error while fetching container list");
    const std::string refusal = "oauth2: cannot fetch token: " + std::to_string(status) +
                                (status == 400 ? " Bad Request" : " Unauthorized");
    EXPECT_TRUE(log.Has("Error while fetching container list, " + refusal)) << log.Dump();
    EXPECT_TRUE(log.Has("Ping request Failed ErrInternalError")) << log.Dump();

    auto valid = (*object)->ValidateBucket(ctx_, "tier-bucket");
    ASSERT_FALSE(valid.ok());
    EXPECT_TRUE(valid.error().Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(valid.error().Message(), "Container Validation failed");
    // A refusal is final: one token request per operation, no retries.
    EXPECT_EQ(tokens.Requests(), 2);
  }
  EXPECT_TRUE(store_.Tokens().empty());
}

TEST_F(GcsTokenTest, TokenEndpointOutageIsRetried) {
  // The first two token requests get a 503 and the third gets tok-1. The store sees a single
  // request, as the retries belong to the token exchange.
  tokens_.Refuse(503, 2);
  auto object = Object();
  ASSERT_TRUE(object->Ping(ctx_).ok());
  EXPECT_EQ(tokens_.Requests(), 3);
  EXPECT_EQ(store_.Tokens(), std::vector<std::string>{"Bearer tok-1"});
}

// The HTTP client sends a body given in pieces as one body, rewinding across
// the pieces when a try is repeated.
TEST(HttpBodyPartsTest, PiecesArriveAsOneBodyOnEveryTry) {
  std::atomic<int> calls{0};
  HttpTestServer server([&](const ServedRequest&) {
    return ServedAnswer{++calls == 1 ? 503 : 200, "text/plain", "ok"};
  });
  auto client = http::Client::New({});
  ASSERT_TRUE(client.ok());
  const std::string head = "head-";
  const std::vector<std::uint8_t> middle(300000, 'm');
  const std::string tail = "-tail";
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto build = [&]() -> platform::Result<http::Request> {
    http::Request r;
    r.method = "POST";
    r.url = server.Url() + "/upload";
    r.bodyParts = {bytes(head), {}, middle, bytes(tail)};
    return r;
  };
  http::RetryPolicy policy{2, nullptr};
  auto x = (*client)->Execute(Context(), build, nullptr, &Classify, policy);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->last.head.status, 200);
  const std::string want = head + std::string(middle.begin(), middle.end()) + tail;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const ServedRequest& r : requests) {
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(r.body == want);
  }
}

}  // namespace
}  // namespace tessaline::providers::gcs
