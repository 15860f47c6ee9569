#pragma once
// Stored secrets: values sealed under the master key (the sealed format of
// crypt.h, raw bytes, no text encoding), kept in configuration parameters
// (`db_cred`) and in database text columns (cloud secret keys, service-account
// files).

#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::security {

// Opens stored secrets. An interface so that callers can be tested with
// another implementation.
class CryptOps {
 public:
  virtual ~CryptOps() = default;
  // The secret's plaintext. With no master key held and none ever found, the
  // text is passed through unchanged (a product without a master key stores
  // its secrets in the clear).
  virtual platform::Result<std::string> DecryptWithORVEncKeyStr(std::string_view text) const = 0;
};

// The implementation over the process-wide key state; keeps nothing itself.
class GenericCrypt : public CryptOps {
 public:
  platform::Result<std::string> DecryptWithORVEncKeyStr(std::string_view text) const override;
};

// A configuration parameter opened with the master key.
platform::Result<std::string> GetEncryptedFromZK(std::string_view parameter);

// Seals a secret under the master key, as the product stores it (the operator
// tool uses this).
platform::Result<std::string> SealWithMasterKey(std::string_view secret);

}  // namespace tessaline::security
