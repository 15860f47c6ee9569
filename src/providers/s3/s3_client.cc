#include "src/providers/s3/s3_client.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "src/platform/log.h"
#include "src/providers/duration_text.h"
#include "src/providers/http/xml.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/sigv4.h"

namespace tessaline::providers::s3 {

using http::ParseXml;
using http::XmlElement;

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

// "2006-01-02T15:04:05[.000]Z"; the zero time when it does not parse.
std::chrono::system_clock::time_point ParseIsoTime(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return {};
  }
  // The clock counts nanoseconds from 1970 in 64 bits (the years 1678 to
  // 2262); a year it cannot hold is no time either.
  if (year < 1700 || year > 2200) return {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  auto tp = std::chrono::system_clock::from_time_t(timegm(&tm));
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    long long frac = 0;
    int digits = 0;
    for (std::size_t i = dot + 1;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9;
         ++i, ++digits) {
      frac = frac * 10 + (text[i] - '0');
    }
    for (int i = digits; i < 9; ++i) frac *= 10;
    tp += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(frac));
  }
  return tp;
}

// Used once the HTTP exchange has succeeded, so a failure here is not retried. The parser's error
// is kept as the cause.
Result<XmlElement> ParseAnswer(const http::StringSink& sink, std::string_view what) {
  Result<XmlElement> doc = ParseXml(sink.body());
  if (!doc.ok()) {
    return ErrorT("SerializationError", "failed to decode " + std::string(what) + " response",
                  {doc.error()});
  }
  return doc;
}

}  // namespace

// The counter sits behind a pointer, which lets the const operations add to it; it is atomic so
// that concurrent calls do not lose counts.
S3Client::S3Client(S3ClientConfig config, std::shared_ptr<http::Client> http)
    : config_(std::move(config)),
      http_(std::move(http)),
      connections_(std::make_shared<std::atomic<long>>(0)) {}

Result<std::shared_ptr<S3Client>> S3Client::New(S3ClientConfig config) {
  http::ClientOptions options;
  options.extraCaFile = config.extraCaFile;
  options.tls = config.tls;
  options.proxy = config.proxy;
  options.logModule = clog::mod::kData;
  options.logOperation = clog::op::kS3Operation;
  options.metricsProvider = "s3";
  Result<std::shared_ptr<http::Client>> http = http::Client::New(std::move(options));
  if (!http.ok()) return std::move(http).error();
  // The config is moved only here, after the options above have copied what they need from it.
  return std::shared_ptr<S3Client>(new S3Client(std::move(config), std::move(*http)));
}

// Send adds an exchange's connections when Execute returns, so a request still under way is not
// yet included.
long S3Client::ConnectionsOpened() const { return connections_->load(); }

Result<http::Exchange> S3Client::Send(const Context& ctx, const Builder& build,
                                      http::BodySink* sink, std::string_view hook) const {
  // Started before the endpoint is resolved, so the logged duration covers the whole call with its
  // retries and backoffs, not just the last try.
  const auto setUp = http::Clock::now();
  Result<Endpoint> ep = ResolveEndpoint(config_.endpoint, config_.region);
  if (!ep.ok()) return std::move(ep).error();
  // ResolveEndpoint accepts an explicit endpoint without a region, but the signature needs one, so
  // the region is checked again here.
  if (config_.region.empty()) return ErrorT("MissingRegion", "could not find region configuration");
  // Keeps an XML body alive while a try sends it.
  std::shared_ptr<const std::string> owned;
  // Execute gets this function rather than a finished request so that a retry can be signed with
  // the current time; S3 rejects signatures whose time is too far off.
  auto builder = [&]() -> Result<http::Request> {
    Result<S3Request> r = build(*ep);
    if (!r.ok()) return std::move(r).error();
    SignRequest(r->http, config_.credentials, config_.region, r->payloadHash,
                std::chrono::system_clock::now());
    // The request returned below holds only a span into this string, and r is destroyed on return.
    // Without this copy of the pointer the span would dangle. Assigning it also lets go of the
    // previous try's body.
    owned = r->ownedBody;
    return std::move(r->http);
  };
  Result<http::Exchange> x = http_->Execute(ctx, builder, sink, &Classify, config_.retry);
  // Only a call that yields no exchange leaves here. An error answer from the store still counts
  // as an exchange, and the caller has to look at its status.
  if (!x.ok()) return x;
  connections_->fetch_add(x->newConnections);
  // An empty hook turns the completion line off. Otherwise it is written for failed exchanges too,
  // with an empty request id if no answer carried one.
  if (!hook.empty()) {
    clog::LogFields(clog::mod::kData, clog::op::kS3Operation)
        .Debugf("{} request {} took {} to complete", hook, RequestId(x->last.head),
                FormatDuration(http::Clock::now() - setUp));
  }
  return x;
}

