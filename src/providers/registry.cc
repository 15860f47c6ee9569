#include "src/providers/registry.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::providers {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

// The store of `kind`; a kind no store has is served, as it always was, by
// the store serving the other account types.
const StoreDescriptor* StoreOfKind(ProviderKind kind) {
  if (const StoreDescriptor* d = FindStore(kind)) return d;
  return StoreForAccountType({});
}

ErrorT NoStore(std::string_view what) {
  return ErrorT(codes::ErrInternalError, fmt::format("no store serves {}", what));
}

// Once the store answers, one connector per tier container of the account
// (a later tier on the same container replaces an earlier one); a store
// that does not answer now still gets its provider object, and the
// connectors are then made on first use.
void AddTierConnectors(const Context& ctx, const StoreDescriptor& d, ObjectStore& store,
                       const db::DbCloudAccount& account, const StoreSettings& settings,
                       const ProviderDeps& deps) {
  Result<bool> ping = store.PingWithTimeOut(ctx, kDefaultTimeOut);
  if (!ping.ok() || !*ping) return;
  if (deps.db == nullptr) return;
  Result<std::vector<db::DbTier>> tiers = deps.db->FindByCloudIDInTiersJournal(account.ID);
  if (!tiers.ok()) return;
  for (const db::DbTier& tier : *tiers) d.addTierConnector(store, account, tier, settings, deps);
}

// The account's stored secret, opened.
Result<std::string> OpenSecret(const ProviderDeps& deps, const std::string& sealed) {
  if (deps.crypt == nullptr) return ErrorT(codes::ErrInternalError, "no secret opener");
  return deps.crypt->DecryptWithORVEncKeyStr(sealed);
}

}  // namespace

ProviderKind KindOfAccountType(std::string_view type) {
  const StoreDescriptor* d = StoreForAccountType(type);
  return d == nullptr ? ProviderKind{} : d->kind;
}

std::string_view ProviderLogName(ProviderKind kind) {
  const StoreDescriptor* d = FindStore(kind);
  return d == nullptr ? "unknown" : d->logName;
}

Result<CloudProvider> GetCloudProvider(const Context& ctx, const db::DbCloudAccount& account,
                                       const ProviderDeps& deps) {
  // A store a test put in for this account is used as it is.
  if (deps.storeForTests) {
    if (std::shared_ptr<ObjectStore> store = deps.storeForTests(account)) {
      return CloudProvider(std::move(store));
    }
  }
  const StoreDescriptor* d = StoreForAccountType(account.Type);
  if (d == nullptr) return NoStore(fmt::format("account type {}", account.Type));
  Result<std::string> secret = OpenSecret(deps, SealedSecretOf(*d, account));
  if (!secret.ok()) return std::move(secret).error();
  const StoreSettings settings = SettingsOf(*d, account, std::move(*secret));
  Result<std::shared_ptr<ObjectStore>> store = d->open(settings, deps);
  if (!store.ok()) return std::move(store).error();
  AddTierConnectors(ctx, *d, **store, account, settings, deps);
  return CloudProvider(std::move(*store));
}

Result<std::shared_ptr<ObjectStore>> NewObjectStore(ProviderKind kind,
                                                    const StoreSettings& settings,
                                                    const ProviderDeps& deps) {
  const StoreDescriptor* d = StoreOfKind(kind);
  if (d == nullptr) return NoStore(fmt::format("kind {}", static_cast<int>(kind)));
  return d->open(settings, deps);
}

Status ValidateContainerName(const Context& ctx, ProviderKind kind,
                             const ValidateCloudStorageResrcNameInput& input,
                             const ProviderDeps& deps) {
  const StoreDescriptor* d = StoreOfKind(kind);
  if (d == nullptr) return NoStore(fmt::format("kind {}", static_cast<int>(kind)));
  return d->validateName(ctx, input, deps);
}

Status CanDeleteFromCloud(const CloudProvider* provider, CloudAccountIDT cloudAccountID,
                          const db::DbCloudAccount& account) {
  // Only the types a store lists are deleted from; any other is left alone.
  const StoreDescriptor* d = FindStoreForType(account.Type);
  if (d == nullptr) return platform::Ok();
  if (provider == nullptr || provider->Kind() != d->kind) {
    return ErrorT(codes::ErrInternalError, fmt::format("No {} provider object for cloud account {}",
                                                       d->logName, cloudAccountID));
  }
  return platform::Ok();
}

Status DeleteFromCloud(const Context& ctx, const CloudProvider* provider,
                       CloudAccountIDT cloudAccountID, const std::string& container,
                       const db::DbCloudAccount& account, const db::UUID& objectID) {
  if (Status can = CanDeleteFromCloud(provider, cloudAccountID, account); !can.ok()) return can;
  const StoreDescriptor* d = FindStoreForType(account.Type);
  if (d == nullptr) return platform::Ok();
  const std::string key = objectID.String();
  Status s = provider->Store().DeleteObject(ctx, cloudAccountID, container, key);
  if (!s.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kRead, s.error())
        .Warnf("{} {}", d->deleteSummary,
               fmt::format(fmt::runtime(d->deleteDetail), key, container, s.error()));
  }
  return s;
}

}  // namespace tessaline::providers
