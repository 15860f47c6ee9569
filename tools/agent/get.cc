// get: every chunk of a manifest is fetched, checked and written at its
// offset into OUT.part; a record beside it (OUT.part.chunks, a journal file)
// names each chunk once its bytes are on the disk. An interrupted get keeps
// both, and the next get of the same manifest to the same OUT fetches only
// the chunks the record lacks, after checking each one it names against the
// manifest's MD5. Once complete, OUT.part is checked against the manifest's
// SHA-256 of the whole file, flushed and renamed to OUT.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/agent/chunking.h"
#include "tools/agent/file_io.h"
#include "tools/agent/journal_file.h"
#include "tools/agent/progress.h"
#include "tools/agent/transfer.h"
#include "tools/agent/workers.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr std::size_t kProgressMinChunks = 4;
constexpr int kRecordVersion = 1;
constexpr std::string_view kRecordSuffix = ".chunks";

// What ties a record to its manifest: the same chunks in the same places.
nlohmann::json RecordHeader(const Manifest& m) {
  std::string ids;
  for (const auto& c : m.chunks) ids += c.chunkId + c.md5;
  nlohmann::ordered_json j = {
      {"version", kRecordVersion},
      {"run_id", m.runId},
      {"file_size", m.fileSize},
      {"chunks", m.chunks.size()},
      {"chunks_sha256",
       Sha256Hex({reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size()})}};
  return j;
}

// The chunks a kept OUT.part holds by its record, when the record belongs
// to this manifest; nothing otherwise.
std::optional<std::set<std::size_t>> HeldChunks(const Manifest& m, const std::string& recordPath,
                                                std::size_t& validBytes) {
  auto text = ReadJournalFile(recordPath);
  if (!text.ok() || text->header != RecordHeader(m)) return std::nullopt;
  std::set<std::size_t> held;
  for (const auto& r : text->records) {
    auto it = r.find("chunk");
    if (it != r.end() && it->is_number_unsigned() && it->get<std::size_t>() < m.chunks.size()) {
      held.insert(it->get<std::size_t>());
    }
  }
  validBytes = text->validBytes;
  return held;
}

Status ReadAt(int fd, std::vector<std::uint8_t>& into, std::uint64_t length, std::uint64_t offset,
              const std::string& path) {
  into.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd, into.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ErrorT::Plain(path + ": shorter than expected") : PathError(path);
    got += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Status WriteAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
               const std::string& path) {
  std::uint64_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError(path);
    put += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

// The SHA-256 of the file open at `fd`, read from its start in pieces.
Result<std::string> FileSha256(int fd, std::uint64_t size, std::vector<std::uint8_t>& buffer,
                               const std::string& path) {
  security::StreamDigest sha(security::StreamDigest::Kind::kSha256);
  for (std::uint64_t at = 0; at < size; at += kMaxChunkSize) {
    const std::uint64_t n = std::min<std::uint64_t>(kMaxChunkSize, size - at);
    if (Status s = ReadAt(fd, buffer, n, at, path); !s.ok()) return s.error();
    sha.Update(buffer);
  }
  return sha.Text();
}

}  // namespace

// Downloads chunk `c` into the worker's buffer and checks it.
Status FetchChunk(const TransferOptions& o, Worker& w, std::size_t i, const ManifestChunk& c) {
  if (o.limiter && !o.limiter->Take(o.stop, c.length)) return InterruptedError("interrupted");
  w.buffer.reserve(c.length);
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
  return Ok();
}

namespace {

struct Part {
  Fd fd;
  std::unique_ptr<JournalFile> record;
  std::set<std::size_t> held;
};

// OUT.part and its record: those kept by an interrupted get of the same
// manifest, or new ones.
Result<std::unique_ptr<Part>> OpenPart(const TransferOptions& o, const Manifest& m,
                                       const std::string& part) {
  auto p = std::make_unique<Part>();
  const std::string recordPath = part + std::string(kRecordSuffix);
  std::size_t validBytes = 0;
  if (::access(part.c_str(), F_OK) == 0) {
    if (auto held = HeldChunks(m, recordPath, validBytes)) {
      p->fd.fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC);
      auto record = JournalFile::Reopen(recordPath, validBytes);
      if (p->fd.fd >= 0 && record.ok()) {
        p->record = std::move(*record);
        p->held = std::move(*held);
        Note(o, fmt::format("{} holds {} of {} chunks; fetching the rest", part, p->held.size(),
                            m.chunks.size()));
      }
    }
  }
  if (!p->record) {
    p->fd.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (p->fd.fd < 0) return PathError(part);
    auto record = JournalFile::Create(recordPath, RecordHeader(m));
    if (!record.ok()) return record.error();
    p->record = std::move(*record);
  }
  if (::ftruncate(p->fd.fd, static_cast<off_t>(m.fileSize)) != 0) return PathError(part);
  return p;
}

