/*
 * Checks which connection ChooseEviction gives up, from a list of what each one is waiting for and
 * since when. The answer is an index into that list, or nothing when no wait has reached its
 * grace. Times are counted back from one fixed instant, so the boundary cases do not depend on the
 * clock.
 */
#include "src/rest/server/eviction.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaline::rest {
namespace {

using std::chrono::milliseconds;
using Time = std::chrono::system_clock::time_point;

// A fixed instant keeps the cases exact to the nanosecond.
const Time kNow = Time{} + std::chrono::hours(1000);
// An idle connection gets 250 ms and one sending its head 50 ms; a body has no grace.
const EvictionGraces kGraces{milliseconds(250), milliseconds(50)};

// Waiting for `what` since `ago` before now (a negative age is a body that
// still has time).
std::optional<Stall> Waits(Waiting what, milliseconds ago) { return Stall{kNow - ago, what}; }
// A busy connection keeps its place in the list, so the index returned still counts it.
constexpr std::optional<Stall> kBusy = std::nullopt;

TEST(ChooseEvictionTest, Cases) {
  // What counts is the time past the grace, and reaching it exactly is enough. Idle for 300 ms is
  // 50 over, a head at 120 ms is 70 over, so the head goes. At 60, 260 and 10 ms the three kinds
  // are 10 over alike, and the first is taken.
  struct Case {
    const char* name;
    std::vector<std::optional<Stall>> stalls;
    std::optional<std::size_t> want;
  } cases[] = {
      {"no connections", {}, std::nullopt},
      {"all busy", {kBusy, kBusy}, std::nullopt},
      {"idle within its grace", {Waits(Waiting::kRequest, milliseconds(249))}, std::nullopt},
      {"idle exactly at its grace", {Waits(Waiting::kRequest, milliseconds(250))}, 0},
      {"head within its grace", {Waits(Waiting::kHead, milliseconds(49))}, std::nullopt},
      {"head past its grace though an idle one would not be",
       {Waits(Waiting::kRequest, milliseconds(100)), Waits(Waiting::kHead, milliseconds(100))},
       1},
      {"body with time left", {Waits(Waiting::kBody, milliseconds(-1))}, std::nullopt},
      {"body out of time has no grace", {Waits(Waiting::kBody, milliseconds(0))}, 0},
      {"longest past its grace, not longest waiting",
       {Waits(Waiting::kRequest, milliseconds(300)), Waits(Waiting::kHead, milliseconds(120))},
       1},
      {"busy connections skipped", {kBusy, Waits(Waiting::kRequest, milliseconds(400)), kBusy}, 1},
      {"first of equals",
       {Waits(Waiting::kHead, milliseconds(60)), Waits(Waiting::kRequest, milliseconds(260)),
        Waits(Waiting::kBody, milliseconds(10))},
       0},
      {"a later longer overdue wins",
       {Waits(Waiting::kHead, milliseconds(60)), Waits(Waiting::kBody, milliseconds(11))},
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseEviction(c.stalls, kNow, kGraces), c.want) << c.name;
  }
}

// With no grace, a wait of 0 ms is already due, yet the busy connection before it is still passed
// over.
TEST(ChooseEvictionTest, ZeroGracesTakeAnyWaitingConnection) {
  const std::vector<std::optional<Stall>> stalls = {kBusy, Waits(Waiting::kHead, milliseconds(0))};
  EXPECT_EQ(ChooseEviction(stalls, kNow, EvictionGraces{}), 1u);
}

}  // namespace
}  // namespace tessaline::rest
