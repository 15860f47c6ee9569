// put: the file is read in order by one reader, which hashes the whole file
// (the manifest's SHA-256) and hands each chunk to a
// worker that uploads it; a chunk buffer exists per worker, no more. Every
// acknowledged chunk is appended to the partial manifest before the worker
// takes the next, so an interrupted or killed put leaves a record of what it
// stored; `--resume` reads that record and uploads only what it lacks,
// after checking that the file still holds the bytes of the chunks stored.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "src/platform/channel.h"
#include "tools/agent/chunking.h"
#include "tools/agent/file_io.h"
#include "tools/agent/journal_file.h"
#include "tools/agent/partial_manifest.h"
#include "tools/agent/progress.h"
#include "tools/agent/transfer.h"
#include "tools/agent/workers.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// A progress bar pays off only for more than a few chunks.
constexpr std::size_t kProgressMinChunks = 4;

struct Piece {
  ManifestChunk chunk;  // offset, length, md5
  std::vector<std::uint8_t> bytes;
};

// The state of one put, shared by the reader and the workers.
class Upload {
 public:
  Upload(const TransferOptions& o, const PutArgs& a, Manifest& m, JournalFile& partial,
         std::map<std::uint64_t, ManifestChunk> stored, Progress& progress)
      : o_(o), a_(a), m_(m), partial_(partial), chunks_(std::move(stored)), progress_(progress) {}

  // Reads `fd` to its end and uploads every chunk not stored yet.
  Status Run(int fd) {
    const int workers = std::max(1, o_.concurrency);
    for (int i = 0; i < workers; ++i) {
      std::vector<std::uint8_t> buffer;
      buffer.reserve(m_.chunkSize);
      free_.Send(std::move(buffer));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
    Status read = Read(fd);
    work_.Close();
    if (!read.ok()) Fail(read.error());
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    if (first_) return *first_;
    return Ok();
  }

  std::uint64_t bytesRead() const { return offset_; }
  // The SHA-256 of everything read, once Run has returned.
  std::string Sha256() { return sha_.Text(); }
  std::vector<ManifestChunk> Chunks() {
    std::lock_guard lock(mu_);
    std::vector<ManifestChunk> out;
    for (auto& [offset, c] : chunks_) out.push_back(c);
    return out;
  }
  std::size_t StoredCount() {
    std::lock_guard lock(mu_);
    return chunks_.size();
  }

 private:
  void Fail(ErrorT e) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(e);
    }
    work_.Close();
    free_.Close();
  }

  const ManifestChunk* StoredAt(std::uint64_t offset) {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(offset);
    return it == chunks_.end() ? nullptr : &it->second;
  }

  Status Read(int fd) {
    for (;;) {
      std::optional<std::vector<std::uint8_t>> buffer = free_.Recv(o_.stop);
      if (!buffer) return Interrupted(o_) ? InterruptedError("interrupted") : Ok();
      auto n = ReadUpTo(fd, *buffer, m_.chunkSize, a_.path);
      if (!n.ok()) return n.error();
      if (*n == 0) return Ok();
      sha_.Update(*buffer);
      Piece piece{ManifestChunk{offset_, *n, "", Md5Base64(*buffer)}, std::move(*buffer)};
      offset_ += *n;
      if (const ManifestChunk* have = StoredAt(piece.chunk.offset)) {
        if (have->length != piece.chunk.length || have->md5 != piece.chunk.md5) {
          return ErrorT::Plain(fmt::format(
              "{}: the {} bytes at {} differ from the chunk stored by the interrupted put; "
              "the file changed since",
              a_.path, piece.chunk.length, piece.chunk.offset));
        }
        progress_.ChunkDone(piece.chunk.length);
        free_.Send(std::move(piece.bytes));
        continue;
      }
      if (!work_.Send(o_.stop, std::move(piece))) {
        return Interrupted(o_) ? InterruptedError("interrupted") : Ok();
      }
    }
  }

  void Work() {
    auto w = MakeWorker(o_);
    if (!w.ok()) {
      Fail(w.error());
      return;
    }
    while (std::optional<Piece> piece = work_.Recv()) {
      if (Status s = Store(**w, *piece); !s.ok()) {
        Fail(s.error());
        return;
      }
      free_.Send(std::move(piece->bytes));
    }
  }

  Status Store(Worker& w, Piece& piece) {
    ManifestChunk& c = piece.chunk;
    if (o_.limiter && !o_.limiter->Take(o_.stop, c.length)) return InterruptedError("interrupted");
    auto id = WithRetries<std::string>(
        o_, w, Operation::kUpload,
        fmt::format("upload of chunk {} (offset {})", c.offset / m_.chunkSize, c.offset),
        [&](Outcome& outcome) {
          return w.client->Upload(m_.runId, m_.tierId, c.md5, piece.bytes, outcome);
        });
    if (!id.ok()) return id.error();
    if (!IsChunkId(*id)) {
      return ErrorT::Plain(fmt::format("chunk at {}: the service gave no chunk id", c.offset));
    }
    c.chunkId = *id;
    // On the disk before it counts as stored.
    if (Status s = partial_.Append(ChunkRecord(c)); !s.ok()) return s;
    {
      std::lock_guard lock(mu_);
      chunks_.emplace(c.offset, c);
    }
    progress_.ChunkDone(c.length);
    NoteVerbose(o_, fmt::format("stored chunk {} (offset {}, {} bytes) as {}",
                                c.offset / m_.chunkSize, c.offset, c.length, c.chunkId));
    return Ok();
  }

  const TransferOptions& o_;
  const PutArgs& a_;
  Manifest& m_;
  JournalFile& partial_;
  platform::Chan<std::vector<std::uint8_t>> free_{platform::kUnbounded};
  platform::Chan<Piece> work_{0};
  std::uint64_t offset_ = 0;  // the reader's
  security::StreamDigest sha_{security::StreamDigest::Kind::kSha256};
  std::mutex mu_;
  std::map<std::uint64_t, ManifestChunk> chunks_;
  std::optional<ErrorT> first_;
  Progress& progress_;
};

