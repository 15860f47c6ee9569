#include "src/service/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace tessaline::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::ErrorT;
using platform::Status;

Status Down(const char* why) { return Status(ErrorT::Plain(why)); }

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) keys.insert(key);
  }
  return keys;
}

// The decision /ready makes for a serving instance. Only the database counts
// unless the requirements name more: the configuration store, the brokers and
// the stores are shared by every instance, and one of them down must not take
// the whole fleet out of rotation. A store not pinged yet is unknown, never
// down, whatever the requirements.
TEST(ReadinessTest, OnlyWhatThisInstanceNeedsFailsReadiness) {
  enum class Store { kUp, kDown, kNotPinged };
  const Status up = platform::Ok();
  const Status refused = Down("connection refused");
  const Status session = Down("the session is not connected");
  const Status broker = Down("Local: Broker transport failure");
  struct Case {
    const char* name;
    Status database, configstore, consumer;
    Store store;
    const char* requirements;
    std::set<std::string> failing;  // empty: ready
    // The component that the case is about, as the body shows it.
    const char* component;
    const char* state;
    const char* detail;  // null: none (up)
    bool required;
  } cases[] = {
      // clang-format off
      {"all up", up, up, up, Store::kUp, "", {},
       "store:2", "up", nullptr, false},
      {"database down", refused, up, up, Store::kUp, "", {"database"},
       "database", "down", "connection refused", true},
      {"database down, every other required", refused, up, up, Store::kUp,
       "configstore,consumers,stores", {"database"},
       "database", "down", "connection refused", true},
      {"store down", up, up, up, Store::kDown, "", {},
       "store:2", "down", "connection refused", false},
      {"store not pinged yet", up, up, up, Store::kNotPinged, "", {},
       "store:2", "unknown", "not pinged yet", false},
      {"configstore down", up, session, up, Store::kUp, "", {},
       "configstore", "down", "the session is not connected", false},
      {"consumer down", up, up, broker, Store::kUp, "", {},
       "consumer:CloudAccounts", "down", "Local: Broker transport failure", false},
      {"store down, stores required", up, up, up, Store::kDown, "stores", {"store:2"},
       "store:2", "down", "connection refused", true},
      {"store not pinged yet, stores required", up, up, up, Store::kNotPinged, "stores", {},
       "store:2", "unknown", "not pinged yet", true},
      {"configstore down, configstore required", up, session, up, Store::kUp, "configstore",
       {"configstore"},
       "configstore", "down", "the session is not connected", true},
      {"consumer down, consumers required", up, up, broker, Store::kUp, " consumers ",
       {"consumer:CloudAccounts"},
       "consumer:CloudAccounts", "down", "Local: Broker transport failure", true},
      {"consumer down, only stores required", up, up, broker, Store::kUp, "stores,", {},
       "consumer:CloudAccounts", "down", "Local: Broker transport failure", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadinessProbes probes({
        {"database", Dependency::kDatabase, [&] { return c.database; }},
        {"configstore", Dependency::kConfigStore, [&] { return c.configstore; }},
        {"consumer:CloudAccounts", Dependency::kConsumers, [&] { return c.consumer; }},
    });
    StorePinger pinger(
        [&] {
          return std::vector<StorePinger::Target>{{"store:2", [&](const platform::Context&) {
                                                     return c.store == Store::kDown ? refused : up;
                                                   }}};
        },
        std::chrono::hours(1));
    if (c.store != Store::kNotPinged) {
      // One round of pings, then none for an hour.
      pinger.Start();
      ASSERT_TRUE(
          WaitFor([&] { return pinger.States()["store:2"].state != ComponentState::kUnknown; }));
      pinger.Stop();
    }
    auto requirements = ReadinessRequirements::Parse(c.requirements);
    ASSERT_TRUE(requirements.ok()) << requirements.error().Error();

    const ReadinessReport report = ServingReport(probes, pinger, *requirements);
    EXPECT_EQ(report.ready(), c.failing.empty());
    const json body = json::parse(report.Json());
    EXPECT_EQ(body["status"], c.failing.empty() ? "ready" : "not ready") << body;
    EXPECT_EQ(Keys(body.value("down", json::object())), c.failing) << body;
    EXPECT_EQ(Keys(body["components"]),
              (std::set<std::string>{"configstore", "consumer:CloudAccounts", "database", "service",
                                     "store:2"}))
        << body;
    const json& component = body["components"][c.component];
    EXPECT_EQ(component["state"], c.state) << body;
    EXPECT_EQ(component["required"], c.required) << body;
    if (c.detail == nullptr) {
      EXPECT_FALSE(component.contains("detail")) << body;
    } else {
      EXPECT_EQ(component["detail"], c.detail) << body;
    }
    EXPECT_EQ(body["components"]["service"], json({{"state", "up"}, {"required", true}}));
  }
}

// Starting and shutting down: this instance serves nothing, whatever its
// dependencies say.
TEST(ReadinessTest, ServiceNotServingIsNotReady) {
  for (const char* why : {"starting", "shutting down"}) {
    SCOPED_TRACE(why);
    const ReadinessReport report = ServiceNotReady(why);
    EXPECT_FALSE(report.ready());
    EXPECT_EQ(json::parse(report.Json()),
              json::parse(R"({"status":"not ready","down":{"service":")" + std::string(why) +
                          R"("},"components":{"service":{"state":"down","required":true,)" +
                          R"("detail":")" + why + R"("}}})"));
  }
}

