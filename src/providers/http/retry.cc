#include "src/providers/http/retry.h"

#include <algorithm>
#include <random>

namespace tessaline::providers::http {

Clock::duration JitteredExponentialBackoff::Delay(int retry, bool throttled) const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const Clock::duration base = throttled ? throttleBase_ : base_;
  // b * 2^(r-1), without overflowing for large r.
  Clock::duration low = base;
  for (int i = 1; i < retry && low < cap_; ++i) low *= 2;
  low = std::min(low, cap_);
  const Clock::duration high = std::min(low * 2, cap_);
  if (high <= low) return low;
  std::uniform_int_distribution<Clock::rep> pick(low.count(), high.count() - 1);
  return Clock::duration(pick(rng));
}

RetryPolicy DefaultRetryPolicy() {
  using namespace std::chrono_literals;
  static const auto backoff = std::make_shared<JitteredExponentialBackoff>(30ms, 500ms, 20s);
  return RetryPolicy{4, backoff};
}

}  // namespace tessaline::providers::http
