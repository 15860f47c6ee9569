/*
 * Serves the diagnostics pages: a router maps each path to a function that builds its text on
 * request from /proc/self, the request trace, the registered figures or the readiness report.
 * DiagnosticsListener runs that router on a server and a thread of its own. Its lifetime context
 * reaches the profile handler, so that cancelling it cuts a running profile short. The flags
 * decided_ and listening_, guarded by mu_, tell waiters how the bind went. Shutdown cancels the
 * context first, then closes the server and joins the thread.
 */
#include "src/service/diagnostics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"
#include "src/rest/request_context.h"
#include "src/rest/router.h"
#include "src/service/cpu_profile.h"
#include "src/service/process_stats.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;
using rest::Request;
using rest::ResponseWriter;

// Turns a count of clock ticks, as /proc gives CPU times, into seconds: with 100 ticks a second,
// "250" becomes "2.50s". The rate is asked of the system once, at the first call.
std::string Ticks(const std::string& ticks) {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return fmt::format("{:.2f}s",
                     std::strtod(ticks.c_str(), nullptr) / static_cast<double>(perSecond));
}

// nosniff makes browsers keep to text/plain, which matters because /debug/requests repeats URIs
// that clients chose.
void Text(ResponseWriter& w, const std::string& body) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.Write(body);
}

