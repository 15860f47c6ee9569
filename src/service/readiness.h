#pragma once
// Readiness for /ready on the diagnostics listener: the service is ready when
// the database answers, the configuration-store session is live, the queue
// consumers run and reach their brokers, and the store of every known cloud
// account answered a ping within the last ping interval.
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
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::service {

// How long one probe may take before it counts as no answer.
inline constexpr std::chrono::seconds kProbeTimeout{3};

// One dependency: its name in the report and how to ask it.
struct ReadinessCheck {
  std::string name;
  std::function<platform::Status()> probe;
};

// What /ready answers: ready, or the dependencies that are down with why.
struct ReadinessReport {
  bool ready() const { return down.empty(); }
  std::map<std::string, std::string> down;
  // {"status":"ready"} or {"status":"not ready","down":{"<name>":"<why>",...}}
  std::string Json() const;
};

// Runs every check at once and waits at most `timeout` for each. A probe
// still running from an earlier call is not started again: the check is
// reported down until it returns, so that a dependency that hangs costs one
// thread, not one per request.
class ReadinessProbes {
 public:
  explicit ReadinessProbes(std::vector<ReadinessCheck> checks,
                           std::chrono::milliseconds timeout = kProbeTimeout);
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

  // The known stores that did not answer within the last interval (and the
  // ping's time-out): by name, why.
  std::map<std::string, std::string> Down();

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

}  // namespace tessaline::service
