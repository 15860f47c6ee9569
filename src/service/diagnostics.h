#pragma once
// The diagnostics listener on port 6060: plain-text pages under /debug/ about
// the running process.
//
//   /debug/           the list of pages
//   /debug/process    memory, CPU time, threads, descriptors (from /proc/self)
//   /debug/threads    every thread with its name, state and CPU time
//   /debug/requests   the REST server's open connections and recent requests
//   /debug/pools      the figures that the worker pools and other parts report
//   /metrics          the process's metrics in the Prometheus text format
//   /ready            200 when this instance can serve the chunk path, else
//                     503; the JSON body gives every dependency's state
//                     (readiness.h)
//   /live             200 whenever the process answers (liveness probes)
//
// The pages show internals without authentication, so the listener binds to
// the loopback interface unless TESSALINE_DIAG_ADDR names another address;
// no page shows a header value, a token or a key.
//
// A client of these pages must not be able to hold the process: requests
// must arrive within 10 seconds and answers be taken within the write
// time-out (long enough for the longest CPU profile), at most 16 connections
// are served at once (more are answered 503 and closed), and the shutdown
// cancels a profile in progress, waits 5 seconds for the pages being written
// and then closes what is left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/rest/http.h"
#include "src/rest/request_trace.h"
#include "src/rest/server.h"
#include "src/service/readiness.h"

namespace tessaline::service {

// Named figures that parts of the process report for /debug/pools. A source
// is called on the listener's connection thread while a page is built; it
// must be cheap and thread-safe.
class DiagnosticsRegistry {
 public:
  using Figures = std::vector<std::pair<std::string, std::int64_t>>;
  using Source = std::function<Figures()>;

  // Registers (or replaces) the source called `name`.
  void Register(const std::string& name, Source source);
  void Unregister(const std::string& name);
  // Every source's figures, by name.
  std::vector<std::pair<std::string, Figures>> Collect() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Source> sources_;
};

// The process-wide registry.
DiagnosticsRegistry& Diagnostics();

struct DiagnosticsOptions {
  // TESSALINE_DIAG_ADDR, or the loopback interface.
  std::string address = DefaultDiagnosticsAddress();
  std::string port = "6060";
  // What /debug/requests shows; either may be null.
  const rest::RequestTrace* trace = nullptr;
  std::function<std::vector<rest::ConnectionInfo>()> connections;
  DiagnosticsRegistry* registry = &Diagnostics();
  // What /ready reports; null: not ready ("service" down, "starting").
  std::function<ReadinessReport()> readiness;
  // Ends a CPU profile in progress when it is cancelled (the listener's
  // shutdown does).
  platform::Context lifetime;

  static std::string DefaultDiagnosticsAddress();
};

// The listener's limits.
inline constexpr std::chrono::seconds kDiagnosticsReadTimeout{10};
inline constexpr std::chrono::seconds kDiagnosticsIdleTimeout{30};
inline constexpr std::chrono::seconds kDiagnosticsShutdownGrace{5};
inline constexpr std::size_t kDiagnosticsMaxConnections = 16;

// The pages, as one handler (also usable without a listener).
rest::Handler DiagnosticsHandler(const DiagnosticsOptions& options);

class DiagnosticsListener {
 public:
  explicit DiagnosticsListener(DiagnosticsOptions options);
  ~DiagnosticsListener();

  // Starts serving on a thread of its own. When the listener stops (it could
  // not bind, or Shutdown closed it) the reason is logged at info level.
  void Start();
  // Graceful stop; waits for the listener's thread.
  void Shutdown();
  // Blocks until the listener is bound (its port) or has stopped (0).
  std::uint16_t WaitForListener();

 private:
  platform::Context lifetime_ = platform::Context().WithCancel();
  rest::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool decided_ = false;
  bool listening_ = false;
};

}  // namespace tessaline::service
