#pragma once
// GcsObject: the provider object of one GCS cloud account. It holds a client
// built from the account's key file, the project named in that key file, and
// ContainerMap, the connectors of the containers its tiers use. Object
// operations go through the container's connector with a 180-second
// deadline; a container without a connector is looked up in the account's
// tiers again on every use (InitializeAndGetGCSConnector).
//
// Shared by every upload, download and delete task of the account.
// ContainerMap is the only state the operations change; its lock is held for
// the map reads and inserts only, never across a database read or a request.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/connector_map.h"
#include "src/providers/deps.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/provider.h"

namespace tessaline::providers::gcs {

class GcsObject : public ObjectStore {
 public:
  // Builds the account's client from the key file (the decrypted
  // ServiceAccountInfo) and reads its project. An empty or unusable key file
  // fails here; a key file without "project_id" gives an object with an empty
  // project, whose container listing then fails. The new object has no
  // ContainerMap yet. `options` also serve the connectors it builds.
  static platform::Result<std::shared_ptr<GcsObject>> Initialize(std::string_view keyFile,
                                                                 ProviderDeps deps,
                                                                 SessionOptions options = {});

  const GcsClient& Client() const { return *client_; }
  // The options its sessions are built with, endpoints applied.
  const SessionOptions& Options() const { return options_; }
  const std::string& ProjectId() const { return projectId_; }

  // The time-out is not used: the listing always has 180 seconds.
  platform::Result<bool> Ping(const platform::Context& ctx) const;
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  // True when `container` is listed; every other outcome is an error (see
  // ops::ValidateBucket).
  platform::Result<bool> ValidateBucket(const platform::Context& ctx,
                                        const std::string& container) const;

  // The container's connector, building it from the account's tiers when the
  // map has none. The flag says whether one was found or built.
  std::pair<std::shared_ptr<GcsConnecter>, bool> InitializeAndGetGCSConnector(
      CloudAccountIDT cloudAccountID, const std::string& container);
  // Creates ContainerMap if it is absent and stores `connector` under
  // `container`, replacing an earlier one (the registry fills the map this way).
  void AddConnector(const std::string& container, std::shared_ptr<GcsConnecter> connector);
  // The containers in ContainerMap, or nullopt while it is absent.
  std::optional<std::vector<std::string>> ContainerMapKeys() const;

  // ProviderInterf.
  platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& container,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
      BodyDigests digests) override;
  using ProviderInterf::GetObject;
  using ProviderInterf::PutObject;
  platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& container, const std::string& key,
                             std::span<const std::uint8_t> data,
                             std::string_view md5Base64) override;

  // ObjectStore.
  ProviderKind Kind() const override { return ProviderKind::kGCS; }
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const override {
    return ListBucketsWithTimeOut(ctx, timeOut);
  }
  // GCS buckets have a location but no region check: `region` is not used.
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container,
                                           const std::string& region) const override;
  // Creates the bucket in the key file's project; `region`, when given, is
  // its location.
  platform::Status CreateContainer(const platform::Context& ctx, const std::string& container,
                                   const std::string& region) const override;
  platform::Status DeleteContainer(const platform::Context& ctx,
                                   const std::string& container) const override;
  platform::Status DeleteObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container, const std::string& key) override;
  platform::Status DeleteObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                 const std::string& container,
                                 const std::vector<std::string>& keys) override;
  platform::Status ListObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& container, ObjectQueue& queue) override;
  ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, const std::string& key) override;

 private:
  GcsObject(Session session, ProviderDeps deps, SessionOptions options)
      : client_(std::move(session.client)),
        projectId_(std::move(session.projectId)),
        deps_(std::move(deps)),
        options_(std::move(options)) {}

  // The connector of `container`, or the ErrorT (with `message`) every
  // object operation fails with when there is none.
  platform::Result<std::shared_ptr<GcsConnecter>> ConnectorFor(CloudAccountIDT cloudAccountID,
                                                               const std::string& container,
                                                               std::string_view message);
  // Builds the connectors of the tiers that use `container`; the last one
  // built wins. Null when none could be built.
  std::shared_ptr<GcsConnecter> BuildConnector(CloudAccountIDT cloudAccountID,
                                               const std::string& container) const;

  std::shared_ptr<GcsClient> client_;
  std::string projectId_;
  ProviderDeps deps_;
  SessionOptions options_;
  ConnectorMap<GcsConnecter> map_;
};

// Checks a tier's container against the stored cloud account `input.ClAcID`:
// reads the account, opens its key file, builds a client and looks for the
// container in the project's listing under 180 seconds (the input's region
// plays no part). Fails with ErrInvalidCloudStorageResrcName "Error
// validating Container information with cloud account." when the account,
// its key file or the client cannot be had; passes the validation's own
// errors on.
platform::Status ValidateContainerName(const platform::Context& ctx,
                                       const ValidateCloudStorageResrcNameInput& input,
                                       const ProviderDeps& deps,
                                       const SessionOptions& options = {});

}  // namespace tessaline::providers::gcs
