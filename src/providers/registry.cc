#include "src/providers/registry.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"

namespace tessaline::providers {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

ProviderKind CloudProvider::Kind() const {
  switch (object_.index()) {
    case 0:
      return ProviderKind::kS3;
    case 1:
      return ProviderKind::kAzureBlob;
    default:
      return ProviderKind::kGCS;
  }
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

Result<CloudProvider> initializeS3Object(const Context& ctx, const db::DbCloudAccount& account,
                                         const ProviderDeps& deps) {
  if (deps.crypt == nullptr) return ErrorT(codes::ErrInternalError, "no secret opener");
  Result<std::string> secret = deps.crypt->DecryptWithORVEncKeyStr(account.SecKey);
  if (!secret.ok()) return std::move(secret).error();
  const Credentials credentials{account.SecKeyID, *secret, ""};
  Result<std::shared_ptr<s3::S3Object>> object =
      s3::S3Object::Initialize(account.URI, account.Region, &credentials, deps);
  if (!object.ok()) return std::move(object).error();
  CloudProvider provider(*object);

  // A store that does not answer now still gets its provider object; the
  // connectors are then made on first use.
  Result<bool> ping = (*object)->PingWithTimeOut(ctx, kDefaultTimeOut);
  if (!ping.ok() || !*ping) return provider;
  if (deps.db == nullptr) return provider;
  Result<std::vector<db::DbTier>> tiers = deps.db->FindByCloudIDInTiersJournal(account.ID);
  if (!tiers.ok() || tiers->empty()) return provider;
  for (const db::DbTier& tier : *tiers) {
    Result<std::shared_ptr<s3::S3Connecter>> connector = s3::S3Connecter::InitializeS3Connector(
        account.URI, tier.Region, tier.CloudStorageResrcName, &credentials);
    if (connector.ok()) (*object)->AddConnector(tier.CloudStorageResrcName, *connector);
  }
  return provider;
}

// The Azure Blob and GCS providers build here once they exist; until then an
// account of those types gets no provider object.
Result<CloudProvider> NotAvailable(const db::DbCloudAccount& account, std::string_view what) {
  return ErrorT(codes::ErrCodeProviderConnectionFailed,
                fmt::format("No {} provider in this build for cloud account {}", what, account.ID));
}

Result<CloudProvider> initializeAzureBlob(const Context&, const db::DbCloudAccount& account,
                                          const ProviderDeps&) {
  return NotAvailable(account, "Azure Blob");
}

Result<CloudProvider> initializeGCSObject(const Context&, const db::DbCloudAccount& account,
                                          const ProviderDeps&) {
  return NotAvailable(account, "Google Cloud Storage");
}

ErrorT NoProviderObject(std::string_view kind, CloudAccountIDT id) {
  return ErrorT(codes::ErrInternalError,
                fmt::format("No {} provider object for cloud account {}", kind, id));
}

void WarnDeleteFailed(std::string_view summary, const std::string& detail, const ErrorT& err) {
  clog::LogFields(clog::mod::kData, clog::op::kRead, err).Warnf("{} {}", summary, detail);
}

}  // namespace

Result<CloudProvider> GetCloudProvider(const Context& ctx, const db::DbCloudAccount& account,
                                       const ProviderDeps& deps) {
  if (account.Type == kTypeAWSS3 || account.Type == kTypeS3Other) {
    return initializeS3Object(ctx, account, deps);
  }
  if (account.Type == kTypeAzure) return initializeAzureBlob(ctx, account, deps);
  return initializeGCSObject(ctx, account, deps);
}

Status CanDeleteFromCloud(const CloudProvider* provider, CloudAccountIDT cloudAccountID,
                          const db::DbCloudAccount& account) {
  if (account.Type == kTypeAWSS3 || account.Type == kTypeS3Other) {
    if (provider == nullptr || provider->S3() == nullptr) {
      return NoProviderObject("S3", cloudAccountID);
    }
    return platform::Ok();
  }
  // The Azure Blob and GCS providers' deletes go here once those providers
  // exist; until then no account of theirs has a provider object.
  if (account.Type == kTypeAzure) return NoProviderObject("Azure Blob", cloudAccountID);
  if (account.Type == kTypeGCS) return NoProviderObject("Google Cloud Storage", cloudAccountID);
  return platform::Ok();
}

Status DeleteFromCloud(const Context& ctx, const CloudProvider* provider,
                       CloudAccountIDT cloudAccountID, const std::string& container,
                       const db::DbCloudAccount& account, const db::UUID& objectID) {
  if (Status can = CanDeleteFromCloud(provider, cloudAccountID, account); !can.ok()) return can;
  if (account.Type != kTypeAWSS3 && account.Type != kTypeS3Other) return platform::Ok();
  const std::string key = objectID.String();
  Status s = provider->S3()->DeleteObject(ctx, cloudAccountID, container, key);
  if (!s.ok()) {
    WarnDeleteFailed("Deleting object from AWS cloud store failed.",
                     fmt::format("Deleting object({}) from AWS cloud bucket({}) failed, Err: {}",
                                 key, container, s.error()),
                     s.error());
  }
  return s;
}

}  // namespace tessaline::providers
