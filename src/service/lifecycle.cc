/*
 * Starts the data service, runs it and takes it down. Main brings the parts up in order of
 * dependence (signals, diagnostics, keys, database, CAL layer, sweep, pinger, REST server) and
 * then blocks in the REST listener; an error on the way ends the process through Fatal. A detached
 * thread waits for SIGINT or SIGTERM and runs Shutdown, which stops the parts in an order of its
 * own. The two threads meet through mu_ and cv_: serving_ tells Shutdown that there is something
 * to stop, stopping_ tells Main and Readiness that it has begun, and stopped_ lets Main return.
 */
#include "src/service/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/cal/cal.h"
#include "src/cal/key_selection.h"
#include "src/db/sql_db_state.h"
#include "src/db/store_settings.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/env.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"
#include "src/platform/zk/czk.h"
#include "src/providers/registry.h"
#include "src/rest/http_rest.h"
#include "src/security/keys.h"
#include "src/service/process_stats.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;

clog::LogFields Data(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, clog::op::kInit, where);
}

// Deletions decoding their lists at once, unless TESSALINE_MAX_DELETE_REQUESTS
// says otherwise.
constexpr std::size_t kDefaultDeleteRequests = 16;

// A metadata request to the brokers must come back within the probe's wait.
constexpr std::chrono::seconds kQueueProbeTimeout{2};

// The ping gets what is left of the context's deadline, or kProbeTimeout without one. There are
// two ways to fail: the call itself returns an error, or it answers false, which is turned into an
// error here.
platform::Status PingStore(const platform::Context& ctx, const providers::CloudProvider& provider) {
  const auto left = ctx.Deadline() ? *ctx.Deadline() - std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::duration(kProbeTimeout);
  auto answered = provider.Store().PingWithTimeOut(ctx, left);
  if (!answered.ok()) return answered.error();
  if (!*answered) return platform::ErrorT::Plain("the store did not accept the account's ping");
  return platform::Ok();
}

// The admission limits' figures in /metrics.
std::vector<platform::metrics::SampledFamily> LimitMetrics(rest::HTTPRest& rest) {
  using platform::metrics::SampledFamily;
  using platform::metrics::Type;
  return {
      SampledFamily{
          "tessaline_admission_refusals_total",
          "Requests refused with 503 by an admission limit: chunk requests over the "
          "chunk-request limit, deletions over the deletion limit, validations and container "
          "listings over the validation limit, connections over the connection limit.",
          Type::kCounter,
          {{{{"limit", "chunk_requests"}}, static_cast<double>(rest.chunkAdmission->Refused())},
           {{{"limit", "delete_requests"}}, static_cast<double>(rest.deleteAdmission->Refused())},
           {{{"limit", "validations"}}, static_cast<double>(rest.validationAdmission->Refused())},
           {{{"limit", "connections"}}, static_cast<double>(rest.RefusedConnections())}}},
      SampledFamily{"tessaline_chunk_requests_in_progress",
                    "Uploads and downloads admitted and not yet answered.",
                    Type::kGauge,
                    {{{}, static_cast<double>(rest.chunkAdmission->InUse())}}},
      SampledFamily{"tessaline_validations_in_progress",
                    "Validations and container listings admitted and not yet answered.",
                    Type::kGauge,
                    {{{}, static_cast<double>(rest.validationAdmission->InUse())}}},
      SampledFamily{"tessaline_http_connections_open",
                    "REST connections open.",
                    Type::kGauge,
                    {{{}, static_cast<double>(rest.Connections().size())}}},
  };
}

}  // namespace

std::string ProductDatabaseName() {
  const char* name = std::getenv("TESSALINE_DB_NAME");
  return name != nullptr && *name != '\0' ? std::string(name) : std::string(db::kProductDatabase);
}

namespace {

// Reads a whole number, or gives the fallback: silently when the variable is unset or empty, with
// a warning when it is malformed. "64" gives 64 and "0" gives 0; "64k", "-1", " 64" and a number
// too large for size_t give the fallback.
std::size_t LimitFromEnvironment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text(value);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use and reports success for "64k", so the
  // end of the parse has to be checked as well.
  if (ec != std::errc() || end != text.data() + text.size()) {
    Data().Warnf("{}=\"{}\" is not a whole number; using {}", name, text, fallback);
    return fallback;
  }
  return n;
}

