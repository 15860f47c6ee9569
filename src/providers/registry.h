#pragma once
// The provider registry: turns a stored cloud account into a ready provider
// object (GetCloudProvider) and deletes one object through the right provider
// (DeleteFromCloud), choosing the store by the account's type from the
// registered stores (store_registry.h).
//
// A provider object is a CloudProvider: the ObjectStore of the account's
// store, with its kind. Callers that only store and fetch objects use
// Interf(); every other operation of any store is on Store().

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/db/records.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/store_registry.h"
#include "src/providers/stores.h"

namespace tessaline::providers {

// The kind of store an account type is served by, as GetCloudProvider
// builds it (StoreForAccountType).
ProviderKind KindOfAccountType(std::string_view type);
// The store's name in log lines ("unknown" for a kind no store has).
std::string_view ProviderLogName(ProviderKind kind);

class CloudProvider : public TypedStoreAccess {
 public:
  // Wraps a provider object of any store.
  template <class T>
  requires std::is_base_of_v<ObjectStore, T>
  explicit CloudProvider(std::shared_ptr<T> object)
      : TypedStoreAccess(std::shared_ptr<ObjectStore>(std::move(object))) {}

  ProviderKind Kind() const { return store_->Kind(); }
  ProviderInterf& Interf() const { return *store_; }
  // Every operation of the store, whatever its kind.
  ObjectStore& Store() const { return *store_; }
  const std::shared_ptr<ObjectStore>& StorePtr() const { return store_; }
  const void* Address() const { return store_.get(); }
};

// A provider object of `kind` built from `settings` alone: no database read,
// no connector, no request to the store. For checks and listings that must
// use exactly what the caller gives; the object is dropped after use. Fails
// as the store's constructor does (an unusable endpoint or key file).
platform::Result<std::shared_ptr<ObjectStore>> NewObjectStore(ProviderKind kind,
                                                              const StoreSettings& settings,
                                                              const ProviderDeps& deps);

// Checks a tier's container name against the stored cloud account
// `input.ClAcID` with the validator of the store of `kind` (a kind no store
// has is checked as the store serving the other types). The validator's
// error is returned unchanged; success means the name is valid.
platform::Status ValidateContainerName(const platform::Context& ctx, ProviderKind kind,
                                       const ValidateCloudStorageResrcNameInput& input,
                                       const ProviderDeps& deps);

// Builds the provider object of `account` with the store its type is served
// by (StoreForAccountType; "AWSS3" and "S3OTH" S3, "Azure" Azure Blob,
// every other type GCS). Opens the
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
