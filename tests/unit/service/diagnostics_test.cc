/*
 * Exercises the diagnostics HTTP service end to end: nearly every test starts a real listener on
 * loopback, sends requests over a socket and checks status, headers and body. Control runs in a
 * fixed order: fill a DiagnosticsOptions, construct the listener, call Start(), take the port from
 * WaitForListener(), send requests, then Shutdown(). The pages draw on what the options carry,
 * namely a registry and a trace passed by pointer and callbacks that may capture test locals by
 * reference, so those objects are declared before the listener and outlive it.
 */
#include "src/service/diagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "src/platform/log.h"
#include "src/service/cpu_profile.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::service {
namespace {

using rest::testing::Curl;

// Port "0" makes the kernel pick a free port, so tests running at the same time do not collide.
// The real number is known only once WaitForListener() has returned it.
DiagnosticsOptions Loopback() {
  DiagnosticsOptions options;
  options.address = "127.0.0.1";
  options.port = "0";
  return options;
}

TEST(DiagnosticsTest, PagesShowTheProcessWithoutSecrets) {
  DiagnosticsRegistry registry;
  registry.Register("pool data", [] {
    return DiagnosticsRegistry::Figures{{"queued", 7}, {"workers", 200}};
  });
  rest::RequestTrace trace;
  // The URI is redacted before it is recorded, so the requests page can show only what RedactURI
  // left of it. The 200 and the 17 here come back on that page as "-> 200 (17 bytes)".
  trace.Record({std::chrono::system_clock::now(), std::chrono::microseconds(1500), "127.0.0.1:5000",
                "POST", rest::RedactURI("/api/v1/objects/upload_chunk?access_token=SECRET"), 200,
                17});
  DiagnosticsOptions options = Loopback();
  options.registry = &registry;
  options.trace = &trace;
  options.connections = [] {
    return std::vector<rest::ConnectionInfo>{
        {3, "127.0.0.1:6000", "handling", "POST /api/v1/data/isalive", {}, 2}};
  };
  DiagnosticsListener listener(options);
  listener.Start();
  const std::uint16_t port = listener.WaitForListener();
  ASSERT_NE(port, 0);
  auto get = [&](const std::string& path) {
    return Curl("GET", "http://127.0.0.1:" + std::to_string(port) + path);
  };
  // Substrings are checked instead of whole pages, because figures such as memory and CPU differ
  // from run to run.
  struct Case {
    const char* path;
    std::vector<std::string> contains;
  } cases[] = {
      {"/debug/", {"/debug/threads", "/debug/pools"}},
      {"/debug/process", {"VmRSS:", "Threads:", "open descriptors:", "user CPU:"}},
      // The page is built on the connection's own thread, which is named.
      {"/debug/threads", {"diag-conn", "diag-listener"}},
      {"/debug/pools", {"pool data", "queued", "7", "200"}},
      {"/debug/requests",
       {"1 open connections", "#3 127.0.0.1:6000 handling", "1 requests answered",
        "/api/v1/objects/upload_chunk?access_token=[redacted] -> 200 (17 bytes)"}},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    for (const auto& want : c.contains) {
      EXPECT_NE(r.body.find(want), std::string::npos) << c.path << " lacks " << want << "\n"
                                                      << r.body;
    }
    // Checked on all the pages, not only on the one that lists requests, so the token may not
    // surface elsewhere either.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.path;
  }
  EXPECT_EQ(get("/debug/nothing").status, 404);
  EXPECT_EQ(Curl("POST", "http://127.0.0.1:" + std::to_string(port) + "/debug/threads").status,
            405);
  listener.Shutdown();
  // After Shutdown() the port must no longer accept connections. Curl reports that in its error
  // field, not as a status.
  EXPECT_NE(Curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/debug/").error, "");
}

TEST(DiagnosticsTest, PortInUseIsLoggedAndNotFatal) {
  // Guards logged, since the sink can be called from a thread other than the test's.
  std::mutex mu;
  std::string logged;
  platform::clog::ResetForTesting();
  platform::clog::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  DiagnosticsListener first(Loopback());
  first.Start();
  const std::uint16_t port = first.WaitForListener();
  ASSERT_NE(port, 0);
  DiagnosticsOptions options = Loopback();
  // The first listener is still running and holds this port, so the second bind is bound to fail.
  options.port = std::to_string(port);
  DiagnosticsListener second(options);
  second.Start();
  // A failed bind must release the waiter with 0 instead of leaving it blocked, and the Shutdown()
  // that follows must also return for a listener that never listened.
  EXPECT_EQ(second.WaitForListener(), 0);
  second.Shutdown();
  {
    std::lock_guard lock(mu);
    EXPECT_NE(logged.find("level=\"info\" msg=\"listen tcp 127.0.0.1:" + std::to_string(port) +
                          ": Address already in use\""),
              std::string::npos)
        << logged;
  }
  // The sink refers to mu and logged, which end with this function, so the logger is reset before
  // they go.
  platform::clog::ResetForTesting();
}

// The variable is changed between calls in one process, so the default has to be read from the
// environment on each call and not cached. It is unset at both ends because the environment is
// shared with the other tests in this program.
TEST(DiagnosticsTest, BindsToLoopbackUnlessTold) {
  ::unsetenv("TESSALINE_DIAG_ADDR");
  EXPECT_EQ(DiagnosticsOptions::DefaultDiagnosticsAddress(), "127.0.0.1");
  ::setenv("TESSALINE_DIAG_ADDR", "0.0.0.0", 1);
  EXPECT_EQ(DiagnosticsOptions::DefaultDiagnosticsAddress(), "0.0.0.0");
  ::unsetenv("TESSALINE_DIAG_ADDR");
}

}  // namespace
}  // namespace tessaline::service

