/*
 * Builds the default policy around one backoff, created on first use and shared by all callers.
 */
#include "src/providers/http/retry.h"

namespace tessaline::providers::http {

RetryPolicy DefaultRetryPolicy() {
  using namespace std::chrono_literals;
  static const auto backoff = std::make_shared<JitteredExponentialBackoff>(30ms, 500ms, 20s);
  return RetryPolicy{4, backoff};
}

}  // namespace tessaline::providers::http
