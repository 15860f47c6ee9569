#pragma once
// The Azure Blob service client, on the shared HTTP client: one per
// account-level provider object and one per container connector, each with
// its own connections. It builds each request with the builders of
// requests.h, signs it with the account's Shared Key, sends it under the
// caller's context with the retry policy of errors.h, and reads the answer.
//
// Safe for concurrent use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/azure/requests.h"
#include "src/providers/http/client.h"
#include "src/providers/provider.h"

namespace tessaline::providers::azure {

// The retries of Azure's own clients: up to 3 retries (4 tries), from
// 800 ms, at most 60 s per wait.
http::RetryPolicy DefaultAzureRetryPolicy();

// How a client reaches the service. The defaults are the service's; tests
// point them at a peer of their own.
struct ClientOptions {
  // The endpoint template ("{account}" for the account name); nullopt:
  // kPublicEndpointTemplate.
  std::optional<std::string> endpointTemplate;
  http::ProxyEnv proxy;
  // Listing page size; 0: the service's default (5000). A page of 1,000
  // blobs with their properties is about 1.5 MB, well inside the bound of
  // the store answers read into memory (http::kMaxDocumentBytes), where one
  // of 5,000 would come close to it.
  std::uint32_t pageSize = 1000;
  http::RetryPolicy retry = DefaultAzureRetryPolicy();
};

// The parts of a blob's answer head the providers read.
struct BlobHead {
  http::ResponseHead head;
  // The md5chksum metadata (x-ms-meta-md5chksum, read as "Md5chksum");
  // nullopt when the blob has none.
  std::optional<std::string> md5chksum;
};

// A Get Blob whose answer head was 2xx: the head, and how reading the body
// ended.
struct GetResult {
  BlobHead blob;
  http::Failure bodyFailure = http::Failure::kNone;  // kNone: the body was read to its end
  std::uint64_t bodyBytes = 0;
};

struct ContainerPage {
  std::vector<std::string> names;
  std::string nextMarker;  // empty on the last page
};

struct BlobPage {
  std::vector<ObjectInfo> blobs;  // one entry per blob, snapshot and version
  std::string nextMarker;         // empty on the last page
};

class BlobClient {
 public:
  // Decodes the account key first: a key that is not Base64 fails with
  // "decode account key: ..." (see DecodeAccountKey). Then resolves the
  // endpoint and makes the HTTP client. Makes no request.
  static platform::Result<std::shared_ptr<BlobClient>> New(std::string account,
                                                           std::string_view accountKey,
                                                           const ClientOptions& options = {});
  // Wipes the key.
  ~BlobClient();
  BlobClient(const BlobClient&) = delete;
  BlobClient& operator=(const BlobClient&) = delete;

  const std::string& Account() const { return account_; }
  const Endpoint& EndpointInUse() const { return endpoint_; }

  platform::Result<ContainerPage> ListContainers(const platform::Context& ctx,
                                                 std::string_view marker) const;
  platform::Status PutBlob(const platform::Context& ctx, std::string_view container,
                           std::string_view blob, std::span<const std::uint8_t> data,
                           std::string_view md5Base64) const;
  // Fails when no 2xx answer head arrived; otherwise the body went to `sink`
  // and GetResult says how its reading ended.
  platform::Result<GetResult> GetBlob(const platform::Context& ctx, std::string_view container,
                                      std::string_view blob, http::BodySink& sink) const;
  platform::Result<BlobHead> GetBlobProperties(const platform::Context& ctx,
                                               std::string_view container,
                                               std::string_view blob) const;
  // Get Blob Properties read as an existence test: true on 200, false on 404
  // (BlobNotFound or ContainerNotFound), an error otherwise.
  platform::Result<bool> BlobExists(const platform::Context& ctx, std::string_view container,
                                    std::string_view blob) const;
  platform::Status DeleteBlob(const platform::Context& ctx, std::string_view container,
                              std::string_view blob) const;
  platform::Status CreateContainer(const platform::Context& ctx, std::string_view container) const;
  platform::Status DeleteContainer(const platform::Context& ctx, std::string_view container) const;
  platform::Result<BlobPage> ListBlobs(const platform::Context& ctx, std::string_view container,
                                       std::string_view marker) const;

  // Connections this client has opened so far (tests).
  long ConnectionsOpened() const { return connections_->load(); }

 private:
  BlobClient(std::string account, std::vector<std::uint8_t> key, Endpoint endpoint,
             ClientOptions options, std::shared_ptr<http::Client> http);

  using Builder = std::function<platform::Result<BlobRequest>(const Endpoint&)>;
  struct Sent {
    http::Exchange exchange;
    std::string method;
    std::string url;
  };
  // Runs one request with its retries; every try is signed afresh.
  platform::Result<Sent> Send(const platform::Context& ctx, const Builder& build,
                              http::BodySink* sink) const;
  // Send, then an error unless the answer was 2xx.
  platform::Result<Sent> SendExpectOk(const platform::Context& ctx, const Builder& build,
                                      http::BodySink* sink) const;

  std::string account_;
  std::vector<std::uint8_t> key_;
  Endpoint endpoint_;
  ClientOptions options_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<std::atomic<long>> connections_;
};

}  // namespace tessaline::providers::azure
