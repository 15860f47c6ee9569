#pragma once
// The outcome of a plain request handler (one that answers through
// ContextErrorAdapter). It starts as ErrInternalError with the handler's
// "Bug in ..." text, so a path that forgets to set it is answered as a bug
// rather than as a success, and it is recorded in the request context when
// the handler ends, whatever path it ends on.
//
//   RecordedOutcome outcome(r, "Bug in XHandler, error code not updated properly");
//   if (bad) return outcome.Fail(platform::New(codes::ErrInputError, "..."));
//   outcome.Succeed();

#include <string>
#include <utility>

#include "src/platform/error.h"
#include "src/platform/error_codes.h"
#include "src/rest/handler_error.h"
#include "src/rest/http.h"
#include "src/rest/request_context.h"

namespace tessaline::rest {

class RecordedOutcome {
 public:
  RecordedOutcome(const Request& r, std::string bugText)
      : r_(r), outcome_(platform::New(platform::codes::ErrInternalError, std::move(bugText))) {}
  ~RecordedOutcome() {
    if (outcome_) SetRestHandlerError(r_, outcome_);
  }
  RecordedOutcome(const RecordedOutcome&) = delete;
  RecordedOutcome& operator=(const RecordedOutcome&) = delete;

  void Fail(HandlerError err) { outcome_ = std::move(err); }
  void Succeed() { outcome_.reset(); }

 private:
  const Request& r_;
  HandlerResult outcome_;
};

}  // namespace tessaline::rest
