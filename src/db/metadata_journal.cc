// The metadata journal (one row per tiered file or directory, chained by
// parent ids up to "root") and the file-status monitor (files watched for
// modification until a deadline).

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "src/db/journal.h"
#include "src/db/journal_texts.h"
#include "src/db/metadata_info.h"
#include "src/db/schema.h"
#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/json_decode.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using journal::PreparedRow;
using journal::StateRef;
using journal::WithState;
using platform::New;
using platform::Ok;

constexpr std::string_view kCount = "SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?";
constexpr std::string_view kName = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
constexpr std::string_view kParents = "SELECT parentid FROM core_metadata_journal WHERE fileid = ?";
constexpr std::string_view kParentAndName =
    "select parentid, name from core_metadata_journal where fileid = ?";
// The inner select must yield at most one row, so this relies on one journal row per fileid. With
// no such row it is NULL, the outer comparison matches nothing, and the lookup ends in a no-rows
// error.
constexpr std::string_view kVolume =
    "SELECT primaryvolume FROM policy_tiers WHERE id = (SELECT source FROM core_metadata_journal "
    "WHERE fileid = ?)";
constexpr std::string_view kAgentHost =
    "SELECT HOST FROM policy_agents WHERE id = (SELECT agentid FROM policy_tiers WHERE id = "
    "(SELECT source FROM core_metadata_journal WHERE fileid = ?))";
// No isfile filter: directories of the tier are listed along with its files.
constexpr std::string_view kFilesOfTier =
    "SELECT fileid FROM core_metadata_journal WHERE source = ?";
constexpr std::string_view kMove =
    "UPDATE core_metadata_journal SET parentid=?, name=? WHERE fileid=?";
// Restricted to directories. For a file, as for an unknown id, there is no row, and
// GetIsSHVProcessed answers -1 with an error.
constexpr std::string_view kSHVProcessed =
    "SELECT isSHVProcessed  from core_metadata_journal where isfile = 0 AND fileid =? ";
constexpr std::string_view kSetSHVProcessed =
    "UPDATE core_metadata_journal set isSHVProcessed=1 where fileid =?";
constexpr std::string_view kWatch = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
constexpr std::string_view kWatchCount =
    "SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?";

// The parent id that ends a chain. GetFileInfo stops on it and does not look it up as an entry.
constexpr std::string_view kRoot = "root";
// Expired watches read a page at a time.
constexpr std::size_t kExpiredPage = 50;

// The KeptTable base is constructed before the members, so its entry list is ready when their
// constructors register through `this`.
const struct : KeptTable {
  Kept insert{this,
              "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, "
              "metadata) VALUES (?, ?, ?, ?, ?, ?)",
              "Prepared statement for inserting into metadata journal failed"};
  // The column order is the order of the Scan in RetrievefromMetadataJournal; change both
  // together.
  Kept read{this,
            "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE "
            "fileid = ?",
            "Prepared statement for querying from metadata journal failed"};
  // Here fileid is the last placeholder, while in the insert it is the first; the MakeArgs calls
  // follow suit.
  Kept update{this,
              "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, "
              "metadata=? WHERE fileid=?",
              "Prepared statement for updating into metadata journal failed"};
  Kept nameCheck{this, kName,
                 "Prepared statement for checking fileid from metadata journal failed"};
  // Once per file of a tier clean-up.
  Kept remove{this, "DELETE FROM core_metadata_journal WHERE fileid = ?",
              "Prepared statement for deleting from metadata journal failed"};
} kEntries{};

// Apart from kEntries because these statements read another table, which a different schema step
// may create.
const struct : KeptTable {
  // Once per file whose watch ends.
  Kept remove{this, "DELETE FROM file_status_monitor where fileid = ?",
              "Prepared statement for deleting from file monitor failed"};
} kMonitor{};

// The default argument is evaluated where Log is called, so a log line carries the caller's
// position and not this helper's.
clog::LogFields Log(std::string_view module, std::string_view op,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(module, op, where);
}

