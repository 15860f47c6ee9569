// Which tries the S3 client repeats and which errors failed requests become.

#include "src/providers/s3/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::providers::s3 {
namespace {

using http::Attempt;
using http::Failure;
using http::Verdict;

// Builds a try that got a whole response head. The request id header is what puts REQ1 at the end
// of the error texts expected below.
Attempt Answer(long status, std::string body = "") {
  Attempt a;
  a.head.status = status;
  a.headComplete = true;
  a.errorBody = std::move(body);
  a.head.headers.push_back({"X-Amz-Request-Id", "REQ1"});
  return a;
}

// Code and message go in unescaped, so arguments must be free of XML markup characters.
std::string ErrorXml(const char* code, const char* message = "msg") {
  return std::string("<?xml version=\"1.0\"?><Error><Code>") + code + "</Code><Message>" + message +
         "</Message></Error>";
}

// Builds a try that ended in a transport failure. The head flag and status tell how far it got: a
// cut with a complete 200 head is judged differently from one with no head or a 503.
Attempt Broken(Failure f, bool headComplete = false, long status = 0) {
  Attempt a;
  a.failure = f;
  a.failureText = "curl says no";
  a.headComplete = headComplete;
  a.head.status = status;
  return a;
}

TEST(ClassifyTest, RetriesTransientFailuresOnly) {
  struct Case {
    const char* name;
    Attempt attempt;
    Verdict want;
  };
  // The error code in the body can outweigh the status. A 400 is final with BadDigest, repeated
  // with RequestTimeout and throttled with Throttling; a 503 is a plain retry unless its code is
  // SlowDown. For a lost connection the head decides: before it, or inside an error answer, the
  // try is repeated, but inside a 2xx body the result is final.
  const Case cases[] = {
      {"200", Answer(200), Verdict::kFinal},
      {"204", Answer(204), Verdict::kFinal},
      {"301 redirect", Answer(301, ErrorXml("PermanentRedirect")), Verdict::kFinal},
      {"403 signature", Answer(403, ErrorXml("SignatureDoesNotMatch")), Verdict::kFinal},
      {"400 bad digest", Answer(400, ErrorXml("BadDigest")), Verdict::kFinal},
      {"404 no body", Answer(404), Verdict::kFinal},
      {"400 request timeout", Answer(400, ErrorXml("RequestTimeout")), Verdict::kRetry},
      {"500", Answer(500, ErrorXml("InternalError")), Verdict::kRetry},
      {"502 no body", Answer(502), Verdict::kRetry},
      {"503 slow down", Answer(503, ErrorXml("SlowDown")), Verdict::kRetryThrottled},
      {"503 unavailable", Answer(503, ErrorXml("ServiceUnavailable")), Verdict::kRetry},
      {"504", Answer(504), Verdict::kRetry},
      {"429", Answer(429), Verdict::kRetryThrottled},
      {"400 throttling code", Answer(400, ErrorXml("Throttling")), Verdict::kRetryThrottled},
      {"refused", Broken(Failure::kConnect), Verdict::kRetry},
      {"cut before the head", Broken(Failure::kConnection), Verdict::kRetry},
      {"cut in an error answer", Broken(Failure::kConnection, true, 503), Verdict::kRetry},
      {"cut in a 2xx body", Broken(Failure::kConnection, true, 200), Verdict::kFinal},
      {"deadline", Broken(Failure::kDeadline), Verdict::kFinal},
      {"canceled", Broken(Failure::kCanceled), Verdict::kFinal},
      {"dns", Broken(Failure::kResolve), Verdict::kFinal},
      {"tls", Broken(Failure::kTls), Verdict::kFinal},
      {"sink stopped", Broken(Failure::kSinkStopped, true, 200), Verdict::kFinal},
      {"other", Broken(Failure::kOther), Verdict::kFinal},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.attempt), c.want) << c.name;
}

// Checks both the code that callers can branch on and the full text, since the two are built from
// the same exchange and must agree.
TEST(ExchangeErrorTest, KeepsTheStoreClientCodes) {
  struct Case {
    const char* name;
    http::Exchange x;
    const char* code;
    const char* text;
  };
  // The second argument is a stop that came from outside the last try, such as a deadline that ran
  // out while waiting to repeat it.
  auto exchange = [](Attempt a, Failure stoppedBy = Failure::kNone) {
    http::Exchange x;
    x.last = std::move(a);
    x.stoppedBy = stoppedBy;
    return x;
  };
  // Without an XML body the code and message come from the status: 404 gives NotFound and "Not
  // Found", while 418 gives Status418 and an empty message, hence the bare ": ," in its text. A
  // stop outranks the last answer, so a SlowDown followed by a deadline reads as RequestCanceled
  // and the SlowDown is not mentioned.
  const Case cases[] = {
      {"store error",
       exchange(Answer(404, ErrorXml("NoSuchKey", "The specified key does not exist."))),
       "NoSuchKey",
       "NoSuchKey: The specified key does not exist., status code: 404, request id: REQ1"},
      {"head without body", exchange(Answer(404)), "NotFound",
       "NotFound: Not Found, status code: 404, request id: REQ1"},
      {"unknown status", exchange(Answer(418)), "Status418",
       "Status418: , status code: 418, request id: REQ1"},
      {"deadline", exchange(Broken(Failure::kDeadline)), "RequestCanceled",
       "RequestCanceled: request context canceled, context deadline exceeded"},
      {"cancel", exchange(Broken(Failure::kCanceled)), "RequestCanceled",
       "RequestCanceled: request context canceled, context canceled"},
      {"deadline during a backoff", exchange(Answer(503, ErrorXml("SlowDown")), Failure::kDeadline),
       "RequestCanceled", "RequestCanceled: request context canceled, context deadline exceeded"},
      {"refused", exchange(Broken(Failure::kConnect)), "RequestError",
       "RequestError: send request failed, curl says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ErrorT err = ExchangeError(c.x);
    EXPECT_EQ(StoreErrorCode(err), c.code);
    EXPECT_EQ(err.Error(), c.text);
  }
  // An error that carries no store code gives an empty string, so a comparison with a code name
  // simply fails to match.
  EXPECT_EQ(StoreErrorCode(platform::ErrorT::Plain("x")), "");
}

}  // namespace
}  // namespace tessaline::providers::s3