struct Input {
  Fd fd;
  std::optional<std::uint64_t> size;  // none for a stream
};

Result<std::unique_ptr<Input>> OpenInput(const std::string& path) {
  auto in = std::make_unique<Input>();
  // Standard input is read as it comes: a pipe, a socket or a file.
  in->fd.fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in->fd.fd < 0) return ErrorT::Plain(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(in->fd.fd, &st) != 0) {
    return ErrorT::Plain(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  // Standard input counts as a stream even when it is a file: it may not
  // start at the file's beginning.
  if (path == "-") return in;
  if (S_ISREG(st.st_mode)) {
    in->size = static_cast<std::uint64_t>(st.st_size);
  } else {
    return ErrorT::Plain(
        fmt::format("{}: not a regular file (give - to read standard input)", path));
  }
  return in;
}

// The manifest's header fields and the chunks already stored: fresh, or
// from the partial manifest of an interrupted put.
Status Begin(const PutArgs& a, std::optional<std::uint64_t> size, Manifest& m,
             std::map<std::uint64_t, ManifestChunk>& stored,
             std::unique_ptr<JournalFile>& partial) {
  if (a.resumePath.empty()) {
    const std::size_t slash = a.path.find_last_of('/');
    m.file = a.path == "-"                ? "(standard input)"
             : slash == std::string::npos ? a.path
                                          : a.path.substr(slash + 1);
    m.fileSize = size.value_or(0);
    m.chunkSize = a.chunkSize;
    m.tierId = a.tierId;
    m.runId = a.runId;
    while (m.runId == 0) m.runId = RandomSeed() >> 1;
    const std::string partialPath = a.manifestPath + std::string(kPartialSuffix);
    // It names chunks an interrupted put stored: never overwritten.
    if (::access(partialPath.c_str(), F_OK) == 0) {
      return ErrorT::Plain(fmt::format(
          "{} exists: an interrupted put stored the chunks it names; put --resume {} {} "
          "finishes it, rm {} lets them go",
          partialPath, partialPath, a.path, partialPath));
    }
    auto j = JournalFile::Create(partialPath, PartialHeader(m, size.has_value()));
    if (!j.ok()) return j.error();
    partial = std::move(*j);
    return Ok();
  }
  auto p = ReadPartialManifest(a.resumePath);
  if (!p.ok()) return p.error();
  m = p->manifest;
  if (p->sizeKnown && size && m.fileSize != *size) {
    return ErrorT::Plain(fmt::format("{} is {} bytes; the interrupted put was of {} bytes", a.path,
                                     *size, m.fileSize));
  }
  if (a.tierSet && a.tierId != m.tierId) {
    return ErrorT::Plain(
        fmt::format("--tier {}: the interrupted put went to tier {}", a.tierId, m.tierId));
  }
  if (size) m.fileSize = *size;
  for (ManifestChunk& c : m.chunks) stored.emplace(c.offset, std::move(c));
  m.chunks.clear();
  auto j = JournalFile::Reopen(a.resumePath, p->validBytes);
  if (!j.ok()) return j.error();
  partial = std::move(*j);
  return Ok();
}

// After a failure that is no interruption: a fresh put lets the chunks it
// stored go at once, since no manifest will name them; the partial manifest
// stays when that fails, or when earlier runs stored some of them.
void Abandon(const TransferOptions& o, const PutArgs& a, const Manifest& m,
             const std::vector<ManifestChunk>& stored, const std::string& partialPath) {
  if (stored.empty()) {
    if (a.resumePath.empty()) ::unlink(partialPath.c_str());
    return;
  }
  if (!a.resumePath.empty()) {
    Note(o, fmt::format("{} names the {} chunks stored: put --resume it, or rm it", partialPath,
                        stored.size()));
    return;
  }
  std::vector<std::string> ids;
  for (const auto& c : stored) ids.push_back(c.chunkId);
  Status cleaned = DeleteIds(o, /*now=*/true, m.runId, ids);
  if (cleaned.ok()) {
    ::unlink(partialPath.c_str());
    Note(o, fmt::format("deleted the {} chunks already stored", ids.size()));
  } else {
    Note(o, fmt::format("{} chunks stay stored ({}); {} names them: put --resume it, or rm it",
                        ids.size(), cleaned.error().Message(), partialPath));
  }
}

}  // namespace

