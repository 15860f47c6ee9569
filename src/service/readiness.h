#pragma once
// Readiness for /ready on the diagnostics listener. The service is ready when
// this instance can serve the chunk path: it is serving (not starting, not
// shutting down) and its database answers. Every instance shares the same
// stores, configuration store and brokers, so one of those being down would
// take every instance out of a load balancer at once although the chunk path
// of the other accounts still works: they are reported with their state and
// do not fail readiness unless TESSALINE_READY_REQUIRES names them.
//
// The database, the configuration store and the queue are asked when /ready
// is asked (each within kProbeTimeout, all at once); the stores are pinged by
// a thread of their own every interval, so that a scrape never waits for a
// store and a store is not pinged once per scrape.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::service {

// How long one probe may take before it counts as no answer.
inline constexpr std::chrono::seconds kProbeTimeout{3};

// The kinds of dependency /ready reports. The service itself (starting,
// serving, shutting down) and the database always count; the others count
// when TESSALINE_READY_REQUIRES names them.
enum class Dependency : std::uint8_t {
  kService,
  kDatabase,
  kConfigStore,
  kConsumers,
  kStores,
};

// What is known of one component: it answered, it did not, or it has not
// been asked yet (a store not pinged since its account became known).
enum class ComponentState : std::uint8_t { kUp, kDown, kUnknown };

struct ComponentReport {
  Dependency dependency = Dependency::kService;
  ComponentState state = ComponentState::kUnknown;
  std::string detail;  // why it is down or unknown; empty when up
};

// Which of the shared dependencies also fail readiness when down.
class ReadinessRequirements {
 public:
  ReadinessRequirements() = default;
  // A comma-separated list of "configstore", "consumers" and "stores"
  // (blanks around the words ignored); empty: none. A word that is none of
  // these fails, naming it.
  static platform::Result<ReadinessRequirements> Parse(std::string_view text);
  // TESSALINE_READY_REQUIRES; a value that does not parse is logged as a
  // warning and the words it does hold that are known still count.
  static ReadinessRequirements FromEnvironment();

  ReadinessRequirements& Require(Dependency dependency);
  bool Counts(Dependency dependency) const;
  // The list as Parse reads it, in a fixed order ("" for none).
  std::string Text() const;

 private:
  bool configStore_ = false;
  bool consumers_ = false;
  bool stores_ = false;
};

// What /ready answers: every component with its state, and whether this
// instance is ready (no component that counts is down; an unknown state
// never fails).
struct ReadinessReport {
  std::map<std::string, ComponentReport> components;
  ReadinessRequirements requirements;

  void Set(const std::string& name, ComponentReport component);
  bool ready() const;
  // The components that make this instance not ready, by name: why.
  std::map<std::string, std::string> Failing() const;
  // {"status":"ready"|"not ready",
  //  "down":{"<name>":"<why>",...},            only when not ready
  //  "components":{"<name>":{"state":"up"|"down"|"unknown",
  //                          "required":true|false,
  //                          "detail":"<why>"},...}}   detail unless up
  std::string Json() const;
};

// A report of the service alone: not ready because it is `why` ("starting",
// "shutting down").
ReadinessReport ServiceNotReady(const std::string& why);

// One dependency: its name in the report, its kind and how to ask it.
struct ReadinessCheck {
  std::string name;
  Dependency dependency;
  std::function<platform::Status()> probe;
};

// Runs every check at once and waits at most `timeout` for each. A probe
// still running from an earlier call is not started again: the check is
// reported down until it returns, so that a dependency that hangs costs one
// thread, not one per request.
class ReadinessProbes {
 public:
  explicit ReadinessProbes(std::vector<ReadinessCheck> checks,
                           std::chrono::milliseconds timeout = kProbeTimeout);
  // Every check's component; the requirements are left as they are.
  ReadinessReport Run();

 private:
  struct Slot;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::chrono::milliseconds timeout_;
};

// Pings each store of the known accounts every `interval` and remembers when
// each last answered.
class StorePinger {
 public:
  // A store to ping: its name in the report and the ping itself (given the
  // time it may take).
  struct Target {
    std::string name;
    std::function<platform::Status(const platform::Context&)> ping;
  };
  using Targets = std::function<std::vector<Target>()>;

  StorePinger(Targets targets, std::chrono::milliseconds interval);
  ~StorePinger();
  StorePinger(const StorePinger&) = delete;
  StorePinger& operator=(const StorePinger&) = delete;

  void Start();
  void Stop();

  // Every known store's component (kind kStores): up when it answered a
  // ping within the last interval (and the ping's time-out), unknown ("not
  // pinged yet") when no ping of it has ended since its account became
  // known, else down with the last ping's error.
  std::map<std::string, ComponentReport> States();

  // The interval: TESSALINE_READY_PING_SECONDS, else 30 seconds.
  static std::chrono::milliseconds IntervalFromEnvironment();

 private:
  struct State {
    std::chrono::steady_clock::time_point lastAnswer{};
    bool answered = false;
    std::string lastError;
  };
  void Loop();
  void PingAll();

  const Targets targets_;
  const std::chrono::milliseconds interval_;
  platform::Context lifetime_ = platform::Context().WithCancel();
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, State> states_;
};

// What a serving instance reports: the probes' components, every known
// store's, and the service up, judged by `requirements`.
ReadinessReport ServingReport(ReadinessProbes& probes, StorePinger& pinger,
                              const ReadinessRequirements& requirements);

}  // namespace tessaline::service
