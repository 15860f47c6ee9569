// When a transaction refused by the database runs again: only a refusal the
// server answered as a deadlock or a certification conflict, never one whose
// answer was lost, and never past the bound.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/db/journal.h"
#include "src/platform/error_codes.h"

namespace tessaline::db::journal {
namespace {

namespace codes = platform::codes;
using platform::ErrorT;

// The driver's texts of the server answers that matter here.
const ErrorT kCertification = ErrorT::Plain(
    "Error 1213 (40001): WSREP detected deadlock/conflict and aborted the transaction. Try "
    "restarting the transaction");
// Number 1213 and state 40001 are the same as in the certification refusal while the wording
// differs, so both have to be recognised without relying on the WSREP text.
const ErrorT kDeadlock = ErrorT::Plain(
    "Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction");
// The connection broke while an answer was awaited, so a commit may or may not have taken effect;
// running the transaction again could apply it twice.
const ErrorT kLost = ErrorT::Plain("Error 2013 (HY000): Lost connection to server during query");
const ErrorT kGone = ErrorT::Plain("Error 2006 (HY000): Server has gone away");
// Gives the same advice to restart as the deadlock text, so matching that phrase in place of the
// number would wrongly retry it.
const ErrorT kLockWait =
    ErrorT::Plain("Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction");
const ErrorT kDuplicate =
    ErrorT::Plain("Error 1062 (23000): Duplicate entry 'x' for key 'PRIMARY'");
// Mentions WSREP just as the certification refusal does, yet must not be retried.
const ErrorT kNotReady =
    ErrorT::Plain("Error 1047 (08S01): WSREP has not yet prepared node for application use");

TEST(ConflictRetryTest, OnlyAnAnsweredConflictRunsAgainWithinTheBound) {
  const ConflictRetry policy{};  // 4 attempts
  struct Case {
    const char* name;
    ErrorT err;
    // Runs already made, counting the one that just failed: with 4 allowed, 3 leaves one more and
    // 4 leaves none.
    int attemptsMade;
    bool retry;
  };
  // A conflict counts as a nested cause too, here up to two deep, but a lost connection joined to
  // it outweighs it. The last two rows hold the number where it must not count: without the
  // leading "Error", and in the message of a coded error that has no driver error as its cause.
  const Case cases[] = {
      {"certification refused at commit", kCertification, 1, true},
      {"local deadlock in a statement", kDeadlock, 1, true},
      {"conflict wrapped by the journal's code",
       platform::New(codes::ErrAddingChunkFailed, "adding the chunk failed", kCertification), 2,
       true},
      {"conflict two causes deep",
       platform::New(codes::ErrDBAccessFailed, "outer",
                     platform::New(codes::ErrAddingChunkFailed, "inner", kDeadlock)),
       1, true},
      {"third attempt refused: one left", kCertification, 3, true},
      {"last attempt refused: given up", kCertification, 4, false},
      {"past the bound", kCertification, 9, false},
      {"commit answer lost: outcome unknown", kLost, 1, false},
      {"server gone at commit", kGone, 1, false},
      {"conflict beside a lost connection",
       ErrorT(codes::ErrDBAccessFailed, "both", std::vector<ErrorT>{kCertification, kLost}), 1,
       false},
      {"lock wait time-out: only the statement was undone", kLockWait, 1, false},
      {"duplicate key", kDuplicate, 1, false},
      {"node not synced", kNotReady, 1, false},
      {"number only inside the text", ErrorT::Plain("row 1213 (x) failed"), 1, false},
      {"coded error without a driver cause",
       platform::New(codes::ErrDBAccessFailed, "Error 1213 ( in a message of ours"), 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryAfter(c.err, c.attemptsMade, policy), c.retry) << c.name;
  }
}

TEST(ConflictRetryTest, PausesGrowToTheCapWithJitterBetweenHalfAndWhole) {
  const ConflictRetry policy{6, std::chrono::milliseconds(10), std::chrono::milliseconds(50)};
  struct Case {
    int attemptsMade;
    double unit;
    int wantMs;
  };
  // The whole pause doubles from 10 ms up to 50, and unit picks a point between its half and
  // itself. After 3 attempts it is 40, so 0.5 gives 20 + 10 = 30; after 4, 80 is cut to 50, giving
  // 25 to 50. Fractions are dropped (9.995 becomes 9), and units outside 0 to 1 are clamped, so
  // -3.0 acts as 0 and 7.0 as 1.
  const Case cases[] = {
      {1, 0.0, 5},  {1, 0.999, 9}, {2, 0.0, 10}, {2, 1.0, 20},  {3, 0.5, 30},
      {4, 0.0, 25}, {4, 1.0, 50},  {6, 1.0, 50}, {2, -3.0, 10}, {2, 7.0, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryPause(c.attemptsMade, policy, c.unit).count(), c.wantMs)
        << "attempts " << c.attemptsMade << " unit " << c.unit;
  }
}

// The loop itself: how many times an attempt runs for a sequence of answers.
TEST(ConflictRetryTest, TheLoopStopsAtSuccessAtOtherFailuresAndAtTheBound) {
  // Zero pauses keep the test from sleeping; what matters here is the bound of 3 attempts.
  const ConflictRetry fast{3, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  struct Case {
    const char* name;
    std::vector<std::optional<ErrorT>> answers;  // nullopt: success
    int wantRuns;
    bool wantOk;
  };
  // In the rows that must fail, the success placed last exposes a run too many: it would raise the
  // count and turn the result to ok.
  const Case cases[] = {
      {"first succeeds", {std::nullopt}, 1, true},
      {"conflict then success", {kCertification, std::nullopt}, 2, true},
      {"conflicts to the bound",
       {kCertification, kCertification, kCertification, std::nullopt},
       3,
       false},
      {"conflict then lost answer", {kCertification, kLost, std::nullopt}, 2, false},
      {"lost answer at once", {kLost, std::nullopt}, 1, false},
  };
  for (const auto& c : cases) {
    int runs = 0;
    Status got = RetryOnConflict(
        "test",
        [&]() -> Status {
          // at() throws if the loop runs past the listed answers, where [] would read out of
          // bounds.
          const auto& answer = c.answers.at(static_cast<std::size_t>(runs++));
          if (!answer) return platform::Ok();
          return *answer;
        },
        fast);
    EXPECT_EQ(runs, c.wantRuns) << c.name;
    EXPECT_EQ(got.ok(), c.wantOk) << c.name;
  }
}

}  // namespace
}  // namespace tessaline::db::journal
