/*
 * Reads a descriptor up to a wanted count, and turns errno into an error text naming the path.
 */
#include "tools/agent/file_io.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaline::agent {

platform::ErrorT PathError(const std::string& path) {
  return platform::ErrorT::Plain(fmt::format("{}: {}", path, std::strerror(errno)));
}

platform::Result<std::size_t> ReadUpTo(int fd, std::vector<std::uint8_t>& into, std::size_t want,
                                       const std::string& path) {
  into.resize(want);
  std::size_t got = 0;
  // One read may return less than asked, as a pipe often does, so only 0 bytes marks the end.
  while (got < want) {
    const ssize_t n = ::read(fd, into.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError(path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.resize(got);
  return got;
}

}  // namespace tessaline::agent
