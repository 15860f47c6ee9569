#pragma once
// GcsConnecter: the connector of one container (bucket), with a client of
// its own built from the account's key file. The account object (GcsObject)
// hands every object operation on a container to that container's
// connector.
//
// Every object operation runs under a deadline of now + its time-out (the
// plain variants use 180 seconds), inside whatever the caller's context
// allows; the object listing alone runs without a deadline. The deadline
// bounds the whole operation, its requests and their retries together.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/chunk_download.h"
#include "src/providers/connecter_forms.h"
#include "src/providers/deps.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/gcs/key_file.h"
#include "src/providers/provider.h"

namespace tessaline::providers::gcs {

// How the sessions of a provider object reach the store. The defaults are
// the service's; tests point them at a peer of their own.
struct SessionOptions {
  std::optional<Endpoint> endpoint;  // nullopt: the public endpoint
  std::uint32_t pageSize = 0;        // listing page size; 0: the store's default
  http::RetryPolicy retry = http::DefaultRetryPolicy();
  http::ProxyEnv proxy;
  // The emulator's address when one is configured: a key's token address
  // may point there over plain http (CheckTokenUri).
  std::string emulatorHost;
};

// `options` with the emulator and the proxies of `endpoints` (an endpoint the
// options already name stays). Fails when the emulator address is not usable.
platform::Result<SessionOptions> WithEndpoints(SessionOptions options,
                                               const StoreEndpoints& endpoints);

// A client and the project of a key file.
struct Session {
  std::shared_ptr<GcsClient> client;
  std::string projectId;
};

// Builds a client from the key file and reads its project, with the
// constructors' log lines: a client that cannot be built is logged ("Failed
// to connect to Google cloud storage %v") and returned as its error; a key
// file whose project cannot be decoded is logged ("Failed to unmarshal %v")
// and leaves the project empty.
platform::Result<Session> OpenSession(std::string_view keyFile, const SessionOptions& options);

using Download = providers::Download;

class GcsConnecter : public ConnecterForms<GcsConnecter> {
 public:
  static platform::Result<std::shared_ptr<GcsConnecter>> InitializeGCSConnector(
      std::string_view keyFile, const std::string& container, const SessionOptions& options = {});

  const std::string& ContainerName() const { return containerName_; }
  const GcsClient& Client() const { return *client_; }
  const std::string& ProjectId() const { return projectId_; }

  // The time-out is not used: the listing always has 180 seconds.
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx, TimeOut timeOut) const;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  platform::Result<bool> ValidateBucket(const platform::Context& ctx,
                                        const std::string& container) const;

  // Stores `data` (read in place) with its md5chksum metadata.
  // `md5Base64`: the Base64 MD5 of `data` when the caller has it, else empty.
  platform::Status UploadObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& container, const std::string& key,
                                           std::span<const std::uint8_t> data,
                                           std::string_view md5Base64 = {}) const;
  // Reads the object into a pool buffer; see the size rules in the source.
  platform::Result<Download> DownloadObjectWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut, const std::string& container,
      const std::string& key, const std::string& chunkID, std::uint64_t expectedSize,
      BodyDigests digests = BodyDigests::kMd5) const;
  // Deletes the object as it is now: a newer object written under the same
  // name after the generation was read is left alone.
  platform::Status DeleteObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& container,
                                           const std::string& key) const;
  // One delete per key, in order, each with the full time-out; stops at the
  // first failure. An empty list succeeds without a request.
  platform::Status DeleteObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& container,
                                            const std::vector<std::string>& keys) const;
  // Sends every object of the container on `queue`, page after page; each
  // send waits until the receiver takes the entry. The queue is not closed.
  // The time-out is not applied: a listing may take as long as its receiver.
  platform::Status ListObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                          const std::string& container, ObjectQueue& queue) const;
  ExistsResult IsObjectExistsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                         const std::string& container,
                                         const std::string& key) const;

  // Tests: runs between a delete's generation read and its delete request.
  void SetBeforeDeleteHookForTesting(std::function<void(const std::string& key)> hook) {
    beforeDelete_ = std::move(hook);
  }

 private:
  GcsConnecter(std::string container, Session session)
      : containerName_(std::move(container)),
        client_(std::move(session.client)),
        projectId_(std::move(session.projectId)) {}

  std::string containerName_;
  std::shared_ptr<GcsClient> client_;
  std::string projectId_;
  std::function<void(const std::string& key)> beforeDelete_;
};

}  // namespace tessaline::providers::gcs