// Repeats a tier-wide batch delete (limit and tier in the dialect's order)
// until a pass deletes nothing.
Status DeleteTierInBatches(DatastoreType t, std::uint32_t tier, std::int64_t limit,
                           const std::function<Result<ExecResult>(const Args&)>& exec) {
  // Built once and reused by the passes. With limit 50 and 120 matching rows, the passes delete
  // 50, 50, 20 and then 0, which ends the run.
  Args args = sqltext::ForceDeleteArgs(t, tier, limit);
  return journal::DeleteInBatches(
      [&] { return exec(args); },
      [&](std::int64_t n) {
        Log(clog::mod::kPolicy, clog::op::kUpload)
            .Infof("Deleted {} rows in core_metadata_journal for TierID {}", n, tier);
      });
}

}  // namespace

// The tables have internal linkage; these references are what code outside this file can name.
const KeptTable& kMetadataKept = kEntries;
const KeptTable& kMonitorKept = kMonitor;

namespace sqltext {

// One row is enough to prove use, so the search stops at the first. Directories do not count as
// use.
std::string_view SourceInUse(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
  }
  return "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
}

// The placeholders swap places between the dialects: for limit 500 and tier 7 the arguments are
// (500, 7) on SQL Server and (7, 500) otherwise. ForceDeleteArgs must agree with these texts.
std::string_view DeleteMetadataOfTier(DatastoreType t) {
  if (t == DatastoreMSSQL) return "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?";
  return "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?";
}

// Finds the tier's watches through the metadata journal, so it has to run while the tier's journal
// rows still exist. Once those are deleted the subselect is empty and the watches match nothing.
std::string_view DeleteMonitorOfTier(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT "
           "fileid FROM core_metadata_journal WHERE isfile = '1' AND source = ?)";
  }
  return "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
         "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?";
}

// Oldest deadline first; the file id settles equal deadlines so that pages
// neither repeat nor skip an entry.
std::string_view ExpiredMonitorPage(DatastoreType t) {
  // The server's clock decides what has expired, in whole minutes, and the dialects round
  // differently. For a deadline of 10:00:50 read at 10:01:10, TIMESTAMPDIFF gives 0 (20 seconds,
  // no full minute) and the entry waits; DATEDIFF counts the minute boundary crossed, gives -1,
  // and the entry is returned.
  static const PagedText text(
      "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 "
      "ORDER by ttl ASC, fileid ASC",
      "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 "
      "ORDER by ttl ASC, fileid ASC",
      kExpiredPage);
  return text.For(t);
}

}  // namespace sqltext

// ---- entries ----

Status SqlDB::AddtoMetadataJournal(std::string_view fileID, std::uint32_t source,
                                   std::string_view parentID, std::string_view name, bool isFile,
                                   std::string_view metadata) const {
  // The metadata text is stored as given. One that is not a JSON object is accepted here, but
  // makes a later RetrievefromMetadataJournal of the entry fail.
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto r = state->kept[kEntries.insert].Exec(
        MakeArgs(fileID, source, parentID, name, isFile, metadata));
    if (!r.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("New entry insertion into metadata journal failed, {}", r.error()),
              r.error());
      Log(clog::mod::kData, clog::op::kCreate).Debugf("{}", err);
      return err;
    }
    return Ok();
  });
}

Status SqlDB::UpdateMetadataJournal(std::string_view fileID, std::uint32_t source,
                                    std::string_view parentID, std::string_view name, bool isFile,
                                    std::string_view metadata) const {
  // Replaces all five columns, so callers pass the whole entry and not just what changed. The
  // affected-row count is not looked at: Ok does not prove that an entry with this id exists.
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto r = state->kept[kEntries.update].Exec(
        MakeArgs(source, parentID, name, isFile, metadata, fileID));
    if (!r.ok()) {
      ErrorT err =
          New(codes::ErrDBAccessFailed,
              fmt::format("Updation into metadata journal failed, {}", r.error()), r.error());
      Log(clog::mod::kData, clog::op::kModify).Debugf("{}", err);
      return err;
    }
    return Ok();
  });
}

