// The run history: one row of policy_runhistory per run of a tier's policy,
// changed through one partial-update builder; the latest run of each tier
// through the view policy_runinfo_latest; and the runs of the product's
// integrity tool in integrity_runhistory.
//
// Times are written as UTC instants; those taken from the clock, and the
// start and end of a new run, are cut to whole seconds. Counters change by
// relative updates ("+ ?"), so concurrent increments of one run add up.

#include <fmt/format.h>

#include "src/db/journal.h"
#include "src/db/journal_texts.h"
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

// Ascending order matters: FindLastCompletedJobInRunHistory overwrites one record row by row and
// keeps the last, which is thus the newest. Runs made for a recall estimate are left out, and so
// are rows whose flag is NULL, since NULL does not equal 0.
constexpr std::string_view kCompletedOfTier =
    "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND "
    "estimateforrecall= 0 ORDER BY id ASC";
// COUNT of a column skips NULLs, but the WHERE clause already demands a matching tier id, so this
// is the plain number of the tier's rows.
constexpr std::string_view kRunsOfTier =
    "SELECT COUNT(cloudtierid) FROM  policy_runhistory where cloudtierid = ?";
// Oldest first, so that the last value read is the newest run's.
constexpr std::string_view kMigratedOfTier =
    "SELECT filesmigrated FROM  policy_runhistory where cloudtierid = ? ORDER BY id";
constexpr std::string_view kPolicyRuns =
    "SELECT COUNT(*) FROM policy_runhistory where policyid = ?";
constexpr std::string_view kRunCount = "SELECT COUNT(*) FROM policy_runhistory";
// The account is a column of the tier, not of the run, hence the join. A run whose tier row is
// gone is not counted.
constexpr std::string_view kRunningOfAccount =
    "SELECT COUNT(*) FROM policy_runhistory INNER JOIN policy_tiers ON "
    "policy_tiers.id=policy_runhistory.cloudtierid WHERE policy_tiers.cloudaccountid=? AND "
    "policy_runhistory.status='running'";
constexpr std::string_view kDeleteOfTier = "DELETE FROM policy_runhistory WHERE cloudtierid = ?";

// The two run tables spell their running state differently. Each constant is the value its own
// table's queries match on, so the two must not be merged.
constexpr std::string_view kRunning = "running";
constexpr std::string_view kIntegrityRunning = "Running";

// The runs of a tier in one state; the state is added to the text.
constexpr std::string_view kOfTier =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? AND ";

// The statements the journal runs often, registered once and prepared per connection on first use.
// Methods pick one with state->kept[kRuns.x]. Arguments are bound and columns are read by
// position, so a change to a text here needs the same change in its MakeArgs or Scan call.
const struct : KeptTable {
  // Given as a function of the datastore type, not as fixed text, because the insert must hand
  // back the new row's id and the way to ask for it depends on the dialect.
  Kept insert{this, [](DatastoreType t) { return sqltext::WithIdentity(t, sqltext::kRunInsert); },
              "Error preparing statement for inserting to run-history table"};
  // The fourteen columns of kOfTier in the same order, then the two estimates; ScanRun reads this
  // one with `estimates` set.
  Kept byID{this,
            "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
            "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
            "datasizedeleted, estimatedspace, estimateforrecall FROM policy_runhistory WHERE "
            "id = ? ",
            "Error preparing statement for query by ID run-history table"};
  // The state is written into the text, which leaves the tier id as the sole argument. The copy
  // into std::string is needed because a string_view has no + operator here.
  Kept runningOfTier{this, std::string(kOfTier) + "status = 'running'",
                     "Error preparing statement for query by tier(running) from run-history table"};
  Kept stoppedOfTier{this, std::string(kOfTier) + "status = 'stopped'",
                     "Error preparing statement for query by tier(stopped) from run-history table"};
  // Arguments in order: the new status, the new error details, the status to replace.
  Kept bulkStatus{this,
                  "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ",
                  "Error preparing statement for updating status for all running jobs in "
                  "run-history table"};
} kRuns{};

constexpr std::string_view kIntegrityUpdateFailure =
    "Error preparing statement for updating status for all running jobs in run-history table";
// Both updates below choose their rows by status and not by id, so they change every integrity run
// that is in the given state.
const struct : KeptTable {
  Kept insert{this,
              [](DatastoreType t) { return sqltext::WithIdentity(t, sqltext::kIntegrityInsert); },
              "Error preparing statement for inserting to run-history table"};
  // Arguments in order: the new status, the last-update time, the end time, the status to replace.
  Kept end{this,
           "UPDATE integrity_runhistory SET status = ?, lastupdatedtime = ?, endtime = ?  WHERE "
           "status = ? ",
           kIntegrityUpdateFailure};
  Kept touch{this, "UPDATE integrity_runhistory SET lastupdatedtime = ? WHERE status = ? ",
             kIntegrityUpdateFailure};
} kIntegrityRuns{};

// A default argument of source_location::current() is evaluated where the helper is called, so the
// log entry names the calling line. It has to be passed on explicitly; otherwise the entry would
// name this helper.
clog::LogFields Log(std::string_view module, std::string_view op,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(module, op, where);
}
clog::LogFields Policy(std::string_view op,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kPolicy, op, where);
}

