#pragma once
// GcsObject: the provider object of one GCS cloud account. It holds a client
// built from the account's key file and the project named in that key file;
// its ContainerMap and its object operations are the shared account
// object's (account_store.h), in GCS's words (GcsTraits).

#include <array>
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
#include "src/providers/account_store.h"
#include "src/providers/deps.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/store.h"
#include "src/providers/provider.h"

namespace tessaline::providers::gcs {

// What the account object says in GCS's words.
struct GcsTraits {
  using Connecter = GcsConnecter;
  static constexpr std::string_view kLogTag = gcs::kLogTag;
  static constexpr std::string_view kMissLine =
      "ContainerName {} not found in ContainerMap. Re-creating the Map now.";
  static constexpr SealedField kSealed = SealedField::kServiceAccountInfo;
  static constexpr bool kAccountReadEndsLookup = true;
  static constexpr std::string_view kAccountReadFailure =
      "Failed to connect to Google cloud storage {}";
  static constexpr std::array<OpTexts, kStoreOps> kOps = {{
      {"{0} Container={2}\n", "{0} Key={1}\n", kContainerInfoMessage},
      {"{0} Container={2}\n", "{0} Key={1}\n", kContainerInfoMessage},
      {"{0} Container= {2}\n", "{0} ObjectID= {1}\n", kContainerInfoMessage},
      {"{0} Container= {2}\n", "{0} ObjectsID= [{1}]\n", kBucketInfoMessage},
      {"{0} AccountId {1}, Container {2}", "", kContainerInfoMessage},
      {"{0} Bucket= {2}\n", "", kBucketInfoMessage},
  }};
  static const std::string& ContainerOf(const GcsConnecter& c) { return c.ContainerName(); }
};

class GcsObject : public AccountStore<GcsTraits> {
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
  platform::Result<bool> Ping(const platform::Context& ctx) const {
    return PingWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const {
    return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  // True when `container` is listed; every other outcome is an error (see
  // ops::ValidateBucket).
  platform::Result<bool> ValidateBucket(const platform::Context& ctx,
                                        const std::string& container) const;

  // The containers in ContainerMap, or nullopt while it is absent.
  std::optional<std::vector<std::string>> ContainerMapKeys() const { return ConnectorKeys(); }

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

 private:
  GcsObject(Session session, ProviderDeps deps, SessionOptions options)
      : AccountStore(std::move(deps)),
        client_(std::move(session.client)),
        projectId_(std::move(session.projectId)),
        options_(std::move(options)) {}

  std::shared_ptr<GcsConnecter> BuildTierConnector(const db::DbCloudAccount& account,
                                                   const db::DbTier& tier,
                                                   const std::string& container,
                                                   std::string keyFile) const override;

  std::shared_ptr<GcsClient> client_;
  std::string projectId_;
  SessionOptions options_;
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