Status SqlDB::RetrievefromMetadataJournal(MetadataInfo& info) const {
  // `info` is both input and output: FileID is the key and must be set, the other members are
  // filled from the row.
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Wraps a cause in ErrDBAccessFailed. The unmarshalling error below passes through here too,
    // so callers see ErrDBAccessFailed outside and ErrUnmarshallingFailed as its cause.
    auto fail = [](const ErrorT& cause) {
      ErrorT err = New(codes::ErrDBAccessFailed,
                       fmt::format("Metadata journal retrieval error, {}", cause), cause);
      Log(clog::mod::kData, clog::op::kRead).Debugf("{}", err);
      return err;
    };
    // The flag is read as an integer and any nonzero value counts as a file.
    std::int64_t isFile = 0;
    std::string metadata;
    Status s = state->kept[kEntries.read]
                   .QueryRow(MakeArgs(info.FileID))
                   .Scan(info.Source, info.ParentID, info.Name, isFile, metadata);
    if (!s.ok()) return fail(s.error());
    info.Isfile = isFile != 0;
    auto doc = platform::json::ParseWhole(metadata);
    // A JSON null, array or plain value is refused as well as broken text: "null" parses, but its
    // type name ends up in the reason. By now the other members of `info` are already overwritten;
    // Metadata still has its former value.
    if (!doc.ok() || !doc->is_object()) {
      std::string reason = !doc.ok() ? doc.error().Error()
                                     : "cannot unmarshal " + std::string(doc->type_name()) +
                                           " into a metadata object";
      return fail(
          New(codes::ErrUnmarshallingFailed, fmt::format("json unmarshalling error, {}", reason)));
    }
    info.Metadata = std::move(*doc);
    return Ok();
  });
}

Status SqlDB::CheckFileIDfromMetadataJournal(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    std::string name;
    // The name is read just to learn whether a row exists. A missing row and a failed query give
    // the same "not found" message; the cause passed along tells them apart.
    Status s = state->kept[kEntries.nameCheck].QueryRow(MakeArgs(fileID)).Scan(name);
    if (!s.ok()) {
      return New(codes::ErrDBAccessFailed, fmt::format("Fileid {} not found", fileID), s.error());
    }
    return Ok();
  });
}

Result<bool> SqlDB::CheckFileId(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    // COUNT(*) yields a row even for an unknown id, so absence is an ordinary `false` here, where
    // CheckFileIDfromMetadataJournal reports an error.
    std::int64_t count = 0;
    if (Status s = PreparedRow(state, kCount, MakeArgs(fileID), count); !s.ok()) {
      return s.error();
    }
    return count > 0;
  });
}

Result<std::string> SqlDB::GetNameByID(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    std::string name;
    // The error goes up as received, without the ErrDBAccessFailed wrapping that most lookups here
    // add.
    if (Status s = PreparedRow(state, kName, MakeArgs(fileID), name); !s.ok()) return s.error();
    return name;
  });
}

Result<std::vector<std::string>> SqlDB::GetParentId(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<std::string>> {
    auto stmt = state->db.Prepare(kParents);
    if (!stmt.ok()) {
      Log(clog::mod::kData, clog::op::kInit)
          .Errorf("Error while preparing statement  {}\n", stmt.error());
      return stmt.error();
    }
    // Logs and hands back the same error, so callers can still recognise the driver's cause.
    auto queryFailed = [](const ErrorT& err) {
      Log(clog::mod::kData, clog::op::kInit)
          .Errorf("Error while quering metadata journal  {}\n", err);
      return err;
    };
    auto rows = stmt->Query(MakeArgs(fileID));
    if (!rows.ok()) return queryFailed(rows.error());
    std::vector<std::string> out;
    while (rows->Next()) {
      std::string parent;
      if (Status s = rows->Scan(parent); !s.ok()) return queryFailed(s.error());
      out.push_back(std::move(parent));
    }
    // Next() also returns false when the cursor breaks. Checked before the empty test, so that a
    // broken read is neither taken for a complete list nor reported as a missing entry.
    if (Status s = rows->Err(); !s.ok()) return queryFailed(s.error());
    // A successful answer thus holds at least one parent id.
    if (out.empty()) return NoRowsError();
    return out;
  });
}

// ---- paths and owners ----

