#pragma once
// The stores the service can reach, registered rather than switched on. Each
// store's folder describes its store once (StoreDescriptor: its kind, the
// account types it serves, its log tag and texts, which account field holds
// its sealed secret, its listing rules, and how to build a store object and
// validate a container name), and stores.cc registers every folder's
// descriptor. Everything outside the store folders that has to choose a
// store (the registry's GetCloudProvider, the cloud layer, the REST
// handlers, the tools) reads a descriptor instead of naming the store.
//
//   const StoreDescriptor& d = StoreForAccountType(account.Type);
//   Result<std::shared_ptr<ObjectStore>> store = d.open(SettingsOf(d, account, secret), deps);
//
// The built-in stores are registered on the first lookup; a test may
// register a store of its own before or after that.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/records.h"
#include "src/platform/context.h"
#include "src/platform/error.h"
#include "src/platform/result.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"

namespace tessaline::providers {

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

// The field of a stored cloud account that holds the store's sealed secret.
enum class SealedField {
  kSecKey,              // the secret key, beside the access key ID (SecKeyID)
  kServiceAccountInfo,  // a whole key file
};

// How the container listing of a stored account treats the store.
struct ListingRules {
  TimeOut timeOut;
  // The request's storage-account name and type must be the account's.
  bool checksAccountName = false;
  // The answer when no store object can be built from the account.
  std::string_view initFailureCode;
  std::string_view initFailureMessage;
  // Whether that failure is also logged as an error ("<message> <cause>").
  bool logsInitFailure = false;
};

struct StoreDescriptor {
  ProviderKind kind{};
  // The stored account types the store serves, compared exactly.
  std::vector<std::string_view> accountTypes;
  // Whether the store also serves every type no store lists (the service
  // has always built such accounts as one store).
  bool servesOtherTypes = false;

  // The store's name in log lines ("AmazonS3").
  std::string_view logName;
  // The operation tag of the store's own log lines.
  std::string_view logTag;
  // "{} Provider: ...": the debug line of a branch chosen for the store,
  // "{}" the caller's tag.
  std::string_view branchLine;
  // The account check's provider name and refusal.
  std::string_view accountCheckName;
  std::string_view accountCheckFailure;
  // What a failed delete of one object logs: a summary, and a detail whose
  // "{}" are the object id, the container and the error.
  std::string_view deleteSummary;
  std::string_view deleteDetail;
  // The task-context getter of the store's objects: its failure text and its
  // debug line's prefix and name ("getS3OpsFromContext", "s3Ops").
  std::string_view contextGetter;
  std::string_view contextObject;
  std::string_view contextFailure;

  SealedField sealedSecret = SealedField::kSecKey;
  ListingRules listing;

  // A store object built from `settings` alone: no database read, no
  // connector, no request to the store.
  std::function<platform::Result<std::shared_ptr<ObjectStore>>(const StoreSettings&,
                                                               const ProviderDeps&)>
      open;
  // Makes the connector of `tier` in `store` (an object `open` built for
  // `account`, whose secret `settings` hold); a connector that cannot be made
  // is left out.
  std::function<void(ObjectStore& store, const db::DbCloudAccount& account, const db::DbTier& tier,
                     const StoreSettings& settings, const ProviderDeps& deps)>
      addTierConnector;
  // Checks a tier's container name against the stored account of `input`.
  std::function<platform::Status(const platform::Context&,
                                 const ValidateCloudStorageResrcNameInput&, const ProviderDeps&)>
      validateName;
  // Reads the store's endpoints from the process environment into `e`.
  std::function<void(StoreEndpoints& e)> readEndpoints;
};

// Adds a store. Fails, leaving the registry as it was, when its kind or one
// of its account types is registered already, or when it would be a second
// store serving the other types.
platform::Status RegisterStore(StoreDescriptor descriptor);

// The store of `kind`, or null.
const StoreDescriptor* FindStore(ProviderKind kind);
// The store that lists `type` among its account types (exactly), or null.
const StoreDescriptor* FindStoreForType(std::string_view type);
// The store an account of `type` is built as: the one listing it, else the
// one serving the other types. Null when neither exists.
const StoreDescriptor* StoreForAccountType(std::string_view type);
// Every registered store, in registration order.
std::vector<const StoreDescriptor*> Stores();
// Every account type some store lists, in registration order.
std::vector<std::string_view> AccountTypes();

// The settings of a stored `account` whose secret (from the descriptor's
// sealed field) is `secret`, opened.
StoreSettings SettingsOf(const StoreDescriptor& store, const db::DbCloudAccount& account,
                         std::string secret);
// The account's sealed secret, as the descriptor says where it lies.
const std::string& SealedSecretOf(const StoreDescriptor& store, const db::DbCloudAccount& account);

// The stores of this build (stores.cc, the one list of them), registered
// on the first lookup.
std::vector<StoreDescriptor> BuiltinStores();

}  // namespace tessaline::providers
