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
  long long expiresIn = 3600;  // seconds; 0: no expiry (tessaline-admin's --no-expiry)
};

// The token of `claims` signed with `key`; "exp" is now + expiresIn, absent
// for 0.
std::string MintToken(const TokenClaims& claims, const std::string& key);

// The signed token; fails the command when no master key is held.
std::string MintWithMasterKey(const TokenClaims& claims);

}  // namespace tessaline::tools