Result<SqlDB::FileInfo> SqlDB::GetFileInfo(std::string_view fileID) const {
  // Climbs the parent ids from the entry to "root", one query per level. For d1/d2/d3/a.txt, with
  // d1 directly under root, Name is "a.txt", Top is "d1", and Dirs gets d3, then d2, reversed at
  // the end to d2, d3. The top directory is not in Dirs.
  return WithState(*this, [&](const StateRef& state) -> Result<FileInfo> {
    // Callers get one fixed message for all failures, a missing ancestor included; what went wrong
    // is in the cause.
    auto fail = [&](const ErrorT& cause) {
      clog::LogFields(clog::mod::kMdata, clog::op::kRead, cause)
          .Warnf("Failed to get the parent information for File, ID: {}", fileID);
      return New(codes::ErrDBAccessFailed, "Unknown error accessing DB", cause);
    };
    // Prepared once and run again for each ancestor.
    auto stmt = state->db.Prepare(kParentAndName);
    if (!stmt.ok()) return fail(stmt.error());
    FileInfo info;
    std::string parent;
    if (Status s = stmt->QueryRow(MakeArgs(fileID)).Scan(parent, info.Name); !s.ok()) {
      return fail(s.error());
    }
    // Stands if the loop does not run: an entry directly under root is its own top.
    info.Top = info.Name;
    // Pushed first, so after the reverse this element comes last, behind the directory names.
    info.Dirs.push_back("");
    // A chain that comes back to an entry already read never reaches "root".
    std::unordered_set<std::string> seen{std::string(fileID)};
    while (parent != kRoot) {
      // With A's parent B and B's parent A, `seen` starts as {A}, B is added, and the return to A
      // fails the insert. An entry that is its own parent is caught on the first turn.
      if (!seen.insert(parent).second) {
        return fail(ErrorT::Plain(fmt::format("the parent chain loops at {}", parent)));
      }
      std::string next, name;
      if (Status s = stmt->QueryRow(MakeArgs(parent)).Scan(next, name); !s.ok()) {
        return fail(s.error());
      }
      // `next` being root means that `name` is the top directory, which goes to Top alone. This
      // must precede the two moves below, which empty `name` and `next`.
      if (next != kRoot) info.Dirs.push_back(name);
      info.Top = std::move(name);
      parent = std::move(next);
    }
    std::reverse(info.Dirs.begin(), info.Dirs.end());
    return info;
  });
}

namespace {

// One text of a lookup by file id; a failure is logged at debug as
// "<caller>: <message>" and answered as ErrDBAccessFailed <message>.
Result<std::string> LookupText(const StateRef& state, std::string_view sql, std::string_view fileID,
                               std::string_view caller, std::string_view message) {
  std::string out;
  // No row is a failure like any other here: a file id without a journal entry gives
  // ErrDBAccessFailed, not an empty text.
  Status s = state->db.QueryRow(sql, MakeArgs(fileID)).Scan(out);
  if (!s.ok()) {
    Log(clog::mod::kData, clog::op::kRead).Debugf("{}: {}", caller, message);
    return New(codes::ErrDBAccessFailed, std::string(message), s.error());
  }
  return out;
}

}  // namespace

Result<std::string> SqlDB::GetVolFromFileID(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) {
    return LookupText(state, kVolume, fileID, "GetVolFromFileID",
                      "Error occurred while querying for volume name from fileID");
  });
}

Result<std::string> SqlDB::GetAgentFromFileID(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) {
    return LookupText(state, kAgentHost, fileID, "GetAgentFromFileID",
                      "Error occurred while querying for agent name from fileID");
  });
}

Result<Rows> SqlDB::GetFileIDsFromMetaDataJournalByTierID(std::uint32_t tier) const {
  // Hands out an open cursor instead of a list, so the ids of a large tier need not be collected
  // in memory first.
  return journal::QueryCursor(*this, kFilesOfTier, MakeArgs(tier),
                              "GetFileIDFromMetaDataJournalByTierID",
                              "Error occurred while querying for chunks for tier");
}

Result<bool> SqlDB::IsSourceInUse(std::uint32_t tier) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::uint32_t source = 0;
    Status s = state->db.QueryRow(sqltext::SourceInUse(state->dbType), MakeArgs(tier)).Scan(source);
    if (!s.ok()) {
      // No row means that no file uses the tier, which is an answer and not a failure; without
      // this test an unused tier would be reported as a database error.
      if (IsNoRows(s.error())) return false;
      Log(clog::mod::kPolicy, clog::op::kUpload)
          .Warnf("Unknown error occurred while querying source in metadatatable, ID: {}", tier);
      return New(codes::ErrDBAccessFailed, "Unknown error accessing DB", s.error());
    }
    // The query already filters on the tier, so this is a cross-check: a differing id gives an
    // error rather than a "yes".
    if (source != tier) return New(codes::ErrDBAccessFailed, "sourceID doesn't match");
    return true;
  });
}