// floor rounds toward the past on both sides of the epoch: 5.9 s becomes 5 s and -0.5 s becomes -1
// s, where a plain duration_cast would give 0.
TimePoint Seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }
// The system clock's tick differs between platforms, so the reading is first brought to
// microseconds and then cut.
TimePoint Now() {
  return Seconds(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// The columns a run is read from, NULL-tolerant where the table allows NULL.
struct RunCells {
  std::optional<std::uint32_t> instance;
  NullTime start, end, updated;
  std::optional<std::string> status, details, trigger, stop;
  std::optional<std::uint64_t> migrated, deleted, sizeDeleted, estimated;
  std::optional<std::uint8_t> forRecall;

  // Copies the cells into the record, turning NULL into 0, an empty string or the zero time, so a
  // reader of the record can't tell NULL from those values. ID, ClTierID and DataSize are missing
  // here because the scans write them straight into the record; PolicyID is not read by these
  // lookups and keeps its default.
  void Into(DbRunHistory& r) const {
    r.Instance = instance.value_or(0);
    r.StartTime = start.OrZero();
    r.EndTime = end.OrZero();
    r.LastUpdateTime = updated.OrZero();
    r.Status = status.value_or("");
    r.ErrorDetails = details.value_or("");
    r.TriggerSource = trigger.value_or("");
    r.StopSource = stop.value_or("");
    r.FilesMigrated = migrated.value_or(0);
    r.FilesDeleted = deleted.value_or(0);
    r.DataSizeDeleted = sizeDeleted.value_or(0);
    r.EstimatedSpace = estimated.value_or(0);
    r.EstimateForRecall = forRecall.value_or(0);
  }
};

// The fourteen columns of the run lookups, then the two estimates when
// `estimates` is set.
Status ScanRun(const Row& row, DbRunHistory& r, bool estimates) {
  RunCells c;
  // Scan fills its targets by position, so both lists must follow the column order of the SELECT
  // texts. Without `estimates` the last two cells stay empty and come out as 0.
  Status s = estimates ? row.Scan(r.ID, c.instance, r.ClTierID, c.start, c.end, c.updated, c.status,
                                  c.details, c.trigger, c.stop, c.migrated, r.DataSize, c.deleted,
                                  c.sizeDeleted, c.estimated, c.forRecall)
                       : row.Scan(r.ID, c.instance, r.ClTierID, c.start, c.end, c.updated, c.status,
                                  c.details, c.trigger, c.stop, c.migrated, r.DataSize, c.deleted,
                                  c.sizeDeleted);
  // Runs after a failed scan as well, so the record means something only when the returned status
  // is ok; the callers check that first.
  c.Into(r);
  return s;
}

// Gives {"running", "failed"} as "[running failed]", for error texts.
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// The tables have unnamed types private to this file; these references to their base are how they
// are reached from outside it.
const KeptTable& kRunHistoryKept = kRuns;
const KeptTable& kIntegrityRunsKept = kIntegrityRuns;

namespace sqltext {

// Builds the single UPDATE behind the run changes. Each flag adds a clause and its argument
// together, so the nth "?" keeps matching the nth argument. With the instance (delta 1) and status
// flags set, the text is "UPDATE policy_runhistory SET instance = instance + ?, status = ? WHERE
// id = ?" and the arguments are 1, the status and the run id.
Update ModifyRunInfo(RunIDT run, const ModifyRunInfoRequestT& r) {
  Update u;
  auto add = [&](bool wanted, std::string_view clause, Value value) {
    if (!wanted) return;
    // The separator depends on whether an argument was added before, so it must be written ahead
    // of the push_back below; the first clause gets none.
    u.sql += u.args.empty() ? "" : ", ";
    u.sql += clause;
    u.args.push_back(std::move(value));
  };
  add(r.InstanceChangeRequired, "instance = instance + ?", ToValue(r.InstanceDelta));
  add(r.EndTimeChangeRequired, "endtime = ?", r.EndTime);
  add(r.LastUpdatedTimeChangeRequired, "lastupdatedtime = ?", r.LastUpdatedTime);
  add(r.StatusChangeRequired, "status = ?", r.Status);
  add(r.ErrorDetailsChangeRequired, "errordetails = ?", r.ErrorDetails);
  add(r.MigratedFileCountChangeRequired, "filesmigrated = filesmigrated + ?",
      ToValue(r.MigratedFileCountDelta));
  add(r.MigratedDataSizeChangeRequired, "datasize = datasize + ?", ToValue(r.DataSizeDelta));
  add(r.DeletedFileCountChangeRequired, "filesdeleted = filesdeleted + ?",
      ToValue(r.DeletedFileCountDelta));
  add(r.DeletedDataSizeChangeRequired, "datasizedeleted = datasizedeleted + ?",
      ToValue(r.DeletedDataSizeDelta));
  add(r.StopSourceChangeRequired, "stopsource = ?", r.StopSource);
  add(r.EstimatedSpaceChangeRequired, "estimatedspace = ?", ToValue(r.EstimatedSpace));
  add(r.EstimateForRecallChangeRequired, "estimateforrecall = ?", ToValue(r.EstimateForRecall));
  // With no flag set there is nothing to put after SET and the statement would be invalid. Callers
  // take an empty text as "nothing to do" and report success.
  if (u.args.empty()) return Update{};
  u.sql = "UPDATE policy_runhistory SET " + u.sql + " WHERE id = ?";
  // Pushed last because the placeholder of the WHERE clause is the last one in the text.
  u.args.push_back(ToValue(run));
  return u;
}

// Pages through runs by id. A tier or run of 0 means no such filter. `run` is the last id the
// caller already has, and it is excluded: tier 7, run 100, descending gives "WHERE cloudtierid = ?
// AND id < ? ORDER BY id DESC" with arguments 7 and 100. The text holds no row limit; the reader
// stops by itself. stopsource is not among the columns, so the reader must not scan it.
Update PartlyFromRunHistory(TierIDT tier, RunIDT run, bool ascending) {
  Update u;
  u.sql =
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
      "policy_runhistory";
  std::string where;
  if (tier != 0) {
    where = "cloudtierid = ?";
    u.args.push_back(ToValue(tier));
  }
  if (run != 0) {
    where += where.empty() ? "" : " AND ";
    where += ascending ? "id > ?" : "id < ?";
    u.args.push_back(ToValue(run));
  }
  // With neither filter the WHERE keyword is left out too, and the query covers the runs of all
  // tiers.
  if (!where.empty()) u.sql += " WHERE " + where;
  u.sql += ascending ? " ORDER BY id ASC" : " ORDER BY id DESC";
  return u;
}

// Lists the tiers whose latest run is in one of the given states. `statuses` must not be empty:
// the brackets would then hold nothing and the text would be invalid, so both callers refuse an
// empty list beforehand.
Update TiersWithStatus(bool forAgent, std::string_view agent,
                       const std::vector<std::string>& statuses) {
  Update u;
  // The two forms return their columns in different orders: run id first for one agent, tier id
  // first for all. Each caller's Scan is written for its own form.
  u.sql = forAgent ? "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, "
                     "policy_runinfo_latest.status, policy_tiers_view.agentname"
                   : "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, "
                     "policy_runinfo_latest.id, policy_runinfo_latest.instance, "
                     "policy_runinfo_latest.status";
  u.sql +=
      " FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
      "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE ";
  // The agent's placeholder precedes those of the states, so its argument has to be pushed first.
  if (forAgent) {
    u.sql += "policy_tiers_view.agentname = ? AND ";
    u.args.push_back(ToValue(agent));
  }
  // AND binds tighter than OR, so without the brackets the agent filter would apply to the first
  // state alone. Two states give "(policy_runinfo_latest.status = ? OR
  // policy_runinfo_latest.status = ?)".
  u.sql += "(";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    u.sql += i == 0 ? "" : " OR ";
    u.sql += "policy_runinfo_latest.status = ?";
    u.args.push_back(ToValue(statuses[i]));
  }
  u.sql += ")";
  return u;
}

// The run's tier with its container. The product database is the
// connection's own: its name is not written into the text.
std::string_view SourceAndTarget(DatastoreType t) {
  // The two texts differ only in the alias of the first column. The result is read by position, so
  // the alias has no effect on the caller, while the order of the four columns does.
  if (t == DatastoreMSSQL) {
    return "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
           "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
           "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = "
           "policy_tiers.id where policy_runhistory.id = ?";
  }
  return "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, "
         "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
         "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = "
         "policy_tiers.id where policy_runhistory.id = ?";
}

// Picks the newest run in the given state, the one with the highest id. Limiting to one row is
// TOP(1) on SQL Server and LIMIT 1 at the end of the text otherwise.
std::string_view RunningIntegrity(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT TOP(1) id, lastupdatedtime FROM integrity_runhistory WHERE status = ? ORDER BY "
           "id DESC;";
  }
  return "SELECT id, lastupdatedtime FROM integrity_runhistory WHERE status = ? ORDER BY id DESC "
         "LIMIT 1";
}

// Makes the stored time fit ParseRFC3339. A date, a blank and 10:20:30 becomes the date, a T and
// 10:20:30Z. Only the first blank is replaced, and text that has none is left alone. On SQL Server
// no Z is added, so the stored text has to carry its own offset.
std::string IntegrityTimeRFC3339(DatastoreType t, std::string_view stored) {
  std::string text(stored);
  if (std::size_t blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  if (t != DatastoreMSSQL) text += 'Z';
  return text;
}

}  // namespace sqltext

// ---- new runs and lookups ----

Result<DbRunHistory> SqlDB::AddToRunHistoryJournal(const DbRunHistory& run) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbRunHistory> {
    // The cut start time is used three times: as the start, as the first last-update time, and in
    // the returned record.
    TimePoint start = Seconds(run.StartTime);
    // A run of no policy is written without one: 0 names no policy row.
    std::optional<PolicyIDT> policy;
    if (run.PolicyID != 0) policy = run.PolicyID;
    // The arguments follow the column order of sqltext::kRunInsert. `start` appears a second time
    // after the end time, as the last-update time; an empty `policy` is bound as NULL.
    auto id = InsertWrapperStmt(
        state->kept[kRuns.insert],
        MakeArgs(run.Instance, run.ClTierID, start, Seconds(run.EndTime), start, run.Status,
                 run.ErrorDetails, run.TriggerSource, run.StopSource, run.FilesMigrated,
                 run.DataSize, run.FilesDeleted, run.DataSizeDeleted, run.EstimatedSpace,
                 run.EstimateForRecall, policy));
    if (!id.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("Error adding new run details to HLX, cloud-tier: {}", run.ClTierID),
              id.error());
      Policy(clog::op::kCreate).Errorf("{}", err);
      return err;
    }
    // The returned record is built from the input without reading the row again, so it must repeat
    // what was written: the new id and the times cut to seconds.
    DbRunHistory out = run;
    out.ID = static_cast<RunIDT>(*id);
    out.StartTime = start;
    out.EndTime = Seconds(run.EndTime);
    out.LastUpdateTime = start;
    Policy(clog::op::kCreate)
        .Debugf("New entry insertion into run history journal succeeded, runID = {}, tierID {}\n",
                out.ID, run.ClTierID);
    return out;
  });
}

