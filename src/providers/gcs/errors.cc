/*
 * Turns what came back from GCS into a retry decision and, once the tries are over, into an error.
 * ClassifyOutcome judges a single try and Classify reduces that to the verdict the retry loop
 * needs. ExchangeError joins the text for the caller with an outcome found by the same
 * ClassifyOutcome, so retrying and reporting follow one set of rules.
 */
#include "src/providers/gcs/errors.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "src/providers/http/store_answer.h"

namespace tessaline::providers::gcs {

using http::Failure;
using http::Verdict;
using platform::ErrorT;

http::Outcome ClassifyOutcome(const http::Attempt& a) {
  using http::Outcome;
  // The transport is asked first; the status counts only when the transport settles nothing.
  if (std::optional<Outcome> transport = http::TransportOutcome(a)) return *transport;
  const long s = a.head.status;
  // Kept apart from kRetry because a rate limit needs the longer wait: 429 gives kThrottled, 503
  // gives kRetry, and 412 falls through to the final outcomes.
  if (s == 429) return Outcome::kThrottled;
  if (s == 408 || (s >= 500 && s < 600)) return Outcome::kRetry;
  return http::FinalOutcomeOfStatus(s);
}

Verdict Classify(const http::Attempt& a) { return http::VerdictOf(ClassifyOutcome(a)); }

bool Ambiguous(const http::Attempt& a) {
  // Once a success head has arrived the store has said yes, so a connection lost after it leaves
  // no doubt. 408 and 429 are retried but do not count as ambiguous.
  if (a.failure == Failure::kConnection) return !a.HeadSucceeded();
  return a.failure == Failure::kNone && a.head.status >= 500 && a.head.status < 600;
}

ErrorT ContextError(Failure failure) {
  return ErrorT::Plain(std::string(http::ContextEndText(failure)));
}

std::string StatusLine(long status) {
  const std::string_view reason = http::ReasonPhrase(status);
  const std::string code = std::to_string(status);
  return reason.empty() ? code : code + " " + std::string(reason);
}

std::string ApiErrorText(long status, std::string_view body) {
  std::string message;
  std::vector<std::pair<std::string, std::string>> errors;  // reason, message
  // With exceptions off, a body that is not JSON gives a discarded value, for which is_object() is
  // false; an HTML error page therefore ends up quoted whole below.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const nlohmann::json& e = doc["error"];
    if (e.contains("message") && e["message"].is_string()) {
      message = e["message"].get<std::string>();
    }
    if (e.contains("errors") && e["errors"].is_array()) {
      for (const nlohmann::json& item : e["errors"]) {
        if (!item.is_object()) continue;
        std::string reason, text;
        if (item.contains("reason") && item["reason"].is_string()) {
          reason = item["reason"].get<std::string>();
        }
        if (item.contains("message") && item["message"].is_string()) {
          text = item["message"].get<std::string>();
        }
        // An entry without reason or message is still kept, with empty texts, and so counts in the
        // choice of form below.
        errors.emplace_back(std::move(reason), std::move(text));
      }
    }
  }
  if (message.empty() && errors.empty()) {
    return "googleapi: got HTTP response code " + std::to_string(status) +
           " with body: " + std::string(body);
  }
  std::string out = "googleapi: Error " + std::to_string(status) + ": " + message;
  if (errors.empty()) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // The short form needs a single entry that repeats the message: "Precondition Failed" with
  // reason "conditionNotMet" gives "googleapi: Error 412: Precondition Failed, conditionNotMet". A
  // differing text or a second entry leads to the detailed form, which ends in a newline.
  if (errors.size() == 1 && errors[0].second == message) return out + ", " + errors[0].first;
  out += "\nMore details:\n";
  for (const auto& [reason, text] : errors) {
    out += "Reason: " + reason + ", Message: " + text + "\n";
  }
  return out;
}

namespace {

ErrorT ExchangeErrorText(const http::Exchange& x, std::string_view method, std::string_view url,
                         NotFound notFound) {
  // Tested before the last try, so an ended context is reported as such even if that try left a
  // status.
  if (std::optional<Failure> end = http::ContextEnd(x)) return ContextError(*end);
  const http::Attempt& a = x.last;
  switch (a.failure) {
    case Failure::kNone:
      break;
    default:
      return ErrorT::Plain(
          std::string(method) + " \"" + std::string(url) + "\": " +
          (a.failureText.empty() ? std::string(http::FailureName(a.failure)) : a.failureText));
  }
  if (a.head.status == 404 && notFound == NotFound::kObject) {
    return ErrorT::Plain(std::string(kErrObjectNotExist));
  }
  if (a.head.status == 404 && notFound == NotFound::kBucket) {
    return ErrorT::Plain(std::string(kErrBucketNotExist));
  }
  // A 404 also arrives here when the caller chose kApiError.
  return ErrorT::Plain(ApiErrorText(a.head.status, a.errorBody));
}

}  // namespace

ErrorT ExchangeError(const http::Exchange& x, std::string_view method, std::string_view url,
                     NotFound notFound) {
  return http::WithOutcome(ExchangeErrorText(x, method, url, notFound),
                           http::OutcomeOfExchange(x, ClassifyOutcome));
}

bool IsObjectNotExist(const ErrorT& err) { return http::IsNotFound(err); }

}  // namespace tessaline::providers::gcs
