#pragma once
// Access tokens for the service's external routes: HS256 JSON Web Tokens
// keyed with the master key as this host obtains it at start-up, with the
// claims "type", "sub", "roles" and "exp".

#include <string>

namespace tessaline::tools {

struct TokenClaims {
  std::string subject;
  std::string type = "uauth";  // "uauth" (user) or "sauth" (service)
  std::string role;
  long long expiresIn = 3600;  // seconds; 0: no expiry
};

// The signed token; fails the command when no master key is held.
std::string MintWithMasterKey(const TokenClaims& claims);

}  // namespace tessaline::tools
