#pragma once
// The S3 store client: one per account-level provider object and one per
// bucket connector, each with its own HTTP client and connections. It builds
// each request with the builders of requests.h, signs it (Signature V4,
// path-style), sends it under the caller's context with the retry policy of
// errors.h, and reads the answer.
//
// Completion hook: an operation given a hook name logs, when its request has
// completed (successfully or not, retries included), at debug level
// "<name> request <request id> took <time> to complete", the time running from
// when the request was set up.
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
#include "src/providers/http/client.h"
#include "src/providers/provider.h"
#include "src/providers/s3/requests.h"

namespace tessaline::providers::s3 {

// Extra trusted certificates of the S3 clients, and the variable that moves
// them (tests point it at a certificate of their own); read when the process
// starts, into StoreEndpoints.
inline constexpr std::string_view kRootCaFile = "/certs/rootCAs/SSCert.pem";
inline constexpr const char* kRootCaFileEnv = "TESSALINE_S3_ROOT_CA_FILE";

struct S3ClientConfig {
  std::string endpoint;  // the account's URI; "" for Amazon's endpoint of the region
  std::string region;
  Credentials credentials;
  std::string extraCaFile;  // none when empty
  http::ProxyEnv proxy;
  platform::tls::TLSSettings tls;  // readTLSConfig("server") unless a caller says otherwise
  http::RetryPolicy retry = http::DefaultRetryPolicy();
};

struct BucketEntry {
  std::string name;
};

// The parts of an object's answer head the providers read.
struct ObjectHead {
  http::ResponseHead head;
  // The md5chksum metadata, whatever the letter case of its header; nullopt
  // when the object has none.
  std::optional<std::string> md5chksum;
};

// A GET whose answer head was 2xx: the head, and how reading the body ended.
struct GetResult {
  ObjectHead object;
  http::Failure bodyFailure = http::Failure::kNone;  // kNone: the body was read to its end
  std::string bodyFailureText;
  std::uint64_t bodyBytes = 0;
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextContinuationToken;
};

class S3Client {
 public:
  // Fails only when the HTTP client cannot be made. The endpoint is resolved
  // per request, so a bad endpoint fails the requests, not the construction.
  static platform::Result<std::shared_ptr<S3Client>> New(S3ClientConfig config);

  const std::string& Region() const { return config_.region; }

  platform::Result<std::vector<BucketEntry>> ListBuckets(const platform::Context& ctx,
                                                         std::string_view hook) const;
  // The bucket's location constraint ("" for the store's default region).
  platform::Result<std::string> GetBucketLocation(const platform::Context& ctx,
                                                  std::string_view bucket,
                                                  std::string_view hook) const;
  platform::Status CreateBucket(const platform::Context& ctx, std::string_view bucket,
                                std::string_view region, std::string_view hook) const;
  platform::Status DeleteBucket(const platform::Context& ctx, std::string_view bucket,
                                std::string_view hook) const;
  platform::Status PutObject(const platform::Context& ctx, std::string_view bucket,
                             std::string_view key, std::span<const std::uint8_t> data,
                             std::string_view md5Base64, std::string_view hook) const;
  // Fails when no 2xx answer head arrived; otherwise the body went to `sink`
  // and GetResult says how its reading ended.
  platform::Result<GetResult> GetObject(const platform::Context& ctx, std::string_view bucket,
                                        std::string_view key, http::BodySink& sink,
                                        std::string_view hook) const;
  platform::Result<ObjectHead> HeadObject(const platform::Context& ctx, std::string_view bucket,
                                          std::string_view key, std::string_view hook) const;
  platform::Status DeleteObject(const platform::Context& ctx, std::string_view bucket,
                                std::string_view key, std::string_view hook) const;
  // The per-key results of the answer are not examined.
  platform::Status DeleteObjects(const platform::Context& ctx, std::string_view bucket,
                                 const std::vector<std::string>& keys, std::string_view hook) const;
  platform::Result<ListPage> ListObjectsV2(const platform::Context& ctx, std::string_view bucket,
                                           std::string_view continuationToken,
                                           std::string_view hook) const;

  // Connections this client has opened so far (for tests and the benchmark).
  long ConnectionsOpened() const;

 private:
  S3Client(S3ClientConfig config, std::shared_ptr<http::Client> http);

  using Builder = std::function<platform::Result<S3Request>(const Endpoint&)>;
  // Runs one store request with its retries and the completion hook.
  platform::Result<http::Exchange> Send(const platform::Context& ctx, const Builder& build,
                                        http::BodySink* sink, std::string_view hook) const;
  // Send, then an error unless the answer was 2xx.
  platform::Result<http::Exchange> SendExpectOk(const platform::Context& ctx, const Builder& build,
                                                http::BodySink* sink, std::string_view hook) const;

  S3ClientConfig config_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<std::atomic<long>> connections_;
};

}  // namespace tessaline::providers::s3
