#include "src/providers/registry.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"

namespace tessaline::providers {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

ProviderKind KindOfAccountType(std::string_view type) {
  if (type == kTypeAWSS3 || type == kTypeS3Other) return ProviderKind::kS3;
  if (type == kTypeAzure) return ProviderKind::kAzureBlob;
  return ProviderKind::kGCS;
}

std::string_view ProviderLogName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kS3:
      return "AmazonS3";
    case ProviderKind::kAzureBlob:
      return "Microsoft Azure";
    case ProviderKind::kGCS:
      return "Google Cloud Platform";
  }
  return "unknown";
}

std::shared_ptr<s3::S3Object> CloudProvider::S3() const {
  const auto* p = std::get_if<std::shared_ptr<s3::S3Object>>(&object_);
  return p == nullptr ? nullptr : *p;
}

std::shared_ptr<azure::AzureBlob> CloudProvider::Azure() const {
  const auto* p = std::get_if<std::shared_ptr<azure::AzureBlob>>(&object_);
  return p == nullptr ? nullptr : *p;
}

std::shared_ptr<gcs::GcsObject> CloudProvider::Gcs() const {
  const auto* p = std::get_if<std::shared_ptr<gcs::GcsObject>>(&object_);
  return p == nullptr ? nullptr : *p;
}

namespace {

// Once the store answers, one connector per tier container of the account
// (a later tier on the same container replaces an earlier one); a store
// that does not answer now still gets its provider object, and the
// connectors are then made on first use. `build` makes one connector and
// stores it.
template <class Build>
void AddTierConnectors(const Context& ctx, const ObjectStore& store,
                       const db::DbCloudAccount& account, const ProviderDeps& deps, Build build) {
  Result<bool> ping = store.PingWithTimeOut(ctx, kDefaultTimeOut);
  if (!ping.ok() || !*ping) return;
  if (deps.db == nullptr) return;
  Result<std::vector<db::DbTier>> tiers = deps.db->FindByCloudIDInTiersJournal(account.ID);
  if (!tiers.ok()) return;
  for (const db::DbTier& tier : *tiers) build(tier);
}

// The account's stored secret, opened.
Result<std::string> OpenSecret(const ProviderDeps& deps, const std::string& sealed) {
  if (deps.crypt == nullptr) return ErrorT(codes::ErrInternalError, "no secret opener");
  return deps.crypt->DecryptWithORVEncKeyStr(sealed);
}

Result<CloudProvider> initializeS3Object(const Context& ctx, const db::DbCloudAccount& account,
                                         const ProviderDeps& deps) {
  Result<std::string> secret = OpenSecret(deps, account.SecKey);
  if (!secret.ok()) return std::move(secret).error();
  const Credentials credentials{account.SecKeyID, *secret, ""};
  Result<std::shared_ptr<s3::S3Object>> object =
      s3::S3Object::Initialize(account.URI, account.Region, &credentials, deps);
  if (!object.ok()) return std::move(object).error();
  AddTierConnectors(ctx, **object, account, deps, [&](const db::DbTier& tier) {
    Result<std::shared_ptr<s3::S3Connecter>> connector = s3::S3Connecter::InitializeS3Connector(
        account.URI, tier.Region, tier.CloudStorageResrcName, &credentials, deps.endpoints);
    if (connector.ok()) (*object)->AddConnector(tier.CloudStorageResrcName, *connector);
  });
  return CloudProvider(*object);
}

Result<CloudProvider> initializeGCSObject(const Context& ctx, const db::DbCloudAccount& account,
                                          const ProviderDeps& deps) {
  Result<std::string> keyFile = OpenSecret(deps, account.ServiceAccountInfo);
  if (!keyFile.ok()) return std::move(keyFile).error();
  Result<std::shared_ptr<gcs::GcsObject>> object = gcs::GcsObject::Initialize(*keyFile, deps);
  if (!object.ok()) return std::move(object).error();
  AddTierConnectors(ctx, **object, account, deps, [&](const db::DbTier& tier) {
    Result<std::shared_ptr<gcs::GcsConnecter>> connector =
        gcs::GcsConnecter::InitializeGCSConnector(*keyFile, tier.CloudStorageResrcName,
                                                  (*object)->Options());
    if (connector.ok()) (*object)->AddConnector(tier.CloudStorageResrcName, *connector);
  });
  return CloudProvider(*object);
}

Result<CloudProvider> initializeAzureBlob(const Context& ctx, const db::DbCloudAccount& account,
                                          const ProviderDeps& deps) {
  Result<std::string> secret = OpenSecret(deps, account.SecKey);
  if (!secret.ok()) return std::move(secret).error();
  const Credentials credentials{"", *secret, ""};
  Result<std::shared_ptr<azure::AzureBlob>> object =
      azure::AzureBlob::Initialize(account.StorageAccountName, &credentials, deps);
  if (!object.ok()) return std::move(object).error();
  AddTierConnectors(ctx, **object, account, deps, [&](const db::DbTier& tier) {
    Result<std::shared_ptr<azure::AzblobConnecter>> connector =
        azure::AzblobConnecter::InitializeAzblobConnector(account.StorageAccountName,
                                                          tier.CloudStorageResrcName, &credentials,
                                                          (*object)->Options());
    if (connector.ok()) (*object)->AddConnector(tier.CloudStorageResrcName, *connector);
  });
  return CloudProvider(*object);
}

// What DeleteFromCloud logs when a store's delete fails.
struct DeleteTexts {
  std::string_view summary;
  std::string_view detail;  // object id, container, error
};

DeleteTexts DeleteTextsOf(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kS3:
      return {"Deleting object from AWS cloud store failed.",
              "Deleting object({}) from AWS cloud bucket({}) failed, Err: {}"};
    case ProviderKind::kAzureBlob:
      return {"Deleting object from Azure cloud store failed.",
              "Deleting object({}) from Azure cloud container({}) failed, Err: {}"};
    case ProviderKind::kGCS:
      break;
  }
  return {"Deleting object from Google cloud storage failed.",
          "Deleting object({}) from Google cloud storage container({}) failed, Err: {}"};
}

