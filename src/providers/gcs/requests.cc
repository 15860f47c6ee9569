/*
 * Turns the arguments of a storage call into a ready HTTP request. An endpoint is parsed once from
 * a URL, then each builder checks its names, percent-encodes them into a URL under the endpoint's
 * base and starts from the same minimal request with a Host header. Builders that send a body add
 * a content type and spans over strings which the request keeps alive through shared pointers.
 * Apart from the random generator behind the multipart boundary, which is per thread, no state is
 * kept between calls.
 */
#include "src/providers/gcs/requests.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "src/providers/http/url.h"

namespace tessaline::providers::gcs {

using platform::ErrorT;
using platform::Result;

namespace {

// Slashes are encoded too, because a name has to stay one path segment: "dir/a" becomes "dir%2Fa",
// where a plain slash would address a different resource. Query values go through the same
// function, so an "&" in one cannot start a new parameter.
std::string Encode(std::string_view text) { return http::UriEncode(text, /*keepSlash=*/false); }

std::string BucketPath(const Endpoint& ep, std::string_view bucket) {
  return ep.base + "/storage/v1/b/" + Encode(bucket);
}

std::string ObjectPath(const Endpoint& ep, std::string_view bucket, std::string_view key) {
  return BucketPath(ep, bucket) + "/o/" + Encode(key);
}

// The common start of every builder here; those with a body add their Content-Type and body parts
// to the result afterwards.
GcsRequest Bodiless(const Endpoint& ep, std::string method, std::string url) {
  GcsRequest r;
  r.http.method = std::move(method);
  r.http.url = std::move(url);
  r.http.headers.push_back({"Host", ep.host});
  return r;
}

// A view, not a copy: `text` must stay alive and unmoved for as long as the span is used. The
// builders therefore pass strings held by a shared_ptr, never locals.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A multipart boundary. The store finds the end of the object bytes by the
// closing boundary, so it must not occur in them: 32 random hexadecimal
// digits make that practically impossible.
std::string Boundary() {
  // One generator per thread, seeded on the thread's first upload, so that concurrent uploads need
  // no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b = "tessaline_";
  for (int i = 0; i < 32; ++i) b.push_back(kHex[rng() & 15]);
  return b;
}

Result<Endpoint> FromUrl(std::string url, bool authenticate) {
  const std::optional<http::UrlParts> parts = http::ParseUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->query.empty()) {
    return ErrorT::Plain("storage: invalid endpoint " + url);
  }
  // The paths appended later begin with a slash, so one left here would double it.
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  Endpoint ep;
  ep.host = parts->HostHeader();
  ep.base = parts->scheme + "://" + ep.host + path;
  ep.authenticate = authenticate;
  return ep;
}

}  // namespace

Result<Endpoint> EmulatorEndpoint(std::string_view emulatorHost) {
  std::string url(emulatorHost);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return FromUrl(std::move(url), /*authenticate=*/false);
}

Result<Endpoint> PublicEndpoint() {
  return FromUrl(std::string(kPublicEndpoint), /*authenticate=*/true);
}

// The bucket is checked first, so with both names empty the bucket's text is the one reported.
platform::Status CheckNames(std::string_view bucket, std::string_view key) {
  if (bucket.empty()) return ErrorT::Plain("storage: bucket name is empty");
  if (key.empty()) return ErrorT::Plain("storage: object name is empty");
  return platform::Ok();
}

Result<GcsRequest> BuildListBuckets(const Endpoint& ep, std::string_view project,
                                    std::string_view pageToken, std::uint32_t pageSize) {
  if (project.empty()) return ErrorT::Plain("storage: project ID is empty");
  std::string url = ep.base + "/storage/v1/b?project=" + Encode(project) + "&projection=noAcl";
  // Without a token the listing starts at the first page. A token is opaque text from an earlier
  // answer and may hold characters that are special in a query, hence the encoding.
  if (!pageToken.empty()) url += "&pageToken=" + Encode(pageToken);
  if (pageSize > 0) url += "&maxResults=" + std::to_string(pageSize);
  return Bodiless(ep, "GET", std::move(url));
}

