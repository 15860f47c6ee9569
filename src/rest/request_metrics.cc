/*
 * Turns one finished request into four metric updates: a count by route and status, a latency
 * observation, and byte counters for each direction. The server's connection threads call it once
 * the answer has been written or has failed, and they share metric families that are built on the
 * first call made while metrics are enabled.
 */
#include "src/rest/request_metrics.h"

#include <string>

#include "src/platform/metrics.h"

namespace tessaline::rest {
namespace {

namespace metrics = platform::metrics;

struct Families {
  metrics::CounterFamily requests{"tessaline_http_requests_total",
                                  "REST requests answered, by route and status."};
  metrics::HistogramFamily latency{
      "tessaline_http_request_duration_seconds",
      "Time from a REST request's first byte to the end of its answer.", metrics::LatencyBuckets()};
  metrics::CounterFamily bytesIn{"tessaline_http_request_body_bytes_total",
                                 "Request body bytes read, by route."};
  metrics::CounterFamily bytesOut{"tessaline_http_response_body_bytes_total",
                                  "Response body bytes written, by route."};
};

// A function-local static is initialised exactly once, even when several connection threads arrive
// together.
const Families& TheFamilies() {
  static const Families families;
  return families;
}

}  // namespace

void RecordRequest(std::string_view route, int status, std::size_t requestBytes,
                   std::size_t responseBytes, std::chrono::steady_clock::duration elapsed) {
  if (!metrics::Enabled()) return;
  const Families& f = TheFamilies();
  const std::string routeLabel(route.empty() ? kNoRoute : route);
  f.requests
      .With({{"route", routeLabel}, {"status", status == 0 ? "lost" : std::to_string(status)}})
      .Inc();
  const metrics::Labels byRoute{{"route", routeLabel}};
  // The metric is in seconds, so 250 ms is observed as 0.25.
  f.latency.With(byRoute).Observe(std::chrono::duration<double>(elapsed).count());
  f.bytesIn.With(byRoute).Inc(static_cast<double>(requestBytes));
  f.bytesOut.With(byRoute).Inc(static_cast<double>(responseBytes));
}

}  // namespace tessaline::rest
