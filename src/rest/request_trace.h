#pragma once
// A ring of the most recent requests a server has answered, for the
// diagnostics pages. Only what is safe to show is kept: no header values, and
// the URI with its access_token value replaced (RedactURI).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::rest {

struct TracedRequest {
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds elapsed{0};
  std::string remote;
  std::string method;
  std::string uri;  // redacted
  int status = 0;   // 0: no answer was written (the connection was lost)
  std::size_t responseBytes = 0;
};

class RequestTrace {
 public:
  explicit RequestTrace(std::size_t capacity = 256) : capacity_(capacity) {}

  void Record(TracedRequest request);
  // Oldest first.
  std::vector<TracedRequest> Recent() const;
  std::uint64_t Total() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<TracedRequest> recent_;
  std::uint64_t total_ = 0;
};

// The request URI with the value of every "access_token" query parameter
// replaced by "[redacted]", so that it can be logged or shown.
std::string RedactURI(std::string_view uri);

}  // namespace tessaline::rest
