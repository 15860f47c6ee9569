#pragma once
// The GCS peer (fake-gcs-server, which takes any token) for the provider
// tests, service-account key files made with a fresh RSA key, and raw
// requests for what the provider itself does not do (creating buckets,
// storing an object without its metadata).

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/providers/gcs/requests.h"

namespace tessaline::providers::testing {

struct GcsPeer {
  std::string endpoint;  // http://127.0.0.1:port
  std::string project;
  std::string bucket;  // a bucket the peer script created
  int port = 0;

  // The peer's env file, or nothing when the peer is not up.
  static std::optional<GcsPeer> Load();
  // The peer as an emulator endpoint: no token.
  gcs::Endpoint Emulator() const;

  // Raw JSON API requests to the peer; false when not answered 2xx.
  bool CreateBucket(const std::string& name) const;
  bool DeleteBucket(const std::string& name) const;
  // Stores `data` as `key` with no metadata at all (uploadType=media).
  bool PutPlain(const std::string& bucket, const std::string& key, const std::string& data) const;
};

// An RSA key made for the test, with its PEM text (PKCS #8).
struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
  static TestKey Generate();
};

// A service-account key file for `key`; `projectId` nullopt leaves out
// "project_id".
inline constexpr const char* kTestClientEmail = "tessaline-test@example.iam.gserviceaccount.com";
std::string KeyFile(const TestKey& key, std::optional<std::string> projectId,
                    const std::string& tokenUri, const std::string& clientEmail = kTestClientEmail);

}  // namespace tessaline::providers::testing
