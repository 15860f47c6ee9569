/*
 * Fills in the one StoreDescriptor through which code outside this folder picks and uses the S3
 * store. The data fields carry account types, log texts and listing rules. The four callables
 * build the account object, add a tier's connector to it, validate a bucket name and read the CA
 * file setting. A caller runs open first, then passes the resulting object to addTierConnector for
 * its tiers.
 */
#include "src/providers/s3/store.h"

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/providers/s3/s3_client.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"
#include "src/providers/store_registry.h"

namespace tessaline::providers::s3 {

using platform::Result;

StoreDescriptor Descriptor() {
  StoreDescriptor d;
  d.kind = ProviderKind::kS3;
  d.accountTypes = {"AWSS3", "S3OTH"};
  // The text fields are string_views, so whatever is assigned must outlive the registered
  // descriptor; literals do.
  d.logName = "AmazonS3";
  d.logTag = kLogTag;
  d.branchLine = "{} Provider: AmazonS3\n";
  d.accountCheckName = "AmazonS3";
  d.accountCheckFailure = "S3 target or credentials are incorrect";
  d.deleteSummary = "Deleting object from AWS cloud store failed.";
  d.deleteDetail = "Deleting object({}) from AWS cloud bucket({}) failed, Err: {}";
  d.contextGetter = "getS3OpsFromContext";
  d.contextObject = "s3Ops";
  d.contextFailure = "getS3OpsFromContext: s3Ops not found";
  d.sealedSecret = SealedField::kSecKey;
  // Positional, in ListingRules order: a 15 second limit, no account-name check, the failure code
  // and message, and logging of that failure switched on.
  d.listing = {std::chrono::seconds(15), false, platform::codes::ErrUnknownClAccount,
               "AWS or credentials are incorrect", true};
  d.open = [](const StoreSettings& settings,
              const ProviderDeps& deps) -> Result<std::shared_ptr<ObjectStore>> {
    auto object = S3Object::Initialize(settings.URI, settings.Region, &settings.credentials, deps);
    if (!object.ok()) return std::move(object).error();
    return std::shared_ptr<ObjectStore>(std::move(*object));
  };
  d.addTierConnector = [](ObjectStore& store, const db::DbCloudAccount& account,
                          const db::DbTier& tier, const StoreSettings& settings,
                          const ProviderDeps& deps) {
    Result<std::shared_ptr<S3Connecter>> connector =
        S3Connecter::InitializeS3Connector(account.URI, tier.Region, tier.CloudStorageResrcName,
                                           &settings.credentials, deps.endpoints);
    if (connector.ok()) {
      // The cast is unchecked, so `store` must be an object that this descriptor's open returned.
      static_cast<S3Object&>(store).AddConnector(tier.CloudStorageResrcName, *connector);
    }
  };
  d.validateName = ValidateBucketName;
  d.readEndpoints = [](StoreEndpoints& e) {
    e.s3ExtraCaFile = platform::GetEnvOr(kRootCaFileEnv, kRootCaFile);
  };
  return d;
}

}  // namespace tessaline::providers::s3
