/*
 * Works out which dependencies are down, in two ways. ReadinessProbes asks its checks on demand,
 * each on a detached thread, and collects the answers against one deadline. StorePinger pings the
 * stores in turn on its own thread and records the outcomes in states_ under mu_, so that Down
 * only compares times and contacts no store itself.
 */
#include "src/service/readiness.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/platform/log.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;
using Clock = std::chrono::steady_clock;

std::string StatusText(const platform::Status& status) {
  return status.ok() ? std::string() : status.error().Error();
}

}  // namespace

std::string ReadinessReport::Json() const {
  nlohmann::json body;
  if (ready()) {
    body["status"] = "ready";
  } else {
    body["status"] = "not ready";
    body["down"] = down;
  }
  return body.dump() + "\n";
}

// One check's probe, shared with the thread that runs it so that a probe
// outliving its wait can still finish and report to nobody.
struct ReadinessProbes::Slot {
  explicit Slot(ReadinessCheck c) : check(std::move(c)) {}
  const ReadinessCheck check;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::uint64_t generation = 0;  // probes finished
  std::string result;            // of the last finished probe; empty: up
};

ReadinessProbes::ReadinessProbes(std::vector<ReadinessCheck> checks,
                                 std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  for (auto& check : checks) slots_.push_back(std::make_shared<Slot>(std::move(check)));
}

ReadinessReport ReadinessProbes::Run() {
  // Start every probe first, then collect, so that they run at once.
  std::vector<std::uint64_t> awaited(slots_.size(), 0);
  std::vector<bool> started(slots_.size(), false);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::shared_ptr<Slot>& slot = slots_[i];
    std::lock_guard lock(slot->mu);
    // started stays false here, which is how the collecting loop knows the probe belongs to an
    // earlier call.
    if (slot->running) continue;
    slot->running = true;
    started[i] = true;
    // With 4 probes finished, this one is awaited as number 5; the count tells its result from the
    // one left by the fourth.
    awaited[i] = slot->generation + 1;
    std::thread([slot] {
      pthread_setname_np(pthread_self(), "ready-probe");
      std::string result = StatusText(slot->check.probe());
      {
        // All three change under one lock, so a waiter that sees the new generation also sees its
        // result.
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
        slot->running = false;
        ++slot->generation;
      }
      slot->cv.notify_all();
    }).detach();
  }
  ReadinessReport report;
  // One deadline serves all checks: four that hang cost 3 seconds together, not 12.
  const auto until = Clock::now() + timeout_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    std::unique_lock lock(slot.mu);
    if (!started[i]) {
      report.down[slot.check.name] = "an earlier check has not answered yet";
      continue;
    }
    // The test is >= because another Run may have started and finished a further probe by now; its
    // newer result serves as well.
    if (!slot.cv.wait_until(lock, until, [&] { return slot.generation >= awaited[i]; })) {
      report.down[slot.check.name] = fmt::format("no answer within {} ms", timeout_.count());
      continue;
    }
    if (!slot.result.empty()) report.down[slot.check.name] = slot.result;
  }
  return report;
}

StorePinger::StorePinger(Targets targets, std::chrono::milliseconds interval)
    : targets_(std::move(targets)), interval_(interval) {}

StorePinger::~StorePinger() { Stop(); }

void StorePinger::Start() {
  // Call once: assigning to a std::thread that is still joinable terminates the process.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-pinger");
    Loop();
  });
}

void StorePinger::Stop() {
  // Cancelling comes first because Loop ends only when lifetime_ is done. The joinable test lets
  // the destructor call this again after an explicit Stop.
  lifetime_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void StorePinger::Loop() {
  while (!lifetime_.Done()) {
    PingAll();
    // The wait begins after the round, so rounds start an interval plus the round's own duration
    // apart.
    if (lifetime_.Sleep(interval_) != platform::ContextErr::kNone) return;
  }
}

namespace {

// A ping may take the whole interval, but not more than 10 seconds.
Clock::duration PingTimeout(std::chrono::milliseconds interval) {
  // An interval of 30 seconds gives 10, one of 5 gives 5.
  return std::min<Clock::duration>(interval, std::chrono::seconds(10));
}

}  // namespace

void StorePinger::PingAll() {
  for (const Target& target : targets_()) {
    platform::Context ctx = lifetime_.WithTimeout(PingTimeout(interval_));
    platform::Status answer = target.ping(ctx);
    ctx.Cancel();
    // A ping cut short by Stop says nothing about the store, so its outcome is dropped. mu_ is
    // taken only after the ping, so Down does not wait for a slow store.
    if (lifetime_.Done()) return;
    std::lock_guard lock(mu_);
    State& state = states_[target.name];
    if (answer.ok()) {
      state.answered = true;
      state.lastAnswer = Clock::now();
      state.lastError.clear();
    } else {
      // The time of the last answer is kept, so one failed ping does not report a store down while
      // that answer is recent enough.
      state.lastError = answer.error().Error();
    }
  }
}

std::map<std::string, std::string> StorePinger::Down() {
  std::map<std::string, std::string> down;
  // With a 30-second interval an answer counts for 40 seconds: the interval plus the 10 a ping may
  // take.
  const auto oldest = Clock::now() - interval_ - PingTimeout(interval_);
  std::vector<Target> targets = targets_();
  std::lock_guard lock(mu_);
  // Only current targets are looked up, so a store no longer known drops out of the report even
  // though states_ keeps its entry.
  for (const Target& target : targets) {
    auto it = states_.find(target.name);
    if (it == states_.end()) {
      down[target.name] = "not pinged yet";
    } else if (!it->second.answered || it->second.lastAnswer < oldest) {
      // The error is empty when the latest ping succeeded but has since grown too old.
      down[target.name] = it->second.lastError.empty()
                              ? std::string("no answer to a ping within the last interval")
                              : it->second.lastError;
    }
  }
  return down;
}

std::chrono::milliseconds StorePinger::IntervalFromEnvironment() {
  constexpr std::chrono::seconds kDefault{30};
  const char* value = std::getenv("TESSALINE_READY_PING_SECONDS");
  if (value == nullptr || *value == '\0') return kDefault;
  std::string_view text(value);
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // 0 is refused too: it would leave no pause between rounds and no time for a ping.
  if (ec != std::errc() || end != text.data() + text.size() || seconds == 0) {
    clog::LogFields(clog::mod::kData, clog::op::kInit)
        .Warnf("TESSALINE_READY_PING_SECONDS=\"{}\" is not a whole number above 0; using {}", text,
               kDefault.count());
    return kDefault;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace tessaline::service