std::string ProcessPage() {
  std::string out = "process\n";
  std::istringstream status(ReadProcFile("/proc/self/status"));
  std::string line;
  for (const char* key :
       {"Name:", "State:", "Pid:", "VmPeak:", "VmSize:", "VmHWM:", "VmRSS:", "RssAnon:", "Threads:",
        "voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
    // The previous scan ran to the end and left the stream in a failed state; without the clear,
    // the seek and the getline calls after it would fail.
    status.clear();
    status.seekg(0);
    while (std::getline(status, line)) {
      // The key must stand at the start of the line: "Pid:" is also part of "PPid:" and
      // "TracerPid:".
      if (line.rfind(key, 0) == 0) {
        std::string value = line.substr(std::string(key).size());
        value.erase(0, value.find_first_not_of(" \t"));
        out += fmt::format("  {:<28} {}\n", key, value);
      }
    }
  }
  auto stat = StatFields(ReadProcFile("/proc/self/stat"));
  // The fields here begin with the state, the third in the kernel's numbering, so user time (14th)
  // is at index 11 and system time (15th) at 12; hence more than 12 fields are needed.
  if (stat.size() > 12) {
    out += fmt::format("  {:<28} {}\n", "user CPU:", Ticks(stat[11]));
    out += fmt::format("  {:<28} {}\n", "system CPU:", Ticks(stat[12]));
  }
  out += fmt::format("  {:<28} {}\n", "open descriptors:", ListDir("/proc/self/fd").size());
  return out;
}

std::string ThreadsPage() {
  auto tids = ListDir("/proc/self/task");
  // Sorted as numbers: as text, "1000" would come before "999".
  std::sort(tids.begin(), tids.end(),
            [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
  std::string out = fmt::format("{} threads\n  {:>8}  {:<16} {:<5} {:>10} {:>10}\n", tids.size(),
                                "tid", "name", "state", "user", "system");
  // A thread can end between the listing and these reads, so the heading may count more threads
  // than there are rows.
  for (const auto& tid : tids) {
    const std::string dir = "/proc/self/task/" + tid;
    std::string name = ReadProcFile(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    auto stat = StatFields(ReadProcFile(dir + "/stat"));
    if (stat.size() <= 12) continue;  // the thread ended meanwhile
    out += fmt::format("  {:>8}  {:<16} {:<5} {:>10} {:>10}\n", tid, name, stat[0], Ticks(stat[11]),
                       Ticks(stat[12]));
  }
  return out;
}

std::string RequestsPage(const DiagnosticsOptions& options) {
  std::string out;
  if (options.connections) {
    auto connections = options.connections();
    out += fmt::format("{} open connections\n", connections.size());
    for (const auto& c : connections) {
      out += fmt::format("  #{} {} {} since {:%FT%TZ} requests={} {}\n", c.id, c.remote, c.state,
                         fmt::gmtime(std::chrono::system_clock::to_time_t(c.since)), c.requests,
                         c.request);
    }
  }
  if (options.trace != nullptr) {
    auto recent = options.trace->Recent();
    out +=
        fmt::format("{} requests answered, the last {}:\n", options.trace->Total(), recent.size());
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      // elapsed counts microseconds, so 1500 prints as 1.500ms. A status of 0 is shown as "lost".
      out += fmt::format(
          "  {:%FT%TZ} {:>10.3f}ms {} {} {} -> {} ({} bytes)\n",
          fmt::gmtime(std::chrono::system_clock::to_time_t(it->start)),
          static_cast<double>(it->elapsed.count()) / 1000.0, it->remote, it->method, it->uri,
          it->status == 0 ? std::string("lost") : std::to_string(it->status), it->responseBytes);
    }
  }
  // Empty only when neither source is set, since each of them writes at least its heading line.
  if (out.empty()) out = "no request source\n";
  return out;
}

std::string PoolsPage(const DiagnosticsOptions& options) {
  if (options.registry == nullptr) return "no registry\n";
  std::string out;
  for (const auto& [name, figures] : options.registry->Collect()) {
    out += name + "\n";
    for (const auto& [key, value] : figures) out += fmt::format("  {:<24} {}\n", key, value);
  }
  return out.empty() ? "nothing registered\n" : out;
}

constexpr const char* kIndex =
    "diagnostics\n"
    "  /debug/process    memory, CPU time, threads, descriptors\n"
    "  /debug/threads    every thread with its name, state and CPU time\n"
    "  /debug/requests   open REST connections and recent requests\n"
    "  /debug/pools      figures reported by the worker pools\n"
    "  /debug/pprof/profile?seconds=N   a CPU profile of N seconds (default 30),\n"
    "                    for google-pprof --text <binary> <file>\n"
    "  /metrics          metrics in the Prometheus text format\n"
    "  /ready            200 when this instance can serve the chunk path, else 503;\n"
    "                    JSON with the state of every dependency\n"
    "  /live             200 while the process answers (nothing else is asked)\n";

}  // namespace

void DiagnosticsRegistry::Register(const std::string& name, Source source) {
  std::lock_guard lock(mu_);
  sources_[name] = std::move(source);
}

void DiagnosticsRegistry::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  sources_.erase(name);
}

// The sources are copied under the lock and called after it is released, so a slow source does not
// hold up Register, and a source may itself use the registry without deadlock. The price is that a
// source can still be running, or be called, just after Unregister has returned; what it captures
// must stay valid until then.
std::vector<std::pair<std::string, DiagnosticsRegistry::Figures>> DiagnosticsRegistry::Collect()
    const {
  std::map<std::string, Source> sources;
  {
    std::lock_guard lock(mu_);
    sources = sources_;
  }
  std::vector<std::pair<std::string, Figures>> out;
  for (const auto& [name, source] : sources) out.emplace_back(name, source());
  return out;
}

DiagnosticsRegistry& Diagnostics() {
  static DiagnosticsRegistry registry;
  return registry;
}

std::string DiagnosticsOptions::DefaultDiagnosticsAddress() {
  const char* address = std::getenv("TESSALINE_DIAG_ADDR");
  return address == nullptr || *address == '\0' ? std::string("127.0.0.1") : std::string(address);
}

namespace {

// Text that is not a whole number becomes -1, which CaptureCpuProfile refuses along with 0 and
// anything over 300, so one check there yields each 400: no value gives 30, "5" gives 5, "5x"
// gives -1.
void ProfileHandler(const platform::Context& lifetime, ResponseWriter& w, Request& r) {
  std::string text = r.FormValue("seconds");
  char* end = nullptr;
  long seconds = text.empty() ? 30 : std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && (end == text.c_str() || *end != '\0')) seconds = -1;
  // The profile ends with the listener, and early enough to be written.
  platform::Context ctx = lifetime.WithCancel();
  // Ten seconds are kept back for sending the result. When the context ends first, the profile is
  // shorter than asked for but still returned.
  if (auto until = r.ResponseDeadline()) ctx = ctx.WithDeadline(*until - std::chrono::seconds(10));
  auto profile = CaptureCpuProfile(ctx, std::chrono::seconds(seconds));
  if (!profile.ok()) {
    const bool invalid = profile.error().Is(platform::codes::ErrInvalidInput);
    // 501: a build without the profiler never can; 409: another profile runs.
    w.WriteHeader(invalid ? 400 : CpuProfilerBuiltIn() ? 409 : 501);
    Text(w, profile.error().Message() + "\n");
    return;
  }
  w.Header().set("Content-Type", "application/octet-stream");
  w.Header().set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Write(*profile);
}

void MetricsHandler(ResponseWriter& w, Request&) {
  w.Header().set("Content-Type", std::string(platform::metrics::kContentType));
  w.Write(platform::metrics::Serialize());
}

void ReadyHandler(const std::function<ReadinessReport()>& readiness, ResponseWriter& w, Request&) {
  const ReadinessReport report = readiness ? readiness() : ServiceNotReady("starting");
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  w.Header().set("Cache-Control", "no-store");
  w.WriteHeader(report.ready() ? 200 : 503);
  w.Write(report.Json());
}

// For liveness probes: the process answers, and nothing else is asked, so that
// a dependency that is down never gets the process restarted.
void LiveHandler(ResponseWriter& w, Request&) {
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  w.Header().set("Cache-Control", "no-store");
  w.Write("{\"status\":\"live\"}\n");
}

}  // namespace

