#pragma once
// The token-checking adapter of the routes that need an access token.

#include "src/rest/http.h"

namespace tessaline::rest::auth {

// Verifies the request's token, its "type" ("uauth" or "sauth"), its "sub"
// (a text) and "roles" (a text when present), and the role required for the
// request's path. On success stores "user" and "role" in the request context
// and calls `next`; otherwise records the failure with SetRestHandlerError
// (ContextErrorAdapter answers it with 401) and does not call `next`.
Handler ValidateAuthToken(Handler next);

}  // namespace tessaline::rest::auth
