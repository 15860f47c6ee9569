#pragma once
// What the providers read besides the account record they are built from:
// the tiers and accounts of the database (to make container connectors), the
// key material that opens the stored secrets, and where the stores' clients
// connect. Passed in, so that tests can hand a database of their own, a
// different secret opener and their own endpoints.

#include <functional>
#include <memory>
#include <string>

#include "src/db/sql_db.h"
#include "src/providers/http/proxy_env.h"
#include "src/providers/provider.h"
#include "src/security/secrets.h"

namespace tessaline::providers {

// Where the stores' clients connect and through which proxy. The process
// reads them from its environment when it starts (FromEnvironment, called by
// the service and the tools); a default-made value means the stores' public
// endpoints, no extra authority and no proxy.
struct StoreEndpoints {
  // A PEM file of authorities the S3 client trusts besides the system's.
  std::string s3ExtraCaFile;
  // "host:port" or a URL of a GCS emulator: every GCS request goes there,
  // without a token exchange. Empty: the public endpoint.
  std::string gcsEmulatorHost;
  // The Blob endpoint template ("{account}" for the storage account). Empty:
  // the public one.
  std::string azureBlobEndpoint;
  // The proxies of the standard variables, for every store.
  http::ProxyEnv proxy;

  // TESSALINE_S3_ROOT_CA_FILE (default "/certs/rootCAs/SSCert.pem"),
  // STORAGE_EMULATOR_HOST, TESSALINE_AZURE_BLOB_ENDPOINT (default the public
  // template) and the proxy variables.
  static StoreEndpoints FromEnvironment();
};

struct ProviderDeps {
  // Null: every tier or account read fails (no connectors are made).
  const db::SqlDB* db = nullptr;
  // Null: every decryption fails.
  std::shared_ptr<const security::CryptOps> crypt;
  StoreEndpoints endpoints;
  // Tests only: asked first by GetCloudProvider for the store of an account.
  // A store it returns serves the account as it is (no secret is opened, no
  // ping, no connector); null builds the account's own store. Empty in the
  // service.
  std::function<std::shared_ptr<ObjectStore>(const db::DbCloudAccount&)> storeForTests = {};

  // The process-wide database handle and the master-key secret opener, with
  // `endpoints`.
  static ProviderDeps Default(StoreEndpoints endpoints);
};

}  // namespace tessaline::providers