Result<http::Exchange> S3Client::SendExpectOk(const Context& ctx, const Builder& build,
                                              http::BodySink* sink, std::string_view hook) const {
  Result<http::Exchange> x = Send(ctx, build, sink, hook);
  if (!x.ok()) return x;
  const http::Attempt& a = x->last;
  // Success needs all three: the exchange was not stopped, the last try had no transport failure,
  // and the status is 2xx. A 200 whose body broke off is therefore an error here, which keeps
  // partial XML away from the parsers.
  if (x->stoppedBy != http::Failure::kNone || a.failure != http::Failure::kNone ||
      a.head.status < 200 || a.head.status >= 300) {
    return ExchangeError(*x);
  }
  return x;
}

Result<std::vector<BucketEntry>> S3Client::ListBuckets(const Context& ctx,
                                                       std::string_view hook) const {
  http::StringSink body;
  Result<http::Exchange> x = SendExpectOk(
      ctx, [](const Endpoint& ep) { return BuildListBuckets(ep); }, &body, hook);
  if (!x.ok()) return std::move(x).error();
  Result<XmlElement> doc = ParseAnswer(body, "ListBuckets");
  if (!doc.ok()) return std::move(doc).error();
  std::vector<BucketEntry> buckets;
  // An answer without a Buckets element gives an empty list, not an error.
  if (const XmlElement* list = doc->Child("Buckets")) {
    for (const XmlElement& b : list->children) {
      if (b.name == "Bucket") buckets.push_back({b.ChildText("Name")});
    }
  }
  return buckets;
}

Result<std::string> S3Client::GetBucketLocation(const Context& ctx, std::string_view bucket,
                                                std::string_view hook) const {
  http::StringSink body;
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildGetBucketLocation(ep, bucket); }, &body, hook);
  if (!x.ok()) return std::move(x).error();
  Result<XmlElement> doc = ParseAnswer(body, "GetBucketLocation");
  if (!doc.ok()) return std::move(doc).error();
  // The location is the text of the root element itself. S3 leaves it empty for us-east-1, so ""
  // is a valid result.
  return doc->text;
}

Status S3Client::CreateBucket(const Context& ctx, std::string_view bucket, std::string_view region,
                              std::string_view hook) const {
  // No sink is passed because the answer's body is of no use here; the text of an error comes from
  // the try's errorBody instead.
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildCreateBucket(ep, bucket, region); }, nullptr,
      hook);
  if (!x.ok()) return std::move(x).error();
  return platform::Ok();
}

Status S3Client::DeleteBucket(const Context& ctx, std::string_view bucket,
                              std::string_view hook) const {
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteBucket(ep, bucket); }, nullptr, hook);
  if (!x.ok()) return std::move(x).error();
  return platform::Ok();
}

Status S3Client::PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                           std::span<const std::uint8_t> data, std::string_view md5Base64,
                           std::string_view hook) const {
  // The request is built from the same data and checksum on every try, so both must stay unchanged
  // until this call returns.
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildPutObject(ep, bucket, key, data, md5Base64); },
      nullptr, hook);
  if (!x.ok()) return std::move(x).error();
  return platform::Ok();
}

namespace {

ObjectHead ReadObjectHead(const http::ResponseHead& head) {
  ObjectHead o;
  o.head = head;
  // Reads back what BuildPutObject stored. Objects written without that metadata leave md5chksum
  // at its default, so its absence is not an error.
  if (const std::string* md5 = head.Find("x-amz-meta-md5chksum")) o.md5chksum = *md5;
  return o;
}

}  // namespace

