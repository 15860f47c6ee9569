/*
 * Carries out the GCS JSON requests along one path: an operation gives Send a builder, Send runs
 * it through the HTTP client with token and retry rules, and the operation reads the collected
 * answer into its own type. SendExpectOk also turns every unsuccessful exchange into an error.
 * ReadObject and DeleteObject use Send directly, because a broken body or a 404 can still be a
 * valid result for them. Listings fetch one page per call, and the caller passes the page token
 * on. The operations are const; what changes behind them is the token source and the connection
 * counter.
 */
#include "src/providers/gcs/gcs_client.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "src/platform/log.h"
#include "src/providers/http/json.h"

namespace tessaline::providers::gcs {

namespace clog = platform::clog;
using Json = nlohmann::json;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

// RFC 3339 "2006-01-02T15:04:05[.000]Z"; the zero time when it does not parse.
std::chrono::system_clock::time_point ParseTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Scanning stops after the seconds, and the zone is not looked at: the fields are taken as UTC.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return {};
  }
  // The clock counts nanoseconds from 1970 in 64 bits (the years 1678 to
  // 2262); a year it cannot hold is no time either.
  if (year < 1700 || year > 2200) return {};
  // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm reads
  // the fields as UTC, where mktime would apply the machine's zone.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  auto tp = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    long long frac = 0;
    int digits = 0;
    for (std::size_t i = dot + 1;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9;
         ++i, ++digits) {
      frac = frac * 10 + (text[i] - '0');
    }
    // Scales the digits read to nanoseconds: ".25" gives frac 25 with 2 digits, and seven more
    // factors of ten make 250000000. Digits after the ninth are ignored, which keeps frac below
    // one second.
    for (int i = digits; i < 9; ++i) frac *= 10;
    // The clock's tick may be coarser than a nanosecond, so the cast is explicit and cuts off the
    // rest.
    tp += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(frac));
  }
  return tp;
}

// A missing key and a value of another type both read as empty text, so a listing without
// "nextPageToken" looks like the last page.
std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The JSON API writes 64-bit numbers (size, generation) as texts.
std::int64_t Int64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  std::int64_t v = 0;
  // The error code is not looked at because v keeps its 0 when nothing can be read or the number
  // does not fit. "1048576" gives 1048576, "abc" gives 0, and "12x" gives 12.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Never fails: an absent field stays empty or zero, so callers cannot tell a missing size from a
// size of 0. The checksum comes from the object's custom metadata and is there only if the
// uploader stored it.
ObjectAttrs ReadAttrs(const Json& o) {
  ObjectAttrs a;
  a.name = Text(o, "name");
  a.size = Int64(o, "size");
  a.generation = Int64(o, "generation");
  a.updated = ParseTime(Text(o, "updated"));
  if (auto m = o.find("metadata"); m != o.end() && m->is_object()) {
    if (auto v = m->find("md5chksum"); v != m->end() && v->is_string()) {
      a.md5chksum = v->get<std::string>();
    }
  }
  return a;
}

Result<Json> ParseAnswer(const http::StringSink& sink, std::string_view what) {
  Result<Json> doc = http::ParseJsonDocument(sink.body());
  if (!doc.ok()) {
    return ErrorT::Plain("storage: cannot read the " + std::string(what) +
                         " answer: " + doc.error().Error());
  }
  // Valid JSON of another kind, such as an array, must be refused here: find() on it returns
  // end(), and the answer would pass as an empty listing.
  if (!doc->is_object()) {
    return ErrorT::Plain("storage: cannot read the " + std::string(what) + " answer");
  }
  return doc;
}

}  // namespace

// The counter sits behind a pointer so that the const Send can add to it, and it is atomic so that
// concurrent requests can do so.
GcsClient::GcsClient(GcsClientConfig config, Endpoint endpoint, std::shared_ptr<http::Client> http,
                     std::shared_ptr<TokenSource> tokens)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      connections_(std::make_shared<std::atomic<long>>(0)) {}

