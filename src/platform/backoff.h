#pragma once
// Exponential backoff with jitter, for everything that tries a request again:
// the store clients and the agent tool. Retry r waits a random time in
// [b * 2^(r-1), b * 2^r), where b is the base (or the throttle base after the
// peer asked us to slow down), never more than the cap. The jitter keeps the
// retries of many workers that failed together from arriving together again.
//
//   JitteredBackoff b(30ms, 500ms, 20s);        // seeded from the system
//   JitteredBackoff fixed(30ms, 500ms, 20s, 42);  // the same waits every run (tests)
//   auto wait = b.Delay(retry, /*throttled=*/false);
//
// Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace tessaline::platform {

class JitteredBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  JitteredBackoff(Duration base, Duration throttleBase, Duration cap,
                  std::optional<std::uint64_t> seed = std::nullopt);

  // The wait before retry number `retry` (1 for the first; below 1 counts
  // as 1).
  Duration Delay(int retry, bool throttled = false) const;

 private:
  Duration base_;
  Duration throttleBase_;
  Duration cap_;
  mutable std::mutex mu_;
  mutable std::mt19937_64 rng_;
};

}  // namespace tessaline::platform
