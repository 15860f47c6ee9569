#pragma once
// Reading one HTTP request off a test server's socket: its head, then as many
// body bytes as its Content-Length announces. For the fake peers of the
// tests (the fault proxy's canned answers, the small HTTP servers).

#include <atomic>
#include <cstddef>
#include <string>

namespace tessaline::testing {

struct RawRequest {
  std::string bytes;                        // what arrived: head, blank line, body
  std::size_t headEnd = std::string::npos;  // where "\r\n\r\n" starts; npos when no whole head came
  std::size_t contentLength = 0;            // what the head announced; 0 when it did not
};

// Reads until the request is whole, the peer closes, or `stopping` turns
// true (checked every 50 ms).
RawRequest ReadHttpRequest(int fd, const std::atomic<bool>& stopping);

}  // namespace tessaline::testing