Result<std::shared_ptr<GcsClient>> GcsClient::New(GcsClientConfig config) {
  Result<ServiceAccountKey> key = ParseServiceAccountKey(config.keyFile);
  if (!key.ok()) return std::move(key).error();
  config.keyFile.clear();  // nothing keeps the key's text
  // An endpoint given in the configuration wins over the public one.
  Result<Endpoint> endpoint =
      config.endpoint ? Result<Endpoint>(*config.endpoint) : PublicEndpoint();
  if (!endpoint.ok()) return std::move(endpoint).error();
  // The token address is checked where tokens are asked for; an endpoint
  // that takes none (an emulator) never sends the key's assertion anywhere.
  if (endpoint->authenticate) {
    if (platform::Status s = CheckTokenUri(key->tokenUri, config.emulatorHost); !s.ok()) {
      return std::move(s).error();
    }
  }
  http::ClientOptions options;
  options.logModule = clog::mod::kData;
  options.logOperation = clog::op::kGcsOperation;
  options.metricsProvider = "gcs";
  options.proxy = config.proxy;
  Result<std::shared_ptr<http::Client>> http = http::Client::New(std::move(options));
  if (!http.ok()) return std::move(http).error();
  // Stays null for an endpoint that takes no authentication; Send tests this pointer to decide
  // whether to add the Authorization header.
  std::shared_ptr<TokenSource> tokens;
  if (endpoint->authenticate) {
    // Must come before the return below, which moves `config` and `http` away. Token requests go
    // through the same HTTP client as the storage requests.
    tokens = TokenSource::Shared(*key, config.scope, *http, config.retry);
  }
  return std::shared_ptr<GcsClient>(
      new GcsClient(std::move(config), std::move(*endpoint), std::move(*http), std::move(tokens)));
}

// Runs one request with all its tries. The two lambdas share the locals: the builder records what
// was sent, and the classifier uses that to judge the answer. A store's refusal is not an error
// here; it comes back inside the exchange for the caller to judge.
Result<GcsClient::Sent> GcsClient::Send(const Context& ctx, const Builder& build,
                                        http::BodySink* sink) const {
  Sent sent;
  std::vector<std::shared_ptr<const std::string>> owned;  // keeps a try's body alive
  std::string token;
  auto builder = [&]() -> Result<http::Request> {
    Result<GcsRequest> r = build(endpoint_);
    if (!r.ok()) return std::move(r).error();
    // The request may point into these buffers, and `r` dies when the lambda returns, so they move
    // to the outer variable first.
    owned = std::move(r->owned);
    sent.method = r->http.method;
    sent.url = r->http.url;
    if (tokens_) {
      // Asked for inside the builder, so a try after Invalidate gets a fresh token instead of the
      // refused one.
      Result<std::string> t = tokens_->Token(ctx);
      if (!t.ok()) return std::move(t).error();
      token = std::move(*t);
      r->http.headers.push_back({"Authorization", "Bearer " + token});
    }
    return std::move(r->http);
  };
  int ambiguousTries = 0;
  bool renewed = false;
  auto classify = [&](const http::Attempt& a) {
    if (Ambiguous(a)) ++ambiguousTries;
    // A refused token (revoked, or expired on the way) is replaced once.
    if (tokens_ && !renewed && a.failure == http::Failure::kNone && a.head.status == 401) {
      // Set before the retry so that a second 401 goes on to Classify, which treats it as final;
      // otherwise an account the store keeps refusing would loop until the deadline.
      renewed = true;
      tokens_->Invalidate(token);
      return http::Verdict::kRetry;
    }
    return Classify(a);
  };
  Result<http::Exchange> x = http_->Execute(ctx, builder, sink, classify, config_.retry);
  if (!x.ok()) return std::move(x).error();
  connections_->fetch_add(x->newConnections);
  // The last try is taken out of the count, since only those before it matter: 503 then 404 gives
  // 1 - 0, true; a lone 503 gives 1 - 1, false.
  sent.earlierTryAmbiguous = ambiguousTries - (Ambiguous(x->last) ? 1 : 0) > 0;
  sent.exchange = std::move(*x);
  return sent;
}

Result<GcsClient::Sent> GcsClient::SendExpectOk(const Context& ctx, const Builder& build,
                                                http::BodySink* sink, NotFound notFound) const {
  Result<Sent> sent = Send(ctx, build, sink);
  if (!sent.ok()) return sent;
  // `notFound` only picks the text of a 404; the sink has been filled by the time this returns.
  if (!sent->exchange.Succeeded()) {
    return ExchangeError(sent->exchange, sent->method, sent->url, notFound);
  }
  return sent;
}

Result<BucketPage> GcsClient::ListBuckets(const Context& ctx, std::string_view project,
                                          std::string_view pageToken) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx,
      [&](const Endpoint& ep) {
        return BuildListBuckets(ep, project, pageToken, config_.pageSize);
      },
      &body, NotFound::kApiError);
  if (!sent.ok()) return std::move(sent).error();
  Result<Json> doc = ParseAnswer(body, "bucket listing");
  if (!doc.ok()) return std::move(doc).error();
  BucketPage page;
  if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
    for (const Json& b : *items) {
      // Entries that are not objects are skipped, but an object without a name adds an empty one.
      if (b.is_object()) page.names.push_back(Text(b, "name"));
    }
  }
  page.nextPageToken = Text(*doc, "nextPageToken");
  return page;
}

