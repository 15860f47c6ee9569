/*
 * Reads the key file of a cloud account and decides whether its token address may be used. The two
 * readers are independent: DecodeProjectInfo takes only the project and passes the JSON decoder's
 * errors on unchanged, while ParseServiceAccountKey builds the full signing key and words its
 * failures through Unusable. Parsing does not call CheckTokenUri, so a key that parsed well still
 * has an unchecked tokenUri.
 */
#include "src/providers/gcs/key_file.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>

#include "src/platform/json_decode.h"
#include "src/platform/strings.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/http/url.h"
#include "src/security/digest.h"

namespace tessaline::providers::gcs {

namespace json = platform::json;
using platform::ErrorT;
using platform::Result;

namespace {

ErrorT Unusable(std::string_view why) {
  return ErrorT::Plain("google: unusable service account key file: " + std::string(why));
}

Result<PrivateKey> LoadRsaKey(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem must outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Unusable("cannot read private_key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Unusable("private_key is not a PEM private key");
  // Ownership passes to the shared pointer before the type check, so the refusal below also frees
  // the key.
  PrivateKey owned(key, PkeyFree());
  // MakeAssertion announces RS256, which needs an RSA key; an EC key loads from PEM without
  // trouble and is turned away here.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Unusable("private_key is not an RSA key");
  return owned;
}

}  // namespace

Result<ProjectInfo> DecodeProjectInfo(std::string_view keyFile) {
  Result<json::Json> doc = json::ParseWhole(keyFile);
  if (!doc.ok()) return std::move(doc).error();
  if (platform::Status s = json::ExpectObject(*doc); !s.ok()) return std::move(s).error();
  ProjectInfo info;
  if (platform::Status s = json::Get(*doc, "project_id", info.ProjId); !s.ok()) {
    return std::move(s).error();
  }
  return info;
}

Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view keyFile) {
  Result<json::Json> doc = json::ParseWhole(keyFile);
  if (!doc.ok()) return Unusable(doc.error().Error());
  if (!doc->is_object()) return Unusable("not a JSON object");
  std::string type;
  std::string pem;
  ServiceAccountKey key;
  // The first entry spells out the pair type for the whole list. Each target starts empty and is
  // filled in place, so the checks after the loop treat a missing member and an empty text alike.
  for (auto [name, field] : {std::pair<const char*, std::string*>{"type", &type},
                             {"client_email", &key.clientEmail},
                             {"private_key", &pem},
                             {"private_key_id", &key.privateKeyId},
                             {"token_uri", &key.tokenUri},
                             {"project_id", &key.projectId}}) {
    if (platform::Status s = json::Get(*doc, name, *field); !s.ok()) {
      return Unusable(std::string(name) + " is not a text");
    }
  }
  // A key file without "type" passes; one with "authorized_user" fails with "type authorized_user
  // is not service_account".
  if (!type.empty() && type != "service_account") {
    return Unusable("type " + type + " is not service_account");
  }
  if (key.clientEmail.empty()) return Unusable("no client_email");
  if (pem.empty()) return Unusable("no private_key");
  // Filled in here so that the request address, the "aud" claim and the identity used by
  // TokenSource::Shared agree: a file that omits token_uri and one that names the default count as
  // the same address.
  if (key.tokenUri.empty()) key.tokenUri = std::string(kDefaultTokenUri);
  Result<PrivateKey> rsa = LoadRsaKey(pem);
  if (!rsa.ok()) return std::move(rsa).error();
  key.privateKey = std::move(*rsa);
  // Taken over the PEM text as it stands, not the key's numbers, so the same key with different
  // line breaks gets another digest and therefore another token source.
  key.keyDigest = security::Sha256Hex(pem);
  return key;
}

platform::Status CheckTokenUri(std::string_view tokenUri, std::string_view emulatorHost) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and wrongly
  // count as control characters.
  const bool ambiguous = std::any_of(tokenUri.begin(), tokenUri.end(), [](char c) {
    return c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  const std::optional<http::UrlParts> parts = http::ParseUrl(tokenUri);
  if (ambiguous || !parts) return Unusable("token_uri is not a usable URL");
  if (parts->scheme == "https") return platform::Ok();
  if (!emulatorHost.empty() && parts->scheme == "http") {
    Result<Endpoint> emulator = EmulatorEndpoint(emulatorHost);
    if (emulator.ok() && parts->HostHeader() == platform::ToLower(emulator->host)) {
      return platform::Ok();
    }
  }
  return Unusable(emulatorHost.empty() ? "token_uri is not an https URL"
                                       : "token_uri is neither an https URL nor the emulator's");
}

}  // namespace tessaline::providers::gcs