// The sweep's period: an hour unless TESSALINE_SWEEP_SECONDS says otherwise
// (tests sweep every second).
void SweepPeriodFromEnvironment(SweepOptions& options) {
  const std::size_t seconds = LimitFromEnvironment("TESSALINE_SWEEP_SECONDS", 0);
  if (seconds > 0) options.period = std::chrono::seconds(seconds);
}

}  // namespace

// Unlike the numeric limits, a malformed list is returned as an error instead of being replaced by
// the default, and Main ends the start on it.
platform::Result<std::shared_ptr<const rest::SourceNetworks>> InternalNetworksFromEnvironment() {
  const char* value = std::getenv("TESSALINE_INTERNAL_NETWORKS");
  if (value == nullptr || *value == '\0') return rest::DefaultInternalNetworks();
  auto parsed = rest::SourceNetworks::Parse(value);
  if (!parsed.ok()) return std::move(parsed).error();
  return std::make_shared<const rest::SourceNetworks>(std::move(*parsed));
}

// The defaults follow the sizes of the worker pools. With 20 data and 10 download workers there
// are 30 workers, giving 30 chunk requests, 30 + 10 = 40 chunk buffers and 2 * 30 = 60
// connections. Setting the chunk requests to 50 moves the buffer default to 60 but leaves the
// connections at 60, as these follow the workers.
ServiceLimits ServiceLimits::FromEnvironment() {
  const cal::CALOptions pools = cal::CALOptions::FromEnvironment();
  // Negative sizes count as 0; converted to size_t as they are, they would become huge limits.
  const auto workers =
      static_cast<std::size_t>(std::max(pools.dataWorkers, 0) + std::max(pools.downloadWorkers, 0));
  const auto downloads = static_cast<std::size_t>(std::max(pools.downloadWorkers, 0));
  ServiceLimits limits;
  limits.maxChunkRequests = LimitFromEnvironment("TESSALINE_MAX_CHUNK_REQUESTS", workers);
  limits.maxChunkBuffers =
      LimitFromEnvironment("TESSALINE_MAX_CHUNK_BUFFERS",
                           limits.maxChunkRequests == 0 ? 0 : limits.maxChunkRequests + downloads);
  limits.maxConnections = LimitFromEnvironment("TESSALINE_MAX_CONNECTIONS", 2 * workers);
  limits.maxDeleteRequests =
      LimitFromEnvironment("TESSALINE_MAX_DELETE_REQUESTS", kDefaultDeleteRequests);
  limits.maxValidations = static_cast<std::size_t>(std::max(pools.validationWorkers, 0));
  limits.minBodyRate =
      LimitFromEnvironment("TESSALINE_MIN_BODY_RATE", rest::ServerOptions{}.minBodyRate);
  return limits;
}

// Ends the process without running static destructors or exit handlers, which could pull state
// from under threads still running. _Exit need not flush the C streams, hence the fflush first.
void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

Service::Service() = default;
Service::~Service() = default;

// Does not return at any log level. Main relies on this: after a failed check it goes straight on
// to use the result.
void Service::Fatal(const platform::ErrorT& err, const std::string& message) {
  clog::LogFields(clog::mod::kData, clog::op::kInit, err).Fatalf("{}", message);
  // At log level panic the fatal call writes nothing and returns; a failed
  // start still ends with status 1.
  ExitProcess(1);
}

void Service::RegisterSignals() {
  // Blocked here, before any other thread starts, the two signals reach the
  // process only through the watcher's sigwait: no handler runs, and a
  // signal that nobody waits for any more stays pending and changes nothing.
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);

  // The first log call connects the logger to the configuration store for
  // the level.
  platform::czk::InstallLogLevelSource();
  Data().Debugf("Registered signal handlers (Interrupt only for now)..");

  // Nobody joins this thread, since without a signal it would wait for ever; Main waits for
  // stopped_ instead. It works on this object, which must therefore last as long as the thread
  // does.
  std::thread([this] {
    pthread_setname_np(pthread_self(), "signal-watcher");
    WatchSignals();
  }).detach();
}

