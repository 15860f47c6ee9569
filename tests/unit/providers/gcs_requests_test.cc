// The GCS request builders, endpoints and error texts, without a network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/key_file.h"
#include "src/providers/gcs/requests.h"

namespace tessaline::providers::gcs {
namespace {

TEST(GcsEndpointTest, EmulatorAddresses) {
  struct Case {
    std::string value, base, host;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4443", "http://127.0.0.1:4443", "127.0.0.1:4443"},
      {"localhost:9000/", "http://localhost:9000", "localhost:9000"},
      {"https://gcs.test:8443/base/", "https://gcs.test:8443/base", "gcs.test:8443"},
      {"http://[::1]:80", "http://[::1]", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto ep = EmulatorEndpoint(c.value);
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(ep->base, c.base);
    EXPECT_EQ(ep->host, c.host);
    // An emulator endpoint is unauthenticated even when its address is https, as in the third
    // case.
    EXPECT_FALSE(ep->authenticate);
  }
  // Refused in turn: a scheme other than http or https, an address with no host, a port above
  // 65535, and an address with a query.
  for (const char* bad : {"ftp://x:1", "http://", "host:99999", "http://h/?q=1"}) {
    EXPECT_FALSE(EmulatorEndpoint(bad).ok()) << bad;
  }
}

// A key file's token address is where the signed assertion goes: https
// only, or the emulator's own address when one is configured.
TEST(GcsTokenUriTest, HttpsOrTheEmulatorsAddress) {
  struct Case {
    const char* tokenUri;
    const char* emulator;
    bool usable;
  } cases[] = {
      {"https://oauth2.googleapis.com/token", "", true},
      {"HTTPS://oauth2.googleapis.com/token", "", true},
      {"https://token.example:8443/t", "127.0.0.1:4443", true},
      {"http://oauth2.googleapis.com/token", "", false},
      {"http://127.0.0.1:4443/token", "", false},
      {"http://127.0.0.1:4443/token", "127.0.0.1:4443", true},
      {"http://LOCALHOST:4443/token", "localhost:4443", true},
      {"http://127.0.0.1:4443/token", "http://127.0.0.1:4443", true},
      {"http://127.0.0.1:4444/token", "127.0.0.1:4443", false},
      {"http://10.0.0.1:4443/token", "127.0.0.1:4443", false},
      {"file:///etc/passwd", "", false},
      {"file:///etc/passwd", "127.0.0.1:4443", false},
      {"ftp://oauth2.googleapis.com/token", "", false},
      {"gopher://127.0.0.1:4443/", "127.0.0.1:4443", false},
      {"oauth2.googleapis.com/token", "", false},
      {"", "", false},
      {"https://evil.example@oauth2.googleapis.com/token", "", false},
      {"http://evil.example\\@127.0.0.1:4443/token", "127.0.0.1:4443", false},
      {"https://oauth2.googleapis.com/to ken", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tokenUri) + " with emulator " + c.emulator);
    platform::Status s = CheckTokenUri(c.tokenUri, c.emulator);
    EXPECT_EQ(s.ok(), c.usable);
    if (!s.ok()) {
      // Just the prefix is pinned, so the reason that follows it may differ from case to case.
      EXPECT_TRUE(s.error().Error().starts_with("google: unusable service account key file: "))
          << s.error().Error();
    }
  }
}

// URLs are compared as whole strings, so the order of the query parameters is part of what this
// test fixes.
TEST(GcsRequestsTest, UrlsEncodeNamesAndCarryTheirParameters) {
  const Endpoint ep = *EmulatorEndpoint("127.0.0.1:1");
  struct Case {
    platform::Result<GcsRequest> request;
    std::string method, url;
  };
  // An empty page token and a limit of 0 leave their parameters out. Names are escaped as one path
  // segment, so the slash in "dir/a b?" becomes %2F instead of splitting the path. A delete
  // carries its generation twice, to pick the version and as a precondition.
  const std::vector<Case> cases = {
      {BuildListBuckets(ep, "proj 1", "", 0), "GET",
       "http://127.0.0.1:1/storage/v1/b?project=proj%201&projection=noAcl"},
      {BuildListBuckets(ep, "p", "tok/+=", 2), "GET",
       "http://127.0.0.1:1/storage/v1/b?project=p&projection=noAcl&pageToken=tok%2F%2B%3D"
       "&maxResults=2"},
      {BuildGetObject(ep, "b", "dir/a b?"), "GET",
       "http://127.0.0.1:1/storage/v1/b/b/o/dir%2Fa%20b%3F?projection=noAcl"},
      {BuildReadObject(ep, "b", "k", 17), "GET",
       "http://127.0.0.1:1/storage/v1/b/b/o/k?alt=media&generation=17"},
      {BuildDeleteObject(ep, "b", "k", 17), "DELETE",
       "http://127.0.0.1:1/storage/v1/b/b/o/k?generation=17&ifGenerationMatch=17"},
      {BuildListObjects(ep, "b", "t", 0), "GET",
       "http://127.0.0.1:1/storage/v1/b/b/o?projection=noAcl&versions=false&pageToken=t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The requests were built while the table was filled, so a builder's refusal shows up here,
    // before the result is read.
    ASSERT_TRUE(c.request.ok());
    EXPECT_EQ(c.request->http.method, c.method);
    EXPECT_EQ(c.request->http.url, c.url);
    // The Host header holds host and port without the scheme, the same form as the endpoint's
    // host.
    const std::string* host = http::FindHeader(c.request->http.headers, "Host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(*host, "127.0.0.1:1");
  }
}

// The body is three parts sent one after another: the JSON metadata with the headers of the media
// part, the caller's bytes, and the closing delimiter.
TEST(GcsRequestsTest, MultipartUploadFramesTheCallersBytes) {
  const Endpoint ep = *EmulatorEndpoint("127.0.0.1:1");
  const std::vector<std::uint8_t> data = {'a', 'b', 'c'};
  auto r = BuildInsertObject(ep, "b", "dir/k", data, "kAFQmDzST7DWlj99KOF/cg==");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->http.url,
            "http://127.0.0.1:1/upload/storage/v1/b/b/o?uploadType=multipart&projection=noAcl");
  ASSERT_EQ(r->http.bodyParts.size(), 3u);
  // Comparing addresses rather than contents proves that nothing was copied, so a caller has to
  // keep its data alive until the request has been sent.
  EXPECT_EQ(r->http.bodyParts[1].data(), data.data());  // sent in place
  const std::string* type = http::FindHeader(r->http.headers, "Content-Type");
  ASSERT_NE(type, nullptr);
  // The boundary is read back from the header, so the test holds for whatever value the builder
  // picks; 9 is the length of "boundary=".
  const std::string boundary = type->substr(type->find("boundary=") + 9);
  auto text = [](std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); };
  // The digest handed to the builder appears twice in the metadata, as md5Hash and as the custom
  // entry md5chksum. The blank line after each part's headers is what separates them from the
  // content.
  EXPECT_EQ(
      text(r->http.bodyParts[0]),
      "--" + boundary +
          "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
          R"({"md5Hash":"kAFQmDzST7DWlj99KOF/cg==","metadata":{"md5chksum":"kAFQmDzST7DWlj99KOF/cg=="},"name":"dir/k"})"
          "\r\n--" +
          boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n");
  // The leading line break belongs to the delimiter, not to the object's bytes, and the two dashes
  // at the end mark the last part.
  EXPECT_EQ(text(r->http.bodyParts[2]), "\r\n--" + boundary + "--\r\n");
}

// The error comes from the builder's own result, so a caller must check it before using the
// request.
TEST(GcsRequestsTest, EmptyNamesAreRefusedWithoutARequest) {
  const Endpoint ep = *EmulatorEndpoint("127.0.0.1:1");
  EXPECT_EQ(BuildGetObject(ep, "", "k").error().Error(), "storage: bucket name is empty");
  EXPECT_EQ(BuildReadObject(ep, "b", "", 0).error().Error(), "storage: object name is empty");
  EXPECT_EQ(BuildListBuckets(ep, "", "", 0).error().Error(), "storage: project ID is empty");
}

TEST(GcsErrorsTest, AnswerTextsAndRetries) {
  struct Case {
    long status;
    std::string body;
    // Picks the wording of a 404: kObject and kBucket give a fixed sentence, while kApiError falls
    // through to the general text with status and body.
    NotFound notFound;
    std::string text;
    http::Verdict verdict;
  };
  const std::string one =
      R"({"error":{"code":412,"message":"Precondition Failed","errors":[{"reason":"conditionNotMet","message":"Precondition Failed"}]}})";
  // One listed reason is appended after a comma, several go under "More details:", and a JSON
  // error without reasons gives just its message. A body that is not such JSON is quoted as it
  // came, even when empty. Of these statuses, 408 and 503 are retried, 429 is retried as
  // throttled, and 400, 404 and 412 are final.
  const std::vector<Case> cases = {
      {412, one, NotFound::kObject, "googleapi: Error 412: Precondition Failed, conditionNotMet",
       http::Verdict::kFinal},
      {404, "", NotFound::kObject, "storage: object doesn't exist", http::Verdict::kFinal},
      {404, "", NotFound::kBucket, "storage: bucket doesn't exist", http::Verdict::kFinal},
      {404, "Not Found", NotFound::kApiError,
       "googleapi: got HTTP response code 404 with body: Not Found", http::Verdict::kFinal},
      {503, R"({"error":{"code":503,"message":"Busy"}})", NotFound::kObject,
       "googleapi: Error 503: Busy", http::Verdict::kRetry},
      {429, R"({"error":{"code":429,"message":"Slow down"}})", NotFound::kObject,
       "googleapi: Error 429: Slow down", http::Verdict::kRetryThrottled},
      {408, "", NotFound::kObject,
       "googleapi: got HTTP response code 408 with body: ", http::Verdict::kRetry},
      {400,
       R"({"error":{"code":400,"message":"Bad","errors":[{"reason":"a","message":"x"},{"reason":"b","message":"y"}]}})",
       NotFound::kObject,
       "googleapi: Error 400: Bad\nMore details:\nReason: a, Message: x\nReason: b, Message: y\n",
       http::Verdict::kFinal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http::Exchange x;
    x.last.headComplete = true;
    x.last.head.status = c.status;
    x.last.errorBody = c.body;
    // The operation and URL passed here show up in none of the expected texts; they matter when
    // the exchange failed without an answer, as below.
    EXPECT_EQ(ExchangeError(x, "Get", "u", c.notFound).Error(), c.text);
    EXPECT_EQ(Classify(x.last), c.verdict);
  }
  // No response head arrived here, so the verdict comes from the kind of failure, and the text is
  // built from the operation, the quoted URL and the failure text.
  http::Exchange cut;
  cut.last.failure = http::Failure::kConnection;
  cut.last.failureText = "Recv failure";
  EXPECT_EQ(Classify(cut.last), http::Verdict::kRetry);
  EXPECT_EQ(ExchangeError(cut, "Get", "http://h/x", NotFound::kObject).Error(),
            "Get \"http://h/x\": Recv failure");
  // The failure text is still "Recv failure", yet a passed deadline replaces the whole message and
  // ends the retries.
  cut.last.failure = http::Failure::kDeadline;
  EXPECT_EQ(Classify(cut.last), http::Verdict::kFinal);
  EXPECT_EQ(ExchangeError(cut, "Get", "u", NotFound::kObject).Error(), "context deadline exceeded");
}

}  // namespace
}  // namespace tessaline::providers::gcs
