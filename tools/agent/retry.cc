#include "tools/agent/retry.h"

namespace tessaline::agent {

namespace {

bool RefusedAtAdmission(const Outcome& o) { return o.status == 503 && o.code == "ErrServiceBusy"; }

}  // namespace

bool CertainlyDidNothing(const Outcome& o) {
  if (o.transportFailed) return o.neverSent;
  if (RefusedAtAdmission(o)) return true;
  return o.status >= 400 && o.status < 500 && o.status != 429;
}

bool ShouldRetry(Operation op, const Outcome& o) {
  if (o.canceled || o.notFound) return false;
  if (op == Operation::kDelete) {
    return (o.transportFailed && o.neverSent) || RefusedAtAdmission(o);
  }
  if (o.badBytes || o.transportFailed) return true;
  return o.status == 429 || (o.status >= 500 && o.status <= 599);
}

}  // namespace tessaline::agent
