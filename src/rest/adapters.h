#pragma once
// The chain every routed request passes through. An adapter wraps a handler
// in another; Adapt applies a list of them and encloses the result in the
// clearing wrapper that discards the request's context at the end.
//
// In the order a request meets them:
//   WithContext          the request context, with the deadline of "timeout"
//   Logger               debug lines around the request (no secrets)
//   ContextErrorAdapter  answers the error a handler recorded in the context
//   ValidateAuthToken    token and role check (auth/validate_auth_token.h)
//   ErrorHandler         answers the error a RestHandler returned

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/rest/handler_error.h"
#include "src/rest/http.h"

namespace tessaline::rest {

using Adapter = std::function<Handler(Handler)>;

// Applies `adapters` in list order, each wrapping the result of the previous
// one, so the last of the list is the outermost; then adds the clearing
// wrapper.
Handler Adapt(Handler handler, const std::vector<Adapter>& adapters);

Handler WithContext(Handler next);
Handler Logger(Handler next);
Handler ContextErrorAdapter(Handler next);

// Handlers that report failure by returning it.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual HandlerResult ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Calls the RestHandler and, when it returns an error, answers it at once.
Handler ErrorHandler(std::shared_ptr<RestHandler> handler);

// For routes whose body is data (a chunk, a list of chunks), outside the
// whole chain: the form parsing leaves the body to the handler whatever its
// Content-Type (Request::LeaveBodyToHandler). BodyIsData bounds nothing
// (the handler does); DataBody also refuses a body declared longer than
// `limit` bytes before anything reads it, with the error `refusal` makes of
// the announced length (by default ErrInputError, 400, "Request body too
// large").
Adapter BodyIsData();
using BodyRefusal = std::function<platform::ErrorT(std::uint64_t declared, std::size_t limit)>;
Adapter DataBody(std::size_t limit, BodyRefusal refusal = {});

// Requests of one kind in progress at once, up to a limit: the chunk
// requests that hold, or are about to take, a chunk buffer (the limit is
// taken before the buffer is, so that a burst of uploads is refused instead
// of each allocating 5 MiB); the deletions that decode a list of chunks; the
// validations and container listings, which wait on a store the caller
// names. `what` names them in the refusal ("Too many chunk requests in
// progress (limit 250)"). A limit of 0 admits everything.
class Admission {
 public:
  explicit Admission(std::size_t limit, std::string what = "chunk requests")
      : limit_(limit), what_(std::move(what)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // False when `limit` requests are in already.
  bool TryEnter();
  void Leave() { inUse_.fetch_sub(1); }
  std::size_t InUse() const { return inUse_.load(); }
  std::size_t Limit() const { return limit_; }
  const std::string& What() const { return what_; }
  // Requests refused since the start.
  std::uint64_t Refused() const { return refused_.load(); }

 private:
  const std::size_t limit_;
  const std::string what_;
  std::atomic<std::size_t> inUse_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// Runs the request within `admission`, or answers it at once with
// ErrServiceBusy (503, with "Retry-After: 1") when the admission is full.
Adapter Admit(std::shared_ptr<Admission> admission);

// A response writer that passes everything on and logs the status when the
// handler sets it (a status implied by the first Write is not logged).
class ResponseLogger : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& w) : w_(w) {}
  Fields& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override { w_.Write(data); }

 private:
  ResponseWriter& w_;
};

// The text the Logger adapter writes for a request: method, URL, protocol,
// headers, content length and remote address. Authorization values and
// access tokens in the query are replaced by "[redacted]".
std::string DumpRequest(const Request& r);

}  // namespace tessaline::rest
