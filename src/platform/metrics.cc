/*
 * Counts and times events in Prometheus families and renders them, together with values sampled on
 * demand, as one text document. A family registers itself on construction, With finds or creates
 * the child for a label set, and the returned handle updates that child directly. Sources are
 * callbacks that run only while Serialize builds a document, and their samples are merged with
 * what the registry collected. Registry and source list are process-wide.
 */
#include "src/platform/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "src/platform/log.h"

namespace tessaline::platform::metrics {
namespace {

namespace clog = platform::clog;

// Created on first use and never destroyed, so handles stay usable while static destructors run.
prometheus::Registry& Registry() {
  static auto* registry = std::make_unique<prometheus::Registry>().release();
  return *registry;
}

// The children handed out, by family: prometheus-cpp's Add builds a new
// metric (a histogram allocates its buckets) before it finds an existing
// one, which the request path should not pay for on every request.
template <typename T>
struct FamilyImpl {
  explicit FamilyImpl(prometheus::Family<T>& f) : family(f) {}
  prometheus::Family<T>& family;
  // Every request looks its children up and almost none adds one, so the
  // lookups share the lock.
  std::shared_mutex mu;
  // Entries are never erased, so a pointer handed out stays good without the lock.
  std::map<Labels, T*> children;

  template <typename... Args>
  T* Child(const Labels& labels, Args&&... args) {
    {
      std::shared_lock shared(mu);
      if (auto it = children.find(labels); it != children.end()) return it->second;
    }
    std::lock_guard lock(mu);
    // Looked up again because another thread may have added the same labels between the two locks.
    auto it = children.find(labels);
    if (it != children.end()) return it->second;
    T* child = &family.Add(labels, std::forward<Args>(args)...);
    children.emplace(labels, child);
    return child;
  }
};

template <typename T>
FamilyImpl<T>* Register(prometheus::detail::Builder<T> builder, const std::string& name,
                        const std::string& help) {
  try {
    return std::make_unique<FamilyImpl<T>>(builder.Name(name).Help(help).Register(Registry()))
        .release();
  } catch (const std::exception& e) {
    // A name registered twice or not valid: a programming error.
    clog::LogFields(clog::mod::kData, clog::op::kInit).Errorf("metric {}: {}", name, e.what());
    // Ends the process even when the log level filters out the line above.
    std::abort();
  }
}

struct SourceEntry {
  std::uint64_t id;
  Source source;
};

// The sources, and a lock held while one is called so that removing a
// source waits for a scrape that is using it.
struct Sources {
  // Guards nextId and entries; it is not held while a source runs, so a source may itself call
  // AddSource.
  std::mutex mu;
  std::mutex callMu;
  // Starts at 1 because id 0 marks a SourceHandle that owns nothing.
  std::uint64_t nextId = 1;
  std::vector<SourceEntry> entries;
};

Sources& TheSources() {
  static auto* sources = std::make_unique<Sources>().release();
  return *sources;
}

prometheus::MetricType TypeOf(Type type) {
  return type == Type::kCounter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
}

// Merges by name, so a family that several sources report appears once, with the help and type of
// whichever came first.
void AppendSampled(std::vector<prometheus::MetricFamily>& out, const SampledFamily& sampled) {
  prometheus::MetricFamily* family = nullptr;
  for (auto& f : out) {
    if (f.name == sampled.name) family = &f;
  }
  if (family == nullptr) {
    out.push_back({sampled.name, sampled.help, TypeOf(sampled.type), {}});
    // Taken after push_back, which may move the elements.
    family = &out.back();
  }
  for (const Sample& s : sampled.samples) {
    prometheus::ClientMetric metric;
    for (const auto& [name, value] : s.labels) metric.label.push_back({name, value});
    if (sampled.type == Type::kCounter) {
      metric.counter.value = s.value;
    } else {
      metric.gauge.value = s.value;
    }
    family->metric.push_back(std::move(metric));
  }
}

}  // namespace

namespace {
// Checked by With alone: handles obtained earlier keep counting after a switch-off, and Serialize
// still reports.
std::atomic<bool> g_enabled{true};
}  // namespace

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void SetEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

void Counter::Inc(double by) const {
  if (impl_ != nullptr) static_cast<prometheus::Counter*>(impl_)->Increment(by);
}

void Histogram::Observe(double value) const {
  if (impl_ != nullptr) static_cast<prometheus::Histogram*>(impl_)->Observe(value);
}

CounterFamily::CounterFamily(const std::string& name, const std::string& help)
    : impl_(Register(prometheus::BuildCounter(), name, help)) {}

Counter CounterFamily::With(const Labels& labels) const {
  if (!Enabled()) return Counter();
  // The cast must name the same metric type that the constructor passed to Register.
  return Counter(static_cast<FamilyImpl<prometheus::Counter>*>(impl_)->Child(labels));
}

HistogramFamily::HistogramFamily(const std::string& name, const std::string& help,
                                 std::vector<double> buckets)
    : impl_(Register(prometheus::BuildHistogram(), name, help)), buckets_(std::move(buckets)) {}

Histogram HistogramFamily::With(const Labels& labels) const {
  if (!Enabled()) return Histogram();
  // The buckets matter only when the child is created; for known labels they are ignored.
  return Histogram(static_cast<FamilyImpl<prometheus::Histogram>*>(impl_)->Child(labels, buckets_));
}

// Upper bounds in ascending order: 0.3 lands in the 0.5 bucket, and anything above 60 only in the
// implicit +Inf one.
std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

SourceHandle& SourceHandle::operator=(SourceHandle&& other) noexcept {
  if (this != &other) {
    // Drops the source held so far; zeroing the other id then leaves one owner, so the source is
    // removed once.
    Reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// Once this returns, the source is neither running nor called again. A source must not reset a
// handle that owns an entry from inside its own call, since Serialize already holds callMu on that
// thread.
void SourceHandle::Reset() {
  if (id_ == 0) return;
  Sources& sources = TheSources();
  std::scoped_lock lock(sources.callMu, sources.mu);
  std::erase_if(sources.entries, [&](const SourceEntry& e) { return e.id == id_; });
  id_ = 0;
}

SourceHandle AddSource(Source source) {
  Sources& sources = TheSources();
  std::lock_guard lock(sources.mu);
  const std::uint64_t id = sources.nextId++;
  sources.entries.push_back({id, std::move(source)});
  return SourceHandle(id);
}

std::string Serialize() {
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  {
    Sources& sources = TheSources();
    std::lock_guard call(sources.callMu);
    // Copied while callMu is held, so no entry in the copy can be removed before the loop has
    // finished with it.
    std::vector<SourceEntry> entries;
    {
      std::lock_guard lock(sources.mu);
      entries = sources.entries;
    }
    for (const SourceEntry& entry : entries) {
      for (const SampledFamily& sampled : entry.source()) AppendSampled(families, sampled);
    }
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace tessaline::platform::metrics