// ---- deleting ----

Status SqlDB::DeletefromMetadataJournalwithTx(std::string_view fileID, Tx& tx) const {
  // The state supplies the kept statement, while the delete itself belongs to the caller's
  // transaction, which the caller must commit. Deleting an id that has no row is Ok.
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Kept (prepared by the schema step, so a refusal fails Init): a tier
    // clean-up runs it once per file.
    auto r = tx.ExecKept(state->kept[kEntries.remove], MakeArgs(fileID));
    if (!r.ok()) {
      std::string message = fmt::format(
          "Deleting an entry with fileid: {} from metadata journal failed, {}", fileID, r.error());
      Log(clog::mod::kData, clog::op::kModify).Debugf("{}", message);
      return New(codes::ErrDBAccessFailed, message, r.error());
    }
    return Ok();
  });
}

Status SqlDB::DeletefromMetadataJournalForTierIDwithTxandLimit(Tx& tx, std::int64_t limit,
                                                               std::uint32_t tier) const {
  // All passes run in the caller's transaction, so a rollback undoes the batches already done.
  // `limit` bounds one pass, not the total. Files and directories of the tier both go.
  return WithState(*this, [&](const StateRef& state) {
    std::string_view sql = sqltext::DeleteMetadataOfTier(state->dbType);
    return DeleteTierInBatches(state->dbType, tier, limit,
                               [&](const Args& args) { return tx.Exec(sql, args); });
  });
}

// ---- shadow-volume processing ----

Status SqlDB::UpdateMetadataShv(std::string_view fileID, std::string_view parentID,
                                std::string_view name) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Changes the parent and name alone; source, isfile and metadata stay as they are. As with
    // UpdateMetadataJournal, an unknown id is not reported.
    auto r = state->db.Exec(kMove, MakeArgs(parentID, name, fileID));
    if (!r.ok()) {
      Log(clog::mod::kData, clog::op::kRead)
          .Errorf("{}: Error occurred while updating metadata for {}", "UpdateMetadataShv", fileID);
      return New(codes::ErrDBAccessFailed,
                 fmt::format("Error occurred while updating metadata for {}", fileID), r.error());
    }
    return Ok();
  });
}

// Answers a value together with any error, so a caller that looks at the value alone still finds
// -1, which is distinct from an unset (0) or set (1) flag.
Partial<int> SqlDB::GetIsSHVProcessed(std::string_view fileID) const {
  constexpr int kUnread = -1;
  Partial<int> answer = WithState(*this, [&](const StateRef& state) -> Partial<int> {
    int flag = kUnread;
    Status s = state->db.QueryRow(kSHVProcessed, MakeArgs(fileID)).Scan(flag);
    if (!s.ok()) {
      clog::LogFields(clog::mod::kPolicy, clog::op::kRead, s.error())
          .Warnf("Failed to read the shadow-volume flag of fileid {}", fileID);
      return {kUnread, s.error()};
    }
    return flag;
  });
  // Every failure answers -1, "not initialised" included.
  if (!answer.ok()) answer.Value = kUnread;
  return answer;
}

Status SqlDB::SetIsSHVProcessed(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Unlike the query that reads the flag, this update has no isfile condition, so it also marks
    // a file, whose flag GetIsSHVProcessed then does not find.
    auto stmt = state->db.Prepare(kSetSHVProcessed);
    if (!stmt.ok()) {
      return New(codes::ErrDBAccessFailed,
                 fmt::format("Error preparing statement for updating to core_metadata_journal, "
                             "query: {}",
                             kSetSHVProcessed),
                 stmt.error());
    }
    auto r = stmt->Exec(MakeArgs(fileID));
    if (!r.ok()) {
      ErrorT err = New(codes::ErrDBAccessFailed,
                       fmt::format("Error updating IsSHVProcessed flag for fileid {} in "
                                   "core_metadata_journal table,  with error {}",
                                   fileID, r.error()),
                       r.error());
      Log(clog::mod::kMdata, clog::op::kModify).Errorf("{}", err);
      return err;
    }
    // Zero rows is still success. MySQL by default counts changed rows, so setting a flag that is
    // already 1 gives 0, and so does an unknown fileid; the two are not told apart.
    if (r->rowsAffected >= 1) {
      Log(clog::mod::kMdata, clog::op::kModify)
          .Debugf("Successfully set IsSHVProcessed flag for fileid: {}", fileID);
    } else {
      Log(clog::mod::kMdata, clog::op::kModify)
          .Debugf("IsSHVProcessed flag is already for fileid: {}", fileID);
    }
    return Ok();
  });
}

