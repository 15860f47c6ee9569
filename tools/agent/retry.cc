#include "tools/agent/retry.h"

#include <algorithm>

namespace tessaline::agent {

bool ShouldRetry(Operation op, const Outcome& o) {
  if (o.transportFailed) {
    if (op == Operation::kDelete) return o.neverSent;
    return true;
  }
  return o.status == 429 || (o.status >= 500 && o.status <= 599);
}

std::chrono::milliseconds Backoff::Delay(int retry) {
  if (retry < 1) retry = 1;
  std::chrono::milliseconds d = base_;
  for (int i = 1; i < retry && d < cap_; ++i) d *= 2;
  d = std::min(d, cap_);
  std::uniform_int_distribution<std::int64_t> pick(d.count() / 2, d.count());
  return std::chrono::milliseconds(pick(rng_));
}

}  // namespace tessaline::agent
