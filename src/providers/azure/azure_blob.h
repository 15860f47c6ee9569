#pragma once
// AzureBlob: the provider object of one Azure cloud account. It holds a
// client for the account's Blob endpoint (authorised with the account's
// Shared Key) and a second client used only by ValidateObject; its
// ContainerMap and its object operations are the shared account object's
// (account_store.h), in Azure's words (AzureTraits). The existence test
// ("Found", or "NotFound" with an error, as the other stores answer) asks
// the connector's second client.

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
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/blob_client.h"
#include "src/providers/azure/collaborators.h"
#include "src/providers/azure/store.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"

namespace tessaline::providers::azure {

// What the account object says in Azure's words.
struct AzureTraits {
  using Connecter = AzblobConnecter;
  static constexpr std::string_view kLogTag = azure::kLogTag;
  static constexpr std::string_view kMissLine =
      "ContainerName {} not found in ContainerMap. Re-creating the Map now.";
  static constexpr SealedField kSealed = SealedField::kSecKey;
  static constexpr bool kAccountReadEndsLookup = false;
  static constexpr std::string_view kAccountReadFailure = "";
  static constexpr std::array<OpTexts, kStoreOps> kOps = {{
      {"{0} Container={2}\n", "{0} Key={1}\n", kContainerInfoMessage},
      {"{0} Container= {2}\n", "{0} ObjectID= {1}\n", kContainerInfoMessage},
      {"{0} Container= {2}\n", "{0} ObjectID= {1}\n", kContainerInfoMessage},
      {"{0} Container= {2}\n", "{0} ObjectsID= [{1}]\n", kBucketInfoMessage},
      {"{0} AccountID - {1} Container - {2}, \n", "", kContainerInfoMessage},
      {"", "", kContainerInfoMessage},
  }};
  static const std::string& ContainerOf(const AzblobConnecter& c) { return c.ContainerName(); }
};

class AzureBlob : public AccountStore<AzureTraits>, public AzblobStore {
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
  platform::Result<bool> Ping(const platform::Context& ctx) const {
    return PingWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListContainers(const platform::Context& ctx) const {
    return ListContainersWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const override;
  // AzblobStore: true when `container` is listed; every other outcome is an
  // error (see ops::ValidateContainer).
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container) const override;

  // The containers in ContainerMap, or nullopt while it is absent.
  std::optional<std::vector<std::string>> ContainerMapKeys() const { return ConnectorKeys(); }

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
  // Whether the blob exists, asked through the second client without a
  // deadline of its own: false without an error when it does not.
  platform::Result<bool> ValidateObject(const platform::Context& ctx,
                                        CloudAccountIDT cloudAccountID,
                                        const std::string& container, const std::string& key);

 private:
  AzureBlob(std::string storageAccountName, Session session, ProviderDeps deps,
            ClientOptions options)
      : AccountStore(std::move(deps)),
        storageAccountName_(std::move(storageAccountName)),
        session_(std::move(session)),
        options_(std::move(options)) {}

  std::shared_ptr<AzblobConnecter> BuildTierConnector(const db::DbCloudAccount& account,
                                                      const db::DbTier& tier,
                                                      const std::string& container,
                                                      std::string key) const override;

  std::string storageAccountName_;
  Session session_;
  ClientOptions options_;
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
