#pragma once
// The service-account key file of a GCS cloud account (JSON text, stored
// sealed in the account's ServiceAccountInfo): what the client signs its
// token requests with, and the project whose buckets the account lists.
//
// The key's fields are never logged.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::providers::gcs {

// Where tokens are asked for when the key file names no "token_uri".
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// The one member of the key file the provider objects keep: "project_id".
struct ProjectInfo {
  std::string ProjId;
};

// Decodes the key file as JSON into ProjectInfo. Fails when the text is not
// a JSON object or "project_id" is not a text; a missing "project_id" leaves
// ProjId empty.
platform::Result<ProjectInfo> DecodeProjectInfo(std::string_view keyFile);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct ServiceAccountKey {
  std::string clientEmail;   // "client_email": the assertion's issuer
  std::string privateKeyId;  // "private_key_id": the assertion's "kid", may be empty
  std::string tokenUri;      // "token_uri", else kDefaultTokenUri
  std::string projectId;     // "project_id", may be empty
  // SHA-256 (hex) of "private_key": tells keys apart without keeping the text.
  std::string keyDigest;
  PrivateKey privateKey;  // "private_key" (PEM, PKCS #8 or PKCS #1), an RSA key
};

// Parses a service-account key file. Fails (plain errors, without any key
// material in the text) when it is not a JSON object, its "type" is present
// and not "service_account", "client_email" or "private_key" is missing or
// empty, or the private key is not an RSA key in PEM form.
platform::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view keyFile);

// Whether the key's token address may be used: an https URL, or, with an
// emulator configured (`emulatorHost`, as STORAGE_EMULATOR_HOST names it),
// an http(s) URL of the emulator's own host and port. A key file is the
// caller's input: taken as it stands, it would send the signed assertion in
// the clear, or to whatever else curl can reach. A URL with user
// information or a backslash is refused too, since parsers disagree on its
// host. Fails with a plain error of the key file's kind.
platform::Status CheckTokenUri(std::string_view tokenUri, std::string_view emulatorHost);

}  // namespace tessaline::providers::gcs