// Takes one signal and then runs Shutdown on this ordinary thread, where locking, waiting and
// joining are allowed, as they would not be in a signal handler. sigwait returns non-zero on an
// error, and the loop then tries again.
void Service::WatchSignals() {
  int signal = 0;
  while (sigwait(&signals_, &signal) != 0) {
  }
  Data().Infof("Received SIGINT..");
  Shutdown();
}

int Service::Main() {
  // Before anything records a figure.
  platform::metrics::SetEnabled(platform::GetEnv("TESSALINE_METRICS") != "off");
  RegisterSignals();

  Data().Infof("Tessaline Data Service in action...");

  processMetrics_ = platform::metrics::AddSource([build = build] {
    std::vector<platform::metrics::SampledFamily> families = ProcessMetrics();
    families.push_back(BuildInfoMetric(build));
    return families;
  });
  // Read before the listener can answer /ready.
  readyRequirements_ = ReadinessRequirements::FromEnvironment();
  DiagnosticsOptions diagnostics;
  diagnostics.trace = &trace_;
  // rest_ is empty until start-up is nearly done, and the page then shows no connections. The
  // pointer is copied under mu_ and used after the lock is released; the copy keeps the server
  // alive meanwhile.
  diagnostics.connections = [this] {
    std::shared_ptr<rest::HTTPRest> rest;
    {
      std::lock_guard lock(mu_);
      rest = rest_;
    }
    return rest ? rest->Connections() : std::vector<rest::ConnectionInfo>{};
  };
  diagnostics.readiness = [this] { return Readiness(); };
  diagnostics_ = std::make_unique<DiagnosticsListener>(std::move(diagnostics));
  // Started ahead of the keys, the database and the brokers, so that /live and /ready already
  // answer while those are being set up; Readiness reports "starting" until probes_ is set.
  diagnostics_->Start();

  auto publicKey = security::ReadPublicFromKeyFiles("");
  if (!publicKey.ok()) Fatal(publicKey.error(), "Failed to initialize the verify keys");
  security::SetPublicKey(*publicKey);

  // The master key has to be in place before the database is opened, because the stored database
  // credential is sealed under it.
  if (platform::Status s = security::InitORVKeys(); !s.ok()) {
    Fatal(s.error(), "Failed to initialize the ORV key");
  }

  db::InitOptions init;
  init.database = ProductDatabaseName();
  if (platform::Status s = db::Instance().Init(db::ConfigStoreDBSettings(), init); !s.ok()) {
    Fatal(s.error(), fmt::format("Error initializing DB, exiting, err: {}\n", s.error().Error()));
  }

  auto layer = cal::NewCAL(cal::CALOptions::FromEnvironment());
  if (!layer.ok()) {
    Fatal(layer.error(), fmt::format("Error initializing kafka brokers, exiting, err: {}\n",
                                     layer.error().Error()));
  }
  cal_ = std::move(*layer);

  SweepPeriodFromEnvironment(sweepOptions);
  // The thread uses the layer, stop_ and ack_ without owning them, so they must stay in place
  // until Shutdown has joined it.
  sweep_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sweep");
    backGroundCleanupofObjectsandChunks(cal_.get(), stop_, ack_, sweepOptions);
  });

  cal::InitEncPolicyNotify();

  // The targets come from a callback instead of a fixed list, so stores that become known later
  // can be picked up. Each probe holds its own copy of the provider.
  pinger_ = std::make_unique<StorePinger>(
      [this] {
        std::vector<StorePinger::Target> targets;
        for (auto& [id, provider] : cal_->KnownStores()) {
          targets.push_back(
              {fmt::format("store:{}", id), [provider = provider](const platform::Context& ctx) {
                 return PingStore(ctx, provider);
               }});
        }
        return targets;
      },
      StorePinger::IntervalFromEnvironment());
  pinger_->Start();

  const ServiceLimits limits = ServiceLimits::FromEnvironment();
  platform::SetBufPoolCeiling(limits.maxChunkBuffers);
  auto rest = rest::NewHTTPRest(cal_.get());
  rest->serverOptions.port = rest::ListenPort();
  rest->UpdateDataServerGateway.paths = cal::GatewayPaths::FromEnvironment();
  rest->serverOptions.trace = &trace_;
  rest->serverOptions.maxConnections = limits.maxConnections;
  rest->serverOptions.minBodyRate = limits.minBodyRate;
  rest->chunkAdmission = std::make_shared<rest::Admission>(limits.maxChunkRequests);
  rest->deleteAdmission = std::make_shared<rest::Admission>(limits.maxDeleteRequests,
                                                            std::string(rest::kDeleteRequests));
  // As many validations are admitted as the layer's "validation" pool has
  // workers, so that an admitted one never waits for a worker.
  rest->validationAdmission =
      std::make_shared<rest::Admission>(limits.maxValidations, std::string(rest::kValidationsWhat));
  auto networks = InternalNetworksFromEnvironment();
  if (!networks.ok()) {
    Fatal(networks.error(), fmt::format("Invalid TESSALINE_INTERNAL_NETWORKS, exiting, err: {}\n",
                                        networks.error().Error()));
  }
  rest->internalNetworks = *networks;
  rest->InitializeDBConnection.reopen = [init] {
    return db::Instance().Init(db::ConfigStoreDBSettings(), init);
  };
  Data().Infof(
      "Limits: {} connections, {} chunk requests, {} chunk buffers, {} deletion requests, {} "
      "body bytes/s at least (0: none), {} validations",
      limits.maxConnections, limits.maxChunkRequests, limits.maxChunkBuffers,
      limits.maxDeleteRequests, limits.minBodyRate, rest->validationAdmission->Limit());
  // The registry outlives this function; the captured shared_ptr keeps the server alive for as
  // long as the source stays registered. Figures are read when /debug/pools is built.
  Diagnostics().Register("limits", [rest] {
    std::vector<rest::ConnectionInfo> open = rest->Connections();
    return DiagnosticsRegistry::Figures{
        {"connections", static_cast<std::int64_t>(open.size())},
        {"connections refused", static_cast<std::int64_t>(rest->RefusedConnections())},
        {"chunk requests", static_cast<std::int64_t>(rest->chunkAdmission->InUse())},
        {"chunk requests refused", static_cast<std::int64_t>(rest->chunkAdmission->Refused())},
        {"deletion requests", static_cast<std::int64_t>(rest->deleteAdmission->InUse())},
        {"deletion requests refused", static_cast<std::int64_t>(rest->deleteAdmission->Refused())},
        {"validations", static_cast<std::int64_t>(rest->validationAdmission->InUse())},
        {"validations refused", static_cast<std::int64_t>(rest->validationAdmission->Refused())},
        {"chunk buffers", static_cast<std::int64_t>(platform::LiveBufCount())},
        {"chunk buffer ceiling", static_cast<std::int64_t>(platform::BufPoolCeiling())},
    };
  });
  limitsMetrics_ = platform::metrics::AddSource([rest] { return LimitMetrics(*rest); });
  auto probes = BuildProbes();
  // The second callback checks that the REST port answers and, if it does, that the worker pools
  // do too; each check is given the full timeout, they do not share it.
  systemd_ =
      SystemdWatch::FromEnvironment({[rest] { return rest->WaitForListener(); },
                                     [this](std::uint16_t port, std::chrono::milliseconds timeout) {
                                       if (platform::Status s = RestAnswers(port, timeout); !s.ok())
                                         return s;
                                       return cal_->PoolsAnswer(timeout);
                                     }});
  bool stopping = false;
  {
    // Published together under one lock: once serving_ is true, Shutdown may use rest_ and the
    // members set earlier, such as cal_, pinger_ and systemd_. Reading stopping_ in the same step
    // tells whether a signal came during start-up.
    std::lock_guard lock(mu_);
    probes_ = std::move(probes);
    rest_ = rest;
    serving_ = true;
    stopping = stopping_;
  }
  cv_.notify_all();
  // Do returns when the listener stops: it could not bind, or Shutdown
  // closed it. A shutdown that began during start-up closes nothing that
  // has not been started, so serving is skipped.
  platform::Status served = platform::Ok();
  if (!stopping) {
    // Its thread waits for the listener that Do binds; a Do that is skipped
    // binds nothing, so it is not started then.
    systemd_->Start();
    served = rest->Do();
  }

  std::unique_lock lock(mu_);
  // Do also returns once Shutdown closes the listener, while the later steps may still be running
  // on the watcher's thread. Returning before stopped_ is set could let the members they use be
  // destroyed under them.
  if (stopping_) {
    cv_.wait(lock, [&] { return stopped_; });
    return 0;
  }
  lock.unlock();
  // The listener stopped with no shutdown under way: it could not bind.
  Fatal(served.error(),
        fmt::format("The REST listener stopped, exiting, err: {}\n", served.error().Error()));
}

