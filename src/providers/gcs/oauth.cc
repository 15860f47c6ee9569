/*
 * Obtains access tokens for a service-account key and shares them between callers.
 * TokenSource::Shared hands out one source per key and scope; its Token method returns the cached
 * token or lets one caller at a time run Exchange, which signs an assertion, posts it to the token
 * address and parses the answer. mu_ guards the cached token, the fetching flag and the counter,
 * and is released during the network call. Assertions carry system-clock times because the server
 * compares them with real time, while a cached token's expiry uses the steady clock, so setting
 * the wall clock does not disturb it.
 */
#include "src/providers/gcs/oauth.h"

#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "src/platform/json_decode.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/http/json.h"
#include "src/providers/http/url.h"
#include "src/security/digest.h"

namespace tessaline::providers::gcs {

namespace json = platform::json;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCannotFetch = "oauth2: cannot fetch token: ";

}  // namespace

Result<std::string> MakeAssertion(const ServiceAccountKey& key, std::string_view scope,
                                  std::chrono::system_clock::time_point now) {
  if (!key.privateKey) return ErrorT::Plain("oauth2: no private key to sign with");
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.privateKeyId.empty()) header["kid"] = key.privateKeyId;
  // Whole seconds since the epoch, as JWT times are: 1700000000 here gives an "exp" of 1700003600.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json claims = {{"iss", key.clientEmail},
                                 {"scope", std::string(scope)},
                                 {"aud", key.tokenUri},
                                 {"iat", iat},
                                 {"exp", iat + kAssertionLifetime.count()}};
  // The signature covers exactly these encoded bytes, so this one string is both signed and sent;
  // dumping the JSON again for sending would risk a mismatch.
  const std::string signingInput =
      security::Base64Url(header.dump()) + "." + security::Base64Url(claims.dump());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  // Without an output buffer EVP_DigestSign only reports the largest signature size, 256 bytes for
  // a 2048-bit key. The second call below does the signing.
  if (!md ||
      EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.privateKey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return ErrorT::Plain("oauth2: cannot sign the token assertion");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return ErrorT::Plain("oauth2: cannot sign the token assertion");
  }
  // The signing call stored the actual size in length; unused zero bytes must not be encoded with
  // the signature.
  signature.resize(length);
  return signingInput + "." + security::Base64Url(signature);
}

Result<TokenRequest> BuildTokenRequest(std::string_view tokenUri, std::string_view assertion) {
  const std::optional<http::UrlParts> parts = http::ParseUrl(tokenUri);
  // Plain http is accepted at this point; limiting it to the emulator is the job of CheckTokenUri.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return ErrorT::Plain(std::string(kCannotFetch) + "token_uri is not an http(s) address");
  }
  TokenRequest r;
  r.ownedBody =
      std::make_shared<const std::string>("grant_type=" + http::UriEncode(kJwtBearerGrant, false) +
                                          "&assertion=" + http::UriEncode(assertion, false));
  r.http.method = "POST";
  r.http.url = std::string(tokenUri);
  r.http.headers.push_back({"Host", parts->HostHeader()});
  r.http.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The span points into the string held by ownedBody. Moving the TokenRequest keeps it valid,
  // since the string itself stays put, but whoever takes http out must hold ownedBody as long as
  // the request is in use.
  r.http.body = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(r.ownedBody->data()), r.ownedBody->size());
  return r;
}

Result<AccessToken> ParseTokenAnswer(std::string_view body, SteadyClock::time_point now) {
  Result<json::Json> doc = http::ParseJsonDocument(body);
  if (!doc.ok() || !doc->is_object()) {
    return ErrorT::Plain(std::string(kCannotFetch) + "cannot read the token answer");
  }
  AccessToken t;
  std::int64_t expiresIn = 3600;
  if (!json::Get(*doc, "access_token", t.token).ok() ||
      !json::Get(*doc, "expires_in", expiresIn).ok()) {
    return ErrorT::Plain(std::string(kCannotFetch) + "cannot read the token answer");
  }
  if (t.token.empty()) return ErrorT::Plain("oauth2: server response missing access_token");
  // With "expires_in" 3600, Token serves this value from its cache for just under 3540 seconds,
  // because kRefreshMargin is taken off. A lifetime of 60 seconds or less still reaches the caller
  // that fetched it but is never served from the cache.
  t.expiry = now + std::chrono::seconds(expiresIn);
  return t;
}

std::shared_ptr<TokenSource> TokenSource::Shared(const ServiceAccountKey& key,
                                                 std::string_view scope,
                                                 std::shared_ptr<http::Client> http,
                                                 http::RetryPolicy retry) {
  static std::mutex mu;
  // Weak pointers keep the map from prolonging a source's life: it ends with its last holder, and
  // the next call to Shared drops the entry.
  static std::map<std::string, std::weak_ptr<TokenSource>> sources;
  // The digest stands in for the private key, keeping key text out of the map. http and retry are
  // not part of the identity, so a later caller gets the existing source with the client and
  // policy it was first made with.
  const std::string id =
      key.tokenUri + "\n" + key.clientEmail + "\n" + key.keyDigest + "\n" + std::string(scope);
  // Held across both lookup and insertion, so two first callers cannot each create a source.
  std::lock_guard lock(mu);
  std::erase_if(sources, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = sources.find(id); it != sources.end()) {
    // Can still come back null after the clean-up above, since the last holder may let go at any
    // moment without taking this mutex. The entry is then replaced below.
    if (std::shared_ptr<TokenSource> source = it->second.lock()) return source;
  }
  auto source =
      std::make_shared<TokenSource>(key, std::string(scope), std::move(http), std::move(retry));
  sources[id] = source;
  return source;
}

