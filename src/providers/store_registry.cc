/*
 * Keeps the process-wide list of store descriptors and answers lookups by kind or account type.
 * Registration and lookups go through EnsureBuiltins first, then take the registry's mutex, so the
 * built-in stores precede any store added later. Lookups hand out raw pointers into the registry,
 * which callers use after the lock is released.
 */
#include "src/providers/store_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "src/platform/error_codes.h"

namespace tessaline::providers {

namespace codes = platform::codes;
using platform::ErrorT;
using platform::Status;

namespace {

// Descriptors are only ever added, each in a node of its own, so a pointer
// handed out stays valid for the life of the process.
struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<const StoreDescriptor>> stores;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: read until exit
  return *registry;
}

bool Lists(const StoreDescriptor& d, std::string_view type) {
  return std::find(d.accountTypes.begin(), d.accountTypes.end(), type) != d.accountTypes.end();
}

// Checks and insertion happen under one lock, so two threads cannot both register the same kind or
// type. All checks precede the push: a descriptor listing one new type and "AWSS3" is refused
// whole once S3 is registered, and its new type is not added either.
Status Add(StoreDescriptor descriptor) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const auto& d : r.stores) {
    if (d->kind == descriptor.kind) {
      return ErrorT(codes::ErrInternalError, fmt::format("store kind {} is registered already",
                                                         static_cast<int>(descriptor.kind)));
    }
    for (std::string_view type : descriptor.accountTypes) {
      if (Lists(*d, type)) {
        return ErrorT(codes::ErrInternalError,
                      fmt::format("account type {} is served already", type));
      }
    }
    if (d->servesOtherTypes && descriptor.servesOtherTypes) {
      return ErrorT(codes::ErrInternalError, "a store serves the other account types already");
    }
  }
  r.stores.push_back(std::make_unique<const StoreDescriptor>(std::move(descriptor)));
  return platform::Ok();
}

void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Calls Add rather than RegisterStore, which would enter this same call_once again and
    // deadlock.
    for (StoreDescriptor& d : BuiltinStores()) (void)Add(std::move(d));
  });
}

// Returns the first match in registration order. `pred` runs with the mutex held, and the mutex is
// not recursive, so a predicate must not call back into the registry.
template <class Pred>
const StoreDescriptor* FindIf(Pred pred) {
  EnsureBuiltins();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const auto& d : r.stores) {
    if (pred(*d)) return d.get();
  }
  return nullptr;
}

}  // namespace

Status RegisterStore(StoreDescriptor descriptor) {
  // Built-ins go in first, so in a clash it is the caller's descriptor that is refused.
  EnsureBuiltins();
  return Add(std::move(descriptor));
}

const StoreDescriptor* FindStore(ProviderKind kind) {
  return FindIf([&](const StoreDescriptor& d) { return d.kind == kind; });
}

const StoreDescriptor* FindStoreForType(std::string_view type) {
  return FindIf([&](const StoreDescriptor& d) { return Lists(d, type); });
}

const StoreDescriptor* StoreForAccountType(std::string_view type) {
  // An exact listing wins over the catch-all. The match is case-sensitive: "AWSS3" finds the S3
  // store here, while "awss3" falls through to the store serving other types, or to null.
  if (const StoreDescriptor* d = FindStoreForType(type)) return d;
  return FindIf([](const StoreDescriptor& d) { return d.servesOtherTypes; });
}

std::vector<const StoreDescriptor*> Stores() {
  EnsureBuiltins();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // The pointers are copied out, so callers iterate without the lock and do not see stores
  // registered afterwards.
  std::vector<const StoreDescriptor*> out;
  for (const auto& d : r.stores) out.push_back(d.get());
  return out;
}

std::vector<std::string_view> AccountTypes() {
  std::vector<std::string_view> out;
  for (const StoreDescriptor* d : Stores()) {
    out.insert(out.end(), d->accountTypes.begin(), d->accountTypes.end());
  }
  return out;
}

// Returns a reference into `account`, which must outlive its use. The value is still sealed; it
// has to be opened before it goes to SettingsOf.
const std::string& SealedSecretOf(const StoreDescriptor& store, const db::DbCloudAccount& account) {
  return store.sealedSecret == SealedField::kServiceAccountInfo ? account.ServiceAccountInfo
                                                                : account.SecKey;
}

StoreSettings SettingsOf(const StoreDescriptor& store, const db::DbCloudAccount& account,
                         std::string secret) {
  StoreSettings settings;
  settings.URI = account.URI;
  settings.Region = account.Region;
  settings.StorageAccountName = account.StorageAccountName;
  // The opened secret moves into exactly one place: the key file field, or the credentials beside
  // SecKeyID. The other field keeps its default.
  if (store.sealedSecret == SealedField::kServiceAccountInfo) {
    settings.ServiceAccountInfo = std::move(secret);
  } else {
    settings.credentials = Credentials{account.SecKeyID, std::move(secret), ""};
  }
  return settings;
}

}  // namespace tessaline::providers
