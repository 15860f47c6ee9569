#include "src/providers/azure/errors.h"

#include <optional>

#include "src/platform/strings.h"
#include "src/providers/http/store_answer.h"
#include "src/providers/http/url.h"
#include "src/providers/http/xml.h"

namespace tessaline::providers::azure {

using http::Failure;
using http::Verdict;
using platform::ErrorT;

namespace {

constexpr std::string_view kSeparator =
    "--------------------------------------------------------------------------------";
constexpr std::string_view kCodeLine = "ERROR CODE: ";

// Go's url.Error names the method as "Get", "Put", "Delete", "Head".
std::string GoMethod(std::string_view method) {
  // front() needs at least one character, so an empty method returns early. Otherwise the first
  // letter stays as it is and the rest is lowered: "DELETE" becomes "Delete".
  if (method.empty()) return {};
  return method.front() + platform::ToLower(method.substr(1));
}

// "<scheme>://<host><path>": the URL without its query.
std::string WithoutQuery(std::string_view url) {
  const std::size_t q = url.find('?');
  return std::string(q == std::string_view::npos ? url : url.substr(0, q));
}

}  // namespace

http::Outcome ClassifyOutcome(const http::Attempt& a) {
  using http::Outcome;
  if (std::optional<Outcome> transport = http::TransportOutcome(a)) return *transport;
  const long s = a.head.status;
  if (s >= 200 && s < 300) return Outcome::kSuccess;
  if (s == 429) return Outcome::kThrottled;
  if (s == 408 || s == 500 || s == 502 || s == 503 || s == 504) return Outcome::kRetry;
  const std::string code = AnswerErrorCode(a);
  if (code == kErrBlobNotFound || code == kErrContainerNotFound) return Outcome::kNotFound;
  if (code == kErrAuthenticationFailed || code == kErrAuthorizationFailure) {
    return Outcome::kAccessRefused;
  }
  return http::FinalOutcomeOfStatus(s);
}

Verdict Classify(const http::Attempt& a) { return http::VerdictOf(ClassifyOutcome(a)); }

std::string AnswerErrorCode(const http::Attempt& a) {
  // The header goes first because an answer to HEAD carries no body, which leaves the header as
  // the one place the code can come from.
  if (const std::string* code = a.head.Find("x-ms-error-code"); code != nullptr && !code->empty()) {
    return *code;
  }
  if (!a.errorBody.empty()) {
    // A body that does not parse as XML is not an error here; the code just stays empty.
    if (auto doc = http::ParseXml(a.errorBody); doc.ok()) {
      if (std::string code = doc->ChildText("Code"); !code.empty()) return code;
    }
  }
  return "";
}

ErrorT ContextError(Failure failure) {
  return ErrorT::Plain(std::string(http::ContextEndText(failure)));
}

namespace {

ErrorT ExchangeErrorText(const http::Exchange& x, std::string_view method, std::string_view url) {
  if (std::optional<Failure> end = http::ContextEnd(x)) return ContextError(*end);
  const http::Attempt& a = x.last;
  switch (a.failure) {
    case Failure::kNone:
      break;
    default:
      // No answer, or a success whose body could not be taken (cut, or
      // longer than the caller reads): the transport's failure is the error.
      if (!a.headComplete || a.HeadSucceeded()) {
        return ErrorT::Plain(
            GoMethod(method) + " \"" + std::string(url) + "\": " +
            (a.failureText.empty() ? std::string(http::FailureName(a.failure)) : a.failureText));
      }
      break;  // an error answer whose body was cut: still the service's answer
  }
  std::string text = std::string(method) + " " + WithoutQuery(url) + "\n";
  text += kSeparator;
  text += "\nRESPONSE " + std::to_string(a.head.status) + ": " + std::to_string(a.head.status);
  if (std::string_view reason = http::ReasonPhrase(a.head.status); !reason.empty()) {
    text += " ";
    text += reason;
  }
  text += "\n";
  const std::string code = AnswerErrorCode(a);
  text += code.empty() ? std::string("ERROR CODE UNAVAILABLE") : std::string(kCodeLine) + code;
  text += "\n";
  text += kSeparator;
  text += "\n";
  if (a.errorBody.empty()) {
    text += "Response contained no body\n";
  } else {
    text += a.errorBody;
    text += "\n";
  }
  text += kSeparator;
  text += "\n";
  return ErrorT::Plain(std::move(text));
}

}  // namespace

ErrorT ExchangeError(const http::Exchange& x, std::string_view method, std::string_view url) {
  return http::WithOutcome(ExchangeErrorText(x, method, url),
                           http::OutcomeOfExchange(x, ClassifyOutcome));
}

std::string StorageErrorCode(const ErrorT& err) {
  const std::string text = err.Error();
  // Only our answer texts carry the line, right after the RESPONSE line.
  const std::size_t response = text.find("\nRESPONSE ");
  if (response == std::string::npos) return "";
  // The match begins at the line break before RESPONSE, so the search starts one character later
  // to find the break that ends that line.
  const std::size_t line = text.find('\n', response + 1);
  if (line == std::string::npos) return "";
  const std::string_view rest = std::string_view(text).substr(line + 1);
  if (!rest.starts_with(kCodeLine)) return "";
  const std::string_view code = rest.substr(kCodeLine.size());
  return std::string(code.substr(0, code.find('\n')));
}

bool IsAuthenticationError(const ErrorT& err) {
  const std::string code = StorageErrorCode(err);
  return code == kErrAuthenticationFailed || code == kErrAuthorizationFailure;
}

std::string RequestId(const http::ResponseHead& head) {
  return http::HeaderText(head, "x-ms-request-id");
}

}  // namespace tessaline::providers::azure
