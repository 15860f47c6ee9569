/*
 * Judges tries and words failures for the GCS client. Classify and Ambiguous look at one try at a
 * time, while ExchangeError speaks once about the finished exchange: a context end comes first,
 * then a transport failure, then the meaning the caller gave to a 404, and ApiErrorText words the
 * rest. The functions keep no state. Their texts are part of the contract, since IsObjectNotExist
 * recognises an error by its text alone.
 */
#include "src/providers/gcs/errors.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace tessaline::providers::gcs {

using http::Failure;
using http::Verdict;
using platform::ErrorT;

namespace {

std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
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

}  // namespace

Verdict Classify(const http::Attempt& a) {
  // The transport outcome is settled first; the status below is weighed only when the try ended
  // without a failure.
  switch (a.failure) {
    case Failure::kNone:
      break;
    case Failure::kConnect:
      return Verdict::kRetry;
    case Failure::kConnection:
      // A 2xx answer whose body broke is the caller's to judge; anything
      // else (no answer yet, or an error answer cut short) is retried.
      return a.HeadSucceeded() ? Verdict::kFinal : Verdict::kRetry;
    default:
      return Verdict::kFinal;
  }
  const long s = a.head.status;
  // Has its own verdict so that the longer backoff applies; as a plain 4xx it would be final.
  if (s == 429) return Verdict::kRetryThrottled;
  if (s == 408 || (s >= 500 && s < 600)) return Verdict::kRetry;
  return Verdict::kFinal;
}

bool Ambiguous(const http::Attempt& a) {
  // A failure to connect is left out because nothing reached the store; a break after a 2xx head
  // is left out because the store had already answered with success.
  if (a.failure == Failure::kConnection) return !a.HeadSucceeded();
  return a.failure == Failure::kNone && a.head.status >= 500 && a.head.status < 600;
}

ErrorT ContextError(Failure failure) {
  return ErrorT::Plain(std::string(http::ContextEndText(failure)));
}

std::string StatusLine(long status) {
  const std::string_view reason = ReasonPhrase(status);
  const std::string code = std::to_string(status);
  return reason.empty() ? code : code + " " + std::string(reason);
}

std::string ApiErrorText(long status, std::string_view body) {
  std::string message;
  std::vector<std::pair<std::string, std::string>> errors;  // reason, message
  // With exceptions off, a body that is not JSON yields a value that is no object, so a proxy's
  // HTML page, for example, ends up quoted whole in the fallback text.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The contains checks must come before the lookups: on a const document, operator[] with an
  // absent key is undefined behaviour.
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
  // One entry that repeats the main message adds just its reason: "Precondition Failed" with
  // reason "conditionNotMet" gives "googleapi: Error 412: Precondition Failed, conditionNotMet". A
  // single entry with another message takes the detailed form below.
  if (errors.size() == 1 && errors[0].second == message) return out + ", " + errors[0].first;
  out += "\nMore details:\n";
  for (const auto& [reason, text] : errors) {
    out += "Reason: " + reason + ", Message: " + text + "\n";
  }
  return out;
}

ErrorT ExchangeError(const http::Exchange& x, std::string_view method, std::string_view url,
                     NotFound notFound) {
  // Checked before the last try, so that a context ending the exchange is reported as such even
  // when that try holds, say, a 503.
  if (x.stoppedBy == Failure::kCanceled || x.stoppedBy == Failure::kDeadline) {
    return ContextError(x.stoppedBy);
  }
  const http::Attempt& a = x.last;
  switch (a.failure) {
    case Failure::kNone:
      break;
    case Failure::kCanceled:
    case Failure::kDeadline:
      return ContextError(a.failure);
    default:
      return ErrorT::Plain(std::string(method) + " \"" + std::string(url) + "\": " +
                           (a.failureText.empty() ? std::string(http::FailureName(a.failure))
                                                  : a.failureText));
  }
  // Both 404 readings need a complete answer, which the switch above has ensured.
  if (a.head.status == 404 && notFound == NotFound::kObject) {
    return ErrorT::Plain(std::string(kErrObjectNotExist));
  }
  if (a.head.status == 404 && notFound == NotFound::kBucket) {
    return ErrorT::Plain(std::string(kErrBucketNotExist));
  }
  return ErrorT::Plain(ApiErrorText(a.head.status, a.errorBody));
}

bool IsObjectNotExist(const ErrorT& err) { return err.Error() == kErrObjectNotExist; }

}  // namespace tessaline::providers::gcs
