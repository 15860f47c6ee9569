#pragma once
// Key material of this host: the RSA key pair and the product's master key.
//
// The key pair lives in a directory as "epublickey.pem" and "eprivatekey.pem",
// each one PEM block (of any type label) holding a PKCS #1 RSA key. The master
// key ("orvKey") is stored wrapped: RSA-OAEP (SHA-256, empty label) under the
// host's public key, in the configuration store (the per-server key node when
// UUID is set, else the `orvkey` parameter) or in ".creds/.encORVKey" below
// the working directory. InitORVKeys unwraps it once at start-up and keeps it
// in master_key.h, where the secret decryption and the token checks find it.
//
// The key state is written during start-up, before concurrent work begins,
// and only read afterwards.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::security {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// The key-pair directory: `directory` when given, else the product's
// certificate directory ("/etc/opt/quorra/orv/certs", or TESSALINE_CERTS_DIR)
// when it exists, else "/certs".
std::string KeyFilesDir(std::string_view directory);

// The public and the private half. Failures are coded ErrConfigWriteFailed:
// "Failed to read/decode/parse public key" (and "private key").
platform::Result<PKeyPtr> ReadPublicFromKeyFiles(std::string_view directory);
platform::Result<PKeyPtr> ReadPrivateFromKeyFiles(std::string_view directory);

// Holds the public key read at start-up.
void SetPublicKey(PKeyPtr key);
PKeyPtr PublicKey();

// Obtains the wrapped master key and unwraps it; does nothing once a master
// key is held. Failures are coded ErrInternalError, "Failed to get the orvKey".
platform::Status InitORVKeys();

// RSA-OAEP (SHA-256 for the hash and the mask) with the host's private key,
// read from the default directory on first use and kept until InitORVKeys
// ends (it drops it). A key that is not 16, 24 or 32 bytes long is refused:
// ErrInternalError "Invalid orvKey".
platform::Result<std::string> UnwrapORVKey(std::string_view wrapped);

// Makes a new RSA key pair and writes it to `directory` as the two PEM files
// (PKCS #1, "RSA PUBLIC KEY" / "RSA PRIVATE KEY"; the private file mode 0600).
// Existing files are not replaced.
platform::Status WriteKeyPairFiles(const std::string& directory, int bits);

// Wraps a master key for a host's public key (the operator tool does this).
// The key must be 16, 24 or 32 bytes long.
platform::Result<std::string> WrapORVKey(EVP_PKEY* publicKey, std::string_view masterKey);

// True once InitORVKeys has run (successfully or not).
bool InitORVKeysAttempted();
// True until InitORVKeys has found a wrapped master key: stored secrets are
// then passed through unchanged.
bool PassThrough();

// Tests: back to the state at process start (no keys, pass-through on).
void ResetKeyStateForTesting();

}  // namespace tessaline::security
