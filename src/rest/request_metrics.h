#pragma once
// The REST server's request figures in the process's metrics: requests by
// route and status, latency by route, and the body bytes in and out.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tessaline::rest {

// The route label of a request that no route took (unknown paths, wrong
// methods, redirects).
inline constexpr std::string_view kNoRoute = "none";

// Records one request. `route` is the path of the route that took it (empty:
// none did); `status` 0 means no answer was written (the connection was
// lost).
void RecordRequest(std::string_view route, int status, std::size_t requestBytes,
                   std::size_t responseBytes, std::chrono::steady_clock::duration elapsed);

}  // namespace tessaline::rest