rest::Handler DiagnosticsHandler(const DiagnosticsOptions& options) {
  auto page = [](std::function<std::string()> build) {
    return [build = std::move(build)](ResponseWriter& w, Request&) { Text(w, build()); };
  };
  rest::Routes routes;
  for (const char* method : {"GET", "HEAD"}) {
    routes.push_back({"index", method, "/debug/", page([] { return std::string(kIndex); })});
    routes.push_back({"process", method, "/debug/process", page(ProcessPage)});
    routes.push_back({"threads", method, "/debug/threads", page(ThreadsPage)});
    // The lambda holds its own copy of the options, since the handler outlives this call; the
    // trace and registry they point to must outlive the handler.
    routes.push_back(
        {"requests", method, "/debug/requests", page([options] { return RequestsPage(options); })});
    routes.push_back(
        {"pools", method, "/debug/pools", page([options] { return PoolsPage(options); })});
    routes.push_back({"metrics", method, "/metrics", MetricsHandler});
    routes.push_back(
        {"ready", method, "/ready", [readiness = options.readiness](ResponseWriter& w, Request& r) {
           ReadyHandler(readiness, w, r);
         }});
    routes.push_back({"live", method, "/live", LiveHandler});
  }
  routes.push_back({"profile", "GET", "/debug/pprof/profile",
                    [lifetime = options.lifetime](ResponseWriter& w, Request& r) {
                      ProfileHandler(lifetime, w, r);
                    }});
  // Copies of the returned handler share this one router, which lives as long as the last of them.
  auto router = std::make_shared<rest::Router>(rest::NewRouter(std::move(routes)));
  return [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

namespace {

rest::ServerOptions ListenerOptions(const DiagnosticsOptions& options) {
  rest::ServerOptions server;
  server.address = options.address;
  server.port = options.port;
  server.readTimeout = kDiagnosticsReadTimeout;
  server.idleTimeout = kDiagnosticsIdleTimeout;
  // The longest profile, and time to write it.
  server.writeTimeout = kMaxCpuProfile + std::chrono::seconds(30);
  server.maxConnections = kDiagnosticsMaxConnections;
  server.shutdownGrace = kDiagnosticsShutdownGrace;
  server.threadName = "diag-conn";
  return server;
}

}  // namespace

namespace {

DiagnosticsOptions WithLifetime(DiagnosticsOptions options, const platform::Context& lifetime) {
  options.lifetime = lifetime;
  return options;
}

}  // namespace

// lifetime_ is declared before server_ and is therefore already built when it is copied into the
// handler's options here; swapping the two members would break this.
DiagnosticsListener::DiagnosticsListener(DiagnosticsOptions options)
    : server_(ListenerOptions(options), DiagnosticsHandler(WithLifetime(options, lifetime_))) {}

DiagnosticsListener::~DiagnosticsListener() { Shutdown(); }

void DiagnosticsListener::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "diag-listener");
    platform::Status status = server_.Listen();
    {
      // Set whether or not the bind succeeded, so a failed one also releases WaitForListener,
      // which then returns 0.
      std::lock_guard lock(mu_);
      decided_ = true;
      listening_ = status.ok();
    }
    cv_.notify_all();
    if (status.ok()) status = server_.Serve();
    {
      std::lock_guard lock(mu_);
      listening_ = false;
    }
    clog::LogFields(clog::mod::kData, clog::op::kInit).Infof("{}", status.error().Error());
  });
}

// The profile is cancelled first so that its connection can finish within the server's grace
// period. mu_ is taken after the join because the thread needs it on its way out. A second call,
// such as the destructor's, finds nothing left to join.
void DiagnosticsListener::Shutdown() {
  lifetime_.Cancel();
  server_.Shutdown();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  // Releases a waiter even when Start was never called.
  decided_ = true;
  cv_.notify_all();
}

std::uint16_t DiagnosticsListener::WaitForListener() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return decided_; });
  return listening_ ? server_.Port() : 0;
}

}  // namespace tessaline::service
