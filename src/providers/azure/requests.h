#pragma once
// Request builders of the Blob client: each turns the arguments of one Blob
// service request into an unsigned HTTP request (URL, headers, the query the
// signature covers), without touching the network. The client signs and
// sends what they build.
//
// Where requests go: the account's public Blob endpoint,
// "https://{account}.blob.core.windows.net", or the template in
// TESSALINE_AZURE_BLOB_ENDPOINT, in which "{account}" stands for the
// storage-account name (an emulator: "http://127.0.0.1:10000/{account}",
// the account then being the first segment of every path). Only the account
// name chooses the endpoint.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"
#include "src/providers/azure/shared_key.h"
#include "src/providers/http/message.h"

namespace tessaline::providers::azure {

inline constexpr std::string_view kPublicEndpointTemplate =
    "https://{account}.blob.core.windows.net";
// The variable that moves the endpoint template (read when the process
// starts, into StoreEndpoints).
inline constexpr const char* kEndpointEnv = "TESSALINE_AZURE_BLOB_ENDPOINT";

struct Endpoint {
  std::string origin;    // "scheme://host[:port]"
  std::string basePath;  // "" or "/segment..." (no trailing slash)
  std::string Base() const { return origin + basePath; }
};

// Whether `account` has the form Azure gives storage-account names: 3 to 24
// lower-case letters and digits. Nothing else may go into an endpoint: a
// name holding ".", "/", "#", "@" or ":" would move the signed requests to
// another host or path.
bool ValidStorageAccountName(std::string_view account);

// The endpoint of `account` under `urlTemplate` (every "{account}" replaced).
// Fails, before anything is sent, for an account name that is not valid (see
// ValidStorageAccountName), and when the result is not an http(s) URL with a
// host.
platform::Result<Endpoint> EndpointFor(std::string_view urlTemplate, std::string_view account);

// An unsigned request, with the pieces the signature is computed from.
struct BlobRequest {
  http::Request http;
  std::string escapedPath;        // the URL's path as sent
  std::vector<QueryParam> query;  // the URL's query, decoded
};

// One page of the account's containers; `marker` empty for the first page,
// `maxResults` 0 for the service's default (5000).
platform::Result<BlobRequest> BuildListContainers(const Endpoint& ep, std::string_view marker,
                                                  std::uint32_t maxResults);
// A block blob in one request, with the md5chksum metadata and Content-MD5
// (both `md5Base64`), so the service refuses a body that arrives damaged.
// The body is the caller's bytes, which must outlive the request.
platform::Result<BlobRequest> BuildPutBlob(const Endpoint& ep, std::string_view container,
                                           std::string_view blob,
                                           std::span<const std::uint8_t> data,
                                           std::string_view md5Base64);
platform::Result<BlobRequest> BuildGetBlob(const Endpoint& ep, std::string_view container,
                                           std::string_view blob);
platform::Result<BlobRequest> BuildGetBlobProperties(const Endpoint& ep, std::string_view container,
                                                     std::string_view blob);
platform::Result<BlobRequest> BuildDeleteBlob(const Endpoint& ep, std::string_view container,
                                              std::string_view blob);
// One page of a flat listing of the container's blobs, snapshots and versions
// included.
// Create Container and Delete Container (operators' tools and tests).
platform::Result<BlobRequest> BuildCreateContainer(const Endpoint& ep, std::string_view container);
platform::Result<BlobRequest> BuildDeleteContainer(const Endpoint& ep, std::string_view container);
platform::Result<BlobRequest> BuildListBlobs(const Endpoint& ep, std::string_view container,
                                             std::string_view marker, std::uint32_t maxResults);

}  // namespace tessaline::providers::azure
