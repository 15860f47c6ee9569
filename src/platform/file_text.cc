#include "src/platform/file_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/platform/error.h"

namespace tessaline::platform {

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorT::Plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts nothing, which sets failbit on text but not on in, so the result is an
  // empty string and no error.
  text << in.rdbuf();
  if (in.bad()) return ErrorT::Plain(fmt::format("read {}: failed", path));
  return text.str();
}

namespace {

Status Fail(std::string_view what, const std::string& path, int err) {
  return ErrorT::Plain(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable. The new file is whole either way; a
// failed sync of the directory only means that a power cut right now could
// bring back the old file, so it is not reported.
void SyncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status ReplaceFileText(const std::string& path, std::string_view text,
                       const ReplaceOptions& options) {
  // The file a link names is replaced beside that file: renaming over the
  // link would turn it into a plain file.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail("stat", path, errno);
  const std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail("stat", path, errno);

  // mkstemp opens with O_CREAT | O_EXCL under a name nobody else holds.
  std::string tmp = target + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("create a temporary file beside", path, errno);
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp};

  int err = 0;
  if (::fchmod(fd, options.mode.value_or(st.st_mode & 07777)) != 0) err = errno;
  if (err == 0 && options.keepOwner) (void)!::fchown(fd, st.st_uid, st.st_gid);
  if (err == 0 && !WriteAll(fd, text)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail("write the new", path, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail("rename over", path, errno);
  cleanup.keep = true;
  SyncDirectoryOf(target);
  return Ok();
}

}  // namespace tessaline::platform
