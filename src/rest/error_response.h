#pragma once
// How a failure becomes an HTTP answer: the status of its code and the JSON
// body {"error":{"code":...,"message":...,"detail":...}} followed by a newline.

#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "src/platform/json_encode.h"
#include "src/rest/handler_error.h"
#include "src/rest/http.h"

namespace tessaline::rest {

// The JSON error body.
struct ErrResponse {
  platform::RestErrorT Err;  // "error"
};

// Strings of the bodies are written by the one JSON writer of the tree.
using platform::json::AppendJSONString;

// The JSON text of the body, without the trailing newline.
std::string MarshalErrResponse(const ErrResponse& response);

// Writes the answer for `err`:
//   - a coded error: the status of its code, body ErrResponse filled by
//     PopulateRestError;
//   - a peer service's answer: its status, body its PeerError text;
//   - an uncoded error: 500, body ErrResponse with code "ErrInternalError",
//     the error's text as message and an empty detail.
// Each with Content-Type "application/json; charset=UTF-8" and
// X-Content-Type-Options "nosniff", the body ending in a newline.
void setHTTPErrorResponse(ResponseWriter& w, const HandlerError& err);

}  // namespace tessaline::rest
