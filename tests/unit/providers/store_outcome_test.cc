// The outcome every store client gives an exchange: the transport branch
// they share, each store's table of statuses and codes, and IsNotFound
// meaning the same whichever store answered.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/providers/azure/errors.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/http/store_answer.h"
#include "src/providers/s3/errors.h"

namespace tessaline::providers {
namespace {

using http::Attempt;
using http::Failure;
using http::Outcome;

Attempt Answer(long status, std::vector<http::Header> headers = {}, std::string body = "") {
  Attempt a;
  a.head.status = status;
  a.headComplete = true;
  a.head.headers = std::move(headers);
  a.errorBody = std::move(body);
  return a;
}

Attempt Broken(Failure f, bool headComplete = false, long status = 0) {
  Attempt a;
  a.failure = f;
  a.failureText = "curl says no";
  a.headComplete = headComplete;
  a.head.status = status;
  return a;
}

std::string S3Xml(const char* code) {
  return std::string("<?xml version=\"1.0\"?><Error><Code>") + code +
         "</Code><Message>m</Message></Error>";
}

std::string AzureXml(const char* code) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>") + code +
         "</Code><Message>m</Message></Error>";
}

struct Case {
  const char* name;
  Attempt attempt;
  Outcome want;
};

using Classifier = std::function<Outcome(const Attempt&)>;

void ExpectOutcomes(const Classifier& classify, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(http::OutcomeName(classify(c.attempt)), http::OutcomeName(c.want)) << c.name;
  }
}

// A try that ended without a complete answer reads the same for every store.
TEST(StoreOutcomeTest, TransportFailuresAreSharedByEveryStore) {
  const std::vector<Case> cases = {
      {"no connection", Broken(Failure::kConnect), Outcome::kRetry},
      {"broken before the head", Broken(Failure::kConnection), Outcome::kRetry},
      {"error answer cut short", Broken(Failure::kConnection, true, 503), Outcome::kRetry},
      {"2xx body cut", Broken(Failure::kConnection, true, 200), Outcome::kFailed},
      {"cancelled", Broken(Failure::kCanceled), Outcome::kCancelled},
      {"deadline", Broken(Failure::kDeadline), Outcome::kCancelled},
      {"name does not resolve", Broken(Failure::kResolve), Outcome::kFailed},
      {"tls", Broken(Failure::kTls), Outcome::kFailed},
      {"sink refused", Broken(Failure::kSinkStopped, true, 200), Outcome::kFailed},
      {"other", Broken(Failure::kOther), Outcome::kFailed},
  };
  const std::vector<std::pair<const char*, Classifier>> stores = {
      {"s3", s3::ClassifyOutcome},
      {"gcs", gcs::ClassifyOutcome},
      {"azure", azure::ClassifyOutcome}};
  for (const auto& [store, classify] : stores) {
    SCOPED_TRACE(store);
    ExpectOutcomes(classify, cases);
  }
  EXPECT_FALSE(http::TransportOutcome(Answer(404)).has_value());
}

TEST(StoreOutcomeTest, S3CodesAndStatuses) {
  ExpectOutcomes(
      s3::ClassifyOutcome,
      {
          {"ok", Answer(200), Outcome::kSuccess},
          {"head of a missing key", Answer(404), Outcome::kNotFound},
          {"missing key", Answer(404, {}, S3Xml("NoSuchKey")), Outcome::kNotFound},
          {"missing bucket", Answer(404, {}, S3Xml("NoSuchBucket")), Outcome::kNotFound},
          {"signature", Answer(403, {}, S3Xml("SignatureDoesNotMatch")), Outcome::kAccessRefused},
          {"unknown key id", Answer(403, {}, S3Xml("InvalidAccessKeyId")), Outcome::kAccessRefused},
          {"head refused", Answer(403), Outcome::kAccessRefused},
          {"damaged body", Answer(400, {}, S3Xml("BadDigest")), Outcome::kFailed},
          {"bucket not empty", Answer(409, {}, S3Xml("BucketNotEmpty")), Outcome::kFailed},
          {"unavailable", Answer(503), Outcome::kRetry},
          {"internal error code", Answer(400, {}, S3Xml("InternalError")), Outcome::kRetry},
          {"too many", Answer(429), Outcome::kThrottled},
          {"slow down", Answer(503, {}, S3Xml("SlowDown")), Outcome::kThrottled},
          {"501 is final", Answer(501), Outcome::kFailed},
      });
}

TEST(StoreOutcomeTest, GcsStatuses) {
  ExpectOutcomes(gcs::ClassifyOutcome,
                 {
                     {"ok", Answer(200), Outcome::kSuccess},
                     {"missing", Answer(404, {}, R"({"error":{"code":404}})"), Outcome::kNotFound},
                     {"token refused", Answer(401), Outcome::kAccessRefused},
                     {"forbidden", Answer(403), Outcome::kAccessRefused},
                     {"precondition", Answer(412), Outcome::kFailed},
                     {"bad request", Answer(400), Outcome::kFailed},
                     {"request timeout", Answer(408), Outcome::kRetry},
                     {"any 5xx", Answer(507), Outcome::kRetry},
                     {"rate limit", Answer(429), Outcome::kThrottled},
                 });
}

