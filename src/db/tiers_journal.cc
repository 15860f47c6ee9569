// The tiers journal: policy_tiers, the view policy_tiers_view and the tier
// status join with the latest run of every tier.
//
// Times are written as UTC instants and read back through NullTime; a time
// column without a value reads as the zero time. Text columns that may hold
// NULL (schedule, shadow volume, epoch) read as empty text.

#include <fmt/format.h>

#include "src/db/journal.h"
#include "src/db/schema.h"
#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using journal::StateRef;
using journal::WithState;
using platform::New;
using platform::Ok;

// Fifteen columns, fifteen placeholders: AddToTiersWithTx binds its values by position, so a
// column added here needs a placeholder and an argument at the same place there. The id is not in
// the list; it comes back from the insert.
constexpr std::string_view kInsert =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
    "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, "
    "shadowvolume, epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Fills only ID, CloudAccountID, CloudStorageResrcName and Encryption of a DbTier. The order must
// match the Scan in GetMinimalTiersJournalInfo.
constexpr std::string_view kMinimal =
    " SELECT id, cloudaccountid, bucketname, encryption FROM policy_tiers";
// Reads two columns only, so the tiers FindByCloudIDInTiersJournal returns carry a bucket name and
// a region but no ID of their row.
constexpr std::string_view kOfAccount =
    " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?";
// The full row: id and the fifteen columns of kInsert, in the order in which
// FindByIDInTiersJournal scans them.
constexpr std::string_view kByID =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch "
    "FROM policy_tiers WHERE id = ?";
// Unlike kByID this leaves out nextrun and nextstoprun. A tier found by agent and volume therefore
// has both times at their initial values even when the row holds a schedule; look it up by ID when
// the run times matter.
constexpr std::string_view kByAgentVolume =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers "
    "WHERE agentid = ? AND primaryvolume = ?";
// Has no WHERE and no trailing space: the two single-row view lookups append their own clause,
// starting with a space. ScanView reads these thirteen columns by position.
constexpr std::string_view kViewColumns =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, "
    "encryption, active, policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view";
// Used twice: as the kept statement below and as the text DeleteFromTiersWithTx runs in its
// transaction. Sharing the constant keeps the statement checked at start the same as the one that
// runs.
constexpr std::string_view kDelete = "DELETE FROM policy_tiers WHERE id = ?";
// Clears the flag and keeps the row, so a deactivated tier still counts in kAccountUse and
// kPolicyUse, which do not look at active.
constexpr std::string_view kDeactivate = "UPDATE policy_tiers SET active = 0 WHERE id = ?";
constexpr std::string_view kAccountUse =
    "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?";
constexpr std::string_view kPolicyUse =
    "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?";
// The inner join gives the agent's id, name and host with each tier's volume and epoch. Comparing
// NULL with != is not true in SQL, so a tier whose epoch is NULL is left out whatever value is
// bound.
constexpr std::string_view kEpochs =
    "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM "
    "policy_agents  JOIN policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch != ?";

// The delete runs prepared per call (kDelete, in a transaction); the kept one
// is prepared at Init so that a layout that refuses it fails the start.
const struct : KeptTable {
  // The member passes its own table as this, so it must stay a member of kKept. The error text has
  // one {} for the query.
  Kept remove{this, kDelete,
              "Error preparing statement for deleting from cloud tier table by ID, query: {}"};
} kKept{};

// The default argument is evaluated at the call site, so a log line carries the place that called
// Policy and not this helper. Calling std::source_location::current() in the body would give the
// same place for every line.
clog::LogFields Policy(std::string_view op,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kPolicy, op, where);
}

// A text column that may be NULL.
struct Text {
  // Empty optional means the column was NULL. get() folds that into empty text, so callers can't
  // tell a NULL from a stored empty string.
  std::optional<std::string> v;
  std::string get() const { return v.value_or(""); }
};
// Lets a Text be passed straight to Scan beside plain fields. The qualified db:: name hands the
// inner optional to the layer's own ScanInto, not back to this overload.
platform::Status ScanInto(const Value& v, Text& out) { return db::ScanInto(v, out.v); }

}  // namespace

