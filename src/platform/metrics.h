#pragma once
// The process's metrics, served in the Prometheus text format by the
// diagnostics listener (/metrics). This file is the only one that knows
// prometheus-cpp: the rest of the code sees the small handles below.
//
// Two kinds of figures:
//   - recorded ones (counters, histograms) that the code bumps where the
//     event happens: a family is registered once (a function-local static
//     is the usual owner) and a child per label set is taken with With();
//   - sampled ones (queue depths, busy workers, buffers in use) that already
//     live in their owner's own fields: the owner adds a Source, called only
//     when the metrics are scraped, and removes it with the returned handle.
//
// SetEnabled(false) (the service's TESSALINE_METRICS=off, read when it
// starts) switches the recorded figures off (With() returns
// handles that do nothing), so that their cost on the request path can be
// measured against the same build; sampled figures cost nothing between
// scrapes and stay.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform::metrics {

using Labels = std::map<std::string, std::string>;

// Whether recorded figures are kept; true unless switched off. Set once, when
// the process starts, before any figure is recorded.
bool Enabled();
void SetEnabled(bool enabled);

class Counter {
 public:
  Counter() = default;
  void Inc(double by = 1) const;

 private:
  friend class CounterFamily;
  explicit Counter(void* impl) : impl_(impl) {}
  void* impl_ = nullptr;  // a prometheus::Counter owned by the registry
};

class Histogram {
 public:
  Histogram() = default;
  void Observe(double value) const;

 private:
  friend class HistogramFamily;
  explicit Histogram(void* impl) : impl_(impl) {}
  void* impl_ = nullptr;  // a prometheus::Histogram owned by the registry
};

// A counter family in the process registry. `name` ends in "_total".
// Registering a name twice is a programming error (it aborts).
class CounterFamily {
 public:
  CounterFamily(const std::string& name, const std::string& help);
  // The child for `labels`, created on first use; thread-safe.
  Counter With(const Labels& labels) const;

 private:
  void* impl_ = nullptr;
};

class HistogramFamily {
 public:
  // `buckets`: the upper bounds, ascending.
  HistogramFamily(const std::string& name, const std::string& help, std::vector<double> buckets);
  Histogram With(const Labels& labels) const;

 private:
  void* impl_ = nullptr;
  std::vector<double> buckets_;
};

// Latency buckets in seconds, from 1 ms to 60 s.
std::vector<double> LatencyBuckets();

// Figures sampled at scrape time.
enum class Type { kCounter, kGauge };
struct Sample {
  Labels labels;
  double value = 0;
};
struct SampledFamily {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Sample> samples;
};
using Source = std::function<std::vector<SampledFamily>()>;

// Removes its source when destroyed (and waits for a scrape that is calling
// it), so an owner can capture `this` safely.
class SourceHandle {
 public:
  SourceHandle() = default;
  explicit SourceHandle(std::uint64_t id) : id_(id) {}
  SourceHandle(SourceHandle&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  SourceHandle& operator=(SourceHandle&& other) noexcept;
  SourceHandle(const SourceHandle&) = delete;
  SourceHandle& operator=(const SourceHandle&) = delete;
  ~SourceHandle() { Reset(); }
  void Reset();

 private:
  std::uint64_t id_ = 0;
};

// Adds a source; it is called on the scraping thread and must be cheap and
// thread-safe. Families of several sources with one name are merged.
[[nodiscard]] SourceHandle AddSource(Source source);

// Every family, recorded and sampled, in the Prometheus text format 0.0.4.
std::string Serialize();

// The content type of Serialize()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tessaline::platform::metrics