// The whole file against the manifest's SHA-256, before it takes its name.
Status CheckWhole(const TransferOptions& o, const Manifest& m, int fd, const std::string& part) {
  if (m.sha256.empty()) {
    Note(o, "the manifest (version 1) has no SHA-256 of the file: its chunks were checked");
    return Ok();
  }
  std::vector<std::uint8_t> buffer;
  auto sha = FileSha256(fd, m.fileSize, buffer, part);
  if (!sha.ok()) return sha.error();
  if (*sha != m.sha256) {
    return ErrorT::Plain(fmt::format("{}: the SHA-256 of the whole file is {}, the manifest's {}",
                                     part, *sha, m.sha256));
  }
  return Ok();
}

}  // namespace

Result<Summary> GetFile(const TransferOptions& o, const Manifest& m, const std::string& outPath) {
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  const std::string part = outPath + ".part";
  const std::string recordPath = part + std::string(kRecordSuffix);
  auto opened = OpenPart(o, m, part);
  if (!opened.ok()) return opened.error();
  Part& p = **opened;
  auto fail = [&](const ErrorT& e) -> Result<Summary> {
    p.record.reset();
    ::unlink(part.c_str());
    ::unlink(recordPath.c_str());
    return e;
  };

  const auto t0 = std::chrono::steady_clock::now();
  Progress progress("get", m.chunks.size(), m.fileSize,
                    o.progress && m.chunks.size() > kProgressMinChunks);
  std::atomic<std::size_t> fetched{0};
  Status got = RunParallel(o, m.chunks.size(), [&](Worker& w, std::size_t i) -> Status {
    const ManifestChunk& c = m.chunks[i];
    if (p.held.count(i) != 0) {
      if (Status s = ReadAt(p.fd.fd, w.buffer, c.length, c.offset, part); !s.ok()) return s;
      if (Md5Base64(w.buffer) == c.md5) {
        progress.ChunkDone(c.length);
        return Ok();
      }
      Note(o,
           fmt::format("chunk {} in {} does not match the manifest; fetching it again", i, part));
    }
    if (Status s = FetchChunk(o, w, i, c); !s.ok()) return s;
    if (Status s = WriteAt(p.fd.fd, w.buffer, c.offset, part); !s.ok()) return s;
    // The bytes are on the disk before the record names them.
    if (::fdatasync(p.fd.fd) != 0) return PathError(part);
    if (Status s = p.record->Append({{"chunk", i}}); !s.ok()) return s;
    ++fetched;
    progress.ChunkDone(c.length);
    NoteVerbose(o, fmt::format("fetched chunk {} (offset {}, {} bytes)", i, c.offset, c.length));
    return Ok();
  });
  progress.Finish();
  if (!got.ok()) {
    if (Interrupted(o) || ExitOf(got.error()) == Exit::kInterrupted) {
      return InterruptedError(fmt::format(
          "interrupted; {} and its record {} are kept: the same get again fetches only the "
          "chunks missing",
          part, recordPath));
    }
    return fail(got.error());
  }
  if (Status s = CheckWhole(o, m, p.fd.fd, part); !s.ok()) return fail(s.error());
  if (::fsync(p.fd.fd) != 0) return fail(PathError(part));
  const int fd = p.fd.fd;
  p.fd.fd = -1;
  if (::close(fd) != 0) return fail(PathError(part));
  if (std::rename(part.c_str(), outPath.c_str()) != 0) return fail(PathError(outPath));
  SyncDirectoryOf(outPath);
  p.record.reset();
  ::unlink(recordPath.c_str());
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

}  // namespace tessaline::agent