// kKept has internal linkage through the unnamed namespace; this reference makes it reachable from
// other sources, as its base type only.
const KeptTable& kTiersKept = kKept;

namespace sqltext {

// Both texts must list the same eighteen columns in the same order, because
// GetAllInTiersStatusView has one Scan for both engines. They differ in ISNULL against IFNULL and
// in how text literals are quoted. The inner join drops a tier without an agent row; the left join
// keeps a tier that has never run, with NULL in its run columns. For such a tier the query itself
// yields 0, "Yet to Start" and "None" for the run's id, status and error.
std::string_view TierStatusList(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
           "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, "
           "ISNULL(policy_runinfo_latest.id, 0) as latest, ISNULL(policy_runinfo_latest.status, "
           "'Yet to Start'), ISNULL(policy_runinfo_latest.errordetails, 'None'), "
           "policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "
           "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, "
           "policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
           "policy_runinfo_latest.datasizedeleted, "
           "policy_runinfo_latest.estimatedspace,policy_runinfo_latest.estimateforrecall FROM "
           "policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id LEFT "
           "OUTER JOIN policy_runinfo_latest ON policy_tiers.id = "
           "policy_runinfo_latest.cloudtierid ";
  }
  // Used for every type other than MSSQL. Text literals stand in double quotes here, which MySQL
  // takes as strings by default, whereas SQL Server normally reads them as identifiers.
  return "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
         "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, "
         "IFNULL(policy_runinfo_latest.id, 0) as latest, IFNULL(policy_runinfo_latest.status, "
         "\"Yet to Start\"), IFNULL(policy_runinfo_latest.errordetails, \"None\"), "
         "policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "
         "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, "
         "policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
         "policy_runinfo_latest.datasizedeleted, "
         "policy_runinfo_latest.estimatedspace,policy_runinfo_latest.estimateforrecall FROM "
         "policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id LEFT "
         "OUTER JOIN policy_runinfo_latest ON policy_tiers.id = policy_runinfo_latest.cloudtierid ";
}

// Builds the UPDATE from the fields whose ChangeRequired flag is set, with one argument for each
// placeholder. A request for NextRun alone on tier 7 gives "UPDATE policy_tiers SET nextrun = ?,
// modifytime = modifytime WHERE id = ?" with the time and 7 as arguments. With Active also set it
// gives "SET active = ?, nextrun = ?" and no modifytime part.
Update ModifyTier(TierIDT id, const ModifyTierRequestT& r) {
  Update u;
  bool onlyRunTimes = true;
  // Appends the assignment and its value together, so placeholders and arguments stay in step. The
  // last parameter marks a run time; one wanted field that is not a run time turns onlyRunTimes
  // off for good, while fields not wanted leave it alone.
  auto add = [&](bool wanted, std::string_view assignment, Value value, bool runTime) {
    if (!wanted) return;
    // Tests the arguments before this value is pushed, so the first assignment gets no comma and
    // each later one does. Moving the push above this line would put a comma right after SET.
    u.sql += u.args.empty() ? "" : ", ";
    u.sql += assignment;
    u.args.push_back(std::move(value));
    onlyRunTimes = onlyRunTimes && runTime;
  };
  add(r.SecondaryVolumeChangeRequired, "secondaryvolume = ?", r.SecondaryVolume, false);
  add(r.CloudAccountChangeRequired, "cloudaccountid = ?", ToValue(r.CloudAccountID), false);
  add(r.CloudStorageResrcNameChangeRequired, "bucketname = ?", r.CloudStorageResrcName, false);
  add(r.RegionNameChangeRequired, "region = ?", r.Region, false);
  add(r.EncryptionChangeRequired, "encryption = ?", ToValue(r.Encryption), false);
  add(r.ActiveChangeRequired, "active = ?", ToValue(r.Active), false);
  add(r.PolicyChangeRequired, "policyid = ?", ToValue(r.PolicyID), false);
  add(r.IsRecallChangeRequired, "isrecall = ?", ToValue(r.IsRecall), false);
  add(r.ScheduleChangeRequired, "schedule = ?", r.Schedule, false);
  add(r.NextRunChangeRequired, "nextrun = ?", r.NextRun, true);
  add(r.NextStopRunChangeRequired, "nextstoprun = ?", r.NextStopRun, true);
  add(r.ShadowVolumeChangeRequired, "shadowvolume = ?", r.ShadowVolume, false);
  add(r.EpochChangeRequired, "epoch = ?", r.Epoch, false);
  // Without this return an empty request would become an UPDATE with nothing between SET and
  // WHERE. The empty Update is the signal ModifyTiers looks for.
  if (u.args.empty()) return Update{};
  // A change of run times alone keeps the row's modification time (MySQL;
  // the MSSQL trigger sets it regardless).
  if (onlyRunTimes) u.sql += ", modifytime = modifytime";
  // Up to here u.sql holds only the assignments; now the statement is put round them. The id is
  // pushed last because its placeholder comes after all the others.
  u.sql = "UPDATE policy_tiers SET " + u.sql + " WHERE id = ?";
  u.args.push_back(ToValue(id));
  return u;
}

}  // namespace sqltext