Result<DbRunHistory> SqlDB::FindByRunIDInRunHistory(RunIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbRunHistory> {
    DbRunHistory r;
    Status s = ScanRun(state->kept[kRuns.byID].QueryRow(MakeArgs(id)), r, true);
    if (!s.ok()) {
      // A missing row gets its own code, so that callers can tell an unknown run from a database
      // that can't be reached.
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with run ID: {}", id);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownRunInfo, "Queried run details not found in HLX",
                   ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with run ID: {}", id);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved run information for run: {}, cloud tier ID: {}", id, r.ClTierID);
    return r;
  });
}

namespace {

// The shared lookup for a tier's running or stopped run. It uses the texts without the estimates,
// so EstimatedSpace and EstimateForRecall are 0 in the result whatever the row holds; the lookup
// by run id does return them.
Result<DbRunHistory> FindJobOfTier(const StateRef& state, TierIDT tier, bool running) {
  const KeptStmt& stmt = state->kept[running ? kRuns.runningOfTier : kRuns.stoppedOfTier];
  DbRunHistory r;
  Status s = ScanRun(stmt.QueryRow(MakeArgs(tier)), r, false);
  if (!s.ok()) {
    if (IsNoRows(s.error())) {
      // Both states answer with the same code, ErrNoRunningJobs; only the texts tell a missing
      // running run from a missing stopped one.
      return running
                 ? New(codes::ErrNoRunningJobs, "No running jobs found for cloud tier",
                       ErrorT::Plain(
                           fmt::format("No running jobs found for cloud tier ID: {}", tier)))
                 : New(codes::ErrNoRunningJobs, "No stopped jobs found for tier",
                       ErrorT::Plain(fmt::format("No stopped jobs found for tier ID: {}", tier)));
    }
    clog::LogFields(clog::mod::kPolicy, clog::op::kRead, s.error())
        .Debugf("Error occurred querying DB for run information for tier ID: {}", tier);
    // The cause goes into the log entry above and is not attached to the returned error.
    return New(codes::ErrDBAccessFailed, "Error occurred during query DB");
  }
  return r;
}

}  // namespace

