// What a store may make the shared HTTP client read into memory and parse,
// against a fake store on loopback that answers what no real store would: a
// listing longer than the document bound (announced, or found out while
// reading), and one short enough but made of more elements or values than
// the documents may hold. Each of the three stores' clients refuses them
// with its own error for an answer it cannot read. Also the schemes the
// client speaks: http and https, nothing else curl knows.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/providers/azure/blob_client.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/http/client.h"
#include "src/providers/http/json.h"
#include "src/providers/http/xml.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_client.h"
#include "tests/integration/providers/gcs_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers {
namespace {

using platform::Context;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;

// The GCS client in these tests never asks for a token: the fake store stands
// where an emulator would.
constexpr const char* kTokenUri = "https://oauth2.example/token";

constexpr std::size_t kSixteenMiB = 16 << 20;

// `element` repeated until the text is at least `bytes` long, inside `open`
// and `close`.
std::string Repeated(const std::string& open, const std::string& element, const std::string& close,
                     std::size_t bytes) {
  std::string out = open;
  out.reserve(bytes + open.size() + close.size() + element.size());
  while (out.size() < bytes) out += element;
  return out + close;
}

// An answer of `body` framed by the end of the connection: no
// Content-Length, so the client learns its length only by reading it.
std::string UnannouncedAnswer(const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(DocumentBoundsTest, XmlOverItsBoundsIsRefused) {
  // A tree of as many elements as the bound allows parses; one more fails.
  const std::string atBound = Repeated("<r>", "<a/>", "</r>", 4 * (http::kMaxXmlElements - 1));
  auto fine = http::ParseXml(atBound);
  ASSERT_TRUE(fine.ok()) << fine.error().Error();
  EXPECT_EQ(fine->children.size(), http::kMaxXmlElements - 1);

  auto dense = http::ParseXml(Repeated("<r>", "<a/>", "</r>", 4 * http::kMaxXmlElements));
  ASSERT_FALSE(dense.ok());
  EXPECT_NE(dense.error().Error().find("more than 50000 elements"), std::string::npos)
      << dense.error().Error();

  const std::string huge(http::kMaxDocumentBytes + 1, ' ');
  auto longer = http::ParseXml("<r>" + huge + "</r>");
  ASSERT_FALSE(longer.ok());
  EXPECT_NE(longer.error().Error().find("longer than the limit of 8388608"), std::string::npos)
      << longer.error().Error();
}

TEST(DocumentBoundsTest, JsonOverItsBoundsIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: parses
  } cases[] = {
      {"a listing page", R"({"items":[{"name":"b1"},{"name":"b2"}],"nextPageToken":"x"})", nullptr},
      {"values at the bound", Repeated("[", "0,", "0]", 2 * (http::kMaxJsonValues - 2)), nullptr},
      {"empty arrays past the bound", Repeated("[", "[],", "[]]", 3 * http::kMaxJsonValues),
       "more than 100000 values"},
      {"nested past the depth", std::string(65, '[') + std::string(65, ']'),
       "nested deeper than 64"},
      {"longer than the document bound", "\"" + std::string(http::kMaxDocumentBytes, 'a') + "\"",
       "longer than the limit"},
      {"not JSON", "{\"a\":", "not a JSON document"},
      {"two values", "{} {}", "not a JSON document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = http::ParseJsonDocument(c.text);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(doc.ok()) << doc.error().Error();
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_NE(doc.error().Error().find(c.refusal), std::string::npos) << doc.error().Error();
  }
}

// One store's listing, pointed at the fake store: the error it returns, or
// "" on success.
struct Store {
  const char* name;
  const char* contentType;
  // A listing of `bytes` bytes or more, every entry as small as it can be.
  std::function<std::string(std::size_t bytes)> listing;
  std::function<std::string(const TcpProxy& fake)> list;
};

std::vector<Store> Stores() {
  return {
      {"s3", "application/xml",
       [](std::size_t bytes) {
         return Repeated("<ListAllMyBucketsResult><Buckets>", "<Bucket/>",
                         "</Buckets></ListAllMyBucketsResult>", bytes);
       },
       [](const TcpProxy& fake) {
         s3::S3ClientConfig config;
         config.endpoint = fake.Url();
         config.region = "us-east-1";
         config.credentials = {"AKID", "secret", ""};
         auto client = s3::S3Client::New(config);
         if (!client.ok()) return "client: " + client.error().Error();
         auto listed = (*client)->ListBuckets(Context().WithTimeout(std::chrono::seconds(20)), "");
         return listed.ok() ? std::string() : listed.error().Error();
       }},
      {"azure", "application/xml",
       [](std::size_t bytes) {
         return Repeated("<EnumerationResults><Containers>", "<Container/>",
                         "</Containers></EnumerationResults>", bytes);
       },
       [](const TcpProxy& fake) {
         azure::ClientOptions options;
         options.endpointTemplate = fake.Url() + "/{account}";
         auto client = azure::BlobClient::New("acct1", "a2V5a2V5a2V5a2V5", options);
         if (!client.ok()) return "client: " + client.error().Error();
         auto listed =
             (*client)->ListContainers(Context().WithTimeout(std::chrono::seconds(20)), "");
         return listed.ok() ? std::string() : listed.error().Error();
       }},
      {"gcs", "application/json",
       [](std::size_t bytes) { return Repeated(R"({"items":[)", "{},", "{}]}", bytes); },
       [](const TcpProxy& fake) {
         gcs::GcsClientConfig config;
         config.keyFile = testing::KeyFile(testing::TestKey::Generate(), "proj-1", kTokenUri);
         auto emulator = gcs::EmulatorEndpoint(fake.Address());
         if (!emulator.ok()) return "endpoint: " + emulator.error().Error();
         config.endpoint = *emulator;
         auto client = gcs::GcsClient::New(config);
         if (!client.ok()) return "client: " + client.error().Error();
         auto listed =
             (*client)->ListBuckets(Context().WithTimeout(std::chrono::seconds(20)), "proj-1", "");
         return listed.ok() ? std::string() : listed.error().Error();
       }},
  };
}

TEST(AnswerBoundsTest, EveryStoreRefusesAnswersOverTheBounds) {
  for (const Store& store : Stores()) {
    SCOPED_TRACE(store.name);
    const std::string huge = store.listing(kSixteenMiB);
    // Dense: well under the byte bound, over the element (value) bound.
    const std::string dense = store.listing(16 * http::kMaxXmlElements);
    struct Case {
      const char* name;
      std::string answer;
      const char* refusal;  // what the error says
    } cases[] = {
        {"16 MiB announced", HttpAnswer(200, {{"Content-Type", store.contentType}}, huge),
         "store answer longer than the limit of 8388608 bytes"},
        {"16 MiB unannounced", UnannouncedAnswer(store.contentType, huge),
         "store answer longer than the limit of 8388608 bytes"},
        {"dense", HttpAnswer(200, {{"Content-Type", store.contentType}}, dense),
         store.contentType == std::string("application/json") ? "more than 100000 values"
                                                              : "more than 50000 elements"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TcpProxy fake(0);
      // Retries of a store's policy get the same answer.
      fake.Script(std::vector<TcpProxy::Action>(4, TcpProxy::Canned(c.answer)));
      const std::string error = store.list(fake);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      // The refusal is final: not retried.
      EXPECT_EQ(fake.Accepts(), 1);
    }
  }
}

// The stores' own kinds of error for an answer they cannot read.
TEST(AnswerBoundsTest, RefusalsAreTheStoresRequestErrors) {
  const std::string huge = Stores()[0].listing(kSixteenMiB);
  TcpProxy fake(0);
  fake.Script({TcpProxy::Canned(HttpAnswer(200, {{"Content-Type", "application/xml"}}, huge))});
  s3::S3ClientConfig config;
  config.endpoint = fake.Url();
  config.region = "us-east-1";
  config.credentials = {"AKID", "secret", ""};
  auto client = s3::S3Client::New(config);
  ASSERT_TRUE(client.ok());
  auto listed = (*client)->ListBuckets(Context().WithTimeout(std::chrono::seconds(20)), "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(s3::StoreErrorCode(listed.error()), s3::kErrRequestError);
  EXPECT_EQ(listed.error().Message(), "send request failed");

  TcpProxy dense(0);
  dense.Script({TcpProxy::Canned(HttpAnswer(200, {{"Content-Type", "application/xml"}},
                                            Stores()[0].listing(16 * http::kMaxXmlElements)))});
  config.endpoint = dense.Url();
  client = s3::S3Client::New(config);
  ASSERT_TRUE(client.ok());
  listed = (*client)->ListBuckets(Context().WithTimeout(std::chrono::seconds(20)), "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(s3::StoreErrorCode(listed.error()), "SerializationError");
}

// Only http and https leave the client: a URL of another scheme fails
// before anything is read or sent.
TEST(HttpClientSchemesTest, OnlyHttpAndHttps) {
  auto client = http::Client::New({});
  ASSERT_TRUE(client.ok());
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1:1/x",
                          "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/d", "telnet://127.0.0.1:1",
                          "smtp://127.0.0.1:1", "tftp://127.0.0.1:1/x", "ldap://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    http::Request request;
    request.method = "GET";
    request.url = url;
    http::StringSink sink;
    http::Attempt a =
        (*client)->Perform(Context().WithTimeout(std::chrono::seconds(5)), request, &sink);
    EXPECT_EQ(a.failure, http::Failure::kOther) << a.failureText;
    EXPECT_NE(a.failureText.find("rotocol"), std::string::npos) << a.failureText;
    EXPECT_EQ(sink.body(), "");
    EXPECT_EQ(a.newConnections, 0);
  }
  // The same client still speaks http.
  TcpProxy fake(0);
  fake.Script({TcpProxy::Canned(HttpAnswer(200, {}, "fine"))});
  http::Request request;
  request.method = "GET";
  request.url = fake.Url() + "/";
  http::StringSink sink;
  http::Attempt a =
      (*client)->Perform(Context().WithTimeout(std::chrono::seconds(5)), request, &sink);
  EXPECT_EQ(a.failure, http::Failure::kNone) << a.failureText;
  EXPECT_EQ(sink.body(), "fine");
}

}  // namespace
}  // namespace tessaline::providers