// ---- add ----

Result<DbTier> SqlDB::AddToTiersWithTx(Tx& tx, const DbTier& t) const {
  auto id = InsertWrapperTx(
      tx, kInsert,
      MakeArgs(t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID,
               t.CloudStorageResrcName, t.Region, t.Encryption, t.Active, t.PolicyID, t.IsRecall,
               t.Schedule, t.NextRun, t.NextStopRun, t.ShadowVolume, t.Epoch));
  if (!id.ok()) {
    // Any failed insert leads to a lookup of the same agent and primary volume, which saves
    // recognising each engine's duplicate-key error. If the pair is found, the caller gets
    // ErrDuplicateClTier; if it is not found or the lookup itself fails, ErrDBAccessFailed. The
    // insert's error is kept as the cause in both cases. The lookup runs on the pool, not on tx.
    auto existing = FindByTierInTiersJournal(t.AgentID, t.PrimaryVolume);
    if (existing.ok()) {
      ErrorT err(codes::ErrDuplicateClTier,
                 fmt::format("Tier exists with same agent:volume pair, Agent: \"{}\", PRI: {}",
                             t.AgentID, t.PrimaryVolume),
                 {id.error()});
      Policy(clog::op::kCreate).Debugf("{}", err);
      return err;
    }
    ErrorT err(codes::ErrDBAccessFailed,
               fmt::format("Error adding tier to ORV, Agent: \"{}\", PRI: {}, SEC: {}", t.AgentID,
                           t.PrimaryVolume, t.SecondaryVolume),
               {id.error()});
    Policy(clog::op::kCreate).Debugf("{}", err);
    return err;
  }
  // t is const, so the ID goes into a copy; the other fields are those the caller passed, not
  // values read back from the table.
  DbTier out = t;
  out.ID = static_cast<TierIDT>(*id);
  Policy(clog::op::kCreate)
      .Debugf("Successfully added new tier: {} to ORV, Agent: \"{}\", PRI: {}, SEC: {}", out.ID,
              t.AgentID, t.PrimaryVolume, t.SecondaryVolume);
  return out;
}

// ---- journal reads ----

Result<std::vector<DbTier>> SqlDB::GetMinimalTiersJournalInfo() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbTier>> {
    // One exit for query, scan and iteration failures, so callers see the same code and message
    // with the database's error as cause.
    auto fail = [](const ErrorT& cause) {
      Policy(clog::op::kRead).Debugf("Error occurred during query DB for tiers view");
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB for tiers", cause);
    };
    auto rows = state->db.Query(kMinimal);
    if (!rows.ok()) return fail(rows.error());
    std::vector<DbTier> out;
    while (rows->Next()) {
      DbTier t;
      if (Status s = rows->Scan(t.ID, t.CloudAccountID, t.CloudStorageResrcName, t.Encryption);
          !s.ok()) {
        return fail(s.error());
      }
      out.push_back(std::move(t));
    }
    // The loop also ends when reading breaks off. Without this check a failure halfway through
    // would look like a complete, shorter list.
    if (Status s = rows->Err(); !s.ok()) return fail(s.error());
    return out;
  });
}

