/*
 * Collects a request from a socket in pieces, finding the end of its head once and then waiting
 * for the announced body.
 */
#include "tests/support/http_request_read.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>

#include "src/platform/strings.h"

namespace tessaline::testing {

RawRequest ReadHttpRequest(int fd, const std::atomic<bool>& stopping) {
  RawRequest r;
  char buf[65536];
  while (!stopping) {
    // The 4 covers the blank line: a head ending at 100 with length 20 needs 124 bytes.
    if (r.headEnd != std::string::npos && r.bytes.size() >= r.headEnd + 4 + r.contentLength) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
    if (r.headEnd == std::string::npos &&
        (r.headEnd = r.bytes.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = r.bytes.substr(0, r.headEnd);
      lower = platform::ToLower(lower);
      if (std::size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        // "\r\ncontent-length:" is 17 characters long; stoul skips the space that follows.
        r.contentLength = std::stoul(lower.substr(cl + 17));
      }
    }
  }
  return r;
}

}  // namespace tessaline::testing
