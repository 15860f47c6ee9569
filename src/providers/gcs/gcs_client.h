#pragma once
// The GCS store client, on the JSON API: one per account-level provider
// object and one per container connector, each with its own HTTP client and
// connections; all the clients of one key share its token (oauth.h). It
// builds each request with the builders of requests.h, adds the bearer
// token, sends it under the caller's context with the retry policy of
// errors.h, and reads the answer.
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
#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/key_file.h"
#include "src/providers/gcs/oauth.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/http/client.h"

namespace tessaline::providers::gcs {

struct GcsClientConfig {
  std::string keyFile;  // the service-account key file (JSON text)
  // Where requests go, and whether with a token; nullopt: the public
  // endpoint.
  std::optional<Endpoint> endpoint;
  http::ProxyEnv proxy;
  std::string scope = std::string(kScopeReadWrite);
  http::RetryPolicy retry = http::DefaultRetryPolicy();
  // Entries per listing page; 0: the store's default (1000).
  std::uint32_t pageSize = 0;
  // The emulator's address (STORAGE_EMULATOR_HOST), the one place besides
  // https URLs where a key's token address may point (CheckTokenUri).
  std::string emulatorHost;
};

// The parts of an object resource the provider reads.
struct ObjectAttrs {
  std::string name;
  std::int64_t size = 0;
  std::int64_t generation = 0;
  // The md5chksum metadata; nullopt when the object has none.
  std::optional<std::string> md5chksum;
  std::chrono::system_clock::time_point updated{};  // zero when the store gives none
};

struct BucketPage {
  std::vector<std::string> names;
  std::string nextPageToken;  // empty on the last page
};

struct ObjectPage {
  std::vector<ObjectAttrs> objects;
  std::string nextPageToken;  // empty on the last page
};

// A read whose answer head was 2xx: how reading the body ended.
struct ReadResult {
  http::Failure bodyFailure = http::Failure::kNone;  // kNone: the body was read to its end
  std::string bodyFailureText;
  std::uint64_t bodyBytes = 0;
};

class GcsClient {
 public:
  // Fails when the key file is unusable (see ParseServiceAccountKey), its
  // token address may not be used while the endpoint asks for tokens (see
  // CheckTokenUri), the endpoint cannot be read, or the HTTP client cannot
  // be made. Makes no
  // request: the first token is asked for by the first store request.
  static platform::Result<std::shared_ptr<GcsClient>> New(GcsClientConfig config);

  const Endpoint& EndpointInUse() const { return endpoint_; }
  // The key's token source; null when requests go without a token.
  const std::shared_ptr<TokenSource>& Tokens() const { return tokens_; }

  platform::Result<BucketPage> ListBuckets(const platform::Context& ctx, std::string_view project,
                                           std::string_view pageToken) const;
  platform::Status InsertObject(const platform::Context& ctx, std::string_view bucket,
                                std::string_view key, std::span<const std::uint8_t> data,
                                std::string_view md5Base64) const;
  platform::Result<ObjectAttrs> GetObject(const platform::Context& ctx, std::string_view bucket,
                                          std::string_view key) const;
  // Reads `generation` of the object (0: the live one) into `sink`. Fails
  // when no 2xx answer head arrived; otherwise ReadResult says how reading
  // the body ended.
  platform::Result<ReadResult> ReadObject(const platform::Context& ctx, std::string_view bucket,
                                          std::string_view key, std::int64_t generation,
                                          http::BodySink& sink) const;
  // Deletes `generation` of the object while it is the live one.
  platform::Status DeleteObject(const platform::Context& ctx, std::string_view bucket,
                                std::string_view key, std::int64_t generation) const;
  platform::Result<ObjectPage> ListObjects(const platform::Context& ctx, std::string_view bucket,
                                           std::string_view pageToken) const;

  // Bucket creation and removal, for operators' tools.
  platform::Status InsertBucket(const platform::Context& ctx, std::string_view project,
                                std::string_view bucket, std::string_view location) const;
  platform::Status DeleteBucket(const platform::Context& ctx, std::string_view bucket) const;

  // Connections this client has opened so far (tests, the benchmark).
  long ConnectionsOpened() const { return connections_->load(); }

 private:
  GcsClient(GcsClientConfig config, Endpoint endpoint, std::shared_ptr<http::Client> http,
            std::shared_ptr<TokenSource> tokens);

  using Builder = std::function<platform::Result<GcsRequest>(const Endpoint&)>;
  struct Sent {
    http::Exchange exchange;
    std::string method;
    std::string url;
    // A try before the last one failed in a way that may have taken effect.
    bool earlierTryAmbiguous = false;
  };
  // Runs one store request with its retries (and one retry with a new
  // token after a 401).
  platform::Result<Sent> Send(const platform::Context& ctx, const Builder& build,
                              http::BodySink* sink) const;
  // Send, then an error unless the answer was 2xx.
  platform::Result<Sent> SendExpectOk(const platform::Context& ctx, const Builder& build,
                                      http::BodySink* sink, NotFound notFound) const;

  GcsClientConfig config_;
  Endpoint endpoint_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<std::atomic<long>> connections_;
};

}  // namespace tessaline::providers::gcs