Result<DbRunHistory> SqlDB::FindRunningJobInRunHistory(TierIDT tier) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbRunHistory> {
    auto r = FindJobOfTier(state, tier, true);
    if (r.ok()) {
      Policy(clog::op::kRead)
          .Debugf("Retrieved runing job information for tier: {}, run ID: {}", tier, r->ID);
    }
    return r;
  });
}

Result<DbRunHistory> SqlDB::FindStoppedJobInRunHistory(TierIDT tier) const {
  return WithState(*this, [&](const StateRef& state) { return FindJobOfTier(state, tier, false); });
}

Result<DbRunHistory> SqlDB::FindLastCompletedJobInRunHistory(TierIDT tier) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbRunHistory> {
    auto rows = state->db.Query(kCompletedOfTier, MakeArgs(tier));
    if (!rows.ok()) {
      Policy(clog::op::kRead).Warnf("Error quering completed jobs for tier id {}", tier);
      return New(codes::ErrDBAccessFailed, "Error occurred during DB access for querying ",
                 rows.error());
    }
    // Only the ID of this record is ever filled in. A tier without a completed run is no error:
    // the result then has ID 0.
    DbRunHistory last;
    auto scanFailed = [](const ErrorT& cause) {
      Policy(clog::op::kRead).Warnf("Error scanning run history details");
      return New(codes::ErrDBAccessFailed, "Error occurred during DB access for run history ",
                 cause);
    };
    // Each row overwrites the ID of the one before, and the query sorts by ascending id, so the
    // newest run's id remains.
    while (rows->Next()) {
      if (Status s = rows->Scan(last.ID); !s.ok()) return scanFailed(s.error());
    }
    // Next returns false at the end of the rows and also when reading breaks off. Without this
    // check a broken read would pass for a complete one and return an older run.
    if (Status s = rows->Err(); !s.ok()) return scanFailed(s.error());
    Policy(clog::op::kRead).Debugf("Successfully got run id for cloud tier id {}", tier);
    return last;
  });
}

Result<SqlDB::RunHistoryPage> SqlDB::GetPartlyFromRunHistory(TierIDT tier, RunIDT run,
                                                             bool ascending,
                                                             std::uint16_t count) const {
  return WithState(*this, [&](const StateRef& state) -> Result<RunHistoryPage> {
    std::string accessFailed =
        fmt::format("Error accessing run history table in HLX, cloud tier ID: {}", tier);
    // The query itself has no limit; the loop below takes at most `count` rows and leaves the rest
    // unread.
    sqltext::Update q = sqltext::PartlyFromRunHistory(tier, run, ascending);
    auto rows = state->db.Query(q.sql, q.args);
    if (!rows.ok()) return New(codes::ErrDBAccessFailed, accessFailed, rows.error());
    RunHistoryPage page;
    for (;;) {
      // Looking for the next row before checking the page size is what makes EndReached exact.
      // With count 2 and two rows, the third Next fails and sets it; with three rows, the third
      // Next succeeds and the loop leaves with it unset. With count 0 the page is empty, but
      // EndReached still tells whether rows exist.
      if (!rows->Next()) {
        page.EndReached = true;
        break;
      }
      if (page.Runs.size() == count) break;  // a further row exists
      DbRunHistory r;
      RunCells c;
      // Thirteen columns here: stopsource is not selected, so StopSource is empty in the runs of a
      // page.
      Status s = rows->Scan(r.ID, c.instance, r.ClTierID, c.start, c.end, c.updated, c.status,
                            c.details, c.trigger, c.migrated, r.DataSize, c.deleted, c.sizeDeleted);
      if (!s.ok()) {
        Policy(clog::op::kRead).Errorf("Run history retrieval error, err: {}", s.error());
        return New(codes::ErrDBAccessFailed, "Error retrieving information from run history",
                   s.error());
      }
      c.Into(r);
      page.Runs.push_back(std::move(r));
    }
    // A failed read also ends the loop through Next and sets EndReached; this check returns the
    // error and drops the page in that case.
    if (Status s = rows->Err(); !s.ok()) {
      return New(codes::ErrDBAccessFailed, accessFailed, s.error());
    }
    return page;
  });
}