// An account without tiers gives an empty list, not an error. One entry comes back per tier, so
// two tiers on the same bucket give that bucket twice.
Result<std::vector<DbTier>> SqlDB::FindByCloudIDInTiersJournal(CloudAccountIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbTier>> {
    auto fail = [](const ErrorT& cause) {
      Policy(clog::op::kRead).Debugf("Error occurred during query DB for tiers view");
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB for tiers", cause);
    };
    auto rows = state->db.Query(kOfAccount, MakeArgs(id));
    if (!rows.ok()) return fail(rows.error());
    std::vector<DbTier> out;
    while (rows->Next()) {
      DbTier t;
      if (Status s = rows->Scan(t.CloudStorageResrcName, t.Region); !s.ok()) return fail(s.error());
      out.push_back(std::move(t));
    }
    if (Status s = rows->Err(); !s.ok()) return fail(s.error());
    return out;
  });
}

// Also serves as the existence check after an update that touched no row, in ModifyTiers and
// MarkTierDeactive. They depend on ErrUnknownClTier meaning that no row exists, so other failures
// must keep a different code.
Result<DbTier> SqlDB::FindByIDInTiersJournal(TierIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbTier> {
    DbTier t;
    // Columns that may be NULL go into these locals first and are copied into t only once the scan
    // has succeeded.
    NullTime nextRun;
    NullTime nextStopRun;
    Text schedule, shadow, epoch;
    Status s = state->db.QueryRow(kByID, MakeArgs(id))
                   .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID,
                         t.CloudStorageResrcName, t.Region, t.Encryption, t.Active, t.PolicyID,
                         t.IsRecall, schedule, nextRun, nextStopRun, shadow, epoch);
    if (!s.ok()) {
      // A missing row is an ordinary answer with its own code; everything else is an access
      // failure that carries the database's error.
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with tier ID: {}", id);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClTier, "Queried tier not found in ORV", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with cloud tier ID: {}", id);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    t.Schedule = schedule.get();
    t.ShadowVolume = shadow.get();
    t.Epoch = epoch.get();
    t.NextRun = nextRun.OrZero();
    t.NextStopRun = nextStopRun.OrZero();
    // OrZero has already removed the difference between a missing and a stored time, so the log
    // asks the NullTime itself.
    if (nextRun.Valid) {
      Policy(clog::op::kRead).Debugf("TierID: {}, NextRun: {}", id, FormatDBTime(t.NextRun));
    } else {
      Policy(clog::op::kRead).Debugf("TierID: {}, NextRun: default", id);
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for tier ID = {}, Agent: \"{}\", PRI: {}, SEC: {}", id,
                t.AgentID, t.PrimaryVolume, t.SecondaryVolume);
    return t;
  });
}

Result<DbTier> SqlDB::FindByTierInTiersJournal(std::string_view agentID,
                                               std::string_view primaryVolume) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbTier> {
    // Prepares the statement for this call alone. A refusal here is reported as ErrInitDBFailed,
    // unlike a failure while it runs, which is ErrDBAccessFailed.
    auto stmt = state->db.Prepare(kByAgentVolume);
    if (!stmt.ok()) {
      return New(
          codes::ErrInitDBFailed,
          fmt::format("Error preparing statement for querying by ID from tier table, query: {}",
                      kByAgentVolume),
          stmt.error());
    }
    DbTier t;
    Text schedule, shadow, epoch;
    // Fourteen columns, two fewer than in the lookup by ID, because the run times are not
    // selected. Adding them to the query means adding them here at the same place.
    Status s = stmt->QueryRow(MakeArgs(agentID, primaryVolume))
                   .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID,
                         t.CloudStorageResrcName, t.Region, t.Encryption, t.Active, t.PolicyID,
                         t.IsRecall, schedule, shadow, epoch);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with tier {}:{}", agentID, primaryVolume);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClTier, "Queried tier not found in ORV", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead)
          .Debugf("Error occurred querying DB with tier {}:{}", agentID, primaryVolume);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    t.Schedule = schedule.get();
    t.ShadowVolume = shadow.get();
    t.Epoch = epoch.get();
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for tier: {}:{}, TierID: {}, PRI: {}, SEC: {}", agentID,
                primaryVolume, t.ID, t.PrimaryVolume, t.SecondaryVolume);
    return t;
  });
}