Result<GcsRequest> BuildInsertObject(const Endpoint& ep, std::string_view bucket,
                                     std::string_view key, std::span<const std::uint8_t> data,
                                     std::string_view md5Base64) {
  if (platform::Status s = CheckNames(bucket, key); !s.ok()) return std::move(s).error();
  // The same digest goes in twice: md5Hash is what the upload is checked against, while the
  // md5chksum entry is custom metadata that comes back with the object's resource.
  const nlohmann::json resource = {{"name", std::string(key)},
                                   {"metadata", {{"md5chksum", std::string(md5Base64)}}},
                                   {"md5Hash", std::string(md5Base64)}};
  const std::string boundary = Boundary();
  // The first part is the JSON resource; the head ends with the opening of the second part, so
  // that the object's bytes can follow directly.
  auto head = std::make_shared<const std::string>(
      "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
      resource.dump() + "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n");
  // The leading line break belongs to the delimiter and not to the object, whose stored size is
  // therefore exactly data.size().
  auto tail = std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n");
  // The object name is absent from this URL: it travels in the JSON resource.
  GcsRequest r = Bodiless(ep, "POST",
                          ep.base + "/upload/storage/v1/b/" + Encode(bucket) +
                              "/o?uploadType=multipart&projection=noAcl");
  r.http.headers.push_back({"Content-Type", "multipart/related; boundary=" + boundary});
  // The order of the parts is the order on the wire. The object's bytes are referenced in place,
  // so a large upload is not copied into a joined body.
  r.http.bodyParts = {Bytes(*head), data, Bytes(*tail)};
  // Keeps the two frames alive for the spans above. Moving or copying the request moves or copies
  // pointers, not the strings, so the spans stay valid.
  r.owned = {head, tail};
  return r;
}

Result<GcsRequest> BuildGetObject(const Endpoint& ep, std::string_view bucket,
                                  std::string_view key) {
  if (platform::Status s = CheckNames(bucket, key); !s.ok()) return std::move(s).error();
  return Bodiless(ep, "GET", ObjectPath(ep, bucket, key) + "?projection=noAcl");
}

Result<GcsRequest> BuildReadObject(const Endpoint& ep, std::string_view bucket,
                                   std::string_view key, std::int64_t generation) {
  if (platform::Status s = CheckNames(bucket, key); !s.ok()) return std::move(s).error();
  // alt=media asks for the content; the same path without it answers with the JSON resource, as in
  // BuildGetObject.
  std::string url = ObjectPath(ep, bucket, key) + "?alt=media";
  if (generation > 0) url += "&generation=" + std::to_string(generation);
  return Bodiless(ep, "GET", std::move(url));
}

// Unlike BuildReadObject, this puts the generation into the URL whatever its value, so the caller
// has to know it: 17 gives "?generation=17&ifGenerationMatch=17".
Result<GcsRequest> BuildDeleteObject(const Endpoint& ep, std::string_view bucket,
                                     std::string_view key, std::int64_t generation) {
  if (platform::Status s = CheckNames(bucket, key); !s.ok()) return std::move(s).error();
  // ifGenerationMatch is the condition; generation names the same version,
  // so that a store that keeps no condition on deletes still removes only
  // that version (gone, and so answered 404, once it was replaced).
  const std::string gen = std::to_string(generation);
  return Bodiless(ep, "DELETE",
                  ObjectPath(ep, bucket, key) + "?generation=" + gen + "&ifGenerationMatch=" + gen);
}

Result<GcsRequest> BuildInsertBucket(const Endpoint& ep, std::string_view project,
                                     std::string_view bucket, std::string_view location) {
  if (project.empty()) return ErrorT::Plain("storage: project ID is empty");
  // Checked here directly, because CheckNames would also demand an object name.
  if (bucket.empty()) return ErrorT::Plain("storage: bucket name is empty");
  nlohmann::json resource = {{"name", std::string(bucket)}};
  if (!location.empty()) resource["location"] = std::string(location);
  auto body = std::make_shared<const std::string>(resource.dump());
  GcsRequest r = Bodiless(
      ep, "POST", ep.base + "/storage/v1/b?project=" + Encode(project) + "&projection=noAcl");
  r.http.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  r.http.bodyParts = {Bytes(*body)};
  // The body's span points into this string, so the request has to hold it until it is sent.
  r.owned = {body};
  return r;
}

Result<GcsRequest> BuildDeleteBucket(const Endpoint& ep, std::string_view bucket) {
  if (bucket.empty()) return ErrorT::Plain("storage: bucket name is empty");
  return Bodiless(ep, "DELETE", BucketPath(ep, bucket));
}

Result<GcsRequest> BuildListObjects(const Endpoint& ep, std::string_view bucket,
                                    std::string_view pageToken, std::uint32_t pageSize) {
  if (bucket.empty()) return ErrorT::Plain("storage: bucket name is empty");
  // versions=false limits the listing to live objects, so a name appears once even in a bucket
  // that keeps old generations.
  std::string url = BucketPath(ep, bucket) + "/o?projection=noAcl&versions=false";
  if (!pageToken.empty()) url += "&pageToken=" + Encode(pageToken);
  if (pageSize > 0) url += "&maxResults=" + std::to_string(pageSize);
  return Bodiless(ep, "GET", std::move(url));
}

}  // namespace tessaline::providers::gcs
