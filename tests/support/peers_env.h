#pragma once
// Reads the addresses that the peer scripts write to $TESSALINE_PEERS_DIR/<peer>.env.

#include <map>
#include <optional>
#include <string>

namespace tessaline::testing {

// The directory the peer scripts write to: $TESSALINE_PEERS_DIR or
// /tmp/tessaline-peers.
std::string PeersDir();

// The KEY=VALUE lines of an env file (blank lines and # comments skipped);
// empty when the file cannot be read.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

// The KEY=VALUE pairs of one peer's env file; empty when the peer is not up.
std::map<std::string, std::string> ReadPeerEnv(const std::string& peer);

// One value of a peer's env file, if present.
std::optional<std::string> PeerValue(const std::string& peer, const std::string& key);

}  // namespace tessaline::testing