// ---- view reads ----

namespace {

// Reads a row of kViewColumns for both single-row lookups. The view's cloudaccountname lands in
// TargetName and its bucketname in CloudStorageResrcName. The two texts are copied even after a
// failed scan, so callers must check the status before they use v.
Status ScanView(const Row& row, DbTierView& v) {
  Text schedule, shadow;
  Status s = row.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.SecondaryVolume, v.TargetName,
                      v.CloudStorageResrcName, v.Region, v.Encryption, v.Active, v.PolicyName,
                      v.IsRecall, schedule, shadow);
  v.Schedule = schedule.get();
  v.ShadowVol = shadow.get();
  return s;
}

}  // namespace

Result<DbTierView> SqlDB::FindByIDInTiersView(TierIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbTierView> {
    DbTierView v;
    Status s =
        ScanView(state->db.QueryRow(std::string(kViewColumns) + " WHERE id = ?", MakeArgs(id)), v);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with tier id {}", id);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClTier, "Queried tier not found in ORV", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with tier id {}", id);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for tier ID: {}, agent-name: {}, PRI: {}, SEC: {}", v.ID,
                v.AgentName, v.PrimaryVolume, v.SecondaryVolume);
    return v;
  });
}

// Takes the agent's name, where FindByTierInTiersJournal takes the agent's ID; the two are not
// interchangeable.
Result<DbTierView> SqlDB::FindByTierNameInTiersView(std::string_view agentName,
                                                    std::string_view primaryVolume) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbTierView> {
    DbTierView v;
    Status s = ScanView(
        state->db.QueryRow(std::string(kViewColumns) + " WHERE agentname = ? AND primaryvolume = ?",
                           MakeArgs(agentName, primaryVolume)),
        v);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with tier {}:{}", agentName, primaryVolume);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClTier, "Queried tier not found in ORV", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead)
          .Debugf("Error occurred querying DB with tier {}:{}", agentName, primaryVolume);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for tier: {}:{}, TierID: {}, PRI: {}, SEC: {}", agentName,
                primaryVolume, v.ID, v.PrimaryVolume, v.SecondaryVolume);
    return v;
  });
}

// Shared body of the three view lists. The columns argument picks the Scan and must equal the
// number of columns sql selects, in the order used below; nothing here compares the two. operation
// and fetchText go only to the log, while failure is both logged and returned as the error
// message.
Result<std::vector<DbTierView>> SqlDB::ListTiersView(std::string_view operation,
                                                     std::string_view fetchText,
                                                     std::string_view sql, std::string_view failure,
                                                     int columns) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbTierView>> {
    Policy(clog::op::kRead).Debugf("{}: {}", operation, fetchText);
    auto fail = [&](const ErrorT& cause) {
      Policy(clog::op::kRead).Debugf("{}", failure);
      return New(codes::ErrDBAccessFailed, std::string(failure), cause);
    };
    auto rows = state->db.Query(sql);
    if (!rows.ok()) return fail(rows.error());
    std::vector<DbTierView> out;
    while (rows->Next()) {
      DbTierView v;
      Text schedule, shadow;
      Status s = platform::Ok();
      // Each caller selects a different set of columns: 13 for all tiers, 11 for cloud tiers and
      // 12 for shadow-volume tiers. A value other than 13 or 11 is scanned as 12, so a new column
      // set needs its own case.
      switch (columns) {
        case 13:  // every column
          s = rows->Scan(v.ID, v.AgentName, v.PrimaryVolume, v.SecondaryVolume, v.TargetName,
                         v.CloudStorageResrcName, v.Region, v.Encryption, v.Active, v.PolicyName,
                         v.IsRecall, schedule, shadow);
          break;
        case 11:  // cloud tiers: no secondary or shadow volume
          s = rows->Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.CloudStorageResrcName,
                         v.Region, v.Encryption, v.Active, v.PolicyName, v.IsRecall, schedule);
          break;
        default:  // shadow-volume tiers: no secondary volume
          s = rows->Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.CloudStorageResrcName,
                         v.Region, v.Encryption, v.Active, v.PolicyName, v.IsRecall, schedule,
                         shadow);
          break;
      }
      if (!s.ok()) return fail(s.error());
      // With 11 columns shadow was never scanned, so ShadowVol becomes empty text here.
      v.Schedule = schedule.get();
      v.ShadowVol = shadow.get();
      if (columns == 13) Policy(clog::op::kRead).Debugf("The tier view is {}", RecordText(v));
      out.push_back(std::move(v));
    }
    if (Status s = rows->Err(); !s.ok()) return fail(s.error());
    return out;
  });
}

