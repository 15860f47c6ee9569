/*
 * Turns the arguments of each store operation into an unsigned HTTP request. ResolveEndpoint
 * yields the base URL and Host value, the path helpers append the encoded bucket and key, and
 * Bodiless or WithXmlBody assembles the request with its payload hash. Signing happens afterwards,
 * so the headers and the hash must be final when a builder returns. Builders that take a bucket or
 * key refuse an empty one before any URL is made, since the shorter URL would address something
 * else.
 */
#include "src/providers/s3/requests.h"

#include <openssl/evp.h>

#include <array>

#include "src/providers/http/url.h"
#include "src/providers/s3/sigv4.h"
#include "src/providers/http/xml.h"

namespace tessaline::providers::s3 {

using http::XmlEscape;

using platform::ErrorT;
using platform::Result;

namespace {

ErrorT InvalidParameter(std::string_view field) {
  return ErrorT("InvalidParameter",
                "1 validation error(s) found: minimum field size of 1, " + std::string(field));
}

// A slash in the bucket name is encoded, so the name always stays a single path segment.
std::string BucketPath(const Endpoint& ep, std::string_view bucket) {
  return ep.base + "/" + http::UriEncode(bucket, /*keepSlash=*/false);
}

// Slashes in the key are kept: bucket "b" and key "logs/a.txt" give the base followed by
// "/b/logs/a.txt".
std::string ObjectPath(const Endpoint& ep, std::string_view bucket, std::string_view key) {
  return BucketPath(ep, bucket) + "/" + http::UriEncode(key, /*keepSlash=*/true);
}

// The starting point of every request here. It sets the hash of an empty payload, so a builder
// that attaches a body must replace payloadHash as well, or the signature will not fit what is
// sent.
S3Request Bodiless(const Endpoint& ep, std::string method, std::string url) {
  S3Request r;
  r.http.method = std::move(method);
  r.http.url = std::move(url);
  r.http.headers.push_back({"Host", ep.host});
  r.payloadHash = std::string(kEmptySha256);
  return r;
}

S3Request WithXmlBody(const Endpoint& ep, std::string method, std::string url, std::string xml) {
  S3Request r = Bodiless(ep, std::move(method), std::move(url));
  // The string lives behind a shared pointer so that its bytes keep their address when the
  // S3Request is moved or copied. The span set below points at them and would dangle if a short
  // string were held by value and moved.
  r.ownedBody = std::make_shared<const std::string>(std::move(xml));
  r.http.body = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(r.ownedBody->data()), r.ownedBody->size());
  r.http.headers.push_back({"Content-Type", "application/xml"});
  // Taken over the very bytes the span covers; the body must not change after this.
  r.payloadHash = Sha256Hex(r.http.body);
  return r;
}

}  // namespace

Result<Endpoint> ResolveEndpoint(std::string_view uri, std::string_view region) {
  std::string url;
  if (uri.empty()) {
    if (region.empty()) {
      return ErrorT("MissingRegion", "could not find region configuration");
    }
    if (region == "us-east-1") {
      url = "https://s3.amazonaws.com";
    } else if (region.starts_with("cn-")) {
      url = "https://s3." + std::string(region) + ".amazonaws.com.cn";
    } else {
      url = "https://s3." + std::string(region) + ".amazonaws.com";
    }
  } else {
    url = uri.find("://") == std::string_view::npos ? "https://" + std::string(uri)
                                                    : std::string(uri);
  }
  const std::optional<http::UrlParts> parts = http::ParseUrl(url);
  // A query is refused because the builders append their own path and "?..." to the base.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->query.empty()) {
    return ErrorT("InvalidEndpointURL", "invalid endpoint uri");
  }
  // The path helpers add their own slash, so trailing ones are dropped: "/s3//" becomes "/s3" and
  // "/" becomes empty.
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  Endpoint ep;
  ep.host = parts->HostHeader();
  // Reuses the Host header text, so the URL and the header cannot disagree.
  ep.base = parts->scheme + "://" + ep.host + path;
  return ep;
}

Result<S3Request> BuildListBuckets(const Endpoint& ep) {
  // Puts back the root slash that ResolveEndpoint removed.
  return Bodiless(ep, "GET", ep.base + "/");
}

Result<S3Request> BuildGetBucketLocation(const Endpoint& ep, std::string_view bucket) {
  if (bucket.empty()) return InvalidParameter("GetBucketLocationInput.Bucket");
  // The parameter has no value but keeps its "=", the form that Signature Version 4 uses in the
  // canonical query.
  return Bodiless(ep, "GET", BucketPath(ep, bucket) + "?location=");
}

