#pragma once
// The collaborators through which the container-name check of a stored
// account (AzblobValidator::ValidateContainerName) reaches the database, the
// secret opener and the store: each an interface, so that the check can be
// tried with collaborators that fail on purpose.
//
//   AzblobStore             the store object: ValidateContainer (AzureBlob)
//   AzblobWrapperInterface  the constructor: Initialize (ReceiverWrapper)
//   DBops                   the account and tier reads (SqlDbOps over the handle)
//   CryptOps                the secret opener (security::CryptOps)

#include <memory>
#include <string>
#include <vector>

#include "src/db/records.h"
#include "src/db/sql_db.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/provider.h"
#include "src/security/secrets.h"

namespace tessaline::providers::azure {

class AzblobStore {
 public:
  virtual ~AzblobStore() = default;
  // True when the account lists `container`; false always with an error.
  virtual platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                                   const std::string& container) const = 0;
};

class AzblobWrapperInterface {
 public:
  virtual ~AzblobWrapperInterface() = default;
  virtual platform::Result<std::shared_ptr<AzblobStore>> Initialize(
      const std::string& storageAccountName, const Credentials* credentials) const = 0;
};

class DBops {
 public:
  virtual ~DBops() = default;
  virtual platform::Result<std::vector<db::DbTier>> FindByCloudIDInTiersJournal(
      db::CloudAccountIDT id) const = 0;
  virtual platform::Result<db::DbCloudAccount> FindByIDInCloudAccountJournal(
      db::CloudAccountIDT id) const = 0;
};

using CryptOps = security::CryptOps;

// DBops over a database handle. A null handle fails every read.
class SqlDbOps : public DBops {
 public:
  explicit SqlDbOps(const db::SqlDB* db) : db_(db) {}
  platform::Result<std::vector<db::DbTier>> FindByCloudIDInTiersJournal(
      db::CloudAccountIDT id) const override;
  platform::Result<db::DbCloudAccount> FindByIDInCloudAccountJournal(
      db::CloudAccountIDT id) const override;

 private:
  const db::SqlDB* db_;
};

}  // namespace tessaline::providers::azure