// `data` is a view that a retry reads again, so the caller must keep the bytes alive until the
// return. A 404 keeps the API's text, as it cannot mean that the object being written is missing.
Status GcsClient::InsertObject(const Context& ctx, std::string_view bucket, std::string_view key,
                               std::span<const std::uint8_t> data,
                               std::string_view md5Base64) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildInsertObject(ep, bucket, key, data, md5Base64); },
      &body, NotFound::kApiError);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Result<ObjectAttrs> GcsClient::GetObject(const Context& ctx, std::string_view bucket,
                                         std::string_view key) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildGetObject(ep, bucket, key); }, &body,
      NotFound::kObject);
  if (!sent.ok()) return std::move(sent).error();
  Result<Json> doc = ParseAnswer(body, "object");
  if (!doc.ok()) return std::move(doc).error();
  return ReadAttrs(*doc);
}

Result<ReadResult> GcsClient::ReadObject(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::int64_t generation,
                                         http::BodySink& sink) const {
  Result<Sent> sent = Send(
      ctx, [&](const Endpoint& ep) { return BuildReadObject(ep, bucket, key, generation); }, &sink);
  if (!sent.ok()) return std::move(sent).error();
  const http::Exchange& x = sent->exchange;
  const http::Attempt& a = x.last;
  const bool okHead = a.HeadSucceeded();
  // Past this test the head was a success and the context had not ended. Any other failure, such
  // as a connection lost halfway through the body, is handed back in the result, and the caller
  // has to check bodyFailure before using what the sink received.
  if (x.stoppedBy != http::Failure::kNone || !okHead || a.failure == http::Failure::kCanceled ||
      a.failure == http::Failure::kDeadline) {
    // No usable answer: the request failed (the context's end counts as a
    // failed request even when it came while the body was read).
    return ExchangeError(x, sent->method, sent->url, NotFound::kObject);
  }
  ReadResult r;
  r.bodyFailure = a.failure;
  r.bodyFailureText = a.failureText;
  r.bodyBytes = a.bodyBytes;
  return r;
}

// A 404 has two readings: after a 503 on an earlier try it gives Ok, while on the first try it
// gives kErrObjectNotExist.
Status GcsClient::DeleteObject(const Context& ctx, std::string_view bucket, std::string_view key,
                               std::int64_t generation) const {
  http::StringSink body;
  Result<Sent> sent = Send(
      ctx, [&](const Endpoint& ep) { return BuildDeleteObject(ep, bucket, key, generation); },
      &body);
  if (!sent.ok()) return std::move(sent).error();
  const http::Exchange& x = sent->exchange;
  if (x.Succeeded()) return platform::Ok();
  // An earlier try may have deleted the generation before its answer was
  // lost: its absence now is that try's success, not a missing object.
  if (x.stoppedBy == http::Failure::kNone && x.last.failure == http::Failure::kNone &&
      x.last.head.status == 404 && sent->earlierTryAmbiguous) {
    return platform::Ok();
  }
  return ExchangeError(x, sent->method, sent->url, NotFound::kObject);
}

// The created bucket's description is not read; a success status is enough. A refusal such as 409
// for a taken name comes back as the googleapi text.
Status GcsClient::InsertBucket(const Context& ctx, std::string_view project,
                               std::string_view bucket, std::string_view location) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildInsertBucket(ep, project, bucket, location); },
      &body, NotFound::kApiError);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Status GcsClient::DeleteBucket(const Context& ctx, std::string_view bucket) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteBucket(ep, bucket); }, &body,
      NotFound::kBucket);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Result<ObjectPage> GcsClient::ListObjects(const Context& ctx, std::string_view bucket,
                                          std::string_view pageToken) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx,
      [&](const Endpoint& ep) { return BuildListObjects(ep, bucket, pageToken, config_.pageSize); },
      &body, NotFound::kBucket);
  if (!sent.ok()) return std::move(sent).error();
  Result<Json> doc = ParseAnswer(body, "object listing");
  if (!doc.ok()) return std::move(doc).error();
  ObjectPage page;
  // An answer without "items" gives an empty page, not an error. Only the token tells whether more
  // pages follow, so callers must not stop at a page without objects.
  if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
    for (const Json& o : *items) {
      if (o.is_object()) page.objects.push_back(ReadAttrs(o));
    }
  }
  page.nextPageToken = Text(*doc, "nextPageToken");
  return page;
}

}  // namespace tessaline::providers::gcs
