/*
 * Turns a handler's failure into a complete HTTP answer. setHTTPErrorResponse chooses status and
 * body by the kind of error, and WriteErrorBody sends them, so it must be called before anything
 * else is written to the response.
 */
#include "src/rest/error_response.h"

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;

// Headers come first, then the status, then the body, since headers set after the status would be
// too late.
void WriteErrorBody(ResponseWriter& w, int status, std::string_view body) {
  w.Header().set("Content-Type", "application/json; charset=UTF-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string text(body);
  text += '\n';
  w.Write(text);
}

}  // namespace

std::string MarshalErrResponse(const ErrResponse& response) {
  std::string out = R"({"error":{"code":)";
  AppendJSONString(out, response.Err.Code);
  out += R"(,"message":)";
  AppendJSONString(out, response.Err.Message);
  out += R"(,"detail":)";
  AppendJSONString(out, response.Err.Detail);
  out += "}}";
  return out;
}

void setHTTPErrorResponse(ResponseWriter& w, const HandlerError& err) {
  if (const platform::PeerServiceError* peer = err.Peer()) {
    WriteErrorBody(w, peer->GetHTTPError(), peer->PeerError());
    return;
  }
  // Not null as long as no HandlerError is built from a null peer pointer.
  const platform::ErrorT& e = *err.Coded();
  ErrResponse response;
  if (!e.IsPlain()) {
    e.PopulateRestError(response.Err);
    WriteErrorBody(w, e.Code().GetHTTPError(), MarshalErrResponse(response));
    return;
  }
  // A plain error has no code to take a status from; its own text reaches the client as the
  // message.
  clog::LogFields(clog::mod::kRest, clog::op::kHandler)
      .Debugf("ErrorHandler: default - ErrUnknown: {}", e.Error());
  response.Err.Code = std::string(platform::codes::ErrInternalError);
  response.Err.Message = e.Error();
  WriteErrorBody(w, 500, MarshalErrResponse(response));
}

}  // namespace tessaline::rest
