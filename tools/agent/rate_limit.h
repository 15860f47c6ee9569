#pragma once
// --bwlimit: one cap on the bytes per second all workers move together.
// Each chunk reserves its bytes on a shared timeline before it is sent or
// asked for: the reservation starts when the previous one ends (or now, when
// that has passed), lasts bytes / rate, and the chunk waits for its start.
// The rate is so kept over the run, chunk by chunk (a chunk itself travels
// at the link's speed).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::agent {

// A rate as "RATE" texts give it: a whole or decimal number of bytes per
// second, with an optional K, M or G (powers of 1024) and an optional "B"
// or "/s" after it ("512K", "1.5M", "10MB/s"). 0 means no cap.
platform::Result<std::uint64_t> ParseRate(std::string_view text);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(std::uint64_t bytesPerSecond) : rate_(bytesPerSecond) {}

  // How long a transfer of `bytes` starting to wait at `now` must wait; the
  // bytes are reserved.
  Clock::duration Reserve(Clock::time_point now, std::uint64_t bytes);
  // Waits for the bytes' turn; false when `ctx` ends first.
  bool Take(const platform::Context& ctx, std::uint64_t bytes);

 private:
  const std::uint64_t rate_;
  std::mutex mu_;
  std::optional<Clock::time_point> free_;  // when the last reservation ends
};

}  // namespace tessaline::agent
