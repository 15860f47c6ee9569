/*
 * Finds the emulator through its environment entries and sends it signed requests, so that tests
 * can arrange state the provider does not create itself. The container, snapshot and plain-blob
 * helpers all go through one signing routine and count a single status as success. A request that
 * cannot be prepared gives status 0, which no helper takes for success.
 */
#include "tests/integration/providers/azure_env.h"

#include <cstdlib>

#include "src/platform/context.h"
#include "src/providers/azure/requests.h"
#include "src/providers/azure/shared_key.h"
#include "src/providers/http/client.h"
#include "src/providers/http/url.h"
#include "tests/support/peers_env.h"

namespace tessaline::providers::testing {

std::optional<AzuritePeer> AzuritePeer::Load() {
  auto env = tessaline::testing::ReadPeerEnv("azurite");
  if (env.empty()) return std::nullopt;
  AzuritePeer p;
  p.endpoint = env["AZURE_BLOB_ENDPOINT"];
  p.account = env["AZURE_ACCOUNT"];
  p.key = env["AZURE_KEY"];
  auto parts = http::ParseUrl(p.endpoint);
  // An endpoint that does not parse is treated like a missing peer, so the fixtures skip instead
  // of failing.
  if (!parts) return std::nullopt;
  p.port = parts->port;
  return p;
}

std::string AzuritePeer::EndpointTemplate() const { return EndpointTemplateVia(port); }

std::string AzuritePeer::EndpointTemplateVia(int proxyPort) const {
  return "http://127.0.0.1:" + std::to_string(proxyPort) + "/{account}";
}

azure::ClientOptions AzuritePeer::Options() const {
  azure::ClientOptions options;
  options.endpointTemplate = EndpointTemplate();
  return options;
}

long AzuritePeer::Raw(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& query,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) const {
  auto client = http::Client::New({});
  auto ep = azure::EndpointFor(EndpointTemplate(), account);
  auto key = azure::DecodeAccountKey(this->key);
  if (!client.ok() || !ep.ok() || !key.ok()) return 0;
  // The escaped path goes into both the URL and the signature; if the two differed, the service
  // would compute another signature and refuse the request.
  const std::string escapedPath = ep->basePath + http::UriEncode(path, true);
  http::Request r;
  r.method = method;
  r.url = ep->origin + escapedPath;
  std::vector<azure::QueryParam> params;
  for (std::size_t i = 0; i < query.size(); ++i) {
    r.url += (i == 0 ? "?" : "&") + http::UriEncode(query[i].first, false) + "=" +
             http::UriEncode(query[i].second, false);
    // The signer gets the names and values unescaped, since Shared Key signs decoded query
    // parameters.
    params.emplace_back(query[i].first, query[i].second);
  }
  r.headers.push_back({"x-ms-version", std::string(azure::kServiceVersion)});
  for (const auto& [name, value] : headers) r.headers.push_back({name, value});
  r.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // Signing comes last because the signature covers the method, the x-ms- headers and the body
  // length set above.
  azure::SignRequest(r, account, *key, escapedPath, params, std::chrono::system_clock::now());
  http::Attempt a =
      (*client)->Perform(platform::Context().WithTimeout(std::chrono::seconds(30)), r, nullptr);
  return a.head.status;
}

bool AzuritePeer::CreateContainer(const std::string& name) const {
  // A container that already exists answers 409, so this gives false for a duplicate name.
  return Raw("PUT", "/" + name, {{"restype", "container"}}) == 201;
}

bool AzuritePeer::DeleteContainer(const std::string& name) const {
  return Raw("DELETE", "/" + name, {{"restype", "container"}}) == 202;
}

bool AzuritePeer::Snapshot(const std::string& container, const std::string& blob) const {
  return Raw("PUT", "/" + container + "/" + blob, {{"comp", "snapshot"}}) == 201;
}

bool AzuritePeer::PutPlain(const std::string& container, const std::string& blob,
                           const std::string& data) const {
  return Raw("PUT", "/" + container + "/" + blob, {}, {{"x-ms-blob-type", "BlockBlob"}}, data) ==
         201;
}

}  // namespace tessaline::providers::testing
