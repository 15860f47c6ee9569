#pragma once
// The service master key: the raw key bytes that open the product's stored
// secrets and key the HMAC of access tokens. The key-material start-up sets it
// once before the listeners start; tests set it directly.

#include <string>
#include <string_view>

namespace tessaline::security {

// Replaces the key (the previous bytes are wiped).
void SetMasterKey(std::string_view key);

// A copy of the key bytes; empty while no key is set.
std::string MasterKey();

}  // namespace tessaline::security
