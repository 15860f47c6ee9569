#pragma once
// The diagnostics listener on port 6060: plain-text pages under /debug/ about
// the running process.
//
//   /debug/           the list of pages
//   /debug/process    memory, CPU time, threads, descriptors (from /proc/self)
//   /debug/threads    every thread with its name, state and CPU time
//   /debug/requests   the REST server's open connections and recent requests
//   /debug/pools      the figures that the worker pools and other parts report
//
// The pages show internals without authentication, so the listener binds to
// the loopback interface unless TESSALINE_DIAG_ADDR names another address;
// no page shows a header value, a token or a key. Like the design asks, the
// listener has no read, write or idle time-outs; its shutdown closes idle
// connections and waits for pages being written.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/rest/http.h"
#include "src/rest/request_trace.h"
#include "src/rest/server.h"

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

  static std::string DefaultDiagnosticsAddress();
};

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
  rest::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool decided_ = false;
  bool listening_ = false;
};

}  // namespace tessaline::service