Result<Summary> PutFile(const TransferOptions& o, const PutArgs& a) {
  if (a.chunkSize == 0 || a.chunkSize > kMaxChunkSize) {
    return ErrorT::Plain(fmt::format("chunk size must lie in 1..{}", kMaxChunkSize));
  }
  auto in = OpenInput(a.path);
  if (!in.ok()) return in.error();
  Manifest m;
  std::map<std::uint64_t, ManifestChunk> stored;
  std::unique_ptr<JournalFile> partial;
  if (Status s = Begin(a, (*in)->size, m, stored, partial); !s.ok()) return s.error();
  const std::string partialPath = partial->path();
  const std::size_t resumed = stored.size();

  const auto t0 = std::chrono::steady_clock::now();
  // A stream's size, and so its chunks, are known at its end only.
  const bool sizeKnown = (*in)->size.has_value() || (!a.resumePath.empty() && m.fileSize != 0);
  const std::size_t expected = sizeKnown ? PlanChunks(m.fileSize, m.chunkSize).size() : 0;
  Progress progress("put", expected, sizeKnown ? m.fileSize : 0,
                    o.progress && (!sizeKnown || expected > kProgressMinChunks));
  Upload upload(o, a, m, *partial, std::move(stored), progress);
  Status sent = upload.Run((*in)->fd.fd);
  progress.Finish();
  if (sent.ok() && sizeKnown && upload.bytesRead() != m.fileSize) {
    sent = ErrorT::Plain(fmt::format("{}: {} bytes read, {} expected: the file changed", a.path,
                                     upload.bytesRead(), m.fileSize));
  }
  if (!sizeKnown) m.fileSize = upload.bytesRead();
  const std::size_t planned = PlanChunks(m.fileSize, m.chunkSize).size();
  if (sent.ok()) {
    m.chunks = upload.Chunks();
    m.sha256 = upload.Sha256();
    sent = CheckManifest(m);
  }
  if (sent.ok()) sent = WriteManifestFile(a.manifestPath, m);
  if (!sent.ok()) {
    if (Interrupted(o) || ExitOf(sent.error()) == Exit::kInterrupted) {
      return InterruptedError(
          fmt::format("interrupted with {} of {} chunks stored; {} names them: put --resume {} {} "
                      "uploads the rest",
                      upload.StoredCount(), planned, partialPath, partialPath, a.path));
    }
    Abandon(o, a, m, upload.Chunks(), partialPath);
    return sent.error();
  }
  partial.reset();
  ::unlink(partialPath.c_str());
  SyncDirectoryOf(partialPath);
  return Summary{m.fileSize, planned - resumed, Since(t0)};
}

}  // namespace tessaline::agent