Result<std::vector<DbTierView>> SqlDB::GetAllInTiersView() const {
  return ListTiersView("GetAllInTiersView", "Going to fetch all details from tiersview",
                       "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, "
                       "bucketname, region, encryption, active, policyname, isrecall, schedule, "
                       "shadowvolume FROM policy_tiers_view ORDER BY createtime DESC ",
                       "Error occurred during query DB for tiers view", 13);
}

// shadowvolume serves only as the filter and secondaryvolume is not selected, which leaves 11
// columns. SecondaryVolume keeps its initial value in the results.
Result<std::vector<DbTierView>> SqlDB::GetCloudInTiersView() const {
  return ListTiersView("GetCloudInTiersView", "Going to fetch cloud details from tiersview",
                       "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, "
                       "encryption, active, policyname, isrecall, schedule FROM policy_tiers_view "
                       "WHERE shadowvolume = '' ORDER BY createtime DESC ",
                       "Error occurred during query DB for  cloud tiers view", 11);
}

// Selects shadowvolume as the twelfth column, so these rows name their shadow volume;
// SecondaryVolume is again not filled.
Result<std::vector<DbTierView>> SqlDB::GetSHVInTiersView() const {
  return ListTiersView("GetSHVInTiersView", "Going to fetch shv tier details from tiersview",
                       "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, "
                       "encryption, active, policyname, isrecall, schedule, shadowvolume FROM "
                       "policy_tiers_view WHERE shadowvolume != '' ORDER BY createtime DESC ",
                       "Error occurred during query DB for shv tiers view", 12);
}

Result<std::vector<DbTierStatusView>> SqlDB::GetAllInTiersStatusView() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbTierStatusView>> {
    // The engine type comes from the same state as the pool the query runs on, so the dialect fits
    // the server.
    std::string_view sql = sqltext::TierStatusList(state->dbType);
    Policy(clog::op::kRead)
        .Debugf("{}: Going to fetch all details from tiersstatusview, query: \"{}\"",
                "GetAllInTiersStatusView", sql);
    auto fail = [](const ErrorT& cause) {
      Policy(clog::op::kRead).Debugf("Error occurred during query DB for tiers status view");
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB for tiers view", cause);
    };
    // The deadline covers reading the rows too: a list cut short by it is a
    // failure, not a shorter list.
    auto rows = state->db.QueryWithDeadline(sql, {}, kTierStatusDeadline);
    if (!rows.ok()) return fail(rows.error());
    std::vector<DbTierStatusView> out;
    while (rows->Next()) {
      DbTierStatusView v;
      // A tier that has never run has NULL in each of these run columns, and a direct scan into
      // plain fields has no way to hold that. Only the run's id, status and error are replaced in
      // the query itself.
      NullTime nextRun, nextStopRun, start, end, updated;
      std::optional<std::uint64_t> migrated, size, deleted, sizeDeleted, estimated;
      std::optional<std::uint8_t> forRecall;
      Status s = rows->Scan(v.ID, v.AgentName, v.PrimaryVolume, v.Active, nextRun, nextStopRun,
                            v.LastRunID, v.LastRunStatus, v.LastErrorDetails, start, end, updated,
                            migrated, size, deleted, sizeDeleted, estimated, forRecall);
      if (!s.ok()) return fail(s.error());
      // For a tier with no run this gives zero times and zero counts beside LastRunID 0 and the
      // status "Yet to Start". A zero count alone does not show that a run took place; LastRunID
      // does.
      v.NextRun = nextRun.OrZero();
      v.NextStopRun = nextStopRun.OrZero();
      v.StartTime = start.OrZero();
      v.EndTime = end.OrZero();
      v.LastUpdateTime = updated.OrZero();
      v.FilesMigrated = migrated.value_or(0);
      v.DataSize = size.value_or(0);
      v.FilesDeleted = deleted.value_or(0);
      v.DataSizeDeleted = sizeDeleted.value_or(0);
      v.EstimatedSpace = estimated.value_or(0);
      v.EstimateForRecall = forRecall.value_or(0);
      out.push_back(std::move(v));
    }
    if (Status s = rows->Err(); !s.ok()) return fail(s.error());
    return out;
  });
}

