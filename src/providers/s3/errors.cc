#include "src/providers/s3/errors.h"

#include <array>
#include <optional>

#include "src/providers/http/store_answer.h"
#include "src/providers/http/xml.h"

namespace tessaline::providers::s3 {

using http::Failure;
using http::ParseXml;
using http::Verdict;
using platform::ErrorT;

namespace {

// A code in this list means throttling under any non-2xx status: a 400 with "Throttling" is
// retried after the longer backoff, though a 400 is otherwise final. The match is exact, including
// case.
constexpr std::array<std::string_view, 12> kThrottleCodes = {
    "SlowDown",
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottled",
    "RequestThrottledException",
    "RequestLimitExceeded",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "BandwidthLimitExceeded",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

// The answers that say the object or bucket does not exist (a HEAD answer
// has no body: its code is the status text), and those that refuse the
// credentials.
constexpr std::array<std::string_view, 4> kNotFoundCodes = {
    "NoSuchKey",
    "NoSuchBucket",
    "NotFound",
    "NoSuchUpload",
};

constexpr std::array<std::string_view, 5> kRefusedCodes = {
    "AccessDenied", "SignatureDoesNotMatch", "InvalidAccessKeyId", "Forbidden", "Unauthorized",
};

// These matter for statuses that Classify does not already retry by number, such as a 400 carrying
// "RequestTimeout".
constexpr std::array<std::string_view, 4> kTransientCodes = {
    "InternalError",
    "RequestTimeout",
    "RequestTimeoutException",
    "ServiceUnavailable",
};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view code) {
  for (std::string_view c : list) {
    if (c == code) return true;
  }
  return false;
}

struct StoreAnswer {
  std::string code;
  std::string message;
};

// The code and message of a non-2xx answer: from its XML <Error> body, else
// from the status.
StoreAnswer ReadAnswer(const http::Attempt& a) {
  StoreAnswer answer;
  if (!a.errorBody.empty()) {
    if (auto doc = ParseXml(a.errorBody); doc.ok()) {
      answer.code = doc->name == "Error" ? doc->ChildText("Code") : std::string();
      answer.message = doc->name == "Error" ? doc->ChildText("Message") : std::string();
    }
  }
  if (answer.code.empty()) {
    std::string text(http::ReasonPhrase(a.head.status));
    if (text.empty()) text = "Status" + std::to_string(a.head.status);
    std::erase(text, ' ');
    answer.code = text;
    if (answer.message.empty()) answer.message = std::string(http::ReasonPhrase(a.head.status));
  }
  return answer;
}

}  // namespace

http::Outcome ClassifyOutcome(const http::Attempt& a) {
  using http::Outcome;
  if (std::optional<Outcome> transport = http::TransportOutcome(a)) return *transport;
  const long s = a.head.status;
  if (s >= 200 && s < 300) return Outcome::kSuccess;
  if (s == 429) return Outcome::kThrottled;
  const StoreAnswer answer = ReadAnswer(a);
  if (OneOf(kThrottleCodes, answer.code)) return Outcome::kThrottled;
  if (s == 500 || s == 502 || s == 503 || s == 504) return Outcome::kRetry;
  if (OneOf(kTransientCodes, answer.code)) return Outcome::kRetry;
  if (OneOf(kNotFoundCodes, answer.code)) return Outcome::kNotFound;
  if (OneOf(kRefusedCodes, answer.code)) return Outcome::kAccessRefused;
  return http::FinalOutcomeOfStatus(s);
}

Verdict Classify(const http::Attempt& a) { return http::VerdictOf(ClassifyOutcome(a)); }

// Deadline and cancel share one code; only the cause text tells them apart.
ErrorT CanceledError(Failure failure) {
  return ErrorT(platform::ErrorCodeT(kErrRequestCanceled), "request context canceled",
                {ErrorT::Plain(std::string(http::ContextEndText(failure)))});
}

namespace {

ErrorT ExchangeErrorText(const http::Exchange& x) {
  if (std::optional<Failure> end = http::ContextEnd(x)) return CanceledError(*end);
  const http::Attempt& a = x.last;
  switch (a.failure) {
    case Failure::kNone:
      break;
    default:
      return ErrorT(platform::ErrorCodeT(kErrRequestError), "send request failed",
                    {ErrorT::Plain(a.failureText)});
  }
  const StoreAnswer answer = ReadAnswer(a);
  return ErrorT(platform::ErrorCodeT(std::string_view(answer.code)), answer.message,
                {ErrorT::Plain("status code: " + std::to_string(a.head.status) +
                               ", request id: " + RequestId(a.head))});
}

}  // namespace

ErrorT ExchangeError(const http::Exchange& x) {
  return http::WithOutcome(ExchangeErrorText(x), http::OutcomeOfExchange(x, ClassifyOutcome));
}

// A plain error is asked for no code; the result is "" instead.
std::string StoreErrorCode(const ErrorT& err) { return err.IsPlain() ? "" : err.Code().String(); }

std::string RequestId(const http::ResponseHead& head) {
  return http::HeaderText(head, "x-amz-request-id");
}

}  // namespace tessaline::providers::s3