// A detail is a peer's error text, which need not be UTF-8: the body is still
// written, with the bad bytes replaced.
TEST(ReadinessTest, DetailsThatAreNotUtf8AreReplaced) {
  const ReadinessReport report = ServiceNotReady("down \xff<");
  EXPECT_EQ(report.Json(),
            R"({"components":{"service":{"detail":"down \ufffd\u003c","required":true,)"
            R"("state":"down"}},"down":{"service":"down \ufffd\u003c"},"status":"not ready"})"
            "\n");
}

TEST(ReadinessTest, RequirementsParse) {
  struct Case {
    const char* text;
    const char* parsed;  // Text() of the result; null: refused
  } cases[] = {
      {"", ""},
      {" , ", ""},
      {"stores", "stores"},
      {"stores,configstore", "configstore,stores"},
      {" consumers , stores ,configstore", "configstore,consumers,stores"},
      {"stores,stores", "stores"},
      {"database", nullptr},
      {"Stores", nullptr},
      {"stores;consumers", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ReadinessRequirements::Parse(c.text);
    if (c.parsed == nullptr) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().Error().find("is not one of configstore, consumers, stores"),
                std::string::npos)
          << parsed.error().Error();
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().Error();
      EXPECT_EQ(parsed->Text(), c.parsed);
    }
  }
  // From the environment the known words of a list with a wrong one count.
  ::setenv("TESSALINE_READY_REQUIRES", "stores,bogus", 1);
  EXPECT_EQ(ReadinessRequirements::FromEnvironment().Text(), "stores");
  ::unsetenv("TESSALINE_READY_REQUIRES");
  EXPECT_EQ(ReadinessRequirements::FromEnvironment().Text(), "");
}

// A dependency that hangs must not hold /ready, nor start a new thread on
// every request while it hangs.
TEST(ReadinessTest, HangingProbeIsReportedAndNotStartedAgainUntilItReturns) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  ReadinessProbes probes({{"database", Dependency::kDatabase,
                           [&] {
                             calls.fetch_add(1);
                             while (!release.load()) std::this_thread::sleep_for(5ms);
                             return platform::Ok();
                           }},
                          {"configstore", Dependency::kConfigStore, [] { return platform::Ok(); }}},
                         100ms);
  const auto start = std::chrono::steady_clock::now();
  ReadinessReport first = probes.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(first.Failing(),
            (std::map<std::string, std::string>{{"database", "no answer within 100 ms"}}));
  ReadinessReport second = probes.Run();
  EXPECT_EQ(second.Failing()["database"], "an earlier check has not answered yet");
  EXPECT_EQ(calls.load(), 1);
  release = true;
  EXPECT_TRUE(WaitFor([&] { return probes.Run().ready(); }));
}

TEST(ReadinessTest, PingerReportsStoresThatHaveNotAnsweredWithinTheInterval) {
  std::atomic<bool> bOk{false};
  std::atomic<bool> withC{false};
  StorePinger pinger(
      [&] {
        std::vector<StorePinger::Target> targets{
            {"store:1", [](const platform::Context&) { return platform::Ok(); }},
            {"store:2", [&](const platform::Context&) {
               return bOk ? platform::Ok() : Down("connection refused");
             }}};
        if (withC)
          targets.push_back({"store:3", [](const platform::Context&) { return platform::Ok(); }});
        return targets;
      },
      100ms);
  auto stateOf = [&](const std::string& name) {
    auto states = pinger.States();
    auto it = states.find(name);
    return it == states.end()
               ? std::string("absent")
               : std::string(it->second.state == ComponentState::kUp     ? "up"
                             : it->second.state == ComponentState::kDown ? "down"
                                                                         : "unknown") +
                     (it->second.detail.empty() ? "" : ": " + it->second.detail);
  };
  // Before the first round nothing has been pinged: unknown, not down.
  EXPECT_EQ(stateOf("store:1"), "unknown: not pinged yet");
  EXPECT_EQ(stateOf("store:2"), "unknown: not pinged yet");
  pinger.Start();
  ASSERT_TRUE(WaitFor([&] { return stateOf("store:1") == "up"; }));
  ASSERT_TRUE(WaitFor([&] { return stateOf("store:2") == "down: connection refused"; }));
  // An account announced since the last round is unknown until it is pinged.
  withC = true;
  bOk = true;
  EXPECT_EQ(stateOf("store:3"), "unknown: not pinged yet");
  ASSERT_TRUE(WaitFor([&] { return stateOf("store:2") == "up" && stateOf("store:3") == "up"; }));
  // A store that stops answering is down once its last answer is older than
  // the interval and the ping's time-out.
  bOk = false;
  ASSERT_TRUE(WaitFor([&] { return stateOf("store:2") == "down: connection refused"; }));
  pinger.Stop();
}

}  // namespace
}  // namespace tessaline::service