// ---- partial updates ----

namespace {

// Runs the built update on the transaction when one is given and otherwise on the database handle.
// A run id that matches no row still counts as success, since the number of affected rows is not
// looked at.
Status RunModification(const StateRef& state, Tx* tx, RunIDT run,
                       const ModifyRunInfoRequestT& req) {
  sqltext::Update u = sqltext::ModifyRunInfo(run, req);
  if (u.sql.empty()) return Ok();
  Policy(clog::op::kModify).Debugf("Modify runinfo query: \"{}\"", u.sql);
  auto r = tx != nullptr ? tx->Exec(u.sql, u.args) : state->db.Exec(u.sql, u.args);
  if (!r.ok()) {
    return New(codes::ErrDBAccessFailed,
               fmt::format("Error updating run history table in HLX, runID: {}", run), r.error());
  }
  return Ok();
}

}  // namespace

Status SqlDB::ModifyInRunHistory(RunIDT run, const ModifyRunInfoRequestT& req) const {
  // Checked ahead of WithState so that a request with no flag set succeeds without needing the
  // database state at all.
  if (sqltext::ModifyRunInfo(run, req).sql.empty()) return Ok();
  return WithState(
      *this, [&](const StateRef& state) { return RunModification(state, nullptr, run, req); });
}

Status SqlDB::ModifyInRunHistorywithTx(Tx& tx, RunIDT run, const ModifyRunInfoRequestT& req) const {
  if (sqltext::ModifyRunInfo(run, req).sql.empty()) return Ok();
  // The statement runs on the caller's transaction, so it takes effect when the caller commits and
  // is undone with a rollback.
  return WithState(*this,
                   [&](const StateRef& state) { return RunModification(state, &tx, run, req); });
}

Status SqlDB::CompleteJobInRunHistory(RunIDT run, TimePoint end, std::uint64_t estimatedSpace,
                                      std::uint8_t estimateForRecall) const {
  ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = "completed";
  // One moment serves as both the end and the last update. It is written as given, without cutting
  // it to seconds.
  req.EndTimeChangeRequired = req.LastUpdatedTimeChangeRequired = true;
  req.EndTime = req.LastUpdatedTime = end;
  // A zero estimate means none was made: its column is left out of the update and keeps the stored
  // value instead of being reset.
  req.EstimatedSpaceChangeRequired = estimatedSpace != 0;
  req.EstimatedSpace = estimatedSpace;
  req.EstimateForRecallChangeRequired = estimateForRecall != 0;
  req.EstimateForRecall = estimateForRecall;
  Status s = ModifyInRunHistory(run, req);
  if (!s.ok()) {
    Policy(clog::op::kModify).Errorf("Error changing the status to completed for runID: {}", run);
  }
  return s;
}

Status SqlDB::UpdateJobStatusInRunHistory(RunIDT run, std::string_view status,
                                          std::string_view details, TimePoint at,
                                          std::string_view stopSource) const {
  ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = std::string(status);
  // Written even when `details` is empty, so a status change also clears the error text of an
  // earlier one.
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = std::string(details);
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = at;
  // Any status other than these two counts as an end and stamps the end time: "stopped" sets it,
  // "running" leaves it alone. The comparison is exact, letter case included.
  req.EndTimeChangeRequired = status != "Yet to Start" && status != kRunning;
  req.EndTime = at;
  // An empty stop source keeps the one already stored.
  req.StopSourceChangeRequired = !stopSource.empty();
  req.StopSource = std::string(stopSource);
  Status s = ModifyInRunHistory(run, req);
  if (!s.ok()) {
    Policy(clog::op::kModify)
        .Errorf("Error changing the status to \"{}\" for runID: {}", status, run);
    return s;
  }
  Policy(clog::op::kModify)
      .Debugf("Updated status in run history for run: {}, status: {}", run, status);
  return s;
}

Status SqlDB::UpdateJobFailureInRunHistory(RunIDT run, std::string_view status,
                                           std::string_view details, TimePoint at) const {
  // Unlike UpdateJobStatusInRunHistory, this leaves the end time and the stop source alone
  // whatever the status is, and it cuts the update time to whole seconds.
  ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = std::string(status);
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = std::string(details);
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = Seconds(at);
  Status s = ModifyInRunHistory(run, req);
  if (!s.ok()) {
    Policy(clog::op::kModify)
        .Errorf("Error changing the status to \"{}\" for runID: {}", status, run);
    return s;
  }
  Policy(clog::op::kModify)
      .Debugf("Updated status in run history for run: {}, status: {}, errordetails: {}", run,
              status, details);
  return s;
}

Status SqlDB::IncrementInstanceInRunHistory(RunIDT run) const {
  ModifyRunInfoRequestT req;
  req.InstanceChangeRequired = true;
  // Sent as a delta and added by the database, so two callers at the same moment move the instance
  // on by 2; reading and writing back could lose one step.
  req.InstanceDelta = 1;
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = Now();
  Status s = ModifyInRunHistory(run, req);
  if (!s.ok()) {
    Policy(clog::op::kModify)
        .Errorf("Error updating the instance number by {} for runID: {}", 1, run);
    return s;
  }
  Policy(clog::op::kModify).Debugf("updated instance number in run history for run: {}", run);
  return s;
}