std::unique_ptr<ReadinessProbes> Service::BuildProbes() {
  std::vector<ReadinessCheck> checks;
  checks.push_back({"database", Dependency::kDatabase, [] {
                      auto state = db::Instance().State();
                      if (!state.ok()) return platform::Status(state.error());
                      return (*state)->db.Ping();
                    }});
  checks.push_back({"configstore", Dependency::kConfigStore, [] {
                      auto client = platform::czk::Handle();
                      if (client == nullptr) {
                        return platform::Status(platform::ErrorT::Plain("no session"));
                      }
                      if (client->State() != platform::zk::SessionState::kConnected) {
                        return platform::Status(
                            platform::ErrorT::Plain("the session is not connected"));
                      }
                      return platform::Ok();
                    }});
  checks.push_back({fmt::format("consumer:{}", cal_->Options().cloudAccountsTopic),
                    Dependency::kConsumers,
                    [cal = cal_.get()] { return cal->ConsumerReachable(kQueueProbeTimeout); }});
  checks.push_back({"consumer:EncryptionPolicy", Dependency::kConsumers,
                    [] { return cal::EncryptPolicy().NotifyReachable(kQueueProbeTimeout); }});
  return std::make_unique<ReadinessProbes>(std::move(checks));
}

ReadinessReport Service::Readiness() {
  ReadinessProbes* probes = nullptr;
  {
    std::lock_guard lock(mu_);
    // Shutdown sets stopping_ before its first step (the REST listener closes
    // in its third), and /ready says so until the diagnostics listener closes
    // last: no probe runs on a database being closed.
    if (stopping_) return ServiceNotReady("shutting down");
    if (!probes_) return ServiceNotReady("starting");
    // The probes are run outside mu_, so a slow dependency delays neither Main nor Shutdown at the
    // lock.
    probes = probes_.get();
  }
  // The probes and the pinger live until the process ends (the shutdown
  // stops the pinger but destroys neither).
  return ServingReport(*probes, *pinger_, readyRequirements_);
}

// Takes the parts down so that users stop before what they use: the sweep and the REST server
// first, then the policy consumer, the pinger and the layer, then the database. The diagnostics
// listener goes last so that /ready can report the shutdown. The first caller does the work; a
// later one returns at once, without waiting for it to finish.
void Service::Shutdown() {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  Data().Infof("Tessaline Data Service going down...");
  std::shared_ptr<rest::HTTPRest> rest;
  {
    std::unique_lock lock(mu_);
    // A signal during start-up is held here until Main has published the server; if the start
    // fails instead, Fatal ends the process and the wait with it.
    cv_.wait(lock, [&] { return serving_; });
    rest = rest_;
  }
  systemd_->Stopping();

  // Returns once the sweep has taken it: in its hourly wait or between two
  // rows, after the deletion in progress.
  (void)stop_.Send(true);
  rest->Shutdown();
  cal::EncryptPolicy().StopEncPolicyNotify();
  pinger_->Stop();
  cal_->Stop();
  db::Instance().Fini();
  diagnostics_->Shutdown();
  (void)ack_.Recv();
  if (sweep_.joinable()) sweep_.join();

  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace tessaline::service
