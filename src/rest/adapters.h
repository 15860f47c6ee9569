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
