/*
 * Gives the provider tests a running GCS emulator to talk to and the credentials to do it with.
 * Load turns the peer's environment into a GcsPeer, whose bucket and upload helpers send one
 * request through Raw and reduce the answer to a bool. TestKey::Generate makes an RSA key and its
 * PEM text, which KeyFile then places in a JSON document.
 */
#include "tests/integration/providers/gcs_env.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "src/platform/context.h"
#include "src/providers/http/client.h"
#include "src/providers/http/url.h"
#include "tests/support/peers_env.h"

namespace tessaline::providers::testing {

namespace {

// True needs both a completed exchange and a 2xx status, so a 404 and a refused connection look
// the same to the caller; the answer's text goes into a local sink and is dropped.
bool Raw(const std::string& method, const std::string& url, const std::string& body,
         const std::string& contentType) {
  auto client = http::Client::New({});
  if (!client.ok()) return false;
  http::Request r;
  r.method = method;
  r.url = url;
  if (!contentType.empty()) r.headers.push_back({"Content-Type", contentType});
  r.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                         body.size());
  http::StringSink sink;
  http::Attempt a = (*client)->Perform(platform::Context(), r, &sink);
  return a.failure == http::Failure::kNone && a.head.status >= 200 && a.head.status < 300;
}

}  // namespace

std::optional<GcsPeer> GcsPeer::Load() {
  auto env = tessaline::testing::ReadPeerEnv("gcs");
  if (env.empty()) return std::nullopt;
  GcsPeer p;
  p.endpoint = env["GCS_ENDPOINT"];
  p.project = env["GCS_PROJECT"];
  p.bucket = env["GCS_BUCKET"];
  p.port = std::atoi(p.endpoint.c_str() + p.endpoint.rfind(':') + 1);
  return p;
}

gcs::Endpoint GcsPeer::Emulator() const { return *gcs::EmulatorEndpoint(endpoint); }

bool GcsPeer::CreateBucket(const std::string& name) const {
  return Raw("POST", endpoint + "/storage/v1/b?project=" + project,
             nlohmann::json{{"name", name}}.dump(), "application/json");
}

bool GcsPeer::DeleteBucket(const std::string& name) const {
  return Raw("DELETE", endpoint + "/storage/v1/b/" + http::UriEncode(name, false), "", "");
}

bool GcsPeer::PutPlain(const std::string& bucket, const std::string& key,
                       const std::string& data) const {
  return Raw("POST",
             endpoint + "/upload/storage/v1/b/" + http::UriEncode(bucket, false) +
                 "/o?uploadType=media&name=" + http::UriEncode(key, false),
             data, "application/octet-stream");
}

TestKey TestKey::Generate() {
  TestKey k;
  k.key.reset(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away with
  // bio; hence the length, and the copy into pem before returning.
  const long n = BIO_get_mem_data(bio.get(), &data);
  k.pem.assign(data, static_cast<std::size_t>(n));
  return k;
}

std::string KeyFile(const TestKey& key, std::optional<std::string> projectId,
                    const std::string& tokenUri, const std::string& clientEmail) {
  nlohmann::json doc = {{"type", "service_account"}, {"private_key_id", "kid-1"},
                        {"private_key", key.pem},    {"client_email", clientEmail},
                        {"client_id", "1234567890"}, {"token_uri", tokenUri}};
  if (projectId) doc["project_id"] = *projectId;
  return doc.dump();
}

}  // namespace tessaline::providers::testing
