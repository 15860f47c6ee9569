#pragma once
// The check of a tier's container name against a stored cloud account,
// written once for every store: read the account, open its secret, build a
// store object from them, and ask the store. A store supplies its texts,
// how to build its object and how to ask it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/records.h"
#include "src/platform/context.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/result.h"
#include "src/providers/provider.h"
#include "src/providers/store_registry.h"

namespace tessaline::providers {

struct NameCheckTexts {
  std::string_view logTag;
  // The message of the ErrInvalidCloudStorageResrcName refusal.
  std::string_view refusal;
  // The debug line of a valid name, "{}" the name.
  std::string_view validLine;
  SealedField sealed = SealedField::kSecKey;
  // Whether the store's "no" (a false answer, no error) refuses the name;
  // the stores that answer only yes or an error leave it unset.
  bool falseRefuses = false;
};

// Fails with ErrInvalidCloudStorageResrcName (the texts' refusal) when the
// account cannot be read, its secret opened (both logged, their error
// attached) or a store built from them (logged), or when the store says no
// and that refuses; passes the store's own errors on.
template <class Store>
platform::Status CheckNameAgainstAccount(
    const NameCheckTexts& t, const ValidateCloudStorageResrcNameInput& input,
    const std::function<platform::Result<db::DbCloudAccount>(CloudAccountIDT)>& readAccount,
    const std::function<platform::Result<std::string>(std::string_view)>& openSecret,
    const std::function<platform::Result<std::shared_ptr<Store>>(const db::DbCloudAccount&,
                                                                 std::string)>& build,
    const std::function<platform::Result<bool>(Store&)>& ask) {
  auto log = [&] { return platform::clog::LogFields(platform::clog::mod::kData, t.logTag); };
  auto refuse = [&](std::vector<platform::ErrorT> causes) {
    return platform::ErrorT(platform::codes::ErrInvalidCloudStorageResrcName,
                            std::string(t.refusal), std::move(causes));
  };
  platform::Result<db::DbCloudAccount> account = readAccount(input.ClAcID);
  if (!account.ok()) {
    log().Errorf("Failed to fetch Cloud Account information. Err:{}", account.error());
    return refuse({account.error()});
  }
  const std::string& sealed =
      t.sealed == SealedField::kServiceAccountInfo ? account->ServiceAccountInfo : account->SecKey;
  platform::Result<std::string> secret = openSecret(sealed);
  if (!secret.ok()) {
    log().Errorf("Failed to Decrypt SecKey information. Err:{}", secret.error());
    return refuse({secret.error()});
  }
  platform::Result<std::shared_ptr<Store>> store = build(*account, std::move(*secret));
  if (!store.ok()) {
    log().Errorf("Failed to Initialize Cloud Account Session. Err:{}", store.error());
    return refuse({});
  }
  platform::Result<bool> valid = ask(**store);
  if (!valid.ok()) return std::move(valid).error();
  if (t.falseRefuses && !*valid) return refuse({});
  log().Debugf(fmt::runtime(t.validLine), input.CloudStorageResrcName);
  return platform::Ok();
}

}  // namespace tessaline::providers