Status SqlDB::UpdateFileCountDataSizeInRunHistory(RunIDT run, std::uint64_t files,
                                                  std::uint64_t size, bool migrated) const {
  ModifyRunInfoRequestT req;
  // The update time is written in every case, so a call with both numbers at 0 still marks the run
  // as alive.
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = Now();
  // One call feeds one pair of counters: the migrated files and bytes, or the deleted ones. A zero
  // delta adds no clause, as it would change nothing.
  if (migrated) {
    req.MigratedFileCountChangeRequired = files != 0;
    req.MigratedFileCountDelta = files;
    req.MigratedDataSizeChangeRequired = size != 0;
    req.DataSizeDelta = size;
  } else {
    req.DeletedFileCountChangeRequired = files != 0;
    req.DeletedFileCountDelta = files;
    req.DeletedDataSizeChangeRequired = size != 0;
    req.DeletedDataSizeDelta = size;
  }
  Status s = ModifyInRunHistory(run, req);
  if (!s.ok()) {
    Policy(clog::op::kModify)
        .Errorf("Error updating filecount: {} or datasize: {} for runID: {}", files, size, run);
    return s;
  }
  Policy(clog::op::kModify)
      .Debugf("Updated filecount: {} or datasize: {} in run history for run: {}", files, size, run);
  return s;
}

Status SqlDB::FailAllRunningJobsInRunHistory() const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // One statement moves all running runs to "failed", with the arguments in the order of
    // bulkStatus. It gives them the same error text and does not touch their end or update times.
    // It knows nothing of which runs are in progress, so it must not be called while runs are
    // being carried out.
    auto r = state->kept[kRuns.bulkStatus].Exec(
        MakeArgs("failed", "Failed due to HLX crash/stop", kRunning));
    if (!r.ok()) {
      return New(codes::ErrDBAccessFailed,
                 "Run history update error for updating job-status from \"running\" to \"failed\"",
                 r.error());
    }
    // Finding no running run is the normal case and is not logged.
    if (r->rowsAffected > 0) {
      Policy(clog::op::kModify)
          .Infof(
              "Run history successfully updated with job-status from \"running\" to \"failed\" "
              "for {} jobs",
              r->rowsAffected);
    }
    return Ok();
  });
}

// ---- joins and counts ----

Result<SqlDB::RunSourceTarget> SqlDB::GetSourceAndTargetDetails(RunIDT run) const {
  return WithState(*this, [&](const StateRef& state) -> Result<RunSourceTarget> {
    RunSourceTarget out;
    std::uint64_t encryption = 0;
    // Read by position in the order of sqltext::SourceAndTarget: tier, account, container,
    // encryption.
    Status s = state->db.QueryRow(sqltext::SourceAndTarget(state->dbType), MakeArgs(run))
                   .Scan(out.TierID, out.CloudAccountID, out.Container, encryption);
    if (!s.ok()) {
      // The join drops a run whose tier row no longer exists, so this covers that case as well as
      // an unknown run id.
      if (IsNoRows(s.error())) {
        return New(
            codes::ErrUnknownRunInfo,
            fmt::format("No rows found with runid: {} while querying for source and target", run),
            s.error());
      }
      return New(codes::ErrDBAccessFailed,
                 fmt::format("Error accessing run information for runid: {} while querying for "
                             "source and target",
                             run),
                 s.error());
    }
    // The stored encryption type is reduced to yes or no: any value but 0 counts as encrypted.
    out.Encrypted = encryption != 0;
    return out;
  });
}

Result<bool> SqlDB::IsRunHistoryExistsForTierAndFilesMigrated(TierIDT tier) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    if (Status s = state->db.QueryRow(kRunsOfTier, MakeArgs(tier)).Scan(count); !s.ok()) {
      Policy(clog::op::kRead)
          .Warnf("Unknown error occurred while querying runinfo for tier: {}", tier);
      return s.error();
    }
    // A tier with no runs is answered here, without the second query.
    if (count == 0) return false;
    auto rows = state->db.Query(kMigratedOfTier, MakeArgs(tier));
    if (!rows.ok()) {
      Policy(clog::op::kRead).Errorf("Query to get run history for cloud tier failed");
      return New(codes::ErrDBAccessFailed,
                 "Error occurred during query DB for run history with cloud tier", rows.error());
    }
    auto scanFailed = [&](const ErrorT& cause) {
      return New(
          codes::ErrDBAccessFailed,
          fmt::format("Error occurred during scan rows for runinfo with files migrated : {}", tier),
          cause);
    };
    // Each row overwrites this, and the rows come oldest first, so the newest run alone decides.
    // Runs with 40 and then 0 migrated files give false; 0 and then 40 give true. NULL counts as
    // 0.
    std::optional<std::uint64_t> migrated;
    while (rows->Next()) {
      if (Status s = rows->Scan(migrated); !s.ok()) return scanFailed(s.error());
    }
    if (Status s = rows->Err(); !s.ok()) return scanFailed(s.error());
    return migrated.value_or(0) != 0;
  });
}

Result<bool> SqlDB::CheckForPolicyIDInRHist(PolicyIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    if (Status s = state->db.QueryRow(kPolicyRuns, MakeArgs(id)).Scan(count); !s.ok()) {
      return s.error();
    }
    // A policy counts as used if a run in any state refers to it, finished ones included.
    return count != 0;
  });
}

Result<std::int64_t> SqlDB::GetCountInRHist() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::int64_t> {
    std::int64_t count = 0;
    if (Status s = state->db.QueryRow(kRunCount).Scan(count); !s.ok()) return s.error();
    return count;
  });
}

