/*
 * Decides whether the service is ready, from two kinds of evidence. ReadinessProbes runs its
 * checks when asked, on short-lived threads with one common deadline; StorePinger asks the stores
 * in the background and answers from what it remembers. ServingReport merges both into a
 * ReadinessReport and adds the requirements, which decide at reading time which down components
 * count. A probe's slot and the pinger's states each have their own mutex, and neither is held
 * while a probe or ping is under way, so a hanging peer does not block whoever asks for the
 * report.
 */
#include "src/service/readiness.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/platform/json_encode.h"
#include "src/platform/log.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;
using Clock = std::chrono::steady_clock;

// The empty text stands for success; Run relies on this when it reads a slot's result.
std::string StatusText(const platform::Status& status) {
  return status.ok() ? std::string() : status.error().Error();
}

const char* StateName(ComponentState state) {
  switch (state) {
    case ComponentState::kUp:
      return "up";
    case ComponentState::kDown:
      return "down";
    case ComponentState::kUnknown:
      break;
  }
  return "unknown";
}

// The words of TESSALINE_READY_REQUIRES, in the order Text gives them.
constexpr std::pair<std::string_view, Dependency> kRequirementWords[] = {
    {"configstore", Dependency::kConfigStore},
    {"consumers", Dependency::kConsumers},
    {"stores", Dependency::kStores},
};

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The known words of `text`; the others are added to `unknown`.
ReadinessRequirements ParseWords(std::string_view text, std::vector<std::string>& unknown) {
  ReadinessRequirements requirements;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = Trim(text.substr(0, comma));
    // Without a further comma the text becomes empty, which ends the loop after this word.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank words are passed over, so an empty setting or "stores,,consumers" is no error.
    // Repeating a word merely sets the same flag again.
    if (word.empty()) continue;
    const auto* known = std::find_if(std::begin(kRequirementWords), std::end(kRequirementWords),
                                     [&](const auto& entry) { return entry.first == word; });
    if (known == std::end(kRequirementWords)) {
      unknown.emplace_back(word);
    } else {
      requirements.Require(known->second);
    }
  }
  return requirements;
}

std::string UnknownWords(const std::vector<std::string>& unknown) {
  // The separator closes one quote and opens the next, so a and b come out as "a", "b" inside the
  // outer quotes.
  return fmt::format("\"{}\" is not one of configstore, consumers, stores",
                     fmt::join(unknown, "\", \""));
}

}  // namespace

// The strict reading: one unknown word fails the whole text, where FromEnvironment keeps the known
// words and warns about the rest.
platform::Result<ReadinessRequirements> ReadinessRequirements::Parse(std::string_view text) {
  std::vector<std::string> unknown;
  ReadinessRequirements requirements = ParseWords(text, unknown);
  if (!unknown.empty()) return platform::ErrorT::Plain(UnknownWords(unknown));
  return requirements;
}

ReadinessRequirements ReadinessRequirements::FromEnvironment() {
  const char* value = std::getenv("TESSALINE_READY_REQUIRES");
  if (value == nullptr) return {};
  std::vector<std::string> unknown;
  ReadinessRequirements requirements = ParseWords(value, unknown);
  if (!unknown.empty()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit)
        .Warnf("TESSALINE_READY_REQUIRES: {}; ignored", UnknownWords(unknown));
  }
  return requirements;
}

ReadinessRequirements& ReadinessRequirements::Require(Dependency dependency) {
  switch (dependency) {
    case Dependency::kConfigStore:
      configStore_ = true;
      break;
    case Dependency::kConsumers:
      consumers_ = true;
      break;
    case Dependency::kStores:
      stores_ = true;
      break;
    case Dependency::kService:
    case Dependency::kDatabase:
      break;  // always required
  }
  return *this;
}

bool ReadinessRequirements::Counts(Dependency dependency) const {
  switch (dependency) {
    case Dependency::kConfigStore:
      return configStore_;
    case Dependency::kConsumers:
      return consumers_;
    case Dependency::kStores:
      return stores_;
    case Dependency::kService:
    case Dependency::kDatabase:
      break;
  }
  return true;
}

// The order is the table's, not that of the input: "stores, configstore" comes back as
// "configstore,stores".
std::string ReadinessRequirements::Text() const {
  std::vector<std::string_view> words;
  for (const auto& [word, dependency] : kRequirementWords) {
    if (Counts(dependency)) words.push_back(word);
  }
  return fmt::format("{}", fmt::join(words, ","));
}

