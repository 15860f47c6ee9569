// verify: a local file against its manifest (size, each chunk's MD5, the
// SHA-256 of the whole file), or, without a file, every chunk downloaded and
// checked as get checks it, with nothing written.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/agent/chunking.h"
#include "tools/agent/file_io.h"
#include "tools/agent/progress.h"
#include "tools/agent/transfer.h"
#include "tools/agent/workers.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Chunks named one by one in a mismatch; the rest are counted.
constexpr std::size_t kNamedMismatches = 5;

}  // namespace

Result<Summary> VerifyFile(const TransferOptions& o, const Manifest& m, const std::string& path) {
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return ErrorT::Plain(fmt::format("{}: {}", path, std::strerror(errno)));
  const auto t0 = std::chrono::steady_clock::now();
  security::StreamDigest sha(security::StreamDigest::Kind::kSha256);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(m.chunkSize);
  std::vector<std::string> differ;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    if (Interrupted(o)) return InterruptedError("interrupted");
    const ManifestChunk& c = m.chunks[i];
    auto n = ReadUpTo(in.fd, buffer, c.length, path);
    if (!n.ok()) return n.error();
    sha.Update(buffer);
    if (*n != c.length || Md5Base64(buffer) != c.md5) {
      if (++differing <= kNamedMismatches) {
        differ.push_back(fmt::format("chunk {} at offset {}", i, c.offset));
      }
    }
  }
  std::vector<std::uint8_t> rest;
  auto more = ReadUpTo(in.fd, rest, 1, path);
  if (!more.ok()) return more.error();
  struct stat st {};
  const std::uint64_t size =
      ::fstat(in.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : m.fileSize + *more;
  std::vector<std::string> faults;
  if (differing != 0) {
    faults.push_back(fmt::format("{} of {} chunks differ ({}{})", differing, m.chunks.size(),
                                 fmt::join(differ, ", "),
                                 differing > kNamedMismatches ? ", ..." : ""));
  }
  if (size != m.fileSize) {
    faults.push_back(fmt::format("{} bytes, the manifest's {}", size, m.fileSize));
  }
  if (faults.empty() && !m.sha256.empty() && sha.Text() != m.sha256) {
    faults.push_back("the SHA-256 of the whole file differs");
  }
  if (!faults.empty()) {
    return ErrorT::Plain(
        fmt::format("{} does not match the manifest: {}", path, fmt::join(faults, "; ")));
  }
  if (m.sha256.empty()) {
    Note(o, "the manifest (version 1) has no SHA-256 of the file: its chunks were checked");
  }
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

Result<Summary> VerifyChunks(const TransferOptions& o, const Manifest& m) {
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  const auto t0 = std::chrono::steady_clock::now();
  Progress progress("verify", m.chunks.size(), m.fileSize, o.progress && m.chunks.size() > 4);
  Status checked = RunParallel(o, m.chunks.size(), [&](Worker& w, std::size_t i) -> Status {
    if (Status s = FetchChunk(o, w, i, m.chunks[i]); !s.ok()) return s;
    progress.ChunkDone(m.chunks[i].length);
    return Ok();
  });
  progress.Finish();
  if (!checked.ok()) return checked.error();
  return Summary{m.fileSize, m.chunks.size(), Since(t0)};
}

}  // namespace tessaline::agent