TEST(StoreOutcomeTest, AzureCodesAndStatuses) {
  ExpectOutcomes(
      azure::ClassifyOutcome,
      {
          {"ok", Answer(201), Outcome::kSuccess},
          {"missing blob (header)", Answer(404, {{"x-ms-error-code", "BlobNotFound"}}),
           Outcome::kNotFound},
          {"missing container (body)", Answer(404, {}, AzureXml("ContainerNotFound")),
           Outcome::kNotFound},
          {"head of a missing blob", Answer(404), Outcome::kNotFound},
          {"signature (Azure)", Answer(403, {{"x-ms-error-code", "AuthenticationFailed"}}),
           Outcome::kAccessRefused},
          {"signature (emulator)", Answer(403, {}, AzureXml("AuthorizationFailure")),
           Outcome::kAccessRefused},
          {"damaged body", Answer(400, {{"x-ms-error-code", "Md5Mismatch"}}), Outcome::kFailed},
          {"busy", Answer(503, {{"x-ms-error-code", "ServerBusy"}}), Outcome::kRetry},
          {"timeout", Answer(408), Outcome::kRetry},
          {"507 is final", Answer(507), Outcome::kFailed},
          {"throttled", Answer(429), Outcome::kThrottled},
      });
}

// The error of a failed exchange says "not found" the same way for every
// store, whatever its text; a failure of another kind never does.
TEST(StoreOutcomeTest, IsNotFoundMeansTheSameForEveryStore) {
  using MakeError = std::function<platform::ErrorT(const http::Exchange&)>;
  const std::vector<std::pair<const char*, MakeError>> stores = {
      {"s3", [](const http::Exchange& x) { return s3::ExchangeError(x); }},
      {"gcs",
       [](const http::Exchange& x) {
         return gcs::ExchangeError(x, "GET", "http://h/o", gcs::NotFound::kObject);
       }},
      {"gcs bucket",
       [](const http::Exchange& x) {
         return gcs::ExchangeError(x, "GET", "http://h/b", gcs::NotFound::kBucket);
       }},
      {"gcs api",
       [](const http::Exchange& x) {
         return gcs::ExchangeError(x, "GET", "http://h/b", gcs::NotFound::kApiError);
       }},
      {"azure",
       [](const http::Exchange& x) { return azure::ExchangeError(x, "GET", "http://h/"); }},
  };
  struct Row {
    const char* name;
    Attempt attempt;
    bool notFound;
  };
  const Row rows[] = {
      {"404", Answer(404), true},
      {"403", Answer(403), false},
      {"500", Answer(500), false},
      {"no connection", Broken(Failure::kConnect), false},
      {"deadline", Broken(Failure::kDeadline), false},
  };
  for (const auto& [store, make] : stores) {
    for (const Row& r : rows) {
      http::Exchange x;
      x.last = r.attempt;
      EXPECT_EQ(http::IsNotFound(make(x)), r.notFound) << store << " " << r.name;
    }
    // The outcome the client recorded is the one the error carries.
    http::Exchange stopped;
    stopped.last = Answer(404);
    stopped.stoppedBy = Failure::kDeadline;
    EXPECT_EQ(http::OutcomeOf(make(stopped)), Outcome::kCancelled) << store;
  }
  // The existence tests of the stores read it through their own names.
  http::Exchange missing;
  missing.last = Answer(404);
  EXPECT_TRUE(gcs::IsObjectNotExist(
      gcs::ExchangeError(missing, "GET", "http://h/o", gcs::NotFound::kObject)));
  EXPECT_FALSE(gcs::IsObjectNotExist(platform::ErrorT::Plain(std::string(gcs::kErrObjectNotExist))))
      << "a text alone is not an answer of the store";
}

TEST(StoreOutcomeTest, SharedAnswerPieces) {
  EXPECT_EQ(http::ReasonPhrase(404), "Not Found");
  EXPECT_EQ(http::ReasonPhrase(599), "");
  http::ResponseHead head;
  head.headers = {{"X-Amz-Request-Id", "R1"}, {"x-ms-request-id", "R2"}};
  EXPECT_EQ(http::HeaderText(head, "x-amz-request-id"), "R1");
  EXPECT_EQ(http::HeaderText(head, "X-MS-REQUEST-ID"), "R2");
  EXPECT_EQ(http::HeaderText(head, "x-goog-request-id"), "");
  using std::chrono::system_clock;
  const system_clock::time_point whole = http::ParseIsoTime("2024-02-29T23:59:58Z");
  EXPECT_EQ(system_clock::to_time_t(whole), 1709251198);
  EXPECT_EQ(http::ParseIsoTime("2024-02-29T23:59:58.25Z") - whole, std::chrono::milliseconds(250));
  EXPECT_EQ(http::ParseIsoTime("yesterday"), system_clock::time_point{});
}

}  // namespace
}  // namespace tessaline::providers
