/*
 * Describes GCS to the code that handles all stores alike: names, log and error texts, flags, and
 * callbacks that lead into GcsObject, GcsConnecter and ValidateContainerName. The callbacks
 * capture nothing and work only on their arguments, so a descriptor can be copied and kept freely.
 * Those for opening and for adding connectors belong together, as the second expects the kind of
 * object the first returns.
 */
#include "src/providers/gcs/store.h"

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/store_registry.h"

namespace tessaline::providers::gcs {

using platform::Result;

StoreDescriptor Descriptor() {
  StoreDescriptor d;
  d.kind = ProviderKind::kGCS;
  d.accountTypes = {"GCS"};
  // Accounts of any type no store lists have always been built as GCS.
  d.servesOtherTypes = true;
  d.logName = "Google Cloud Platform";
  d.logTag = kLogTag;
  d.branchLine = "{} Provider: Google Cloud Platform";
  d.accountCheckName = "Google Cloud Platform";
  d.accountCheckFailure = "GCS target or credentials are incorrect";
  d.deleteSummary = "Deleting object from Google cloud storage failed.";
  d.deleteDetail = "Deleting object({}) from Google cloud storage container({}) failed, Err: {}";
  d.contextGetter = "getGCSFromContext";
  d.contextObject = "gcsOps";
  d.contextFailure = "getGCSFromContext: gcsOps not found";
  d.sealedSecret = SealedField::kServiceAccountInfo;
  // Filled by position, so the values must follow the order in which the listing type declares its
  // members.
  d.listing = {std::chrono::seconds(180), false, platform::codes::ErrUnknownClAccount,
               "GCP or credentials are incorrect", true};
  d.open = [](const StoreSettings& settings,
              const ProviderDeps& deps) -> Result<std::shared_ptr<ObjectStore>> {
    // Takes the already opened key file text from the settings and leaves the session options at
    // their defaults. An unusable key file ends here with Initialize's own error.
    auto object = GcsObject::Initialize(settings.ServiceAccountInfo, deps);
    if (!object.ok()) return std::move(object).error();
    return std::shared_ptr<ObjectStore>(std::move(*object));
  };
  d.addTierConnector = [](ObjectStore& store, const db::DbCloudAccount&, const db::DbTier& tier,
                          const StoreSettings& settings, const ProviderDeps&) {
    // The cast is unchecked: store must be a GcsObject, such as d.open returns. Taking the options
    // from that object gives the connector the same endpoints as the account's own client.
    auto& object = static_cast<GcsObject&>(store);
    Result<std::shared_ptr<GcsConnecter>> connector = GcsConnecter::InitializeGCSConnector(
        settings.ServiceAccountInfo, tier.CloudStorageResrcName, object.Options());
    // The callback returns nothing, so a connector that cannot be built is simply not added, and
    // the account object stays usable for its other containers.
    if (connector.ok()) object.AddConnector(tier.CloudStorageResrcName, *connector);
  };
  d.validateName = [](const platform::Context& ctx, const ValidateCloudStorageResrcNameInput& in,
                      const ProviderDeps& deps) { return ValidateContainerName(ctx, in, deps); };
  // Writes only the GCS member of e and leaves the rest of the structure untouched.
  d.readEndpoints = [](StoreEndpoints& e) {
    e.gcsEmulatorHost = platform::GetEnv(kEmulatorHostEnv);
  };
  return d;
}

}  // namespace tessaline::providers::gcs
