/*
 * Measures in a single pass how far each waiting connection is past its grace and keeps the index
 * of the largest excess, with no state between calls.
 */
#include "src/rest/server/eviction.h"

namespace tessaline::rest {
namespace {

std::chrono::milliseconds GraceOf(Waiting waiting, const EvictionGraces& graces) {
  switch (waiting) {
    case Waiting::kRequest:
      return graces.request;
    case Waiting::kHead:
      return graces.head;
    case Waiting::kBody:
      break;
  }
  return std::chrono::milliseconds{0};  // the body's clock has counted its grace already
}

}  // namespace

std::optional<std::size_t> ChooseEviction(std::span<const std::optional<Stall>> stalls,
                                          std::chrono::system_clock::time_point now,
                                          const EvictionGraces& graces) {
  std::optional<std::size_t> chosen;
  std::chrono::system_clock::duration chosenOverdue{};
  for (std::size_t i = 0; i < stalls.size(); ++i) {
    const auto& stall = stalls[i];
    if (!stall) continue;
    const auto overdue = now - stall->since - GraceOf(stall->waiting, graces);
    // Exactly zero still qualifies: with a 5 s grace, a 5 s wait can be taken, while a 4 s wait
    // gives -1 s and is skipped.
    if (overdue < std::chrono::system_clock::duration::zero()) continue;
    if (chosen && overdue <= chosenOverdue) continue;
    chosen = i;
    chosenOverdue = overdue;
  }
  return chosen;
}

}  // namespace tessaline::rest