namespace tessaline::service {
namespace {

TEST(DiagnosticsTest, CpuProfilePage) {
  DiagnosticsListener listener(Loopback());
  listener.Start();
  const std::uint16_t port = listener.WaitForListener();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/profile";
  // 0 and 301 lie just outside the accepted range; 300 is used as a valid duration in a later
  // test. These requests come before the CpuProfilerBuiltIn() check, so a bad duration must give
  // 400 even in a build without the profiler.
  for (const char* bad : {"?seconds=0", "?seconds=301", "?seconds=abc", "?seconds=-1"}) {
    EXPECT_EQ(rest::testing::Curl("GET", base + bad).status, 400) << bad;
  }
  auto r = rest::testing::Curl("GET", base + "?seconds=1");
  if (!CpuProfilerBuiltIn()) {
    // A build without the profiler says so, whatever valid duration is asked.
    EXPECT_EQ(r.status, 501) << r.body;
    listener.Shutdown();
    return;
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // The profiler's binary header: a zero word, then the header length 3.
  ASSERT_GE(r.body.size(), 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  // Copied out because the body is a plain character buffer, with no promise of the alignment a
  // uintptr_t needs. The size assertion above keeps the copy within the body.
  std::memcpy(words, r.body.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  listener.Shutdown();
}

}  // namespace
}  // namespace tessaline::service

namespace tessaline::service {
namespace {

using namespace std::chrono_literals;
using rest::testing::RawClient;
using rest::testing::StatusOf;

// Local clients cannot hold the listener: past the connection cap they are
// answered 503 at once, and the shutdown ends a long profile in progress and
// the connections of clients that never finished their request, instead of
// waiting for them.
TEST(DiagnosticsTest, ClientsCannotHoldTheListener) {
  // The long profile below is what holds a place.
  if (!CpuProfilerBuiltIn()) GTEST_SKIP() << "built without the CPU profiler";
  auto listener = std::make_unique<DiagnosticsListener>(Loopback());
  listener->Start();
  const std::uint16_t port = listener->WaitForListener();
  ASSERT_NE(port, 0);

  // One place: a profile of five minutes. Nothing comes back while it runs
  // (a refusal would come at once).
  RawClient profile(port);
  ASSERT_TRUE(profile.Send("GET /debug/pprof/profile?seconds=300 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // This read also gives the profile request time to take its place before the silent clients fill
  // the rest.
  EXPECT_FALSE(profile.ReadResponse(1s).has_value());
  // The other places: connections that send half a request and then nothing.
  std::vector<std::unique_ptr<RawClient>> silent;
  // Starts at 1 because the profile already occupies one place: with a cap of N this opens N - 1
  // connections, which fills the listener exactly.
  for (std::size_t i = 1; i < kDiagnosticsMaxConnections; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    // The blank line that ends the headers is left out, so the server keeps waiting for the rest
    // of the request.
    EXPECT_TRUE(silent.back()->Send("GET /debug/ HTTP/1.1\r\nHost: x\r\n"));
  }
  // One more is refused.
  RawClient extra(port);
  extra.Send("GET /debug/ HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = extra.ReadResponse(5s);
  // No answer within five seconds becomes status 0, so the check below fails cleanly instead of
  // reading an empty optional.
  const int status = answer ? StatusOf(*answer) : 0;
  EXPECT_EQ(status, 503);

  const auto start = std::chrono::steady_clock::now();
  listener->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  // The five seconds are slack for a slow machine. The bound only means something because the
  // profile asked for 300 seconds: a shutdown that waited for it would overrun by minutes.
  EXPECT_LT(took, kDiagnosticsShutdownGrace + 5s);
  EXPECT_TRUE(profile.WaitClosed(1s));
  for (auto& client : silent) EXPECT_TRUE(client->WaitClosed(1s));
}

}  // namespace
}  // namespace tessaline::service

namespace tessaline::service {
namespace {

// /ready answers 503 only when the report says this instance is not ready; a
// shared dependency down is 200 with its state in the body. /live asks
// nothing and answers 200 whatever /ready says, from the start.
TEST(DiagnosticsTest, MetricsReadinessAndLivenessRoutes) {
  // The readiness callback returns a copy of this on each call. The loop below changes it only
  // between requests, after Curl has returned.
  ReadinessReport current;
  DiagnosticsOptions options = Loopback();
  // Built before readiness is set, so this listener has no report to ask for and must answer
  // "starting" by itself. Moving this line below the assignment would turn the "starting" case
  // into an ordinary serving one.
  DiagnosticsListener starting(options);
  options.readiness = [&] { return current; };
  DiagnosticsListener listener(options);
  starting.Start();
  listener.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.WaitForListener());
  const std::string early = "http://127.0.0.1:" + std::to_string(starting.WaitForListener());

  auto metrics = rest::testing::Curl("GET", base + "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // Builds the report of a serving instance: the service itself is up, and a dependency carries a
  // detail only when it is not up, which is why the expected bodies omit "detail" for the healthy
  // ones.
  auto serving = [](ComponentState database, ComponentState store) {
    ReadinessReport report;
    report.Set("service", {Dependency::kService, ComponentState::kUp, ""});
    report.Set("database", {Dependency::kDatabase, database,
                            database == ComponentState::kUp ? "" : "connection refused"});
    report.Set("store:2", {Dependency::kStores, store,
                           store == ComponentState::kUp ? "" : "connection refused"});
    return report;
  };
  struct Case {
    const char* name;
    std::string url;
    // Built when the case runs: GCC 12 sees maps inside an array of
    // aggregates as maybe uninitialised.
    std::function<ReadinessReport()> report;
    long status;
    std::string body;
  } cases[] = {
      {"starting",
       early + "/ready",
       {},
       503,
       R"({"components":{"service":{"detail":"starting","required":true,"state":"down"}},)"
       R"("down":{"service":"starting"},"status":"not ready"})"},
      {"database down", base + "/ready",
       [&] { return serving(ComponentState::kDown, ComponentState::kUp); }, 503,
       R"({"components":{"database":{"detail":"connection refused","required":true,"state":"down"},)"
       R"("service":{"required":true,"state":"up"},"store:2":{"required":false,"state":"up"}},)"
       R"("down":{"database":"connection refused"},"status":"not ready"})"},
      {"store down", base + "/ready",
       [&] { return serving(ComponentState::kUp, ComponentState::kDown); }, 200,
       R"({"components":{"database":{"required":true,"state":"up"},)"
       R"("service":{"required":true,"state":"up"},)"
       R"("store:2":{"detail":"connection refused","required":false,"state":"down"}},)"
       R"("status":"ready"})"},
      {"shutting down", base + "/ready", [] { return ServiceNotReady("shutting down"); }, 503,
       R"({"components":{"service":{"detail":"shutting down","required":true,"state":"down"}},)"
       R"("down":{"service":"shutting down"},"status":"not ready"})"},
      {"live while starting", early + "/live", nullptr, 200, R"({"status":"live"})"},
      {"live while shutting down", base + "/live", [] { return ServiceNotReady("shutting down"); },
       200, R"({"status":"live"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty report function, written as {} or nullptr in the table, leaves a default report.
    // Those cases query the listener that has no callback, so the value does not reach their
    // answer.
    current = c.report ? c.report() : ReadinessReport();
    auto r = rest::testing::Curl("GET", c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    // The type and no-store must hold for the 503 answers and for /live as well, so that no cache
    // serves an outdated state.
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  listener.Shutdown();
  starting.Shutdown();
}

}  // namespace
}  // namespace tessaline::service
