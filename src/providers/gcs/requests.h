#pragma once
// Request builders of the GCS client: each turns the arguments of one JSON
// API request into an HTTP request (URL, headers, body), without touching
// the network and without credentials; the client adds the bearer token and
// sends what they build.
//
// Where requests go: the endpoint named by STORAGE_EMULATOR_HOST ("host:port"
// meaning http://host:port, or a URL), without any token; else the public
// endpoint https://storage.googleapis.com, with a token. Metadata requests go
// to <base>/storage/v1/..., uploads to <base>/upload/storage/v1/....

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"
#include "src/providers/http/message.h"

namespace tessaline::providers::gcs {

inline constexpr std::string_view kPublicEndpoint = "https://storage.googleapis.com";
// The usual variable naming an emulator (read when the process starts, into
// StoreEndpoints).
inline constexpr const char* kEmulatorHostEnv = "STORAGE_EMULATOR_HOST";

struct Endpoint {
  std::string base;          // "scheme://host[:port][/path]", no trailing slash
  std::string host;          // the Host header
  bool authenticate = true;  // false for an emulator: no token is asked for or sent
};

// The endpoint of an emulator address ("host:port" or an http(s) URL).
platform::Result<Endpoint> EmulatorEndpoint(std::string_view emulatorHost);
// The public endpoint, with token exchange.
platform::Result<Endpoint> PublicEndpoint();

// A request and the bytes it owns (JSON bodies, multipart frames); the
// object bytes of an upload stay the caller's and must outlive it.
struct GcsRequest {
  http::Request http;
  std::vector<std::shared_ptr<const std::string>> owned;
};

// Fails, without a request, for an empty bucket or object name: the texts of
// the Go storage library ("storage: bucket name is empty", "storage: object
// name is empty").
platform::Status CheckNames(std::string_view bucket, std::string_view key);

// Buckets of `project`, one page. `pageSize` 0: the store's default. An
// empty project is refused ("storage: project ID is empty").
platform::Result<GcsRequest> BuildListBuckets(const Endpoint& ep, std::string_view project,
                                              std::string_view pageToken, std::uint32_t pageSize);
// A multipart upload (uploadType=multipart): the object resource {"name",
// "metadata": {"md5chksum"}, "md5Hash"} and the bytes in one request. The
// store compares md5Hash with the bytes it got and refuses the upload when
// they differ.
platform::Result<GcsRequest> BuildInsertObject(const Endpoint& ep, std::string_view bucket,
                                               std::string_view key,
                                               std::span<const std::uint8_t> data,
                                               std::string_view md5Base64);
// The object resource (size, generation, metadata, update time).
platform::Result<GcsRequest> BuildGetObject(const Endpoint& ep, std::string_view bucket,
                                            std::string_view key);
// The object's bytes (alt=media) of exactly `generation` (0: the live one).
platform::Result<GcsRequest> BuildReadObject(const Endpoint& ep, std::string_view bucket,
                                             std::string_view key, std::int64_t generation);
// Deletes `generation` of the object, only while it is the live one
// (ifGenerationMatch): a newer object written under the name in between is
// left alone.
platform::Result<GcsRequest> BuildDeleteObject(const Endpoint& ep, std::string_view bucket,
                                               std::string_view key, std::int64_t generation);
// Creates `bucket` in `project` ({"name", "location"}; an empty location
// leaves the choice to the store). Operators' tools use it.
platform::Result<GcsRequest> BuildInsertBucket(const Endpoint& ep, std::string_view project,
                                               std::string_view bucket, std::string_view location);
// Deletes the (empty) bucket.
platform::Result<GcsRequest> BuildDeleteBucket(const Endpoint& ep, std::string_view bucket);
// Objects of the bucket, one page (no prefix, no delimiter).
platform::Result<GcsRequest> BuildListObjects(const Endpoint& ep, std::string_view bucket,
                                              std::string_view pageToken, std::uint32_t pageSize);

}  // namespace tessaline::providers::gcs
