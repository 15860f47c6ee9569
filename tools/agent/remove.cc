// rm: a manifest's chunks deleted in batches on one connection, by use
// count or at once, by the retry rules of retry.h.

#include <fmt/format.h>

#include <string_view>

#include "tools/agent/chunking.h"
#include "tools/agent/transfer.h"
#include "tools/agent/workers.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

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

}  // namespace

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
          NoteVerbose(o, fmt::format("counted down chunks {}..{}", at, at + batch.size() - 1));
          return true;
        },
        &last);
    if (r.ok()) continue;
    if (now || CertainlyDidNothing(last)) return r.error();
    for (const std::string& id : batch) NoteError(o, "chunk in doubt: " + id);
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

Result<Summary> RemoveFile(const TransferOptions& o, const Manifest& m, bool now) {
  // A partial manifest's chunks need not cover the file; each id is checked.
  std::vector<std::string> ids;
  ids.reserve(m.chunks.size());
  for (const auto& c : m.chunks) {
    if (!IsChunkId(c.chunkId)) return ErrorT::Plain("a chunk id of the wrong shape");
    ids.push_back(c.chunkId);
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (Status s = DeleteIds(o, now, m.runId, ids); !s.ok()) return s.error();
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

}  // namespace tessaline::agent
