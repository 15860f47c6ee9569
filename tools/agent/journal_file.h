#pragma once
// An append-only file of JSON lines that survives the end of its writer at
// any moment (kill -9 included): a header line, then one line per record.
// Each line is written whole and flushed to the disk (fdatasync) before
// Append returns, so every record a caller was told about is there; a torn
// last line, which only a crash leaves, is ignored when the file is read and
// cut off when it is opened to append again.
//
// `put` keeps its partial manifest this way, `get` the record of the chunks
// its OUT.part holds.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::agent {

// A file descriptor, closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

struct JournalText {
  nlohmann::json header;
  std::vector<nlohmann::json> records;
  std::size_t validBytes = 0;  // up to the end of the last whole line
};

// Reads a journal; refuses a file whose header line is not a JSON object.
// Records that are not JSON objects, and a torn last line, are left out.
platform::Result<JournalText> ReadJournalFile(const std::string& path);

class JournalFile {
 public:
  // A new journal holding `header` (an existing file is replaced).
  static platform::Result<std::unique_ptr<JournalFile>> Create(const std::string& path,
                                                               const nlohmann::json& header);
  // An existing journal, cut to its first `validBytes` bytes, to append to.
  static platform::Result<std::unique_ptr<JournalFile>> Reopen(const std::string& path,
                                                               std::size_t validBytes);
  // Takes `fd`; Create and Reopen are the ways to get one.
  JournalFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Appends one record and flushes it to the disk. Safe from any thread.
  platform::Status Append(const nlohmann::json& record);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  std::mutex mu_;
};

// Writes `data` to `fd` whole, retrying short writes.
platform::Status WriteAll(int fd, std::string_view data, const std::string& path);
// Flushes the directory holding `path`, so that a new name in it lasts.
void SyncDirectoryOf(const std::string& path);

}  // namespace tessaline::agent
