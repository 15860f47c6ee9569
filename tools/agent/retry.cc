#include "tools/agent/retry.h"

namespace tessaline::agent {

bool ShouldRetry(Operation op, const Outcome& o) {
  if (o.canceled || o.notFound) return false;
  if (o.badBytes) return true;
  if (o.transportFailed) {
    if (op == Operation::kDelete) return o.neverSent;
    return true;
  }
  return o.status == 429 || (o.status >= 500 && o.status <= 599);
}

}  // namespace tessaline::agent
