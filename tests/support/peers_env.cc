/*
 * Finds a peer's env file by name and parses it into a map, reading the file anew on each lookup,
 * so a restarted peer's new values are seen.
 */
#include "tests/support/peers_env.h"

#include <cstdlib>
#include <fstream>

namespace tessaline::testing {

std::string PeersDir() {
  const char* dir = std::getenv("TESSALINE_PEERS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/tessaline-peers";
}

std::map<std::string, std::string> ReadPeerEnv(const std::string& peer) {
  return ReadEnvFile(PeersDir() + "/" + peer + ".env");
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; a repeated key keeps its last
    // value.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::optional<std::string> PeerValue(const std::string& peer, const std::string& key) {
  auto values = ReadPeerEnv(peer);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaline::testing
