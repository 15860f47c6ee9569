#pragma once
// What the providers read besides the account record they are built from:
// the tiers and accounts of the database (to make container connectors) and
// the key material that opens the stored secrets. Passed in, so that tests
// can hand a database of their own and a different secret opener.

#include <memory>

#include "src/db/sql_db.h"
#include "src/security/secrets.h"

namespace tessaline::providers {

struct ProviderDeps {
  // Null: every tier or account read fails (no connectors are made).
  const db::SqlDB* db = nullptr;
  // Null: every decryption fails.
  std::shared_ptr<const security::CryptOps> crypt;

  // The process-wide database handle and the master-key secret opener.
  static ProviderDeps Default();
};

}  // namespace tessaline::providers
