#pragma once
// The Azure Blob peer (Azurite, which checks every Shared Key signature) for
// the provider tests, and raw signed requests for what the provider itself
// does not do: creating and deleting containers, snapshots, a blob stored
// without its metadata.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/providers/azure/blob_client.h"
#include "src/providers/provider.h"

namespace tessaline::providers::testing {

struct AzuritePeer {
  std::string endpoint;  // http://127.0.0.1:port/account
  std::string account;
  std::string key;  // Base64
  int port = 0;

  // The peer's env file, or nothing when the peer is not up.
  static std::optional<AzuritePeer> Load();

  // "http://127.0.0.1:port/{account}": the template the clients take.
  std::string EndpointTemplate() const;
  // The same through another port (a fault proxy in front of the peer).
  std::string EndpointTemplateVia(int proxyPort) const;
  azure::ClientOptions Options() const;
  Credentials Creds() const { return {"", key, ""}; }

  // A signed request on `path` (below the account); the answer's status, 0
  // when none came.
  long Raw(const std::string& method, const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& query,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           const std::string& body = "") const;
  bool CreateContainer(const std::string& name) const;
  bool DeleteContainer(const std::string& name) const;
  // A snapshot of the blob as it is now.
  bool Snapshot(const std::string& container, const std::string& blob) const;
  // Stores `data` as a block blob with no metadata at all.
  bool PutPlain(const std::string& container, const std::string& blob,
                const std::string& data) const;
};

}  // namespace tessaline::providers::testing
