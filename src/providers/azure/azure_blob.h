#pragma once
// AzureBlob: the provider object of one Azure cloud account. It holds a
// client for the account's Blob endpoint (authorised with the account's
// Shared Key), a second client used only by ValidateObject, and
// ContainerMap, the connectors of the containers its tiers use. Object
// operations go through the container's connector with a 180-second
// deadline; a container without a connector is looked up in the account's
// tiers again on every use (InitializeAndGetAzblobConnector).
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
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/blob_client.h"
#include "src/providers/azure/collaborators.h"
#include "src/providers/connector_map.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"

namespace tessaline::providers::azure {

class AzureBlob : public ObjectStore, public AzblobStore {
 public:
  // Refuses missing credentials or an empty secret key
  // (kInvalidCredentialsMessage) before anything else; a key that is not
  // Base64 fails with the client's error. The new object has no ContainerMap
  // yet. `options` also serve the connectors it builds.
  static platform::Result<std::shared_ptr<AzureBlob>> Initialize(
      const std::string& storageAccountName, const Credentials* credentials, ProviderDeps deps,
      ClientOptions options = {});

  const std::string& StorageAccountName() const { return storageAccountName_; }
  // The options its sessions are built with, endpoints applied.
  const ClientOptions& Options() const { return options_; }
  const BlobClient& Client() const { return *session_.client; }
  const BlobClient& StorageClient() const { return *session_.storageClient; }

  // The time-out is not used: the listing always has 180 seconds.
  platform::Result<bool> Ping(const platform::Context& ctx) const;
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListContainers(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const override;
  // AzblobStore: true when `container` is listed; every other outcome is an
  // error (see ops::ValidateContainer).
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container) const override;

  // The container's connector, building it from the account's tiers when the
  // map has none. The flag says whether one was found or built.
  std::pair<std::shared_ptr<AzblobConnecter>, bool> InitializeAndGetAzblobConnector(
      CloudAccountIDT cloudAccountID, const std::string& container);
  // Creates ContainerMap if it is absent and stores `connector` under
  // `container`, replacing an earlier one (the registry fills the map this way).
  void AddConnector(const std::string& container, std::shared_ptr<AzblobConnecter> connector);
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
  ProviderKind Kind() const override { return ProviderKind::kAzureBlob; }
  // Azure containers have no region: `region` is not used.
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container,
                                           const std::string& region) const override;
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
  // "Found", or "NotFound" with an error, as the other stores answer; asked
  // through ValidateObject.
  ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, const std::string& key) override;
  // Whether the blob exists, asked through the second client without a
  // deadline of its own: false without an error when it does not.
  platform::Result<bool> ValidateObject(const platform::Context& ctx,
                                        CloudAccountIDT cloudAccountID,
                                        const std::string& container, const std::string& key);

 private:
  AzureBlob(std::string storageAccountName, Session session, ProviderDeps deps,
            ClientOptions options)
      : storageAccountName_(std::move(storageAccountName)),
        session_(std::move(session)),
        deps_(std::move(deps)),
        options_(std::move(options)) {}

  // The connector of `container`, or the ErrorT (with `message`) every
  // object operation fails with when there is none.
  platform::Result<std::shared_ptr<AzblobConnecter>> ConnectorFor(CloudAccountIDT cloudAccountID,
                                                                  const std::string& container,
                                                                  std::string_view message);
  // Builds the connectors of the tiers that use `container`; the last one
  // built wins. Null when none could be built.
  std::shared_ptr<AzblobConnecter> BuildConnector(CloudAccountIDT cloudAccountID,
                                                  const std::string& container) const;

  std::string storageAccountName_;
  Session session_;
  ProviderDeps deps_;
  ClientOptions options_;
  ConnectorMap<AzblobConnecter> map_;
};

// The constructor behind AzblobWrapperInterface: every store it makes
// reaches the endpoint of `endpoints`, through its proxies.
class ReceiverWrapper : public AzblobWrapperInterface {
 public:
  explicit ReceiverWrapper(StoreEndpoints endpoints = {}) : endpoints_(std::move(endpoints)) {}
  platform::Result<std::shared_ptr<AzblobStore>> Initialize(
      const std::string& storageAccountName, const Credentials* credentials) const override;

 private:
  StoreEndpoints endpoints_;
};

// Checks a tier's container against a stored Azure account, through its
// collaborators: reads the account `input.ClAcID`, opens its secret key,
// builds a store for its storage account and asks whether the account lists
// the container (the input's region plays no part). Fails with
// ErrInvalidCloudStorageResrcName "Error validating Container information
// with cloud account." when the account, its key or the store cannot be had
// (the read or decryption error attached); passes the store's own errors on.
class AzblobValidator {
 public:
  AzblobValidator(const DBops& db, const CryptOps& crypt, const AzblobWrapperInterface& wrapper)
      : db_(db), crypt_(crypt), wrapper_(wrapper) {}
  platform::Status ValidateContainerName(const platform::Context& ctx,
                                         const ValidateCloudStorageResrcNameInput& input) const;

 private:
  const DBops& db_;
  const CryptOps& crypt_;
  const AzblobWrapperInterface& wrapper_;
};

// The validator with the service's collaborators: the database handle, the
// secret opener and the endpoints of `deps`, and ReceiverWrapper.
platform::Status ValidateContainerName(const platform::Context& ctx,
                                       const ValidateCloudStorageResrcNameInput& input,
                                       const ProviderDeps& deps);

}  // namespace tessaline::providers::azure