// ---- delete, modify, deactivate ----

Status SqlDB::DeleteFromTiersWithTx(Tx& tx, TierIDT id) const {
  journal::DeleteTexts texts;
  texts.done = fmt::format("Deleted cloud tier from tier table for ID = {}", id);
  texts.missing = fmt::format("Error deleting cloud tier from DB, ID: {} not found in DB", id);
  texts.missingCode = codes::ErrUnknownClTier;
  texts.missingMessage = "Requested cloud tier not found in ORV";
  texts.failed = fmt::format("Error deleting cloud tier from DB, ID: {}", id);
  // The delete runs on the caller's transaction, but the lookup in the lambda goes through the
  // handle and so does not use tx.
  return journal::DeleteOrNotFound(tx.Exec(kDelete, MakeArgs(id)), texts, [&] {
    return journal::FailedWith(FindByIDInTiersJournal(id), codes::ErrUnknownClTier);
  });
}

// Common path of the two public modify calls: with a tx the update joins that transaction, with
// null it runs on the pool by itself.
Status SqlDB::ModifyTiers(Tx* tx, TierIDT id, const ModifyTierRequestT& req) const {
  sqltext::Update u = sqltext::ModifyTier(id, req);
  // An empty request succeeds without touching the database, so it returns Ok even for an ID that
  // does not exist.
  if (u.sql.empty()) {
    Policy(clog::op::kModify)
        .Debugf("Tier modification requested with zero items, tier ID: {}", id);
    return Ok();
  }
  return WithState(*this, [&](const StateRef& state) -> Status {
    Policy(clog::op::kModify).Debugf("Tier modification, query: \"{}\"", u.sql);
    Policy(clog::op::kModify).Debugf("Tier modification, params: \"{}\"", ArgsText(u.args));
    auto r = tx != nullptr ? tx->Exec(u.sql, u.args) : state->db.Exec(u.sql, u.args);
    if (!r.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("Error updating tier in ORV, tier ID {} with error {}", id, r.error()),
              r.error());
      Policy(clog::op::kModify).Errorf("{}", err);
      return err;
    }
    // Zero affected rows does not say why, so the row is looked up, on the pool even when tx is
    // set. If it is missing the result is ErrUnknownClTier. If it exists, or the lookup fails in
    // another way, the result is ErrDBAccessFailed with "No rows effected" as cause.
    if (r->rowsAffected == 0) {
      auto found = FindByIDInTiersJournal(id);
      if (!found.ok() && found.error().Is(codes::ErrUnknownClTier)) {
        std::string message = fmt::format("Requested tier not found in ORV, tier ID: {}", id);
        Policy(clog::op::kModify).Debugf("{}", message);
        return New(codes::ErrUnknownClTier, message);
      }
      std::string message = fmt::format("Error updating tier in ORV, ID: {}", id);
      Policy(clog::op::kModify).Errorf("{}, Tier: {}", message, RecordText(req));
      return New(codes::ErrDBAccessFailed, message, ErrorT::Plain("No rows effected"));
    }
    Policy(clog::op::kModify).Debugf("Successfully updated row in tier table for ID: {}", id);
    return Ok();
  });
}

Status SqlDB::ModifyInTiersJournal(TierIDT id, const ModifyTierRequestT& req) const {
  return ModifyTiers(nullptr, id, req);
}

Status SqlDB::ModifyInTiersWithTx(Tx& tx, TierIDT id, const ModifyTierRequestT& req) const {
  return ModifyTiers(&tx, id, req);
}

