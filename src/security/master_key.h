#pragma once
// The service master key: the raw key bytes that open the product's stored
// secrets and key the HMAC of access tokens. The key-material start-up sets it
// once before the listeners start; tests set it directly.

#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::security {

// The master key is an AES key (it also opens the sealed secrets): 16, 24 or
// 32 bytes. Anything else is refused wherever a master key is unwrapped or
// wrapped, with a plain error naming the length found.
platform::Status CheckMasterKeyLength(std::string_view key);

// Replaces the key (the previous bytes are wiped). The caller has checked its
// length; "" clears it.
void SetMasterKey(std::string_view key);

// A copy of the key bytes; empty while no key is set. The caller wipes the
// copy (OPENSSL_cleanse) once it is done with it.
std::string MasterKey();

// Whether a key is set, without copying it.
bool HasMasterKey();

}  // namespace tessaline::security
