#pragma once
// The service-account OAuth flow of the GCS client: an RS256-signed JWT
// assertion exchanged at the key's token_uri for an access token
// (grant_type urn:ietf:params:oauth:grant-type:jwt-bearer), and the token
// source that caches that token per account key and renews it before it
// expires.
//
// One token source per key (client e-mail, private key, token URI, scope) in
// the process: the account object and all its container connectors are built
// from the same key file, and they share the source and so the token. The
// source lives while a client holds it; a changed key makes a new one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/gcs/key_file.h"
#include "src/providers/http/client.h"
#include "src/providers/http/retry.h"

namespace tessaline::providers::gcs {

// The scopes a token may be asked for: objects and buckets read and written
// (enough for every operation of the provider), or full control.
inline constexpr std::string_view kScopeReadWrite =
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kScopeFullControl =
    "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// How long an assertion is valid (iat to exp).
inline constexpr std::chrono::seconds kAssertionLifetime{3600};
// A token is renewed this long before its expiry, so that no request goes
// out with a token that expires on the way.
inline constexpr std::chrono::seconds kRefreshMargin{60};

// The signed assertion "header.claims.signature": header {"alg":"RS256",
// "typ":"JWT"[,"kid"]}, claims {iss = client e-mail, scope, aud = token URI,
// iat = now, exp = now + 1 hour}.
platform::Result<std::string> MakeAssertion(const ServiceAccountKey& key, std::string_view scope,
                                            std::chrono::system_clock::time_point now);

// The token request: a form POST of the grant type and the assertion. The
// body is owned by the request value.
struct TokenRequest {
  http::Request http;
  std::shared_ptr<const std::string> ownedBody;
};
platform::Result<TokenRequest> BuildTokenRequest(std::string_view tokenUri,
                                                 std::string_view assertion);

struct AccessToken {
  std::string token;
  std::chrono::steady_clock::time_point expiry;
};

// Reads a 2xx answer of the token endpoint: {"access_token", "expires_in",
// "token_type"}. Without "expires_in" the token counts for an hour.
platform::Result<AccessToken> ParseTokenAnswer(std::string_view body,
                                               std::chrono::steady_clock::time_point now);

class TokenSource {
 public:
  // The process's source for `key` and `scope`, made on first use. `http`
  // and `retry` serve the token requests of a new source.
  static std::shared_ptr<TokenSource> Shared(const ServiceAccountKey& key, std::string_view scope,
                                             std::shared_ptr<http::Client> http,
                                             http::RetryPolicy retry);

  // A token valid for at least kRefreshMargin more: the cached one, or a new
  // one from the token endpoint. Concurrent callers wait for one exchange
  // (each only while its own context lives) instead of each making one.
  // Failures are the texts of the oauth2 library callers know, for example
  // "oauth2: cannot fetch token: 400 Bad Request\nResponse: {...}".
  platform::Result<std::string> Token(const platform::Context& ctx);
  // Forgets `token` if it is the cached one (the store refused it).
  void Invalidate(const std::string& token);
  // Token exchanges made so far (tests).
  int Exchanges() const;

  TokenSource(ServiceAccountKey key, std::string scope, std::shared_ptr<http::Client> http,
              http::RetryPolicy retry);

 private:
  platform::Result<AccessToken> Exchange(const platform::Context& ctx) const;

  const ServiceAccountKey key_;
  const std::string scope_;
  const std::shared_ptr<http::Client> http_;
  const http::RetryPolicy retry_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  AccessToken cached_;
  bool fetching_ = false;
  int exchanges_ = 0;
};

}  // namespace tessaline::providers::gcs
