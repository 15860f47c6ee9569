#pragma once
// HTTP client for the cloud stores, on libcurl. One Client per store client
// (an account's or a container's); it keeps its connections open between
// calls, so a warm account sends every object over a connection it already
// has.
//
//   auto client = Client::New(options);            // once per store client
//   Attempt a = (*client)->Perform(ctx, request, &sink);   // one try
//   Exchange x = (*client)->Execute(ctx, build, &sink, classify, policy);  // with retries
//
// What the client does for every request:
// - bounds it by the context: its deadline ends the transfer, Cancel() ends
//   it at once (the transfer's wait is woken, not polled);
// - keeps connections alive: transfers run on pooled curl handles, each with
//   its own connection cache, so a handle that comes back from the pool finds
//   its connection still open;
// - takes the proxy from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY
//   and their lower-case forms), never for loopback or localhost;
// - verifies the peer against the system's trusted certificates plus those of
//   an extra PEM file, with the TLS versions of the site-wide TLS settings;
// - sends the request body straight from the caller's bytes and hands the
//   answer's body to a sink, so object bytes are never copied on our side.
//
// Safe for concurrent use: every call takes a handle of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/platform/tls/tls_settings.h"
#include "src/providers/http/message.h"
#include "src/providers/http/proxy_env.h"
#include "src/providers/http/retry.h"

namespace tessaline::providers::http {

struct ClientOptions {
  // PEM file whose certificates are trusted besides the system's. A file that
  // cannot be read is logged and skipped. Empty: none.
  std::string extraCaFile;
  // TLS protocol versions for the connections.
  platform::tls::TLSSettings tls;
  // The proxies to go through; none by default.
  ProxyEnv proxy;
  // Idle pooled handles (each with its open connection) kept for reuse.
  std::size_t maxIdleHandles = 64;
  // How long making a connection (TCP and TLS handshake) may take; zero for
  // curl's own limit. A connection not made in time is Failure::kConnect.
  std::chrono::milliseconds connectTimeout{0};
  // Tags of the client's own log lines (CA file, retries).
  std::string_view logModule = "DATA";
  std::string_view logOperation = "CLOUDPROVIDEROPERATION";
  // The provider label of the client's figures in /metrics ("s3", "gcs",
  // "azure").
  std::string_view metricsProvider = "store";
};

// Builds the request of one try. Called again before every retry, so that
// time-dependent parts (a signature's date) are fresh.
using RequestBuilder = std::function<platform::Result<Request>()>;

class Client {
 public:
  static platform::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One try of `request` under `ctx`. `sink` takes a 2xx body; null discards it.
  Attempt Perform(const platform::Context& ctx, const Request& request, BodySink* sink) const;

  // Tries under `policy` until `classify` calls a try final, the tries run
  // out, or the context's time does not allow the next backoff wait. A build
  // failure ends the exchange with that error.
  // The outcome `classify` gave the last try is recorded on the exchange.
  platform::Result<Exchange> Execute(const platform::Context& ctx, const RequestBuilder& build,
                                     BodySink* sink, const OutcomeClassifier& classify,
                                     const RetryPolicy& policy) const;
  // The same with a verdict alone; the outcome recorded is the one the
  // status and transport give (store_answer.h).
  platform::Result<Exchange> Execute(const platform::Context& ctx, const RequestBuilder& build,
                                     BodySink* sink, const Classifier& classify,
                                     const RetryPolicy& policy) const;

  // The number of extra CA certificates in force.
  std::size_t ExtraCaCount() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::providers::http