Result<GetResult> S3Client::GetObject(const Context& ctx, std::string_view bucket,
                                      std::string_view key, http::BodySink& sink,
                                      std::string_view hook) const {
  // Uses Send, since SendExpectOk would turn a broken body into an error and lose the head and the
  // byte count.
  Result<http::Exchange> x = Send(
      ctx, [&](const Endpoint& ep) { return BuildGetObject(ep, bucket, key); }, &sink, hook);
  if (!x.ok()) return std::move(x).error();
  const http::Attempt& a = x->last;
  const bool okHead = a.HeadSucceeded();
  if (x->stoppedBy != http::Failure::kNone || !okHead || a.failure == http::Failure::kCanceled ||
      a.failure == http::Failure::kDeadline) {
    // No usable answer: the request failed (the context's end counts as a
    // failed request even when it came while the body was read).
    return ExchangeError(*x);
  }
  GetResult r;
  r.object = ReadObjectHead(a.head);
  // An ok result does not mean the whole object arrived: callers must check bodyFailure before
  // they trust what the sink received. bodyBytes tells how much came through.
  r.bodyFailure = a.failure;
  r.bodyFailureText = a.failureText;
  r.bodyBytes = a.bodyBytes;
  return r;
}

Result<ObjectHead> S3Client::HeadObject(const Context& ctx, std::string_view bucket,
                                        std::string_view key, std::string_view hook) const {
  // A HEAD answer has no body, so error codes come from the status: a missing object is reported
  // as "NotFound", not "NoSuchKey".
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildHeadObject(ep, bucket, key); }, nullptr, hook);
  if (!x.ok()) return std::move(x).error();
  return ReadObjectHead(x->last.head);
}

Status S3Client::DeleteObject(const Context& ctx, std::string_view bucket, std::string_view key,
                              std::string_view hook) const {
  // S3 also reports success for a key that does not exist, so Ok means the key is absent, not that
  // it was there before.
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteObject(ep, bucket, key); }, nullptr, hook);
  if (!x.ok()) return std::move(x).error();
  return platform::Ok();
}

Status S3Client::DeleteObjects(const Context& ctx, std::string_view bucket,
                               const std::vector<std::string>& keys, std::string_view hook) const {
  http::StringSink body;
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteObjects(ep, bucket, keys); }, &body, hook);
  if (!x.ok()) return std::move(x).error();
  // A 200 answer may still list keys the store did not delete, one <Error>
  // each: the batch failed for them, and saying otherwise would let a caller
  // count as gone what is still stored.
  Result<XmlElement> doc = ParseAnswer(body, "DeleteObjects");
  if (!doc.ok()) return std::move(doc).error();
  std::size_t failed = 0;
  // Points into doc, so it is valid only while doc lives; the error below copies the texts it
  // needs.
  const XmlElement* first = nullptr;
  for (const XmlElement& c : doc->children) {
    if (c.name != "Error") continue;
    if (first == nullptr) first = &c;
    ++failed;
  }
  if (first != nullptr) {
    const std::string code = first->ChildText("Code");
    // The error takes the code of the first failure and only counts the others. With three keys
    // and two refusals the message starts "2 of 3 keys not deleted, first", followed by the first
    // refused key and the store's message. Keys that were deleted stay deleted.
    return ErrorT(platform::ErrorCodeT(code),
                  fmt::format("{} of {} keys not deleted, first {}: {}", failed, keys.size(),
                              first->ChildText("Key"), first->ChildText("Message")));
  }
  return platform::Ok();
}

Result<ListPage> S3Client::ListObjectsV2(const Context& ctx, std::string_view bucket,
                                         std::string_view continuationToken,
                                         std::string_view hook) const {
  http::StringSink body;
  Result<http::Exchange> x = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildListObjectsV2(ep, bucket, continuationToken); },
      &body, hook);
  if (!x.ok()) return std::move(x).error();
  Result<XmlElement> doc = ParseAnswer(body, "ListObjectsV2");
  if (!doc.ok()) return std::move(doc).error();
  ListPage page;
  // The Contents elements sit directly under the root, one per object, mixed with the paging
  // fields read after the loop.
  for (const XmlElement& c : doc->children) {
    if (c.name != "Contents") continue;
    ObjectInfo info;
    info.Key = c.ChildText("Key");
    // A missing or malformed time becomes the clock's epoch and does not fail the page.
    info.LastModified = ParseIsoTime(c.ChildText("LastModified"));
    // strtoll gives 0 for a missing or non-numeric size, which then looks the same as an empty
    // object.
    info.Size = std::strtoll(c.ChildText("Size").c_str(), nullptr, 10);
    page.objects.push_back(std::move(info));
  }
  // Only the exact text "true" means more pages; a missing element ends the listing.
  page.truncated = doc->ChildText("IsTruncated") == "true";
  // To read on, the caller passes this token to the next call while truncated is set. It is empty
  // when the answer has none, and an empty token would start again at the first page.
  page.nextContinuationToken = doc->ChildText("NextContinuationToken");
  return page;
}

}  // namespace tessaline::providers::s3