void ReadinessReport::Set(const std::string& name, ComponentReport component) {
  components[name] = std::move(component);
}

std::map<std::string, std::string> ReadinessReport::Failing() const {
  std::map<std::string, std::string> failing;
  for (const auto& [name, component] : components) {
    // An unknown component does not count as failing, so a store that has not been pinged yet does
    // not hold back readiness even when stores are required.
    if (component.state == ComponentState::kDown && requirements.Counts(component.dependency)) {
      failing[name] = component.detail;
    }
  }
  return failing;
}

// A report without components is ready, since nothing in it fails.
bool ReadinessReport::ready() const { return Failing().empty(); }

std::string ReadinessReport::Json() const {
  nlohmann::json body;
  const std::map<std::string, std::string> failing = Failing();
  body["status"] = failing.empty() ? "ready" : "not ready";
  // Here stand the failures that count; a component that is down but not required shows up under
  // "components" alone.
  if (!failing.empty()) body["down"] = failing;
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, component] : components) {
    nlohmann::json& entry = all[name];
    entry["state"] = StateName(component.state);
    entry["required"] = requirements.Counts(component.dependency);
    if (component.state != ComponentState::kUp) entry["detail"] = component.detail;
  }
  body["components"] = std::move(all);
  // The details are error texts of peers: the project's writer replaces what
  // is not valid UTF-8 instead of failing on it.
  std::string out;
  platform::json::AppendJSON(out, body);
  return out + "\n";
}

// The service dependency counts whatever the requirements say, so this report is not ready even
// though none are set on it.
ReadinessReport ServiceNotReady(const std::string& why) {
  ReadinessReport report;
  report.Set("service", {Dependency::kService, ComponentState::kDown, why});
  return report;
}

// One check's probe, shared with the thread that runs it so that a probe
// outliving its wait can still finish and report to nobody.
struct ReadinessProbes::Slot {
  explicit Slot(ReadinessCheck c) : check(std::move(c)) {}
  // Const because the probe's thread reads it without the lock. The fields after the mutex are
  // guarded by it.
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
    // One thread per check at most: a probe stuck for a minute while Run is called every 5 seconds
    // holds one thread, not twelve. The check is reported down below, also when the running probe
    // belongs to a concurrent Run.
    if (slot->running) continue;
    slot->running = true;
    started[i] = true;
    // Names the probe started here: with 4 finished, number 5 is awaited, so the result of an
    // earlier one is not taken for its answer.
    awaited[i] = slot->generation + 1;
    // The thread is detached and holds its own reference to the slot, which therefore outlives
    // this object if need be. Whatever the probe itself refers to must live as long too.
    std::thread([slot] {
      pthread_setname_np(pthread_self(), "ready-probe");
      // Runs without the lock; otherwise the collecting loop would block on the mutex and overrun
      // its deadline.
      std::string result = StatusText(slot->check.probe());
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
        slot->running = false;
        ++slot->generation;
      }
      slot->cv.notify_all();
    }).detach();
  }
  ReadinessReport report;
  // One deadline for all the checks: four of them with a 2000 ms timeout wait 2 seconds together,
  // not 8.
  const auto until = Clock::now() + timeout_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    const Dependency dependency = slot.check.dependency;
    auto down = [&](std::string why) {
      report.Set(slot.check.name, {dependency, ComponentState::kDown, std::move(why)});
    };
    std::unique_lock lock(slot.mu);
    if (!started[i]) {
      down("an earlier check has not answered yet");
      continue;
    }
    // At least, not exactly: another Run may have started and finished a newer probe meanwhile,
    // whose result serves as well. Once the deadline has passed the condition is still tested, so
    // a finished probe counts although an earlier slot used up the time.
    if (!slot.cv.wait_until(lock, until, [&] { return slot.generation >= awaited[i]; })) {
      down(fmt::format("no answer within {} ms", timeout_.count()));
      continue;
    }
    if (slot.result.empty()) {
      report.Set(slot.check.name, {dependency, ComponentState::kUp, ""});
    } else {
      down(slot.result);
    }
  }
  return report;
}

StorePinger::StorePinger(Targets targets, std::chrono::milliseconds interval)
    : targets_(std::move(targets)), interval_(interval) {}

