#pragma once
// The process: the start-up order, the signal watcher, serving, and the
// orderly shutdown.
//
// Start-up, strictly in this order: SIGINT and SIGTERM blocked and left to a
// watcher thread, the first log line (which connects the logger to the
// configuration store), the banner, the diagnostics listener, the public
// verification key, the master key, the database, the cloud layer, the
// hourly sweep, the encryption-policy subscription, and the REST server,
// which serves until the shutdown closes it. A failure of the key, database
// or cloud-layer step is fatal: logged at fatal level, exit status 1. So is
// a REST listener that stops without a shutdown (it could not bind): a
// supervisor sees the failure and restarts the service.
//
// The first SIGINT or SIGTERM runs Shutdown on the watcher thread: the
// sweep's stop request, the REST server's graceful stop (the requests in
// progress finish), the encryption-policy consumer, the cloud layer, the
// database, the diagnostics listener, and the sweep's acknowledgement. Later
// signals stay blocked and so change nothing. Main returns 0 once serving has
// ended and the shutdown has finished. Under systemd, READY=1 follows the
// REST listener's bind and STOPPING=1 opens the shutdown (systemd_watch.h).

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/platform/error.h"
#include "src/platform/metrics.h"
#include "src/platform/result.h"
#include "src/rest/request_trace.h"
#include "src/rest/source_networks.h"
#include "src/service/diagnostics.h"
#include "src/service/process_stats.h"
#include "src/service/readiness.h"
#include "src/service/sweep.h"
#include "src/service/systemd_watch.h"

namespace tessaline::cal {
class CAL;
}
namespace tessaline::rest {
class HTTPRest;
}

namespace tessaline::service {

// The name of the product database: TESSALINE_DB_NAME when set and not
// empty (several instances sharing one database server), else "ORVCore".
std::string ProductDatabaseName();

// The limits that keep an overload from exhausting the process, sized by
// default for the worker pools ("data" and "download worker", DATA_THREADS):
//   TESSALINE_MAX_CHUNK_REQUESTS  uploads and downloads in progress at once,
//       default the two pools' workers together (250): each can have a
//       worker; more are answered 503 before they take a buffer;
//   TESSALINE_MAX_CHUNK_BUFFERS   5 MiB chunk buffers that exist at once,
//       default the chunk requests plus the download workers (300, 1.5 GiB):
//       one per request, and a second for a download opening a sealed chunk;
//   TESSALINE_MAX_CONNECTIONS     REST connections served at once, default
//       twice the two pools' workers (500): room for deletions and idle
//       keep-alive connections beside the chunk requests; more are answered
//       503 and closed;
//   TESSALINE_MAX_DELETE_REQUESTS deletions in progress at once (the three
//       deletion routes together), default 16: each decodes its body as it
//       reads it, into a list of up to 2^20 chunks, and costs at most about
//       130 MiB (a 32 MiB body of one text), so 16 hold at most about 2 GiB;
//       more are answered 503 before they read their bodies;
//   TESSALINE_MIN_BODY_RATE       bytes a second below which a request body
//       counts as stalled, so that its connection may make room at the
//       connection cap (rest::ServerOptions::minBodyRate), default 16384.
// Each is a whole decimal number; 0 sets no limit. A value that does not
// parse keeps the default (with a warning).
//   TESSALINE_MAX_VALIDATIONS     validations and container listings at
//       once, default 16: the workers of the layer's "validation" pool (read
//       with the layer's options; 0 or below fails the start).
// The source networks allowed on the token-less internal routes:
// TESSALINE_INTERNAL_NETWORKS (comma-separated CIDR list) when set, else
// loopback and the private ranges. A value that does not parse fails.
platform::Result<std::shared_ptr<const rest::SourceNetworks>> InternalNetworksFromEnvironment();

struct ServiceLimits {
  std::size_t maxChunkRequests = 0;
  std::size_t maxChunkBuffers = 0;
  std::size_t maxConnections = 0;
  std::size_t maxDeleteRequests = 0;
  // Validations and container listings at once: the workers of the layer's
  // "validation" pool (TESSALINE_MAX_VALIDATIONS).
  std::size_t maxValidations = 0;
  std::uint64_t minBodyRate = 0;

  static ServiceLimits FromEnvironment();
};

// Ends the process at once with `status`, standard output flushed. Static
// destructors do not run: threads that may still log (the pools, the
// log-level watcher) end with the process.
[[noreturn]] void ExitProcess(int status);

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The whole life of the process; returns the exit status of a normal end
  // (fatal start-up failures end the process from inside). Call from the
  // main thread before any other thread exists, so that every thread
  // inherits the blocked signals.
  int Main();

  // The shutdown sequence; run once, by the signal watcher. A signal that
  // arrives during start-up is answered once start-up has reached serving.
  void Shutdown();

  // The sweep's settings (the period is one hour).
  SweepOptions sweepOptions;
  // What /metrics names as the running build (the program's --version).
  BuildDescription build;

 private:
  void RegisterSignals();
  // What /ready answers: not ready, "starting", until serving begins; not
  // ready, "shutting down", once the shutdown has; else the probes and the
  // stores' pings, judged by readyRequirements_.
  ReadinessReport Readiness();
  std::unique_ptr<ReadinessProbes> BuildProbes();
  void WatchSignals();
  [[noreturn]] void Fatal(const platform::ErrorT& err, const std::string& message);

  sigset_t signals_{};
  SweepChan stop_{0};
  SweepChan ack_{0};
  rest::RequestTrace trace_;
  std::unique_ptr<DiagnosticsListener> diagnostics_;
  std::unique_ptr<cal::CAL> cal_;
  std::thread sweep_;
  std::unique_ptr<StorePinger> pinger_;
  // TESSALINE_READY_REQUIRES, read before the diagnostics listener starts.
  ReadinessRequirements readyRequirements_;
  // The admission limits' figures in /metrics.
  platform::metrics::SourceHandle limitsMetrics_;
  // The process figures and the build in /metrics.
  platform::metrics::SourceHandle processMetrics_;
  // READY=1, the watchdog and STOPPING=1 for systemd; set before serving_.
  std::unique_ptr<SystemdWatch> systemd_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rest::HTTPRest> rest_;
  bool serving_ = false;                     // start-up has built the REST server
  bool stopping_ = false;                    // Shutdown has begun
  bool stopped_ = false;                     // Shutdown has finished
  std::unique_ptr<ReadinessProbes> probes_;  // set when serving begins
};

}  // namespace tessaline::service