// ---- file-status monitor ----

Status SqlDB::WatchFileForModify(std::string_view fileID, TimePoint until) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // A plain insert that does not look for an existing watch of the same file; the deadline is
    // later compared with the database server's clock.
    auto r = state->db.Exec(kWatch, MakeArgs(fileID, until));
    if (!r.ok()) {
      Log(clog::mod::kMdata, clog::op::kModify)
          .Errorf("Failed to insert into file monitor, FILE ID: {}, {}", fileID, r.error());
      return New(codes::ErrDBAccessFailed, "Failed to insert into file monitor", r.error());
    }
    return Ok();
  });
}

Status SqlDB::UnWatchFileForModify(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Goes by file id without regard to the deadline, so it ends a watch early as well as after
    // expiry. Removing a watch that does not exist is Ok.
    auto r = state->kept[kMonitor.remove].Exec(MakeArgs(fileID));
    if (!r.ok()) {
      Log(clog::mod::kMdata, clog::op::kDelete)
          .Errorf("Failed to delete entry from file monitor, FILE ID: {}, {}", fileID, r.error());
      return New(codes::ErrDBAccessFailed, "Failed to delete entry from file monitor", r.error());
    }
    return Ok();
  });
}

Result<SqlDB::WatchCount> SqlDB::CheckforTTLFileID(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<WatchCount> {
    std::int64_t count = 0;
    if (Status s = PreparedRow(state, kWatchCount, MakeArgs(fileID), count); !s.ok()) {
      return s.error();
    }
    // The count ignores the deadline: a watch that has expired but has not been removed still
    // answers true.
    if (count > 0) return WatchCount{true, count};
    return WatchCount{};
  });
}

Status SqlDB::DeletefromFileStatusMonitor(std::int64_t limit, std::uint32_t tier) const {
  // Runs outside any Tx, unlike the journal delete: if a pass fails, the batches before it stay
  // deleted. Call it before the tier's journal entries are removed, since those lead to the
  // watches.
  return WithState(*this, [&](const StateRef& state) {
    std::string_view sql = sqltext::DeleteMonitorOfTier(state->dbType);
    return DeleteTierInBatches(state->dbType, tier, limit,
                               [&](const Args& args) { return state->db.Exec(sql, args); });
  });
}

Result<std::vector<FileT>> SqlDB::GetAllFilesForStatusCheck(int offset) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<FileT>> {
    Log(clog::mod::kPolicy, clog::op::kModify).Debugf("Getting all files for status check");
    constexpr std::string_view kFailed = "Error occurred while querying for files for status check";
    // Reading does not remove anything. If callers end watches between two pages, the remaining
    // entries move up, and an offset advanced past the old page would skip some.
    auto rows = state->db.Query(sqltext::ExpiredMonitorPage(state->dbType), MakeArgs(offset));
    if (!rows.ok()) {
      Log(clog::mod::kPolicy, clog::op::kModify)
          .Debugf("{}: {}", "GetAllFilesForStatusCheck", kFailed);
      return New(codes::ErrDBAccessFailed, std::string(kFailed), rows.error());
    }
    std::vector<FileT> out;
    while (rows->Next()) {
      FileT f;
      NullTime ttl;
      // A row whose deadline cannot be read is left out.
      if (!rows->Scan(f.FileId, ttl).ok() || !ttl.Valid) continue;
      f.Ttl = ttl.Time;
      out.push_back(std::move(f));
    }
    // Without this check, a cursor that broke halfway would pass for a short page.
    if (Status s = rows->Err(); !s.ok()) {
      return New(codes::ErrDBAccessFailed, std::string(kFailed), s.error());
    }
    return out;
  });
}

}  // namespace tessaline::db