// Whether DeleteFromCloud asks a store for this type at all: the three
// known types; any other type is left alone.
bool DeletesFor(std::string_view type) {
  return type == kTypeAWSS3 || type == kTypeS3Other || type == kTypeAzure || type == kTypeGCS;
}

}  // namespace

Result<CloudProvider> GetCloudProvider(const Context& ctx, const db::DbCloudAccount& account,
                                       const ProviderDeps& deps) {
  if (deps.storeForTests) {
    if (std::shared_ptr<ObjectStore> store = deps.storeForTests(account)) {
      return CloudProvider(std::move(store));
    }
  }
  switch (KindOfAccountType(account.Type)) {
    case ProviderKind::kS3:
      return initializeS3Object(ctx, account, deps);
    case ProviderKind::kAzureBlob:
      return initializeAzureBlob(ctx, account, deps);
    case ProviderKind::kGCS:
      break;
  }
  return initializeGCSObject(ctx, account, deps);
}

Result<std::shared_ptr<ObjectStore>> NewObjectStore(ProviderKind kind,
                                                    const StoreSettings& settings,
                                                    const ProviderDeps& deps) {
  switch (kind) {
    case ProviderKind::kS3: {
      auto object =
          s3::S3Object::Initialize(settings.URI, settings.Region, &settings.credentials, deps);
      if (!object.ok()) return std::move(object).error();
      return std::shared_ptr<ObjectStore>(*object);
    }
    case ProviderKind::kAzureBlob: {
      const Credentials credentials{"", settings.credentials.SecretKey, ""};
      auto object = azure::AzureBlob::Initialize(settings.StorageAccountName, &credentials, deps);
      if (!object.ok()) return std::move(object).error();
      return std::shared_ptr<ObjectStore>(*object);
    }
    case ProviderKind::kGCS:
      break;
  }
  auto object = gcs::GcsObject::Initialize(settings.ServiceAccountInfo, deps);
  if (!object.ok()) return std::move(object).error();
  return std::shared_ptr<ObjectStore>(*object);
}

Status ValidateContainerName(const Context& ctx, ProviderKind kind,
                             const ValidateCloudStorageResrcNameInput& input,
                             const ProviderDeps& deps) {
  switch (kind) {
    case ProviderKind::kS3:
      return s3::ValidateBucketName(ctx, input, deps);
    case ProviderKind::kAzureBlob:
      return azure::ValidateContainerName(ctx, input, deps);
    case ProviderKind::kGCS:
      break;
  }
  return gcs::ValidateContainerName(ctx, input, deps);
}

Status CanDeleteFromCloud(const CloudProvider* provider, CloudAccountIDT cloudAccountID,
                          const db::DbCloudAccount& account) {
  if (!DeletesFor(account.Type)) return platform::Ok();
  const ProviderKind kind = KindOfAccountType(account.Type);
  if (provider == nullptr || provider->Kind() != kind) {
    return ErrorT(codes::ErrInternalError, fmt::format("No {} provider object for cloud account {}",
                                                       ProviderLogName(kind), cloudAccountID));
  }
  return platform::Ok();
}

Status DeleteFromCloud(const Context& ctx, const CloudProvider* provider,
                       CloudAccountIDT cloudAccountID, const std::string& container,
                       const db::DbCloudAccount& account, const db::UUID& objectID) {
  if (Status can = CanDeleteFromCloud(provider, cloudAccountID, account); !can.ok()) return can;
  if (!DeletesFor(account.Type)) return platform::Ok();
  const std::string key = objectID.String();
  Status s = provider->Store().DeleteObject(ctx, cloudAccountID, container, key);
  if (!s.ok()) {
    const DeleteTexts texts = DeleteTextsOf(provider->Kind());
    clog::LogFields(clog::mod::kData, clog::op::kRead, s.error())
        .Warnf("{} {}", texts.summary,
               fmt::format(fmt::runtime(texts.detail), key, container, s.error()));
  }
  return s;
}

}  // namespace tessaline::providers
