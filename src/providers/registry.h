#pragma once
// The provider registry: turns a stored cloud account into a ready provider
// object (GetCloudProvider) and deletes one object through the right provider
// (DeleteFromCloud).
//
// A provider object is a CloudProvider: one of S3Object, GcsObject or
// AzureBlob, with its kind. Callers that only store and fetch objects use
// Interf(); callers that need a provider's further operations take the
// concrete object (S3(), Gcs(), Azure()) chosen by the account's Type.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/db/records.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"

namespace tessaline::providers {

namespace s3 {
class S3Object;
}
namespace gcs {
class GcsObject;
}
namespace azure {
class AzureBlob;
}

// Cloud-account types (compared exactly, case-sensitive).
inline constexpr std::string_view kTypeAWSS3 = "AWSS3";
inline constexpr std::string_view kTypeS3Other = "S3OTH";
inline constexpr std::string_view kTypeAzure = "Azure";
inline constexpr std::string_view kTypeGCS = "GCS";

// The kind of store an account type is served by: "AWSS3" and "S3OTH" S3,
// "Azure" Azure Blob, every other type GCS (as GetCloudProvider builds them).
ProviderKind KindOfAccountType(std::string_view type);
// The store's name in log lines: "AmazonS3", "Microsoft Azure", "Google
// Cloud Platform".
std::string_view ProviderLogName(ProviderKind kind);

class CloudProvider {
 public:
  using Object = std::variant<std::shared_ptr<s3::S3Object>, std::shared_ptr<azure::AzureBlob>,
                              std::shared_ptr<gcs::GcsObject>>;

  // Wraps a provider object; T is S3Object, AzureBlob or GcsObject.
  template <class T>
  requires std::is_constructible_v<Object, std::shared_ptr<T>>
  explicit CloudProvider(std::shared_ptr<T> object) : object_(object), store_(std::move(object)) {}
  // Wraps a store of none of those classes (the memory store and the fault
  // wrapper of tests): S3(), Azure() and Gcs() are null, and the tasks take
  // it for the kind it reports.
  explicit CloudProvider(std::shared_ptr<ObjectStore> store) : store_(std::move(store)) {}

  ProviderKind Kind() const { return store_->Kind(); }
  ProviderInterf& Interf() const { return *store_; }
  // Every operation of the store, whatever its kind.
  ObjectStore& Store() const { return *store_; }
  // The concrete object, or null when the provider is of another kind.
  std::shared_ptr<s3::S3Object> S3() const;
  std::shared_ptr<azure::AzureBlob> Azure() const;
  std::shared_ptr<gcs::GcsObject> Gcs() const;
  const void* Address() const { return store_.get(); }
  // The store of the second constructor, or null for a concrete object.
  std::shared_ptr<ObjectStore> Substitute() const {
    return std::visit([](const auto& p) { return p == nullptr; }, object_) ? store_ : nullptr;
  }

 private:
  Object object_;
  std::shared_ptr<ObjectStore> store_;
};

// What a store is reached with, secrets already opened: the endpoint and
// region (S3 kinds), the storage account (Azure), the access key and secret
// (S3 kinds; the secret alone for Azure) and the service-account key file
// (GCS). Never logged.
struct StoreSettings {
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  Credentials credentials;
  std::string ServiceAccountInfo;
};

// A provider object of `kind` built from `settings` alone: no database read,
// no connector, no request to the store. For checks and listings that must
// use exactly what the caller gives; the object is dropped after use. Fails
// as the store's constructor does (an unusable endpoint or key file).
platform::Result<std::shared_ptr<ObjectStore>> NewObjectStore(ProviderKind kind,
                                                              const StoreSettings& settings,
                                                              const ProviderDeps& deps);

// Checks a tier's container name against the stored cloud account
// `input.ClAcID` with the validator of `kind`: the S3 one (the bucket and its
// region), the Azure and GCS ones (the container is listed by the account).
// The validator's error is returned unchanged; success means the name is
// valid.
platform::Status ValidateContainerName(const platform::Context& ctx, ProviderKind kind,
                                       const ValidateCloudStorageResrcNameInput& input,
                                       const ProviderDeps& deps);

// Builds the provider object of `account`: "AWSS3" and "S3OTH" get an
// S3Object, "Azure" an AzureBlob, every other type a GcsObject. Opens the
// account's secret, builds the object and pings the store (180 seconds);
// when the ping succeeds, reads the account's tiers and makes one connector
// per tier container. A failed ping or tier read still returns the object,
// without connectors (they are made on first use). A failed decryption or
// construction returns its error and no object. A store that
// `deps.storeForTests` gives for the account is taken instead.
platform::Result<CloudProvider> GetCloudProvider(const platform::Context& ctx,
                                                 const db::DbCloudAccount& account,
                                                 const ProviderDeps& deps);

// Whether DeleteFromCloud could ask a store for `account`: fails, without a
// request, when there is no provider object of the account's kind (its
// objects cannot be deleted now, so their rows must stay).
platform::Status CanDeleteFromCloud(const CloudProvider* provider, CloudAccountIDT cloudAccountID,
                                    const db::DbCloudAccount& account);

// Deletes the object named by `objectID` (its 36-character text) from
// `container` through the provider of `account.Type`, logging a warning when
// that fails; an account of no known type is left alone (success). A
// missing provider object, or one whose kind does not match the type, fails
// with ErrInternalError without a request.
platform::Status DeleteFromCloud(const platform::Context& ctx, const CloudProvider* provider,
                                 CloudAccountIDT cloudAccountID, const std::string& container,
                                 const db::DbCloudAccount& account, const db::UUID& objectID);

}  // namespace tessaline::providers
