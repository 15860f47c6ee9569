#pragma once
// Dialect-dependent texts and statement builders of the agents, policies,
// run-history, metadata and file journals (internal to the layer), as values
// so that the unit tests check both dialects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/sql_db.h"

namespace tessaline::db::sqltext {

// ---- paged reads ----
// A page of `rows` rows of `ordered`, a query that ends in its ORDER BY; the
// page's offset is its last placeholder.
std::string MySQLPage(std::string_view ordered, std::size_t rows);  // LIMIT n OFFSET ?
std::string MSSQLPage(std::string_view ordered, std::size_t rows);  // OFFSET ? ROWS FETCH NEXT n
// Both dialects' texts of one paged read, built once.
class PagedText {
 public:
  PagedText(std::string_view ordered, std::size_t rows) : PagedText(ordered, ordered, rows) {}
  PagedText(std::string_view mysqlOrdered, std::string_view mssqlOrdered, std::size_t rows)
      : mysql_(MySQLPage(mysqlOrdered, rows)), mssql_(MSSQLPage(mssqlOrdered, rows)) {}
  std::string_view For(DatastoreType t) const { return t == DatastoreMSSQL ? mssql_ : mysql_; }

 private:
  std::string mysql_;
  std::string mssql_;
};

// ---- cloud accounts ----
inline constexpr std::string_view kCloudAccountColumns =
    "SELECT id, name, type, uri, region, storageaccountname, seckeyid, seckey, "
    "serviceAccountInfo, projectId FROM policy_cloudaccounts";

// ---- policies ----
inline constexpr std::string_view kPolicyInsert =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, "
    "?, ?, ?, ?, ?)";
// Marks the policy, the other versions of its master, its master, and, when
// the policy is a master itself (its own master id is 0), its versions: a
// master's versions are never left active under a deleted master.
inline constexpr std::string_view kPolicyMarkDeleted =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM "
    "(select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT "
    "masterid FROM (select * from policy_policies) AS t2 WHERE id = ?) OR (masterid = ? AND "
    "masterid != 0)";
inline constexpr std::string_view kPolicyUpdate =
    "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";
// The partial update of a policy; an empty text when no flag is set.
Update ModifyPolicy(PolicyIDT id, const ModifyPolicyRequestT& req);

// ---- run history ----
inline constexpr std::string_view kRunInsert =
    "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, "
    "status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kIntegrityInsert =
    "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?)";
// The partial update of a run; an empty text when no flag is set.
Update ModifyRunInfo(RunIDT run, const ModifyRunInfoRequestT& req);
// The page query of the run history: tier and run 0 mean not given.
Update PartlyFromRunHistory(TierIDT tier, RunIDT run, bool ascending);
// The latest runs whose status is one of `statuses` (one placeholder each),
// of one agent (`forAgent`) or of all.
Update TiersWithStatus(bool forAgent, std::string_view agent,
                       const std::vector<std::string>& statuses);
std::string_view SourceAndTarget(DatastoreType t);
std::string_view RunningIntegrity(DatastoreType t);
// The stored last-update text of an integrity run as RFC 3339: the first
// blank becomes "T", and on MySQL, whose text carries no zone (the layer
// writes UTC), "Z" is added.
std::string IntegrityTimeRFC3339(DatastoreType t, std::string_view stored);

// ---- metadata journal and monitor ----
std::string_view SourceInUse(DatastoreType t);
std::string_view DeleteMetadataOfTier(DatastoreType t);
std::string_view DeleteMonitorOfTier(DatastoreType t);
// Both take their arguments as ForceDeleteArgs orders them.
std::string_view ExpiredMonitorPage(DatastoreType t);

// ---- file journal ----
std::string_view FileTime(DatastoreType t);
std::string_view ChunkIDsPage(DatastoreType t);
std::string_view ChildrenPage(DatastoreType t);
std::string_view FilesOfTierPage(DatastoreType t);
// The tier clean-up's pages: the next 1000 metadata entries / objects of a
// tier after a given id, in id order, read whole before each is handled (a
// cursor held open while each row's transactions run is cut by the server
// once the client reads too slowly).
std::string_view CleanUpFilesPage(DatastoreType t);
std::string_view CleanUpObjectsPage(DatastoreType t);

}  // namespace tessaline::db::sqltext
