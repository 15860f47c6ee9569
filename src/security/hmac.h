#pragma once
// HMAC (RFC 2104) for the calls made on every request, such as checking an
// access token's signature. OpenSSL's one-shot HMAC() looks the MAC and the
// digest up by name on every call, which costs more than the MAC of a short
// message; this keeps one prepared context per thread and digest instead.

#include <openssl/evp.h>

#include <cstddef>
#include <string_view>

namespace tessaline::security {

// Writes the HMAC of `data` under `key` with `digest` to `out` (room for
// EVP_MAX_MD_SIZE bytes) and returns its length; 0 when OpenSSL fails. The
// thread's context is keyed again with a dummy key before the call returns,
// so that no state derived from `key` outlives it.
std::size_t Hmac(const EVP_MD* digest, std::string_view key, std::string_view data,
                 unsigned char* out);

}  // namespace tessaline::security
