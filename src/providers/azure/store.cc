#include "src/providers/azure/store.h"

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "src/providers/azure/requests.h"
#include "src/providers/store_registry.h"

namespace tessaline::providers::azure {

using platform::Result;

StoreDescriptor Descriptor() {
  StoreDescriptor d;
  d.kind = ProviderKind::kAzureBlob;
  d.accountTypes = {"Azure"};
  d.logName = "Microsoft Azure";
  d.logTag = kLogTag;
  d.branchLine = "{} Provider: Microsoft Azure\n";
  d.accountCheckName = "MicrosoftAzure";
  d.accountCheckFailure = "Azure target or credentials are incorrect";
  d.deleteSummary = "Deleting object from Azure cloud store failed.";
  d.deleteDetail = "Deleting object({}) from Azure cloud container({}) failed, Err: {}";
  d.contextGetter = "getAzureOpsFromContext";
  d.contextObject = "azureOps";
  d.contextFailure = "getAzureOpsFromContext: azureOps not found";
  d.sealedSecret = SealedField::kSecKey;
  d.listing = {std::chrono::seconds(15), true, platform::codes::ErrInitFailed,
               "Failed to Initialize Cloud Account Session.", false};
  // The storage-account key alone: the access key ID plays no part.
  d.open = [](const StoreSettings& settings,
              const ProviderDeps& deps) -> Result<std::shared_ptr<ObjectStore>> {
    const Credentials credentials{"", settings.credentials.SecretKey, ""};
    auto object = AzureBlob::Initialize(settings.StorageAccountName, &credentials, deps);
    if (!object.ok()) return std::move(object).error();
    return std::shared_ptr<ObjectStore>(std::move(*object));
  };
  d.addTierConnector = [](ObjectStore& store, const db::DbCloudAccount& account,
                          const db::DbTier& tier, const StoreSettings& settings,
                          const ProviderDeps&) {
    auto& blob = static_cast<AzureBlob&>(store);
    const Credentials credentials{"", settings.credentials.SecretKey, ""};
    Result<std::shared_ptr<AzblobConnecter>> connector = AzblobConnecter::InitializeAzblobConnector(
        account.StorageAccountName, tier.CloudStorageResrcName, &credentials, blob.Options());
    if (connector.ok()) blob.AddConnector(tier.CloudStorageResrcName, *connector);
  };
  d.validateName = [](const platform::Context& ctx, const ValidateCloudStorageResrcNameInput& in,
                      const ProviderDeps& deps) { return ValidateContainerName(ctx, in, deps); };
  d.readEndpoints = [](StoreEndpoints& e) {
    e.azureBlobEndpoint = platform::GetEnvOr(kEndpointEnv, kPublicEndpointTemplate);
  };
  return d;
}

}  // namespace tessaline::providers::azure
