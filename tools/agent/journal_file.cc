/*
 * Keeps a log of JSON lines that can be picked up again after a crash. ReadJournalFile measures
 * how much of the file is intact, Reopen cuts the file to that length, and Append then adds
 * records behind it. WriteAll and SyncDirectoryOf are free functions because the manifest writer
 * uses them too.
 */
#include "tools/agent/journal_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/agent/file_io.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that arrives before any byte is written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError(path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

void SyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // The slash is kept, so "/a" gives "/" and not an empty name; a path without a slash gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<JournalText> ReadJournalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return PathError(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  JournalText out;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // torn by a crash while written
    // Parsing with exceptions off turns a malformed line into a discarded value, which is fatal
    // for the header and skipped for a record.
    nlohmann::json j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (first) {
      if (j.is_discarded() || !j.is_object()) {
        return ErrorT::Plain(fmt::format("{}: the first line is not a JSON object", path));
      }
      out.header = std::move(j);
      first = false;
    } else if (!j.is_discarded() && j.is_object()) {
      out.records.push_back(std::move(j));
    }
    // Counts skipped lines too, since they end in a newline. For a 3-byte header line, an 8-byte
    // record line and 4 torn bytes it ends at 11, and Reopen would cut the file there.
    out.validBytes = at;
  }
  if (first) return ErrorT::Plain(fmt::format("{}: no header line", path));
  return out;
}

Result<std::unique_ptr<JournalFile>> JournalFile::Create(const std::string& path,
                                                         const nlohmann::json& header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return PathError(path);
  // From here on `j` owns the descriptor, so the error returns below close it.
  auto j = std::make_unique<JournalFile>(path, fd);
  if (Status s = WriteAll(fd, header.dump() + "\n", path); !s.ok()) return s.error();
  if (::fdatasync(fd) != 0) return PathError(path);
  SyncDirectoryOf(path);
  return j;
}

Result<std::unique_ptr<JournalFile>> JournalFile::Reopen(const std::string& path,
                                                         std::size_t validBytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return PathError(path);
  auto j = std::make_unique<JournalFile>(path, fd);
  // O_APPEND places each later write at the new end, so the next record starts on a fresh line.
  if (::ftruncate(fd, static_cast<off_t>(validBytes)) != 0) return PathError(path);
  return j;
}

JournalFile::~JournalFile() { ::close(fd_); }

Status JournalFile::Append(const nlohmann::json& record) {
  const std::string line = record.dump() + "\n";
  // Held over the write and the flush: WriteAll may need several writes, and another thread's
  // record must not land between them.
  std::lock_guard lock(mu_);
  if (Status s = WriteAll(fd_, line, path_); !s.ok()) return s;
  if (::fdatasync(fd_) != 0) return PathError(path_);
  return Ok();
}

}  // namespace tessaline::agent
