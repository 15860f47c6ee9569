/*
 * Fills the values that providers are built from, letting each registered store read its own
 * endpoints.
 */
#include "src/providers/deps.h"

#include "src/providers/store_registry.h"

namespace tessaline::providers {

StoreEndpoints StoreEndpoints::FromEnvironment() {
  StoreEndpoints e;
  for (const StoreDescriptor* d : Stores()) {
    // A store without a reader leaves the defaults in place.
    if (d->readEndpoints) d->readEndpoints(e);
  }
  e.proxy = http::ProxyEnv::FromEnvironment();
  return e;
}

ProviderDeps ProviderDeps::Default(StoreEndpoints endpoints) {
  return ProviderDeps{&db::Instance(), std::make_shared<security::GenericCrypt>(),
                      std::move(endpoints)};
}

}  // namespace tessaline::providers
