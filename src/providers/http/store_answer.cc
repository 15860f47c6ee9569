/*
 * Turns the end of a try into an outcome and carries that outcome on errors as an integer. A
 * classifier can ask TransportOutcome first and, on nullopt, look at the status and error codes,
 * with FinalOutcomeOfStatus as the last step. WithOutcome and OutcomeOf are the two ends of one
 * cast, and IsNotFound relies on it. The remaining helpers read header values and listing times;
 * nothing here keeps state between calls.
 */
#include "src/providers/http/store_answer.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tessaline::providers::http {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNone:
      return "none";
    case Outcome::kSuccess:
      return "success";
    case Outcome::kRetry:
      return "retry";
    case Outcome::kThrottled:
      return "throttled";
    case Outcome::kNotFound:
      return "not found";
    case Outcome::kAccessRefused:
      return "access refused";
    case Outcome::kCancelled:
      return "cancelled";
    case Outcome::kFailed:
      return "failed";
  }
  // Reached only by a number outside the enum, which the cast in OutcomeOf can produce.
  return "unknown";
}

std::optional<Outcome> TransportOutcome(const Attempt& a) {
  switch (a.failure) {
    case Failure::kNone:
      return std::nullopt;
    case Failure::kConnect:
      return Outcome::kRetry;
    case Failure::kConnection:
      // A 2xx answer whose body broke is the caller's to judge; anything
      // else (no answer yet, or an error answer cut short) is retried.
      return a.HeadSucceeded() ? Outcome::kFailed : Outcome::kRetry;
    case Failure::kCanceled:
    case Failure::kDeadline:
      return Outcome::kCancelled;
    default:
      return Outcome::kFailed;
  }
}

std::optional<Failure> ContextEnd(const Exchange& x) {
  // Checked first because a context that ends during a backoff wait leaves the last try with its
  // own retryable failure, such as kConnection; only stoppedBy tells of the end then.
  if (x.stoppedBy == Failure::kCanceled || x.stoppedBy == Failure::kDeadline) return x.stoppedBy;
  if (x.last.failure == Failure::kCanceled || x.last.failure == Failure::kDeadline) {
    return x.last.failure;
  }
  return std::nullopt;
}

// Transient codes must be sorted out before this call: a 429 or 503 passed here comes back as
// kFailed.
Outcome FinalOutcomeOfStatus(long status) {
  if (status >= 200 && status < 300) return Outcome::kSuccess;
  if (status == 404) return Outcome::kNotFound;
  if (status == 401 || status == 403) return Outcome::kAccessRefused;
  return Outcome::kFailed;
}

platform::ErrorT WithOutcome(platform::ErrorT err, Outcome outcome) {
  return err.WithFailureClass(static_cast<int>(outcome));
}

// A failure class of 0 reads as kNone, so that enumerator has to keep the value 0.
Outcome OutcomeOf(const platform::ErrorT& err) { return static_cast<Outcome>(err.FailureClass()); }

bool IsNotFound(const platform::ErrorT& err) { return OutcomeOf(err) == Outcome::kNotFound; }

std::string_view ReasonPhrase(long status) {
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
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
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

std::string HeaderText(const ResponseHead& head, std::string_view header) {
  const std::string* value = head.Find(header);
  // A missing header and one with an empty value look the same to the caller.
  return value == nullptr ? std::string() : *value;
}

std::chrono::system_clock::time_point ParseIsoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // All six fields must match: "2024-05-01" fills three and yields the epoch.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return {};
  }
  // The clock counts nanoseconds from 1970 in 64 bits (the years 1678 to
  // 2262); a year it cannot hold is no time either.
  if (year < 1700 || year > 2200) return {};
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  auto tp = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    long long frac = 0;
    int digits = 0;
    for (std::size_t i = dot + 1;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9;
         ++i, ++digits) {
      frac = frac * 10 + (text[i] - '0');
    }
    // Scales to nanoseconds: ".25" leaves frac 25 after two digits, and seven more tens make
    // 250,000,000. Digits past the ninth were not read.
    for (int i = digits; i < 9; ++i) frac *= 10;
    // The cast is needed where the system clock ticks more coarsely than a nanosecond; the excess
    // is truncated.
    tp += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(frac));
  }
  return tp;
}

}  // namespace tessaline::providers::http
