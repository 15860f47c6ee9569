#pragma once
// What put, get and rm share: a worker (its own connection, buffer and
// backoff), one request with its retries, and items run on a few workers.
// Every wait stops when the run is interrupted (`stop` done, or the client's
// context cancelled), and a job cut short that way fails as "interrupted".

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/backoff.h"
#include "src/platform/result.h"
#include "tools/agent/client.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/journal_file.h"
#include "tools/agent/transfer.h"

namespace tessaline::agent {

std::uint64_t RandomSeed();
// A note on standard error, or to the options' sink; a line of a failure;
// a note of -v.
void Note(const TransferOptions& o, const std::string& line);
void NoteError(const TransferOptions& o, const std::string& line);
void NoteVerbose(const TransferOptions& o, const std::string& line);
double Since(std::chrono::steady_clock::time_point t0);
bool Interrupted(const TransferOptions& o);
platform::ErrorT InterruptedError(const std::string& text);

// What one worker owns: its connection, its buffer (grown to the chunks it
// downloads; put's chunks travel in the reader's buffers), its backoff.
struct Worker {
  Worker(std::unique_ptr<DataClient> c, platform::JitteredBackoff::Duration base,
         platform::JitteredBackoff::Duration cap, std::uint64_t seed)
      : client(std::move(c)), backoff(base, base, cap, seed) {}
  std::unique_ptr<DataClient> client;
  std::vector<std::uint8_t> buffer;
  platform::JitteredBackoff backoff;
};

platform::Result<std::unique_ptr<Worker>> MakeWorker(const TransferOptions& o);

// Runs `attempt` until it succeeds, fails in a way that is not retried, or
// has been retried `o.retries` times, pausing between attempts. `last`,
// when given, receives the last attempt's outcome.
template <class T, class Attempt>
platform::Result<T> WithRetries(const TransferOptions& o, Worker& w, Operation op,
                                const std::string& what, Attempt attempt, Outcome* last = nullptr) {
  for (int tried = 0;; ++tried) {
    if (Interrupted(o)) return InterruptedError(what + ": interrupted");
    Outcome outcome;
    platform::Result<T> r = attempt(outcome);
    if (last != nullptr) *last = outcome;
    if (r.ok()) return r;
    if (tried >= o.retries || !ShouldRetry(op, outcome)) {
      const Exit status = Interrupted(o) ? Exit::kInterrupted : ExitForOutcome(outcome);
      if (tried == 0) return Failure(status, fmt::format("{}: {}", what, r.error().Message()));
      return Failure(
          status, fmt::format("{}: {} (after {} attempts)", what, r.error().Message(), tried + 1));
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(w.backoff.Delay(tried + 1));
    Note(o, fmt::format("{}: {}; retrying in {} ms", what, r.error().Message(), delay.count()));
    ++*o.retried;
    if (o.stop.Sleep(delay) != platform::ContextErr::kNone || Interrupted(o)) {
      return InterruptedError(what + ": interrupted");
    }
  }
}

// Items 0..n-1 on up to `concurrency` workers. After the first failure, or
// once the run is interrupted, no new item starts; the first failure is
// returned.
template <class Body>
platform::Status RunParallel(const TransferOptions& o, std::size_t n, Body body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<platform::ErrorT> first;
  auto fail = [&](platform::ErrorT e) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(e);
    failed = true;
  };
  const int workers = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(std::max(1, o.concurrency)), std::max<std::size_t>(n, 1)));
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      auto w = MakeWorker(o);
      if (!w.ok()) {
        fail(w.error());
        return;
      }
      for (;;) {
        if (failed) return;
        if (Interrupted(o)) {
          fail(InterruptedError("interrupted"));
          return;
        }
        const std::size_t item = next++;
        if (item >= n) return;
        if (platform::Status s = body(**w, item); !s.ok()) {
          fail(s.error());
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (first) return *first;
  return platform::Ok();
}

// Downloads chunk `i` of a manifest into the worker's buffer and checks its
// length, the answer's SHA-256 and the manifest's MD5 (get, verify).
platform::Status FetchChunk(const TransferOptions& o, Worker& w, std::size_t i,
                            const ManifestChunk& c);

// Deletes `ids` in batches on one connection, by use count or at once (rm).
platform::Status DeleteIds(const TransferOptions& o, bool now, std::uint64_t runId,
                           const std::vector<std::string>& ids);

}  // namespace tessaline::agent
