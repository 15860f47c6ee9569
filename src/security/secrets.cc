#include "src/security/secrets.h"

#include <openssl/crypto.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/zk/czk.h"
#include "src/security/crypt.h"
#include "src/security/keys.h"
#include "src/security/master_key.h"

namespace tessaline::security {
namespace {

using platform::ErrorT;
using platform::New;
using platform::Result;
namespace clog = platform::clog;
namespace codes = platform::codes;

// Wipes a key copy when it goes out of scope.
struct WipedKey {
  std::string bytes;
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<std::string> GenericCrypt::DecryptWithORVEncKeyStr(std::string_view text) const {
  if (!HasMasterKey() && PassThrough() && !InitORVKeysAttempted()) {
    // A caller that runs before start-up obtained the keys: obtain them now,
    // and open the secret with the key if one turns up.
    (void)InitORVKeys();
    clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt)
        .Debugf("Init ORV Key not called for the module");
  }
  WipedKey key{MasterKey()};
  if (!key.bytes.empty()) {
    std::string data(text);
    if (auto s = DecryptGCM(data, key.bytes); !s.ok()) {
      ErrorT err = New(codes::ErrInternalError, "Failed to decrypt the cred", s.error());
      clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt, err)
          .Debugf("Failed to decrypt the cred");
      return err;
    }
    return data;
  }
  // No wrapped master key was ever found: secrets are stored in the clear.
  if (PassThrough()) return std::string(text);
  // A wrapped key was found but could not be unwrapped.
  return New(codes::ErrInternalError, "Failed to decrypt the cred, nocred");
}

Result<std::string> GetEncryptedFromZK(std::string_view parameter) {
  auto value = platform::czk::GetConfigParam(parameter);
  if (!value.ok()) return value.error();
  return GenericCrypt().DecryptWithORVEncKeyStr(*value);
}

Result<std::string> SealWithMasterKey(std::string_view secret) {
  WipedKey key{MasterKey()};
  if (key.bytes.empty()) return New(codes::ErrInternalError, "No master key is held");
  std::string data(secret);
  data.reserve(data.size() + kSealOverhead);
  if (auto s = EncryptGCM(data, key.bytes); !s.ok()) return s.error();
  return data;
}

}  // namespace tessaline::security
