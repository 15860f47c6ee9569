/*
 * Computes a retry's wait from a window that doubles up to the cap, drawing from one mutex-guarded
 * generator.
 */
#include "src/platform/backoff.h"

#include <algorithm>

namespace tessaline::platform {

JitteredBackoff::JitteredBackoff(Duration base, Duration throttleBase, Duration cap,
                                 std::optional<std::uint64_t> seed)
    : base_(base),
      throttleBase_(throttleBase),
      cap_(cap),
      rng_(seed ? *seed : std::random_device{}()) {}

JitteredBackoff::Duration JitteredBackoff::Delay(int retry, bool throttled) const {
  const Duration base = throttled ? throttleBase_ : base_;
  // b * 2^(r-1), without overflowing for large r.
  Duration low = base;
  for (int i = 1; i < retry && low < cap_; ++i) low *= 2;
  low = std::min(low, cap_);
  const Duration high = std::min(low * 2, cap_);
  // At the cap the window is empty: 30ms doubled ten times passes 20s, so the wait is exactly 20s.
  if (high <= low) return low;
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<Duration::rep> pick(low.count(), high.count() - 1);
  std::lock_guard lock(mu_);
  return Duration(pick(rng_));
}

}  // namespace tessaline::platform
