/*
 * Forwards the account and tier reads to a borrowed database handle and passes its results and
 * errors on unchanged; a null handle becomes an ErrDBAccessFailed error before anything is called
 * through it.
 */
#include "src/providers/azure/collaborators.h"

#include "src/platform/error_codes.h"

namespace tessaline::providers::azure {

namespace codes = platform::codes;
using platform::ErrorT;
using platform::Result;

namespace {
ErrorT NoHandle() { return ErrorT(codes::ErrDBAccessFailed, "no database handle"); }
}  // namespace

Result<std::vector<db::DbTier>> SqlDbOps::FindByCloudIDInTiersJournal(
    db::CloudAccountIDT id) const {
  if (db_ == nullptr) return NoHandle();
  return db_->FindByCloudIDInTiersJournal(id);
}

Result<db::DbCloudAccount> SqlDbOps::FindByIDInCloudAccountJournal(db::CloudAccountIDT id) const {
  if (db_ == nullptr) return NoHandle();
  return db_->FindByIDInCloudAccountJournal(id);
}

}  // namespace tessaline::providers::azure
