#include "tools/agent/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "src/platform/backoff.h"
#include "tools/agent/chunking.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/progress.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

std::string SummaryLine(const std::string& what, const Summary& s, bool withRate) {
  std::string line =
      fmt::format("{}: {} bytes in {} chunks, {:.3f} s", what, s.bytes, s.chunks, s.seconds);
  if (withRate) {
    const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / 1e6 / s.seconds : 0;
    line += fmt::format(", {:.1f} MB/s", rate);
  }
  return line;
}

namespace {

// A progress bar pays off only for more than a few chunks.
constexpr std::size_t kProgressMinChunks = 4;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void Note(const TransferOptions& o, const std::string& line) {
  if (o.note) {
    o.note(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// What one worker owns: its connection, its buffer, its backoff.
struct Worker {
  std::unique_ptr<DataClient> client;
  std::vector<std::uint8_t> buffer;
  platform::JitteredBackoff backoff;
};

Result<std::unique_ptr<Worker>> MakeWorker(const TransferOptions& o) {
  auto client = DataClient::Create(o.client);
  if (!client.ok()) return client.error();
  auto w = std::unique_ptr<Worker>(new Worker{
      std::move(*client),
      {},
      platform::JitteredBackoff(o.backoffBase, o.backoffBase, o.backoffCap, RandomSeed())});
  w->buffer.reserve(kMaxChunkSize);
  return w;
}

// Runs `attempt` until it succeeds, fails in a way that is not retried, or
// has been retried `o.retries` times, pausing between attempts.
// `last`, when given, receives the last attempt's outcome.
template <class T, class Attempt>
Result<T> WithRetries(const TransferOptions& o, Worker& w, Operation op, const std::string& what,
                      Attempt attempt, Outcome* last = nullptr) {
  for (int tried = 0;; ++tried) {
    Outcome outcome;
    Result<T> r = attempt(outcome);
    if (last != nullptr) *last = outcome;
    if (r.ok()) return r;
    if (tried >= o.retries || !ShouldRetry(op, outcome)) {
      const Exit status = ExitForOutcome(outcome);
      if (tried == 0) return Failure(status, fmt::format("{}: {}", what, r.error().Message()));
      return Failure(
          status, fmt::format("{}: {} (after {} attempts)", what, r.error().Message(), tried + 1));
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(w.backoff.Delay(tried + 1));
    Note(o, fmt::format("{}: {}; retrying in {} ms", what, r.error().Message(), delay.count()));
    std::this_thread::sleep_for(delay);
  }
}

// Items 0..n-1 on up to `concurrency` workers. After the first failure no
// new item starts; that failure is returned.
template <class Body>
Status RunParallel(const TransferOptions& o, std::size_t n, Body body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<ErrorT> first;
  auto fail = [&](ErrorT e) {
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
        const std::size_t item = next++;
        if (item >= n) return;
        if (Status s = body(**w, item); !s.ok()) {
          fail(s.error());
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (first) return *first;
  return Ok();
}

// The chunk ids named in a text (a failed answer's detail).
std::vector<std::string> IdsIn(std::string_view text) {
  std::vector<std::string> ids;
  for (std::size_t at = 0; at + 36 <= text.size(); ++at) {
    if (IsChunkId(text.substr(at, 36))) {
      ids.emplace_back(text.substr(at, 36));
      at += 35;
    }
  }
  return ids;
}

// Whether every one of `ids` is gone from the service: its download answers
// that the chunk does not exist.
bool AllGone(Worker& w, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Outcome outcome;
    (void)w.client->Download(id, w.buffer, outcome);
    if (!outcome.notFound) return false;
  }
  return true;
}

// One immediate delete of `batch`. After an attempt whose outcome is unknown,
// a later one fails for the chunks the earlier one removed; those the
// service names are checked, and when all are gone the batch is done.
Result<bool> DeleteNowAttempt(Worker& w, std::uint64_t runId, std::span<const std::string> batch,
                              bool& ambiguousBefore, Outcome& outcome) {
  Status s = w.client->Delete(/*now=*/true, runId, batch, outcome);
  if (s.ok()) return true;
  if (ambiguousBefore && outcome.code == "ErrDBDeleteFailed") {
    const std::vector<std::string> named = IdsIn(s.error().Message());
    if (!named.empty() && AllGone(w, named)) return true;
  }
  ambiguousBefore = ambiguousBefore || (outcome.transportFailed && !outcome.neverSent);
  return s.error();
}

// Deletes `ids` in batches on one connection. A count-down batch whose
// outcome is unknown stops the deletion: its chunks are named, one note each,
// as in doubt, and the batches after it are not sent.
Status DeleteIds(const TransferOptions& o, bool now, std::uint64_t runId,
                 const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  auto w = MakeWorker(o);
  if (!w.ok()) return w.error();
  const Operation op = now ? Operation::kDeleteNow : Operation::kDelete;
  for (std::size_t at = 0; at < ids.size(); at += kDeleteBatch) {
    std::span<const std::string> batch(ids.data() + at, std::min(kDeleteBatch, ids.size() - at));
    Outcome last;
    bool ambiguousBefore = false;
    auto r = WithRetries<bool>(
        o, **w, op, fmt::format("delete of chunks {}..{}", at, at + batch.size() - 1),
        [&](Outcome& outcome) -> Result<bool> {
          if (now) return DeleteNowAttempt(**w, runId, batch, ambiguousBefore, outcome);
          if (Status s = (*w)->client->Delete(false, runId, batch, outcome); !s.ok()) {
            return s.error();
          }
          return true;
        },
        &last);
    if (r.ok()) continue;
    if (now || CertainlyDidNothing(last)) return r.error();
    for (const std::string& id : batch) Note(o, "chunk in doubt: " + id);
    // Never "unavailable": a script that tries again later would count the
    // chunks in doubt down twice.
    return Failure(
        Exit::kFailed,
        fmt::format("{}; not repeated, since the service may have counted them down: "
                    "{} chunks in doubt (listed above), {} counted down, {} not sent; "
                    "the manifest is left as it was",
                    r.error().Message(), batch.size(), at, ids.size() - at - batch.size()));
  }
  return Ok();
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

Result<Summary> PutFile(const TransferOptions& o, const PutArgs& a) {
  if (a.chunkSize == 0 || a.chunkSize > kMaxChunkSize) {
    return ErrorT::Plain(fmt::format("chunk size must lie in 1..{}", kMaxChunkSize));
  }
  Fd in;
  in.fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return ErrorT::Plain(fmt::format("{}: {}", a.path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    return ErrorT::Plain(fmt::format("{}: {}", a.path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return ErrorT::Plain(fmt::format("{}: not a regular file", a.path));

  Manifest m;
  const std::size_t slash = a.path.find_last_of('/');
  m.file = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
  m.fileSize = static_cast<std::uint64_t>(st.st_size);
  m.chunkSize = a.chunkSize;
  m.tierId = a.tierId;
  m.runId = a.runId;
  while (m.runId == 0) m.runId = RandomSeed() >> 1;
  const std::vector<ChunkSpan> plan = PlanChunks(m.fileSize, m.chunkSize);
  m.chunks.resize(plan.size());

  const auto t0 = Clock::now();
  Progress progress("put", plan.size(), m.fileSize, o.progress && plan.size() > kProgressMinChunks);
  Status sent = RunParallel(o, plan.size(), [&](Worker& w, std::size_t i) -> Status {
    const ChunkSpan& span = plan[i];
    w.buffer.resize(span.length);
    std::uint64_t got = 0;
    while (got < span.length) {
      ssize_t n = ::pread(in.fd, w.buffer.data() + got, span.length - got,
                          static_cast<off_t>(span.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return ErrorT::Plain(fmt::format("{}: reading {} bytes at {}: {}", a.path, span.length,
                                         span.offset,
                                         n == 0 ? "file shrank" : std::strerror(errno)));
      }
      got += static_cast<std::uint64_t>(n);
    }
    const std::string md5 = Md5Base64(w.buffer);
    auto id = WithRetries<std::string>(
        o, w, Operation::kUpload, fmt::format("upload of chunk {} (offset {})", i, span.offset),
        [&](Outcome& outcome) {
          return w.client->Upload(m.runId, m.tierId, md5, w.buffer, outcome);
        });
    if (!id.ok()) return id.error();
    if (!IsChunkId(*id))
      return ErrorT::Plain(fmt::format("chunk {}: the service gave no chunk id", i));
    m.chunks[i] = ManifestChunk{span.offset, span.length, *id, md5};
    progress.ChunkDone(span.length);
    return Ok();
  });
  progress.Finish();
  Summary summary{m.fileSize, plan.size(), Since(t0)};

  Status written = sent.ok() ? WriteManifestFile(a.manifestPath, m) : sent;
  if (!written.ok()) {
    // No manifest names the chunks already stored: let them go now.
    std::vector<std::string> stored;
    for (const auto& c : m.chunks) {
      if (!c.chunkId.empty()) stored.push_back(c.chunkId);
    }
    if (!stored.empty()) {
      Status cleaned = DeleteIds(o, /*now=*/true, m.runId, stored);
      Note(o, cleaned.ok() ? fmt::format("deleted the {} chunks already stored", stored.size())
                           : fmt::format("{} chunks stay stored unreferenced: {}", stored.size(),
                                         cleaned.error().Message()));
    }
    return written.error();
  }
  return summary;
}

Result<Summary> GetFile(const TransferOptions& o, const Manifest& m, const std::string& outPath) {
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  const std::string part = outPath + ".part";
  Fd out;
  out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) return ErrorT::Plain(fmt::format("{}: {}", part, std::strerror(errno)));
  auto fail = [&](const ErrorT& e) -> Result<Summary> {
    ::unlink(part.c_str());
    return e;
  };
  if (::ftruncate(out.fd, static_cast<off_t>(m.fileSize)) != 0) {
    return fail(ErrorT::Plain(fmt::format("{}: {}", part, std::strerror(errno))));
  }

  const auto t0 = Clock::now();
  Progress progress("get", m.chunks.size(), m.fileSize,
                    o.progress && m.chunks.size() > kProgressMinChunks);
  Status got = RunParallel(o, m.chunks.size(), [&](Worker& w, std::size_t i) -> Status {
    const ManifestChunk& c = m.chunks[i];
    auto fetched = WithRetries<bool>(
        o, w, Operation::kDownload, fmt::format("download of chunk {} ({})", i, c.chunkId),
        [&](Outcome& outcome) -> Result<bool> {
          auto sha = w.client->Download(c.chunkId, w.buffer, outcome);
          if (!sha.ok()) return sha.error();
          // A chunk that does not check out is fetched again, like one whose
          // transfer broke.
          outcome.badBytes = true;
          if (w.buffer.size() != c.length) {
            return ErrorT::Plain(
                fmt::format("{} bytes received, {} expected", w.buffer.size(), c.length));
          }
          if (Sha256Hex(w.buffer) != *sha) {
            return ErrorT::Plain("the bytes do not match the answer's SHA-256");
          }
          if (Md5Base64(w.buffer) != c.md5) {
            return ErrorT::Plain("the bytes do not match the manifest's MD5");
          }
          return true;
        });
    if (!fetched.ok()) return fetched.error();
    std::uint64_t put = 0;
    while (put < c.length) {
      ssize_t n = ::pwrite(out.fd, w.buffer.data() + put, c.length - put,
                           static_cast<off_t>(c.offset + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ErrorT::Plain(fmt::format("{}: {}", part, std::strerror(errno)));
      put += static_cast<std::uint64_t>(n);
    }
    progress.ChunkDone(c.length);
    return Ok();
  });
  progress.Finish();
  if (!got.ok()) return fail(got.error());
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0)
    return fail(ErrorT::Plain(fmt::format("{}: {}", part, std::strerror(errno))));
  if (std::rename(part.c_str(), outPath.c_str()) != 0) {
    return fail(ErrorT::Plain(fmt::format("{}: {}", outPath, std::strerror(errno))));
  }
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

Result<Summary> RemoveFile(const TransferOptions& o, const Manifest& m, bool now) {
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  std::vector<std::string> ids;
  ids.reserve(m.chunks.size());
  for (const auto& c : m.chunks) ids.push_back(c.chunkId);
  const auto t0 = Clock::now();
  if (Status s = DeleteIds(o, now, m.runId, ids); !s.ok()) return s.error();
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

}  // namespace tessaline::agent