TokenSource::TokenSource(ServiceAccountKey key, std::string scope,
                         std::shared_ptr<http::Client> http, http::RetryPolicy retry)
    : key_(std::move(key)),
      scope_(std::move(scope)),
      http_(std::move(http)),
      retry_(std::move(retry)) {}

int TokenSource::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

void TokenSource::Invalidate(const std::string& token) {
  std::lock_guard lock(mu_);
  // Comparing first protects a newer token: if a request made with token A is refused after B has
  // been cached, B stays.
  if (cached_.token == token) cached_ = AccessToken{};
}

Result<std::string> TokenSource::Token(const Context& ctx) {
  // Reads cached_, so mu_ must be held at each call.
  auto valid = [this] {
    return !cached_.token.empty() && SteadyClock::now() + kRefreshMargin < cached_.expiry;
  };
  {
    std::lock_guard lock(mu_);
    if (valid()) return cached_.token;
  }
  // Wakes this caller's wait below when its context ends.
  platform::CancelCallback wake = ctx.OnCancel([this] { changed_.notify_all(); });
  // Declared after wake and so released before it is destroyed: the callback is never unregistered
  // with mu_ held.
  std::unique_lock lock(mu_);
  // Rechecks everything after each wake-up. The token is tested before the context, so a caller
  // whose context has just ended still gets a token that is ready. After a failed exchange the
  // waiters find no token and no fetch running, and one of them leaves the loop to try for itself.
  for (;;) {
    if (valid()) return cached_.token;
    if (!fetching_) break;
    if (platform::ContextErr err = ctx.Err(); err != platform::ContextErr::kNone) {
      return ContextError(err == platform::ContextErr::kCanceled ? http::Failure::kCanceled
                                                                 : http::Failure::kDeadline);
    }
    // The bound only covers a wake-up lost between the check and the wait.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Set under the same lock that saw it false, so a single caller proceeds. No return may come
  // between here and the reset below, or later callers would wait until their contexts end.
  fetching_ = true;
  lock.unlock();
  Result<AccessToken> got = Exchange(ctx);
  lock.lock();
  fetching_ = false;
  ++exchanges_;
  // A failure leaves the cache as it was and its error goes only to this caller; the counter above
  // includes failed exchanges.
  if (got.ok()) cached_ = *got;
  changed_.notify_all();
  if (!got.ok()) return std::move(got).error();
  return got->token;
}

// Runs without mu_ and therefore touches only the const members. The assertion is signed once, and
// each request that build makes carries the same one.
Result<AccessToken> TokenSource::Exchange(const Context& ctx) const {
  Result<std::string> assertion = MakeAssertion(key_, scope_, std::chrono::system_clock::now());
  if (!assertion.ok()) return std::move(assertion).error();
  std::shared_ptr<const std::string> owned;
  auto build = [&]() -> Result<http::Request> {
    Result<TokenRequest> r = BuildTokenRequest(key_.tokenUri, *assertion);
    if (!r.ok()) return std::move(r).error();
    // Kept outside the lambda because the returned request only points at the body bytes, which
    // must last while Execute sends them.
    owned = r->ownedBody;
    return std::move(r->http);
  };
  http::StringSink body(1 << 20);
  Result<http::Exchange> x =
      http_->Execute(ctx, build, &body, http::OutcomeClassifier(&ClassifyOutcome), retry_);
  if (!x.ok()) return std::move(x).error();
  const http::Attempt& a = x->last;
  if (!x->Succeeded()) {
    // Separates an exchange that was stopped or broke in transport from one the server answered
    // with an error status, whose status line and body are reported further down.
    if (x->stoppedBy != http::Failure::kNone || a.failure != http::Failure::kNone) {
      const ErrorT transport = ExchangeError(*x, "Post", key_.tokenUri, NotFound::kApiError);
      // A text starting with "context " does not name the request, so the method and address are
      // put in front; other transport texts are used as they come.
      return ErrorT::Plain(std::string(kCannotFetch) +
                           (transport.Error().starts_with("context ")
                                ? "Post \"" + key_.tokenUri + "\": " + transport.Error()
                                : transport.Error()));
    }
    return ErrorT::Plain(std::string(kCannotFetch) + StatusLine(a.head.status) +
                         "\nResponse: " + a.errorBody);
  }
  return ParseTokenAnswer(body.body(), SteadyClock::now());
}

}  // namespace tessaline::providers::gcs