Status SqlDB::MarkTierDeactive(TierIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Declared outside the block because the result is read after the statement is gone. The
    // initial value is a placeholder: either Exec replaces it or the function has already
    // returned.
    Result<ExecResult> r = ExecResult{};
    {
      // The statement is this call's own; its connection goes back before the
      // lookup below.
      auto stmt = state->db.Prepare(kDeactivate);
      if (!stmt.ok()) {
        return New(
            codes::ErrDBAccessFailed,
            fmt::format("Error preparing statement for updating to cloud tier table, query: {}",
                        kDeactivate),
            stmt.error());
      }
      r = stmt->Exec(MakeArgs(id));
    }
    if (!r.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("Error updating cloud tier in ORV, cloud tier ID: {} with error {}", id,
                          r.error()),
              r.error());
      Policy(clog::op::kModify).Errorf("{}", err);
      return err;
    }
    if (r->rowsAffected >= 1) {
      Policy(clog::op::kModify)
          .Debugf("Successfully marked cloud tier as deactive for tier: {}", id);
      return Ok();
    }
    // Reached only when no row was affected. As in ModifyTiers, the lookup separates an unknown ID
    // from a row that the update left untouched.
    auto found = FindByIDInTiersJournal(id);
    if (!found.ok() && found.error().Is(codes::ErrUnknownClTier)) {
      return New(codes::ErrUnknownClTier,
                 fmt::format("Requested cloud tier not found in ORV, cloud tier ID: {}", id));
    }
    std::string message = fmt::format("Error updating cloud tier in ORV, ID: {}", id);
    Policy(clog::op::kModify).Errorf("{}, TierID: {}", message, id);
    return New(codes::ErrDBAccessFailed, message, ErrorT::Plain("No rows effected"));
  });
}

// ---- use counts and epochs ----

Result<bool> SqlDB::IsCloudAccountUsedByTiers(CloudAccountIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    // COUNT without GROUP BY returns one row even when nothing matches, so an unused account reads
    // as 0 and there is no missing-row case to handle.
    Status s = state->db.QueryRow(kAccountUse, MakeArgs(id)).Scan(count);
    if (!s.ok()) {
      Policy(clog::op::kRead)
          .Warnf("Unknown error occurred while querying tier count for cloud account: {}", id);
      // The database's error goes back as it is, without one of the codes the tier lookups add.
      // Callers must treat it as unknown use, not as false.
      return s.error();
    }
    Policy(clog::op::kRead).Debugf("Cloud account ID: {}, tier use-count: {}", id, count);
    return count != 0;
  });
}

// The same check for a policy: three tiers on it give a count of 3 and true, none gives 0 and
// false.
Result<bool> SqlDB::IsPolicyUsedByTiers(PolicyIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    Status s = state->db.QueryRow(kPolicyUse, MakeArgs(id)).Scan(count);
    if (!s.ok()) {
      Policy(clog::op::kRead)
          .Warnf("Unknown error occurred while querying tier count for policy: {}", id);
      return s.error();
    }
    Policy(clog::op::kRead).Debugf("Policy ID: {}, tier use-count: {}", id, count);
    return count != 0;
  });
}

Result<std::vector<PingEpochsDBResp>> SqlDB::GetAllEpochs() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<PingEpochsDBResp>> {
    // Logs and returns the error unchanged, so the three failure points below need no wrapping of
    // their own.
    auto warn = [](const ErrorT& err) {
      Policy(clog::op::kRead).Warnf("Unknown error occurred while querying for epoch ");
      return err;
    };
    auto rows = state->db.Query(kEpochs, MakeArgs(""));
    if (!rows.ok()) return warn(rows.error());
    std::vector<PingEpochsDBResp> out;
    while (rows->Next()) {
      PingEpochsDBResp e;
      Text volume;
      // volume goes through Text because shadowvolume may be NULL. Epoch is scanned directly,
      // since the filter has already dropped rows where it is NULL.
      if (Status s = rows->Scan(e.AgentID, e.AgentName, e.AgentHost, volume, e.Epoch); !s.ok()) {
        return warn(s.error());
      }
      e.VolumeName = volume.get();
      out.push_back(std::move(e));
    }
    if (Status s = rows->Err(); !s.ok()) return warn(s.error());
    return out;
  });
}

}  // namespace tessaline::db
