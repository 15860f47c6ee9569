#include "src/rest/auth/validate_auth_token.h"

#include <optional>
#include <string>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/rest/auth/token.h"
#include "src/rest/request_context.h"
#include "src/rest/request_trace.h"

namespace tessaline::rest::auth {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;

bool IsText(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string();
}

}  // namespace

Handler ValidateAuthToken(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (clog::Enabled(clog::Level::kDebug)) {
      clog::LogFields(clog::mod::kArest, clog::op::kJwtToken)
          .Debugf("{}", RedactURI(r.RequestURI()));
    }
    std::optional<platform::ErrorT> outcome;
    auto claims = ValidateReqToken(r);
    if (!claims.ok()) {
      outcome = platform::New(codes::ErrTokenInvalidOrExpired, "Token validataion failed",
                              claims.error());
    } else if (!IsText(*claims, "type") ||
               ((*claims)["type"] != "uauth" && (*claims)["type"] != "sauth")) {
      outcome = platform::New(codes::ErrTokenInvalidOrExpired, "Invalid token type");
    } else if (!ValidateAuthorization(r.RequestURI(), *claims)) {
      // A missing role, or one that is not a text, is refused here too.
      outcome = platform::New(codes::ErrAccessDenied, "Permission denied");
    } else if (!IsText(*claims, "sub") || !IsText(*claims, "roles")) {
      // Authorized, but the subject (or role) cannot be recorded in the
      // request context as a text: refuse it like a malformed token. This
      // comes after authorization, so that a token lacking the role is
      // answered "Permission denied" whatever its other claims.
      outcome = platform::New(codes::ErrTokenInvalidOrExpired, "Invalid token claims");
    } else {
      SetContext(r, GetContext(r)
                        .WithValue(RequestKey::kUser, (*claims)["sub"].get<std::string>())
                        .WithValue(RequestKey::kRole, (*claims)["roles"].get<std::string>()));
      next(w, r);
      return;
    }
    clog::LogFields(clog::mod::kArest, clog::op::kJwtToken, *outcome)
        .Errorf("{}", RedactURI(r.RequestURI()));
    SetRestHandlerError(r, *outcome);
  };
}

}  // namespace tessaline::rest::auth
