#pragma once
// Retry policy of the store clients. Which tries are repeated is the store's
// call (its classifier knows the store's error codes); how long to wait
// before the next try is the backoff's; one deadline, the context's, bounds
// all tries and waits together. A wait that would end past the deadline is
// not started: the last answer is returned instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "src/platform/backoff.h"
#include "src/providers/http/message.h"

namespace tessaline::providers::http {

enum class Verdict {
  kFinal,           // return this try's outcome
  kRetry,           // a transient failure: try again after a backoff
  kRetryThrottled,  // the store asked us to slow down: try again after a longer backoff
};

using Classifier = std::function<Verdict(const Attempt&)>;
// A store's reading of a try: its outcome, from which the verdict follows.
using OutcomeClassifier = std::function<Outcome(const Attempt&)>;

// kRetry and kThrottled are tried again; every other outcome is final.
Verdict VerdictOf(Outcome outcome);

// The wait before a retry.
class Backoff {
 public:
  virtual ~Backoff() = default;
  // The wait before retry number `retry` (1 for the first retry).
  virtual Clock::duration Delay(int retry, bool throttled) const = 0;
};

// The shared jittered exponential backoff (platform/backoff.h) as a retry
// policy's wait. `seed` fixes the waits (tests); without it they differ per
// process.
class JitteredExponentialBackoff : public Backoff {
 public:
  JitteredExponentialBackoff(Clock::duration base, Clock::duration throttleBase,
                             Clock::duration cap, std::optional<std::uint64_t> seed = std::nullopt)
      : backoff_(base, throttleBase, cap, seed) {}
  Clock::duration Delay(int retry, bool throttled) const override {
    return backoff_.Delay(retry, throttled);
  }

 private:
  platform::JitteredBackoff backoff_;
};

struct RetryPolicy {
  int maxAttempts = 1;
  std::shared_ptr<const Backoff> backoff;  // null: retry without waiting
};

// The stores' SDK defaults: up to 3 retries (4 tries), 30 ms base delay,
// 500 ms after throttling, at most 20 s per wait.
RetryPolicy DefaultRetryPolicy();

}  // namespace tessaline::providers::http
