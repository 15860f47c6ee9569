/*
 * Checks two ways of learning which dependencies are down. ReadinessProbes runs named checks on
 * demand, waits a limited time for them and gathers the failures in a report. StorePinger pings
 * stores in rounds once started and answers Down from what it has recorded. The callbacks can run
 * on other threads, so the tests steer them through atomics and poll for the expected state.
 */
#include "src/service/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace tessaline::service {
namespace {

using namespace std::chrono_literals;
using platform::ErrorT;
using platform::Status;

TEST(ReadinessTest, ReportNamesEveryCheckThatIsDown) {
  ReadinessProbes probes({
      {"database", [] { return platform::Ok(); }},
      {"configstore", [] { return Status(ErrorT::Plain("the session is not connected")); }},
      {"consumer:CloudAccounts",
       [] { return Status(ErrorT::Plain("Local: Broker transport failure")); }},
  });
  ReadinessReport report = probes.Run();
  EXPECT_FALSE(report.ready());
  const auto body = nlohmann::json::parse(report.Json());
  EXPECT_EQ(body["status"], "not ready");
  // Two entries, because the database check passed and must not be listed.
  EXPECT_EQ(body["down"].size(), 2u) << body;
  EXPECT_EQ(body["down"]["configstore"], "the session is not connected");
  EXPECT_EQ(body["down"]["consumer:CloudAccounts"], "Local: Broker transport failure");

  ReadinessProbes up({{"database", [] { return platform::Ok(); }}});
  EXPECT_TRUE(up.Run().ready());
  // With nothing down, the "down" key is left out altogether instead of being an empty object.
  EXPECT_EQ(nlohmann::json::parse(up.Run().Json()), nlohmann::json({{"status", "ready"}}));
}

// A dependency that hangs must not hold /ready, nor start a new thread on
// every request while it hangs.
TEST(ReadinessTest, HangingProbeIsReportedAndNotStartedAgainUntilItReturns) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  ReadinessProbes probes({{"database",
                           [&] {
                             calls.fetch_add(1);
                             while (!release.load()) std::this_thread::sleep_for(5ms);
                             return platform::Ok();
                           }},
                          {"configstore", [] { return platform::Ok(); }}},
                         100ms);
  const auto start = std::chrono::steady_clock::now();
  ReadinessReport first = probes.Run();
  // The probe does not return before release is set, so coming back at all proves that Run gave up
  // on it. Two seconds leave ample room above the limit of 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(first.down.size(), 1u);
  EXPECT_EQ(first.down["database"], "no answer within 100 ms");
  ReadinessReport second = probes.Run();
  EXPECT_EQ(second.down["database"], "an earlier check has not answered yet");
  // The first call is still blocked, so the second Run reported it without starting another.
  EXPECT_EQ(calls.load(), 1);
  // The blocked probe loops until this is set, and it refers to variables of this test, so it has
  // to be let go before the test ends.
  release = true;
  // The next Run may still find the old call unfinished, so this retries up to 200 times with
  // pauses of 10 ms.
  for (int i = 0; i < 200 && !probes.Run().ready(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probes.Run().ready());
}

TEST(ReadinessTest, PingerReportsStoresThatHaveNotAnsweredWithinTheInterval) {
  std::atomic<bool> bOk{false};
  std::atomic<bool> withC{false};
  StorePinger pinger(
      [&] {
        // The list is built again at each call, so a store added while the pinger runs is picked
        // up without a restart.
        std::vector<StorePinger::Target> targets{
            {"store:1", [](const platform::Context&) { return platform::Ok(); }},
            {"store:2", [&](const platform::Context&) {
               return bOk ? platform::Ok() : Status(ErrorT::Plain("connection refused"));
             }}};
        if (withC)
          targets.push_back({"store:3", [](const platform::Context&) { return platform::Ok(); }});
        return targets;
      },
      100ms);
  // Before the first round nothing has answered.
  EXPECT_EQ(pinger.Down().size(), 2u);
  pinger.Start();
  // Polls up to 300 times, about three seconds, and then asks once more; that last answer is the
  // result.
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return pinger.Down().size() == 1; }));
  EXPECT_EQ(pinger.Down()["store:2"], "connection refused");
  // An account announced since the last round is down until it is pinged.
  withC = true;
  bOk = true;
  EXPECT_EQ(pinger.Down().count("store:3"), 1u);
  ASSERT_TRUE(waitFor([&] { return pinger.Down().empty(); }));
  // A store that stops answering is down once its last answer is older than
  // the interval and the ping's time-out.
  bOk = false;
  // The last good ping still counts for a while, so the store does not turn down at once and the
  // test has to wait.
  ASSERT_TRUE(waitFor([&] { return pinger.Down().count("store:2") == 1; }));
  EXPECT_EQ(pinger.Down()["store:2"], "connection refused");
  pinger.Stop();
}

}  // namespace
}  // namespace tessaline::service
