#pragma once
// What the chaos runs share: their settings from the environment, the ledger
// of acknowledged chunks, the service's resident memory, latency figures,
// and the normal agents that keep uploading while the service is attacked.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/service_process.h"

namespace tessaline::e2e {

// A number from the environment, or `fallback` when it is unset or empty.
long EnvNumber(const char* name, long fallback);

// A field of /proc/<pid>/status in kB ("VmRSS") or as a count ("Threads");
// 0 when the process is gone.
std::size_t StatusField(pid_t pid, const std::string& key);

// A TCP connection to 127.0.0.1:port, non-blocking unless `blocking`; -1 on
// failure. For the attackers, which speak raw bytes.
int ConnectLoopback(std::uint16_t port, bool blocking);

// True for the service's refusal: 503 with the code ErrServiceBusy.
bool IsCodedBusy(const Response& r);

// Chunk ids whose download came back with other bytes than were uploaded;
// each is printed once as it is found.
class Corruptions {
 public:
  void Add(const std::string& id, const std::string& why);
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// The agents' threads of a run: Stop() sets their flag and joins them, and
// so does the end of the scope, whatever way the run ends.
class AgentThreads {
 public:
  explicit AgentThreads(std::atomic<bool>& stop) : stop_(stop) {}
  ~AgentThreads() { Stop(); }
  AgentThreads(const AgentThreads&) = delete;
  AgentThreads& operator=(const AgentThreads&) = delete;

  template <class F>
  void Start(F&& agent) {
    threads_.emplace_back(std::forward<F>(agent));
  }
  void Stop();

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

// What an acknowledged chunk holds: Bytes(size, seed).
struct Chunk {
  std::string id;
  unsigned seed = 0;
  std::size_t size = 0;
};

// Every acknowledged chunk, and the ones a deletion was sent for (whatever
// its answer: they are no longer promised).
class Ledger {
 public:
  void Add(Chunk c);
  std::optional<Chunk> Pick(std::mt19937& rng) const;
  // Takes a chunk out of the promised ones before its deletion is sent.
  std::optional<Chunk> TakeForDeletion(std::mt19937& rng);
  std::vector<Chunk> Live() const;
  std::size_t Size() const;
  std::size_t Acknowledged() const;
  std::size_t Deleted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Chunk> live_;
  std::size_t acknowledged_ = 0;
  std::size_t deleted_ = 0;
};

// Samples the resident memory of a process every 20 ms on a thread of its
// own until stopped; keeps the peak.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid);
  ~MemorySampler();
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;
  std::size_t PeakKiB() const { return peakKiB_.load(); }
  void Stop();

 private:
  pid_t pid_;
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> peakKiB_{0};
  std::thread thread_;
};

// Latencies in milliseconds, and their percentiles.
class Latencies {
 public:
  Latencies() = default;
  // Moved only once nobody adds any more.
  Latencies(Latencies&& other) noexcept : ms_(std::move(other.ms_)) {}
  void Add(double ms);
  std::size_t Count() const;
  // The `p`-th percentile (0..100); 0 when nothing was recorded.
  double Percentile(double p) const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<double> ms_;
};

// What the normal agents saw: every answer is either right or the coded
// refusal; anything else is listed in `wrong`.
struct AgentOutcome {
  std::size_t uploads = 0;    // acknowledged
  std::size_t downloads = 0;  // verified byte for byte
  std::size_t refused = 0;    // coded 503
  std::vector<std::string> wrong;
  // Of the acknowledged uploads, from the first attempt (refusals included).
  Latencies uploadMs;
};

// `agents` threads each upload a chunk of 64 KiB or less and download it
// back, without pause, for `duration`. Acknowledged chunks go to `ledger`
// when one is given.
AgentOutcome RunAgents(const Instance& instance, int agents, std::chrono::milliseconds duration,
                       Ledger* ledger = nullptr);

// The journals against the store: object rows whose object is not in the
// bucket (printed as "MISSING OBJECT <id>"), chunk rows without their object
// row, and objects in the bucket that no row names. `error` says why the
// check could not run.
struct JournalCheck {
  std::size_t objectRows = 0;
  // Rows in use (use count above 0) whose object is not in the store: lost
  // data.
  std::size_t objectRowsWithoutObject = 0;
  // Released rows (use count 0) whose object is gone: a sweep or a deletion
  // stopped between removing the object and removing its rows. The next
  // sweep finishes them; nothing anyone can read is missing.
  std::size_t releasedRowsWithoutObject = 0;
  std::size_t chunkRowsWithoutObjectRow = 0;
  std::size_t orphans = 0;
  std::string error;
};
JournalCheck CheckJournals(const Instance& instance);

// The instance as another service on it sees it: its own REST port and its
// own loopback address for the diagnostics listener (whose port is fixed),
// none of those of `first` and `taken`. Nothing when none is free.
std::optional<Instance> OtherAddresses(const Instance& first,
                                       const std::vector<const Instance*>& taken = {});

// "p50=.. p99=.. n=.." of a set of latencies.
std::string Figures(const Latencies& l);

}  // namespace tessaline::e2e
