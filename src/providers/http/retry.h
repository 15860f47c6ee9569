#pragma once
// Retry policy of the store clients. Which tries are repeated is the store's
// call (its classifier knows the store's error codes); how long to wait
// before the next try is the backoff's; one deadline, the context's, bounds
// all tries and waits together. A wait that would end past the deadline is
// not started: the last answer is returned instead.

#include <chrono>
#include <functional>
#include <memory>

#include "src/providers/http/message.h"

namespace tessaline::providers::http {

enum class Verdict {
  kFinal,           // return this try's outcome
  kRetry,           // a transient failure: try again after a backoff
  kRetryThrottled,  // the store asked us to slow down: try again after a longer backoff
};

using Classifier = std::function<Verdict(const Attempt&)>;

// The wait before a retry.
class Backoff {
 public:
  virtual ~Backoff() = default;
  // The wait before retry number `retry` (1 for the first retry).
  virtual Clock::duration Delay(int retry, bool throttled) const = 0;
};

// Exponential backoff with jitter: retry r waits a random time in
// [b * 2^(r-1), b * 2^r), where b is `base` (or `throttleBase` after a
// throttling answer), never more than `cap`. The jitter keeps the retries of
// many workers that failed together from arriving together again.
class JitteredExponentialBackoff : public Backoff {
 public:
  JitteredExponentialBackoff(Clock::duration base, Clock::duration throttleBase,
                             Clock::duration cap)
      : base_(base), throttleBase_(throttleBase), cap_(cap) {}
  Clock::duration Delay(int retry, bool throttled) const override;

 private:
  Clock::duration base_;
  Clock::duration throttleBase_;
  Clock::duration cap_;
};

struct RetryPolicy {
  int maxAttempts = 1;
  std::shared_ptr<const Backoff> backoff;  // null: retry without waiting
};

// The stores' SDK defaults: up to 3 retries (4 tries), 30 ms base delay,
// 500 ms after throttling, at most 20 s per wait.
RetryPolicy DefaultRetryPolicy();

}  // namespace tessaline::providers::http
