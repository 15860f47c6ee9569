#pragma once
// Access tokens: compact JSON Web Signatures (RFC 7515) whose payload is a
// claims map (RFC 7519), signed with HMAC (HS256, HS384 or HS512) under the
// service master key.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/platform/result.h"
#include "src/rest/http.h"

namespace tessaline::rest::auth {

// The token's payload: a JSON object.
using Claims = nlohmann::json;

// Parses and verifies a compact token with `key` as the HMAC key (the header
// is read to learn the algorithm; the payload only once the signature
// verified), then checks "exp" (must lie after `now`) and "nbf" (must not lie
// after `now`) without leeway. The error is plain, with the reason as its
// text; a token signed with a known algorithm other than HS256/384/512 fails
// with "Unexpected signing method: " and the algorithm's name.
platform::Result<Claims> VerifyToken(std::string_view token, std::string_view key,
                                     std::chrono::system_clock::time_point now);

// The token of a request: the Authorization header without a leading
// "bearer " (any letter case), or, when that header is absent or empty, the
// request parameter "access_token" (query or form body). "" when none.
std::string ExtractToken(Request& r);

// Finds the request's token and verifies it against the master key. Fails
// with ErrTokenInvalidOrExpired, "User provided token invalid", the reason
// attached.
platform::Result<Claims> ValidateReqToken(Request& r);

// Whether the claims' role may call `url` (path and query as received),
// according to the route-permission table and the role hierarchy.
bool ValidateAuthorization(std::string_view url, const Claims& claims);

}  // namespace tessaline::rest::auth
