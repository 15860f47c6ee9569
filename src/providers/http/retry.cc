/*
 * Supplies the stock retry settings and reduces a store's outcome to a retry decision.
 */
#include "src/providers/http/retry.h"

namespace tessaline::providers::http {

RetryPolicy DefaultRetryPolicy() {
  using namespace std::chrono_literals;
  // Built on the first call and shared by every policy returned afterwards.
  static const auto backoff = std::make_shared<JitteredExponentialBackoff>(30ms, 500ms, 20s);
  return RetryPolicy{4, backoff};
}

Verdict VerdictOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRetry:
      return Verdict::kRetry;
    case Outcome::kThrottled:
      return Verdict::kRetryThrottled;
    default:
      return Verdict::kFinal;
  }
}

}  // namespace tessaline::providers::http
