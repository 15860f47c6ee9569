#pragma once
// Request builders of the S3 client: each turns the arguments of one store
// request into an unsigned HTTP request (path-style URL, headers, body and the
// payload hash to sign), without touching the network. The client signs and
// sends what they build.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"
#include "src/providers/http/message.h"
#include "src/security/digest.h"

namespace tessaline::providers::s3 {

// Where the requests go: "scheme://host[:port][/base-path]" with no trailing
// slash, and the Host header that goes with it.
struct Endpoint {
  std::string base;
  std::string host;
};

// The account's URI as endpoint (an address without scheme gets "https://"),
// or, when it is empty, Amazon's endpoint for the region. Fails with
// "MissingRegion" when both are empty and "InvalidEndpointURL" when the URI
// is not an http(s) address.
platform::Result<Endpoint> ResolveEndpoint(std::string_view uri, std::string_view region);

// An unsigned request. `http.body` points either into `ownedBody` (XML built
// here) or at the caller's bytes (object bodies), which must outlive it.
struct S3Request {
  http::Request http;
  std::shared_ptr<const std::string> ownedBody;
  std::string payloadHash;  // what X-Amz-Content-Sha256 carries
};

platform::Result<S3Request> BuildListBuckets(const Endpoint& ep);
platform::Result<S3Request> BuildGetBucketLocation(const Endpoint& ep, std::string_view bucket);
// The location constraint names `region`; for the default region ("" or
// "us-east-1") the request carries no body, since the stores refuse those
// two as explicit constraints.
platform::Result<S3Request> BuildCreateBucket(const Endpoint& ep, std::string_view bucket,
                                              std::string_view region);
platform::Result<S3Request> BuildDeleteBucket(const Endpoint& ep, std::string_view bucket);

// `md5Base64` goes in Content-MD5 and in the md5chksum metadata.
platform::Result<S3Request> BuildPutObject(const Endpoint& ep, std::string_view bucket,
                                           std::string_view key, std::span<const std::uint8_t> data,
                                           std::string_view md5Base64);
platform::Result<S3Request> BuildGetObject(const Endpoint& ep, std::string_view bucket,
                                           std::string_view key);
platform::Result<S3Request> BuildHeadObject(const Endpoint& ep, std::string_view bucket,
                                            std::string_view key);
platform::Result<S3Request> BuildDeleteObject(const Endpoint& ep, std::string_view bucket,
                                              std::string_view key);
// One request for all keys, in order, quiet mode off.
platform::Result<S3Request> BuildDeleteObjects(const Endpoint& ep, std::string_view bucket,
                                               const std::vector<std::string>& keys);
// Version 2 of the listing; `continuationToken` empty for the first page.
platform::Result<S3Request> BuildListObjectsV2(const Endpoint& ep, std::string_view bucket,
                                               std::string_view continuationToken);

// Standard Base64 (RFC 4648 section 4) of the MD5 digest of `bytes`.
using security::Md5Base64;

}  // namespace tessaline::providers::s3