StorePinger::~StorePinger() { Stop(); }

// Needs thread_ to be idle: assigning over a joinable std::thread terminates the process.
void StorePinger::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-pinger");
    Loop();
  });
}

void StorePinger::Stop() {
  // Cancelling comes before the join, which would otherwise wait for a loop that has no reason to
  // end. A second call, as from the destructor, finds nothing to join.
  lifetime_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void StorePinger::Loop() {
  while (!lifetime_.Done()) {
    // Pinging comes before the pause, so the first states do not take a whole interval to appear.
    PingAll();
    if (lifetime_.Sleep(interval_) != platform::ContextErr::kNone) return;
  }
}

namespace {

// A ping may take the whole interval, but not more than 10 seconds.
Clock::duration PingTimeout(std::chrono::milliseconds interval) {
  // An interval of 30 seconds allows 10 for a ping, one of 5 seconds allows 5.
  return std::min<Clock::duration>(interval, std::chrono::seconds(10));
}

}  // namespace

void StorePinger::PingAll() {
  for (const Target& target : targets_()) {
    platform::Context ctx = lifetime_.WithTimeout(PingTimeout(interval_));
    platform::Status answer = target.ping(ctx);
    ctx.Cancel();
    // After Stop an error may stem from the cancelled context rather than the store, so the answer
    // is dropped.
    if (lifetime_.Done()) return;
    std::lock_guard lock(mu_);
    State& state = states_[target.name];
    if (answer.ok()) {
      state.answered = true;
      state.lastAnswer = Clock::now();
      state.lastError.clear();
    } else {
      // The time of the last answer stays, so a single failed ping does not put a store down at
      // once; States judges by age.
      state.lastError = answer.error().Error();
    }
  }
}

std::map<std::string, ComponentReport> StorePinger::States() {
  std::map<std::string, ComponentReport> states;
  // The next answer may come a full interval plus a ping's timeout after the last. At 30 seconds
  // that is 40: a store that answered 35 seconds ago is up even if a ping has failed since.
  const auto oldest = Clock::now() - interval_ - PingTimeout(interval_);
  // Fetched before locking, so the callback does not run under mu_. The current targets decide
  // what is reported; remembered states of others are ignored.
  std::vector<Target> targets = targets_();
  std::lock_guard lock(mu_);
  for (const Target& target : targets) {
    ComponentReport& component = states[target.name];
    component.dependency = Dependency::kStores;
    auto it = states_.find(target.name);
    if (it == states_.end()) {
      component.state = ComponentState::kUnknown;
      component.detail = "not pinged yet";
    } else if (!it->second.answered || it->second.lastAnswer < oldest) {
      component.state = ComponentState::kDown;
      // The error is empty when the latest ping succeeded but too long ago, hence the general
      // wording.
      component.detail = it->second.lastError.empty()
                             ? std::string("no answer to a ping within the last interval")
                             : it->second.lastError;
    } else {
      component.state = ComponentState::kUp;
    }
  }
  return states;
}

ReadinessReport ServingReport(ReadinessProbes& probes, StorePinger& pinger,
                              const ReadinessRequirements& requirements) {
  ReadinessReport report = probes.Run();
  // Set replaces an entry of the same name, so a store's state wins over a probe's, and "service"
  // below wins over both.
  for (auto& [name, state] : pinger.States()) report.Set(name, std::move(state));
  report.Set("service", {Dependency::kService, ComponentState::kUp, ""});
  report.requirements = requirements;
  return report;
}

std::chrono::milliseconds StorePinger::IntervalFromEnvironment() {
  constexpr std::chrono::seconds kDefault{30};
  const char* value = std::getenv("TESSALINE_READY_PING_SECONDS");
  if (value == nullptr || *value == '\0') return kDefault;
  std::string_view text(value);
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be used up, so "30s" is refused, as are "-5" and a number too large for
  // unsigned. Zero would leave no pause between rounds.
  if (ec != std::errc() || end != text.data() + text.size() || seconds == 0) {
    clog::LogFields(clog::mod::kData, clog::op::kInit)
        .Warnf("TESSALINE_READY_PING_SECONDS=\"{}\" is not a whole number above 0; using {}", text,
               kDefault.count());
    return kDefault;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace tessaline::service
