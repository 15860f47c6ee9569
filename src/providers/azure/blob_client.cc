#include "src/providers/azure/blob_client.h"

#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "src/platform/log.h"
#include "src/providers/azure/errors.h"
#include "src/providers/azure/store.h"
#include "src/providers/http/xml.h"

namespace tessaline::providers::azure {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

clog::LogFields AzureLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

// "Tue, 15 Dec 2026 12:58:53 GMT"; the zero time when it does not parse.
std::chrono::system_clock::time_point ParseHttpDate(const std::string& text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d", &day, month, &year, &hour, &minute,
                  &second) != 6) {
    return {};
  }
  // The clock counts nanoseconds from 1970 in 64 bits (the years 1678 to
  // 2262); a year it cannot hold is no time either.
  if (year < 1700 || year > 2200) return {};
  std::tm tm{};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month) tm.tm_mon = static_cast<int>(i);
  }
  tm.tm_year = year - 1900;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// `what` names the listing in the error, since the parser's own message cannot tell which request
// the text belonged to.
Result<http::XmlElement> ParseAnswer(const http::StringSink& sink, std::string_view what) {
  Result<http::XmlElement> doc = http::ParseXml(sink.body());
  if (!doc.ok()) {
    return ErrorT::Plain("azblob: cannot read the " + std::string(what) +
                         " answer: " + doc.error().Error());
  }
  return doc;
}

BlobHead ReadBlobHead(const http::ResponseHead& head) {
  BlobHead b;
  b.head = head;
  // Azure returns blob metadata as x-ms-meta- headers. A blob without this entry is no error:
  // md5chksum keeps its initial value, and it is up to the caller to decide what that means.
  if (const std::string* md5 = head.Find("x-ms-meta-md5chksum")) b.md5chksum = *md5;
  return b;
}

}  // namespace

http::RetryPolicy DefaultAzureRetryPolicy() {
  using namespace std::chrono_literals;
  // Static, so every policy returned here points to the same backoff object. The language
  // guarantees a single initialisation even when the first calls come from several threads.
  static const auto backoff = std::make_shared<http::JitteredExponentialBackoff>(800ms, 2s, 60s);
  return http::RetryPolicy{4, backoff};
}

BlobClient::BlobClient(std::string account, std::vector<std::uint8_t> key, Endpoint endpoint,
                       ClientOptions options, std::shared_ptr<http::Client> http)
    : account_(std::move(account)),
      key_(std::move(key)),
      endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      http_(std::move(http)),
      connections_(std::make_shared<std::atomic<long>>(0)) {}

BlobClient::~BlobClient() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away. The test avoids passing the possibly null data() of an empty vector.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::shared_ptr<BlobClient>> BlobClient::New(std::string account,
                                                    std::string_view accountKey,
                                                    const ClientOptions& options) {
  Result<std::vector<std::uint8_t>> key = DecodeAccountKey(accountKey);
  if (!key.ok()) return std::move(key).error();
  Result<Endpoint> endpoint =
      EndpointFor(options.endpointTemplate.value_or(std::string(kPublicEndpointTemplate)), account);
  if (!endpoint.ok()) {
    OPENSSL_cleanse(key->data(), key->size());
    return std::move(endpoint).error();
  }
  http::ClientOptions httpOptions;
  httpOptions.logModule = clog::mod::kData;
  httpOptions.logOperation = kLogTag;
  httpOptions.metricsProvider = "azure";
  httpOptions.proxy = options.proxy;
  Result<std::shared_ptr<http::Client>> http = http::Client::New(std::move(httpOptions));
  if (!http.ok()) {
    OPENSSL_cleanse(key->data(), key->size());
    return std::move(http).error();
  }
  return std::shared_ptr<BlobClient>(new BlobClient(
      std::move(account), std::move(*key), std::move(*endpoint), options, std::move(*http)));
}