Result<std::int64_t> SqlDB::CountRunningHistoryStatusFroAccountid(CloudAccountIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::int64_t> {
    std::int64_t count = 0;
    // Counts running runs across all tiers of the account. An account without tiers gives 0 and no
    // error, since COUNT returns a row even when nothing matches.
    if (Status s = state->db.QueryRow(kRunningOfAccount, MakeArgs(id)).Scan(count); !s.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("Running status count for accountid: {} from run history failed, {}", id,
                          s.error()),
              s.error());
      Log(clog::mod::kData, clog::op::kModify).Errorf("{}", err);
      return err;
    }
    return count;
  });
}

// ---- latest run of each tier ----

namespace {

constexpr std::string_view kListFailed =
    "Error occurred during query DB for cloud tier list for agent with specific status";

// Runs the query for both tier lists and gives the open rows back. The callers read them to the
// end within the same WithState call.
Result<Rows> TiersWithStatusRows(const StateRef& state, const sqltext::Update& q) {
  auto rows = state->db.Query(q.sql, q.args);
  if (!rows.ok()) {
    Policy(clog::op::kRead)
        .Errorf("Query to get cloud tier list for agent with specific status failed");
    return New(codes::ErrDBAccessFailed, std::string(kListFailed), rows.error());
  }
  return rows;
}

// Lets both tier lists turn down an empty list of states before any text is built, as the query
// can't be written without one.
Status NoStatuses() {
  return New(codes::ErrInvalidInput, "At least one run status is needed to list tiers by status");
}

}  // namespace

Partial<std::vector<DbRunIDTierIDPair>> SqlDB::GetCloudTiersListForAgentWithStatus(
    std::string_view agent, const std::vector<std::string>& statuses) const {
  using Answer = Partial<std::vector<DbRunIDTierIDPair>>;
  if (statuses.empty()) return NoStatuses().error();
  return WithState(*this, [&](const StateRef& state) -> Answer {
    Policy(clog::op::kRead).Debugf("GetCloudTiersListForAgentWithStatus - init\n");
    sqltext::Update q = sqltext::TiersWithStatus(true, agent, statuses);
    Policy(clog::op::kRead)
        .Debugf("{}: selectQuery: {}", "GetCloudTiersListForAgentWithStatus", q.sql);
    auto rows = TiersWithStatusRows(state, q);
    if (!rows.ok()) return rows.error();
    std::vector<DbRunIDTierIDPair> out;
    // The rows read before a failure go back with it.
    auto broken = [&](const ErrorT& cause) -> Answer {
      // Moves the collected rows out, so `out` is empty afterwards; each use of this lambda must
      // therefore return at once, as both below do.
      return {std::move(out),
              New(codes::ErrDBAccessFailed,
                  fmt::format("Error occurred during scan rows for tiers with agentName: {} and "
                              "status: {}",
                              agent, ListText(statuses)),
                  cause)};
    };
    while (rows->Next()) {
      DbRunIDTierIDPair p;
      std::optional<std::string> status;
      std::string name;
      // The order of the single-agent form of the query: run, tier, status, agent name. The last
      // two are read for the log line only.
      if (Status s = rows->Scan(p.RunID, p.TierID, status, name); !s.ok()) {
        return broken(s.error());
      }
      Policy(clog::op::kRead)
          .Debugf("runID: {}, cloudTierID: {}, status: {}, agent name: {}\n", p.RunID, p.TierID,
                  status.value_or(""), name);
      out.push_back(p);
    }
    if (Status s = rows->Err(); !s.ok()) return broken(s.error());
    Policy(clog::op::kRead).Debugf("GetCloudTiersListForAgentWithStatus - end\n");
    return out;
  });
}

Partial<std::vector<TierInfoWithLatestRunDetailT>> SqlDB::GetCloudTiersListWithStatus(
    const std::vector<std::string>& statuses) const {
  using Answer = Partial<std::vector<TierInfoWithLatestRunDetailT>>;
  if (statuses.empty()) return NoStatuses().error();
  return WithState(*this, [&](const StateRef& state) -> Answer {
    // The agent argument is ignored when the first argument is false, so the empty string here
    // filters nothing.
    auto rows = TiersWithStatusRows(state, sqltext::TiersWithStatus(false, "", statuses));
    if (!rows.ok()) return rows.error();
    std::vector<TierInfoWithLatestRunDetailT> out;
    // As in the list for one agent, the rows read so far go back together with the error, and
    // moving them out makes this the last use of `out`.
    auto broken = [&](const ErrorT& cause) -> Answer {
      return {std::move(out),
              New(codes::ErrDBAccessFailed,
                  fmt::format("Error occurred during scan rows for tiers with status: {}",
                              ListText(statuses)),
                  cause)};
    };
    while (rows->Next()) {
      TierInfoWithLatestRunDetailT t;
      std::optional<std::uint32_t> instance;
      std::optional<std::string> status;
      // The order of the form for all agents: tier, agent name, run, instance, status.
      if (Status s = rows->Scan(t.TierID, t.AgentName, t.RunInfo.ID, instance, status); !s.ok()) {
        return broken(s.error());
      }
      t.RunInfo.Instance = instance.value_or(0);
      t.RunInfo.Status = status.value_or("");
      out.push_back(std::move(t));
    }
    if (Status s = rows->Err(); !s.ok()) return broken(s.error());
    return out;
  });
}

