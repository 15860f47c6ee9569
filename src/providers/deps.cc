/*
 * Gathers the store endpoints from the environment and joins them with the process-wide database
 * handle and a new secret opener.
 */
#include "src/providers/deps.h"

#include "src/platform/env.h"
#include "src/providers/azure/requests.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/s3/s3_client.h"

namespace tessaline::providers {

StoreEndpoints StoreEndpoints::FromEnvironment() {
  StoreEndpoints e;
  e.s3ExtraCaFile = platform::GetEnvOr(s3::kRootCaFileEnv, s3::kRootCaFile);
  // Has no default, unlike its neighbours: an empty host is what selects the public endpoint.
  e.gcsEmulatorHost = platform::GetEnv(gcs::kEmulatorHostEnv);
  e.azureBlobEndpoint = platform::GetEnvOr(azure::kEndpointEnv, azure::kPublicEndpointTemplate);
  e.proxy = http::ProxyEnv::FromEnvironment();
  return e;
}

ProviderDeps ProviderDeps::Default(StoreEndpoints endpoints) {
  return ProviderDeps{&db::Instance(), std::make_shared<security::GenericCrypt>(),
                      std::move(endpoints)};
}

}  // namespace tessaline::providers