Result<BlobClient::Sent> BlobClient::Send(const Context& ctx, const Builder& build,
                                          http::BodySink* sink) const {
  Sent sent;
  std::string signedText;
  auto builder = [&]() -> Result<http::Request> {
    Result<BlobRequest> r = build(endpoint_);
    if (!r.ok()) return std::move(r).error();
    sent.method = r->http.method;
    sent.url = r->http.url;
    signedText = SignRequest(r->http, account_, key_, r->escapedPath, r->query,
                             std::chrono::system_clock::now());
    return std::move(r->http);
  };
  Result<http::Exchange> x =
      http_->Execute(ctx, builder, sink, http::OutcomeClassifier(&ClassifyOutcome), options_.retry);
  if (!x.ok()) return std::move(x).error();
  connections_->fetch_add(x->newConnections);
  if (x->last.head.status == 403) {
    // What we signed is what one compares with the service's side when a
    // signature is refused; it holds no secret.
    AzureLog().Debugf("{} {} refused (403 {}); string to sign: {}", sent.method, sent.url,
                      AnswerErrorCode(x->last), clog::Quoted(signedText));
  }
  sent.exchange = std::move(*x);
  return sent;
}

Result<BlobClient::Sent> BlobClient::SendExpectOk(const Context& ctx, const Builder& build,
                                                  http::BodySink* sink) const {
  Result<Sent> sent = Send(ctx, build, sink);
  if (!sent.ok()) return sent;
  // The method and URL go along so that the error can say which request failed.
  if (!sent->exchange.Succeeded()) return ExchangeError(sent->exchange, sent->method, sent->url);
  return sent;
}

Result<ContainerPage> BlobClient::ListContainers(const Context& ctx,
                                                 std::string_view marker) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildListContainers(ep, marker, options_.pageSize); },
      &body);
  if (!sent.ok()) return std::move(sent).error();
  Result<http::XmlElement> doc = ParseAnswer(body, "List Containers");
  if (!doc.ok()) return std::move(doc).error();
  ContainerPage page;
  // An answer without this element gives an empty page and not an error.
  if (const http::XmlElement* list = doc->Child("Containers")) {
    for (const http::XmlElement& c : list->children) {
      if (c.name == "Container") page.names.push_back(c.ChildText("Name"));
    }
  }
  // The value belongs in `marker` of the next call; an empty one ends the listing. Callers should
  // test the marker and not whether `names` is empty.
  page.nextMarker = doc->ChildText("NextMarker");
  return page;
}

Status BlobClient::PutBlob(const Context& ctx, std::string_view container, std::string_view blob,
                           std::span<const std::uint8_t> data, std::string_view md5Base64) const {
  // `data` is a view and the builder may read it more than once, so the caller's bytes must stay
  // valid and unchanged until this returns.
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildPutBlob(ep, container, blob, data, md5Base64); },
      nullptr);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Result<GetResult> BlobClient::GetBlob(const Context& ctx, std::string_view container,
                                      std::string_view blob, http::BodySink& sink) const {
  // SendExpectOk would turn a body that broke off into an error and lose the head. Here, if a
  // 1000-byte blob breaks off after 400 bytes, the result is ok with bodyBytes 400 and bodyFailure
  // set, so callers must check bodyFailure before using what the sink received.
  Result<Sent> sent = Send(
      ctx, [&](const Endpoint& ep) { return BuildGetBlob(ep, container, blob); }, &sink);
  if (!sent.ok()) return std::move(sent).error();
  // Both references point into `sent`, which therefore has to stay alive and unmoved until the
  // end.
  const http::Exchange& x = sent->exchange;
  const http::Attempt& a = x.last;
  const bool okHead = a.HeadSucceeded();
  if (x.stoppedBy != http::Failure::kNone || !okHead || a.failure == http::Failure::kCanceled ||
      a.failure == http::Failure::kDeadline) {
    // No usable answer: the request failed (the context's end counts as a
    // failed request even when it came while the body was read).
    return ExchangeError(x, sent->method, sent->url);
  }
  GetResult r;
  r.blob = ReadBlobHead(a.head);
  r.bodyFailure = a.failure;
  r.bodyBytes = a.bodyBytes;
  return r;
}