Status SqlDB::DeletefromRunHistoryForTierIDwithTx(Tx& tx, TierIDT tier) const {
  // Prepared and run on the caller's transaction, so the runs vanish together with whatever else
  // it removes, or not at all. Nothing is committed here, and a tier without runs is a success.
  auto stmt = tx.Prepare(kDeleteOfTier);
  if (!stmt.ok()) {
    ErrorT err = New(codes::ErrDBAccessFailed,
                     fmt::format("Creating a prepared statement for Deleting from run history, {}",
                                 stmt.error()),
                     stmt.error());
    Log(clog::mod::kData, clog::op::kModify).Errorf("{}", err);
    return err;
  }
  auto r = stmt->Exec(MakeArgs(tier));
  if (!r.ok()) {
    ErrorT err = New(codes::ErrDBAccessFailed,
                     fmt::format("Deleting an entry with tierid: {} from run history failed, {}",
                                 tier, r.error()),
                     r.error());
    Log(clog::mod::kData, clog::op::kModify).Errorf("{}", err);
    return err;
  }
  return Ok();
}

// ---- integrity runs ----

Status SqlDB::AddToIntegrityRunHistoryJournal(std::string_view status) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // The clock is read once, so the two times of the new row are equal.
    TimePoint now = Now();
    // The new id is only checked for an error and not returned: later changes find the run by its
    // state. The caller's `status` must therefore be the text in kIntegrityRunning for those
    // changes to reach this row.
    auto id = InsertWrapperStmt(state->kept[kIntegrityRuns.insert], MakeArgs(now, now, status));
    if (!id.ok()) {
      return New(codes::ErrDBAccessFailed,
                 fmt::format("Error adding new run details to HLX, err {}", id.error()),
                 id.error());
    }
    return Ok();
  });
}

namespace {

// Runs one of the two kept updates and maps its failure. An update that matches no row is a
// success too, so the `done` text in the log does not prove that a run was changed.
Status IntegrityChange(const KeptStmt& stmt, const Args& args, std::string_view done) {
  auto r = stmt.Exec(args);
  if (!r.ok()) {
    ErrorT err = New(codes::ErrDBAccessFailed,
                     fmt::format("Failed to set the status for orv integrity, err: {}", r.error()),
                     r.error());
    Log(clog::mod::kData, clog::op::kModify).Debugf("{}", err);
    return err;
  }
  Log(clog::mod::kData, clog::op::kModify).Debugf("{}", done);
  return Ok();
}

}  // namespace

Status SqlDB::UpdateIntegrityStausInRunHistory(std::string_view status) const {
  return WithState(*this, [&](const StateRef& state) {
    TimePoint now = Now();
    // Ends whatever integrity run is marked as running. After that the row no longer matches
    // kIntegrityRunning, unless `status` is that same text, so a second call changes nothing.
    return IntegrityChange(state->kept[kIntegrityRuns.end],
                           MakeArgs(status, now, now, kIntegrityRunning),
                           "Updated orvintegrity running status");
  });
}

Status SqlDB::UpdateIntegrityLastUpdateInRunHistory() const {
  return WithState(*this, [&](const StateRef& state) {
    // Moves the last-update time of the running integrity run forward;
    // GetLastModifiedTimeForIntegrityRunningHistory reads it back.
    return IntegrityChange(state->kept[kIntegrityRuns.touch], MakeArgs(Now(), kIntegrityRunning),
                           "Updated orvintegrity last update time");
  });
}

namespace {

// The newest running integrity run: its stored last-update text, or none.
Result<std::optional<std::string>> RunningIntegrityTime(const StateRef& state) {
  std::uint64_t id = 0;
  // Taken as text and not as a time, because its form differs by dialect; IntegrityTimeRFC3339
  // evens that out for the one caller that needs the time.
  std::string updated;
  Status s =
      state->db.QueryRow(sqltext::RunningIntegrity(state->dbType), MakeArgs(kIntegrityRunning))
          .Scan(id, updated);
  if (!s.ok()) {
    if (IsNoRows(s.error())) {
      Log(clog::mod::kAuth, clog::op::kGet)
          .Debugf("No running entry found for orv entry err: {}", s.error());
      // An empty optional inside an ok result: no running run is an answer, not a failure. The two
      // callers below depend on telling these apart.
      return std::optional<std::string>();
    }
    Log(clog::mod::kAuth, clog::op::kGet)
        .Errorf("Error while fetching orv integrity running status, err: {}", s.error());
    return s.error();
  }
  return std::optional<std::string>(std::move(updated));
}

}  // namespace

Result<bool> SqlDB::CheckRunningHistoryStatusForIntegrity() const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    auto t = RunningIntegrityTime(state);
    if (!t.ok()) return t.error();
    // Only the presence of a running row counts; its time text is not parsed, so text that can't
    // be read as a time doesn't make this fail.
    return t->has_value();
  });
}

Result<TimePoint> SqlDB::GetLastModifiedTimeForIntegrityRunningHistory() const {
  return WithState(*this, [&](const StateRef& state) -> Result<TimePoint> {
    auto stored = RunningIntegrityTime(state);
    if (!stored.ok()) return stored.error();
    // Here there is no time to return, so a missing run does become an error, the same no-rows
    // error a lookup would give.
    if (!stored->has_value()) return NoRowsError();
    std::string text = sqltext::IntegrityTimeRFC3339(state->dbType, **stored);
    auto parsed = ParseRFC3339(text);
    Log(clog::mod::kAuth, clog::op::kGet)
        .Debugf("orv integrity last modified time:{}, time:{}, err:{}\n", text,
                parsed.ok() ? FormatRFC3339(*parsed) : "",
                parsed.ok() ? std::string("<nil>") : parsed.error().Error());
    // Text that does not parse comes back as the parser's own error, after the log line above has
    // recorded the text.
    return parsed;
  });
}

}  // namespace tessaline::db