Result<S3Request> BuildCreateBucket(const Endpoint& ep, std::string_view bucket,
                                    std::string_view region) {
  if (bucket.empty()) return InvalidParameter("CreateBucketInput.Bucket");
  // The default region is requested by sending no location at all: the
  // stores refuse an explicit "us-east-1" or an empty constraint.
  if (region.empty() || region == "us-east-1") {
    return Bodiless(ep, "PUT", BucketPath(ep, bucket));
  }
  std::string xml =
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<LocationConstraint>" +
      XmlEscape(region) + "</LocationConstraint></CreateBucketConfiguration>";
  return WithXmlBody(ep, "PUT", BucketPath(ep, bucket), std::move(xml));
}

Result<S3Request> BuildDeleteBucket(const Endpoint& ep, std::string_view bucket) {
  if (bucket.empty()) return InvalidParameter("DeleteBucketInput.Bucket");
  return Bodiless(ep, "DELETE", BucketPath(ep, bucket));
}

Result<S3Request> BuildPutObject(const Endpoint& ep, std::string_view bucket, std::string_view key,
                                 std::span<const std::uint8_t> data, std::string_view md5Base64) {
  if (bucket.empty()) return InvalidParameter("PutObjectInput.Bucket");
  if (key.empty()) return InvalidParameter("PutObjectInput.Key");
  S3Request r = Bodiless(ep, "PUT", ObjectPath(ep, bucket, key));
  // The bytes are not copied and ownedBody stays null, so the caller keeps the buffer alive and
  // unchanged until sending is over.
  r.http.body = data;
  r.http.headers.push_back({"Content-MD5", std::string(md5Base64)});
  // Stored as object metadata, so the checksum comes back with later GET and HEAD answers, where
  // the client reads it as md5chksum.
  r.http.headers.push_back({"X-Amz-Meta-Md5chksum", std::string(md5Base64)});
  // Replaces the empty-payload hash from Bodiless without hashing the data; Content-MD5 is what
  // lets the store check the bytes.
  r.payloadHash = std::string(kUnsignedPayload);
  return r;
}

Result<S3Request> BuildGetObject(const Endpoint& ep, std::string_view bucket,
                                 std::string_view key) {
  if (bucket.empty()) return InvalidParameter("GetObjectInput.Bucket");
  if (key.empty()) return InvalidParameter("GetObjectInput.Key");
  return Bodiless(ep, "GET", ObjectPath(ep, bucket, key));
}

Result<S3Request> BuildHeadObject(const Endpoint& ep, std::string_view bucket,
                                  std::string_view key) {
  if (bucket.empty()) return InvalidParameter("HeadObjectInput.Bucket");
  if (key.empty()) return InvalidParameter("HeadObjectInput.Key");
  return Bodiless(ep, "HEAD", ObjectPath(ep, bucket, key));
}

Result<S3Request> BuildDeleteObject(const Endpoint& ep, std::string_view bucket,
                                    std::string_view key) {
  if (bucket.empty()) return InvalidParameter("DeleteObjectInput.Bucket");
  if (key.empty()) return InvalidParameter("DeleteObjectInput.Key");
  return Bodiless(ep, "DELETE", ObjectPath(ep, bucket, key));
}

Result<S3Request> BuildDeleteObjects(const Endpoint& ep, std::string_view bucket,
                                     const std::vector<std::string>& keys) {
  if (bucket.empty()) return InvalidParameter("DeleteObjectsInput.Bucket");
  std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const std::string& key : keys) {
    // Escaping keeps the document well formed and the key intact: "a&b" is sent as "a&amp;b".
    xml += "<Object><Key>" + XmlEscape(key) + "</Key></Object>";
  }
  // With quiet mode off the answer lists deleted keys as well as failed ones.
  xml += "<Quiet>false</Quiet></Delete>";
  S3Request r = WithXmlBody(ep, "POST", BucketPath(ep, bucket) + "?delete=", std::move(xml));
  // The store requires an integrity header on this request.
  r.http.headers.push_back({"Content-MD5", Md5Base64(r.http.body)});
  return r;
}

Result<S3Request> BuildListObjectsV2(const Endpoint& ep, std::string_view bucket,
                                     std::string_view continuationToken) {
  if (bucket.empty()) return InvalidParameter("ListObjectsV2Input.Bucket");
  std::string url = BucketPath(ep, bucket) + "?list-type=2";
  if (!continuationToken.empty()) {
    // The token is opaque and may hold characters such as "+", "/" or "=", so all of it is
    // encoded; otherwise the store could read back a different token.
    url += "&continuation-token=" + http::UriEncode(continuationToken, /*keepSlash=*/false);
  }
  return Bodiless(ep, "GET", std::move(url));
}

}  // namespace tessaline::providers::s3
