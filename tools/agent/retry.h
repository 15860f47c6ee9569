#pragma once
// When a failed chunk request is tried again, and after how long.
//
// Tried again: transport failures (no connection, connection lost, time-out)
// and answers 5xx and 429, which the service gives when a store or the
// database failed and nothing was changed. Never tried again: other answers
// (4xx: the request itself is wrong, or the token; another try gets the same).
//
// A request that may have reached the service before its connection failed
// is ambiguous. Downloads are safe to repeat. An upload repeated after an
// ambiguous failure may leave one unreferenced chunk behind; it is still
// repeated, since the chunk the agent needs must be stored. A delete by use
// count is repeated only when it certainly did not reach the service (no
// connection could be made) or the service answered with a failure: a second
// count-down of a delivered request would drop the count below zero.

#include <chrono>
#include <cstdint>
#include <random>

namespace tessaline::agent {

enum class Operation { kUpload, kDownload, kDelete, kDeleteNow };

// How one attempt ended.
struct Outcome {
  // The transport failed: no complete answer.
  bool transportFailed = false;
  // With transportFailed: the request certainly never left (no connection).
  bool neverSent = false;
  // The answer's status, when there was one.
  long status = 0;
};

bool ShouldRetry(Operation op, const Outcome& outcome);

// Jittered exponential backoff: the n-th retry (1-based) waits a random time
// in [d/2, d] with d = min(cap, base * 2^(n-1)).
class Backoff {
 public:
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, std::uint64_t seed)
      : base_(base), cap_(cap), rng_(seed) {}
  std::chrono::milliseconds Delay(int retry);

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  std::mt19937_64 rng_;
};

}  // namespace tessaline::agent
