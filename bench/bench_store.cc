/*
 * Builds a client that talks straight to the instance's store, so a benchmark can measure the same
 * requests without the service. Each branch first makes the account-level object, then registers a
 * connector for the one bucket under that bucket's name, and returns the object ready for use. GCS
 * and Azure endpoints come from the instance's environment, while Azure and S3 credentials come
 * from the running peer's own environment file.
 */
#include "bench/bench_store.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"
#include "tests/support/peers_env.h"

namespace tessaline::bench {

std::shared_ptr<providers::ObjectStore> DirectStore(const std::string& store, Env& env,
                                                    const std::string& dir,
                                                    const std::string& bucket) {
  namespace p = providers;
  // Unwraps a result by moving its value out, or ends the process with status 1, so the code below
  // never handles a failed step.
  auto must = [](auto result) {
    if (!result.ok()) {
      std::fprintf(stderr, "store client: %s\n", result.error().Error().c_str());
      std::exit(1);
    }
    return std::move(*result);
  };
  if (store == "gcs") {
    p::ProviderDeps deps;
    // Indexing with [] needs a mutable map: an absent name is inserted into the caller's `env` and
    // reads as an empty string.
    deps.endpoints.gcsEmulatorHost = env["STORAGE_EMULATOR_HOST"];
    std::ifstream in(dir + "/gcs-key.json");
    // The extra parentheses make this a variable; without them it would parse as a function
    // declaration.
    const std::string keyFile((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto object = must(p::gcs::GcsObject::Initialize(keyFile, deps));
    object->AddConnector(bucket, must(p::gcs::GcsConnecter::InitializeGCSConnector(
                                     keyFile, bucket, object->Options())));
    return object;
  }
  if (store == "azure") {
    p::ProviderDeps deps;
    deps.endpoints.azureBlobEndpoint = env["TESSALINE_AZURE_BLOB_ENDPOINT"];
    auto azurite = testing::ReadPeerEnv("azurite");
    // Azure has no access key id, so that place stays empty and the account key goes in as the
    // secret.
    const p::Credentials creds{"", azurite["AZURE_KEY"], ""};
    const std::string account = azurite["AZURE_ACCOUNT"];
    auto object = must(p::azure::AzureBlob::Initialize(account, &creds, deps));
    object->AddConnector(bucket, must(p::azure::AzblobConnecter::InitializeAzblobConnector(
                                     account, bucket, &creds, object->Options())));
    return object;
  }
  // Reached for every name other than gcs and azure, so a misspelt store gets the S3 client.
  auto s3env = testing::ReadPeerEnv("s3");
  const p::Credentials creds{s3env["S3_ACCESS_KEY"], s3env["S3_SECRET_KEY"], ""};
  auto object = must(p::s3::S3Object::Initialize(s3env["S3_ENDPOINT"], s3env["S3_REGION"], &creds,
                                                 p::ProviderDeps{}));
  object->AddConnector(bucket, must(p::s3::S3Connecter::InitializeS3Connector(
                                   s3env["S3_ENDPOINT"], s3env["S3_REGION"], bucket, &creds, {})));
  return object;
}

}  // namespace tessaline::bench
