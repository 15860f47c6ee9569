/*
 * Decides whether a finished HTTP try is worth repeating and turns a failed exchange into an error
 * with a store code. Classify judges a single try, and ExchangeError reads the exchange once the
 * tries are over. Both take the store's code from ReadAnswer, so a retry decision and the reported
 * error rest on the same reading of an answer. The functions keep no state between calls.
 */
#include "src/providers/s3/errors.h"

#include <array>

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

// The wording is part of the error contract, because ReadAnswer strips the blanks and uses the
// rest as a code: "Not Found" becomes "NotFound", the value of kErrNotFound. The views point at
// literals and stay valid.
std::string_view StatusText(long status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The code and message of a non-2xx answer: from its XML <Error> body, else
// from the status.
StoreAnswer ReadAnswer(const http::Attempt& a) {
  StoreAnswer answer;
  if (!a.errorBody.empty()) {
    // A body that is not XML, or whose root is not Error, leaves the code empty and falls through
    // to the status.
    if (auto doc = ParseXml(a.errorBody); doc.ok()) {
      answer.code = doc->name == "Error" ? doc->ChildText("Code") : std::string();
      answer.message = doc->name == "Error" ? doc->ChildText("Message") : std::string();
    }
  }
  if (answer.code.empty()) {
    std::string text(StatusText(a.head.status));
    // Gives an unlisted status a code of its own: 418 becomes "Status418", with an empty message.
    if (text.empty()) text = "Status" + std::to_string(a.head.status);
    std::erase(text, ' ');
    answer.code = text;
    // A message found in the body wins even when the body had no code.
    if (answer.message.empty()) answer.message = std::string(StatusText(a.head.status));
  }
  return answer;
}

}  // namespace

// Transport failures come first because the status means something only once an answer head has
// arrived. After that the order runs from throttling to transient to final, and the first match
// decides.
Verdict Classify(const http::Attempt& a) {
  switch (a.failure) {
    case Failure::kNone:
      break;
    case Failure::kConnect:
      return Verdict::kRetry;
    case Failure::kConnection:
      // A 2xx answer whose body broke is the caller's to judge; anything
      // else (no answer yet, or an error answer cut short) is retried.
      if (a.HeadSucceeded()) return Verdict::kFinal;
      return Verdict::kRetry;
    default:
      return Verdict::kFinal;
  }
  const long s = a.head.status;
  if (s >= 200 && s < 300) return Verdict::kFinal;
  if (s == 429) return Verdict::kRetryThrottled;
  const StoreAnswer answer = ReadAnswer(a);
  // Must come before the status test below: a 503 with "SlowDown" needs the throttled verdict,
  // while a 503 without a body reads as "ServiceUnavailable" and gets the ordinary retry.
  if (OneOf(kThrottleCodes, answer.code)) return Verdict::kRetryThrottled;
  if (s == 500 || s == 502 || s == 503 || s == 504) return Verdict::kRetry;
  if (OneOf(kTransientCodes, answer.code)) return Verdict::kRetry;
  return Verdict::kFinal;
}

// Deadline and cancel share one code; only the cause text tells them apart.
ErrorT CanceledError(Failure failure) {
  return ErrorT(platform::ErrorCodeT(kErrRequestCanceled), "request context canceled",
                {ErrorT::Plain(std::string(http::ContextEndText(failure)))});
}

ErrorT ExchangeError(const http::Exchange& x) {
  // Checked before the last try, which may still hold an older answer: when the context ends
  // during the backoff after a 503, the error must say cancelled, not 503.
  if (x.stoppedBy == Failure::kCanceled || x.stoppedBy == Failure::kDeadline) {
    return CanceledError(x.stoppedBy);
  }
  const http::Attempt& a = x.last;
  switch (a.failure) {
    case Failure::kNone:
      break;
    case Failure::kCanceled:
    case Failure::kDeadline:
      return CanceledError(a.failure);
    default:
      return ErrorT(platform::ErrorCodeT(kErrRequestError), "send request failed",
                    {ErrorT::Plain(a.failureText)});
  }
  // From here on an answer was received, so the error carries its status and request id for
  // tracing the request at the store.
  const StoreAnswer answer = ReadAnswer(a);
  return ErrorT(platform::ErrorCodeT(std::string_view(answer.code)), answer.message,
                {ErrorT::Plain("status code: " + std::to_string(a.head.status) +
                               ", request id: " + RequestId(a.head))});
}

// A plain error is asked for no code; the result is "" instead.
std::string StoreErrorCode(const ErrorT& err) { return err.IsPlain() ? "" : err.Code().String(); }

std::string RequestId(const http::ResponseHead& head) {
  const std::string* id = head.Find("x-amz-request-id");
  return id == nullptr ? std::string() : *id;
}

}  // namespace tessaline::providers::s3