Result<BlobHead> BlobClient::GetBlobProperties(const Context& ctx, std::string_view container,
                                               std::string_view blob) const {
  // Sends the same request as BlobExists, but a missing blob is an error here because there are no
  // properties to return.
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildGetBlobProperties(ep, container, blob); },
      nullptr);
  if (!sent.ok()) return std::move(sent).error();
  return ReadBlobHead(sent->exchange.last.head);
}

Result<bool> BlobClient::BlobExists(const Context& ctx, std::string_view container,
                                    std::string_view blob) const {
  Result<Sent> sent = Send(
      ctx, [&](const Endpoint& ep) { return BuildGetBlobProperties(ep, container, blob); },
      nullptr);
  if (!sent.ok()) return std::move(sent).error();
  if (sent->exchange.Succeeded()) return true;
  const http::Attempt& a = sent->exchange.last;
  // Only a completed exchange counts as proof of absence. A 404 seen in an exchange that was then
  // stopped is reported as an error, not as false. The error code is not examined, so a missing
  // container also gives false.
  if (sent->exchange.stoppedBy == http::Failure::kNone && a.failure == http::Failure::kNone &&
      a.head.status == 404) {
    return false;
  }
  return ExchangeError(sent->exchange, sent->method, sent->url);
}

Status BlobClient::DeleteBlob(const Context& ctx, std::string_view container,
                              std::string_view blob) const {
  // A blob that is already gone is answered with 404 and comes back as an error; callers that
  // accept this must test for it themselves.
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteBlob(ep, container, blob); }, nullptr);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Status BlobClient::CreateContainer(const Context& ctx, std::string_view container) const {
  // Creating a container that already exists is refused by the service and returned as an error,
  // so this cannot serve as "create if absent" without a check by the caller.
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildCreateContainer(ep, container); }, nullptr);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Status BlobClient::DeleteContainer(const Context& ctx, std::string_view container) const {
  // Azure finishes the removal in the background, so creating a container of the same name
  // straight afterwards may still be refused.
  Result<Sent> sent = SendExpectOk(
      ctx, [&](const Endpoint& ep) { return BuildDeleteContainer(ep, container); }, nullptr);
  if (!sent.ok()) return std::move(sent).error();
  return platform::Ok();
}

Result<BlobPage> BlobClient::ListBlobs(const Context& ctx, std::string_view container,
                                       std::string_view marker) const {
  http::StringSink body;
  Result<Sent> sent = SendExpectOk(
      ctx,
      [&](const Endpoint& ep) { return BuildListBlobs(ep, container, marker, options_.pageSize); },
      &body);
  if (!sent.ok()) return std::move(sent).error();
  Result<http::XmlElement> doc = ParseAnswer(body, "List Blobs");
  if (!doc.ok()) return std::move(doc).error();
  BlobPage page;
  if (const http::XmlElement* list = doc->Child("Blobs")) {
    for (const http::XmlElement& b : list->children) {
      // The list can hold other elements, such as BlobPrefix, which are not objects and have no
      // place in the page.
      if (b.name != "Blob") continue;
      ObjectInfo info;
      info.Key = b.ChildText("Name");
      // A blob without properties is still listed by its key; its time and size stay as ObjectInfo
      // sets them.
      if (const http::XmlElement* props = b.Child("Properties")) {
        info.LastModified = ParseHttpDate(props->ChildText("Last-Modified"));
        // Kept in a named string because from_chars works on raw pointers into it. Text that is
        // empty or does not start with a digit leaves info.Size unchanged.
        const std::string length = props->ChildText("Content-Length");
        std::from_chars(length.data(), length.data() + length.size(), info.Size);
      }
      page.blobs.push_back(std::move(info));
    }
  }
  page.nextMarker = doc->ChildText("NextMarker");
  return page;
}

}  // namespace tessaline::providers::azure
