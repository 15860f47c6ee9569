// Texts and statement builders of the agents, policies, run-history,
// metadata and file journals in both dialects, as values. SQL Server has no
// server on these machines, so its texts are checked here against their
// written form; the MySQL texts also run against MariaDB in the integration
// tests.

#include "src/db/journal_texts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaline::db {
namespace {

// Counts question-mark characters without parsing, so it equals the number of bound parameters
// only while no literal or name in the statement contains one. The tests compare it with the
// number of arguments a builder returns, since a mismatch would otherwise show up only when the
// statement is executed.
std::size_t Placeholders(const std::string& sql) {
  return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
}

// Texts are compared character by character, double blanks and missing blanks after commas
// included, so an edit to one of these statements has to be made here as well.
TEST(JournalTextsTest, DialectDependentTexts) {
  struct Case {
    const char* name;
    // A std::string, so that comparing it with want looks at the characters and not at two
    // pointers.
    std::string got;
    // For the SQL Server inserts this holds two statements in one text: the new row's id is the
    // result of the trailing select of SCOPE_IDENTITY(), not of the insert itself.
    const char* want;
  };
  // SQL Server's TOP(?) stands before the source and MySQL's LIMIT ? after it, so the two delete
  // statements need limit and source bound in opposite order. The paged reads keep one order, as
  // the page size is written into the text (50 or 1000) and the offset is bound last in both. SQL
  // Server accepts OFFSET with FETCH only after an ORDER BY. In the policy mark the inner "select
  // *" is a derived table, because MySQL refuses to update a table that a subquery reads directly.
  const Case cases[] = {
      {"policy insert mssql", sqltext::WithIdentity(DatastoreMSSQL, sqltext::kPolicyInsert),
       "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES "
       "(?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()"},
      {"run insert mssql", sqltext::WithIdentity(DatastoreMSSQL, sqltext::kRunInsert),
       "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, "
       "status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
       "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()"},
      {"integrity insert mssql", sqltext::WithIdentity(DatastoreMSSQL, sqltext::kIntegrityInsert),
       "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?); "
       "select SCOPE_IDENTITY()"},
      {"policy mark mysql", std::string(sqltext::kPolicyMarkDeleted),
       "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM "
       "(select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT "
       "masterid FROM (select * from policy_policies) AS t2 WHERE id = ?) OR (masterid = ? AND "
       "masterid != 0)"},
      {"source and target mssql", std::string(sqltext::SourceAndTarget(DatastoreMSSQL)),
       "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
       "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
       "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = "
       "policy_tiers.id where policy_runhistory.id = ?"},
      {"running integrity mssql", std::string(sqltext::RunningIntegrity(DatastoreMSSQL)),
       "SELECT TOP(1) id, lastupdatedtime FROM integrity_runhistory WHERE status = ? ORDER BY id "
       "DESC;"},
      {"running integrity mysql", std::string(sqltext::RunningIntegrity(DatastoreMySQL)),
       "SELECT id, lastupdatedtime FROM integrity_runhistory WHERE status = ? ORDER BY id DESC "
       "LIMIT 1"},
      {"source in use mssql", std::string(sqltext::SourceInUse(DatastoreMSSQL)),
       "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?"},
      {"source in use mysql", std::string(sqltext::SourceInUse(DatastoreMySQL)),
       "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1"},
      {"metadata of tier mssql", std::string(sqltext::DeleteMetadataOfTier(DatastoreMSSQL)),
       "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?"},
      {"metadata of tier mysql", std::string(sqltext::DeleteMetadataOfTier(DatastoreMySQL)),
       "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?"},
      {"monitor of tier mssql", std::string(sqltext::DeleteMonitorOfTier(DatastoreMSSQL)),
       "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid "
       "FROM core_metadata_journal WHERE isfile = '1' AND source = ?)"},
      {"monitor of tier mysql", std::string(sqltext::DeleteMonitorOfTier(DatastoreMySQL)),
       "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
       "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?"},
      {"expired mssql", std::string(sqltext::ExpiredMonitorPage(DatastoreMSSQL)),
       "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 "
       "ORDER by ttl ASC, fileid ASC OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY"},
      {"expired mysql", std::string(sqltext::ExpiredMonitorPage(DatastoreMySQL)),
       "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 "
       "ORDER by ttl ASC, fileid ASC LIMIT 50 OFFSET ?"},
      {"file time mssql", std::string(sqltext::FileTime(DatastoreMSSQL)),
       "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"},
      {"file time mysql", std::string(sqltext::FileTime(DatastoreMySQL)),
       "SELECT time FROM core_file_journal  WHERE fileid = ?"},
      {"chunk ids mssql", std::string(sqltext::ChunkIDsPage(DatastoreMSSQL)),
       "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC OFFSET ? ROWS "
       "FETCH NEXT 1000 ROWS ONLY"},
      {"chunk ids mysql", std::string(sqltext::ChunkIDsPage(DatastoreMySQL)),
       "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC LIMIT 1000 "
       "OFFSET ? "},
      {"children mssql", std::string(sqltext::ChildrenPage(DatastoreMSSQL)),
       "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC OFFSET ? "
       "ROWS FETCH NEXT 1000 ROWS ONLY"},
      {"files of tier mssql", std::string(sqltext::FilesOfTierPage(DatastoreMSSQL)),
       "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
       "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON "
       "policy_tiers.agentid=policy_agents.id WHERE policy_tiers.primaryvolume=? AND "
       "policy_agents.name=?  ORDER BY core_metadata_journal.fileid ASC OFFSET ? ROWS FETCH NEXT "
       "1000 ROWS ONLY"},
      {"children mysql", std::string(sqltext::ChildrenPage(DatastoreMySQL)),
       "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC LIMIT "
       "1000 OFFSET ?"},
      {"files of tier mysql", std::string(sqltext::FilesOfTierPage(DatastoreMySQL)),
       "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
       "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON "
       "policy_tiers.agentid=policy_agents.id WHERE policy_tiers.primaryvolume=? AND "
       "policy_agents.name=?  ORDER BY core_metadata_journal.fileid ASC LIMIT 1000 OFFSET ?"},
      {"clean-up files mssql", std::string(sqltext::CleanUpFilesPage(DatastoreMSSQL)),
       "SELECT fileid FROM core_metadata_journal WHERE source = ? AND fileid > ? ORDER BY fileid "
       "ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY"},
      {"clean-up files mysql", std::string(sqltext::CleanUpFilesPage(DatastoreMySQL)),
       "SELECT fileid FROM core_metadata_journal WHERE source = ? AND fileid > ? ORDER BY fileid "
       "ASC LIMIT 1000 OFFSET ?"},
      {"clean-up objects mssql", std::string(sqltext::CleanUpObjectsPage(DatastoreMSSQL)),
       "SELECT core_chunk_journal.chunkid, core_object_journal.objectid, "
       "core_object_journal.target, core_object_journal.bucket FROM core_object_journal LEFT JOIN "
       "core_chunk_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_object_journal.source = ? AND core_object_journal.objectid > ? ORDER BY "
       "core_object_journal.objectid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY"},
      {"clean-up objects mysql", std::string(sqltext::CleanUpObjectsPage(DatastoreMySQL)),
       "SELECT core_chunk_journal.chunkid, core_object_journal.objectid, "
       "core_object_journal.target, core_object_journal.bucket FROM core_object_journal LEFT JOIN "
       "core_chunk_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_object_journal.source = ? AND core_object_journal.objectid > ? ORDER BY "
       "core_object_journal.objectid ASC LIMIT 1000 OFFSET ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The MySQL run-to-tier join names no database: it runs on the
  // connection's own.
  EXPECT_EQ(std::string(sqltext::SourceAndTarget(DatastoreMySQL)).find("ORVCore"),
            std::string::npos);
}

// The stored last-update text of an integrity run as RFC 3339: MariaDB's
// text has a blank and no zone (UTC); the SQL Server driver's has both.
TEST(JournalTextsTest, IntegrityTimeBecomesRFC3339) {
  struct Case {
    DatastoreType dialect;
    const char* stored;
    const char* want;
  };
  // The dialect decides the zone: MySQL text gets a "Z", while SQL Server text without a zone gets
  // none, as the last row shows. A blank between date and time becomes "T", a text already in that
  // form passes through unchanged, and fractions keep their digits, so ".250" does not shrink to
  // ".25".
  const Case cases[] = {
      {DatastoreMySQL, "2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {DatastoreMySQL, "2024-03-01 10:00:00.250", "2024-03-01T10:00:00.250Z"},
      {DatastoreMSSQL, "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {DatastoreMSSQL, "2024-03-01 10:00:00.000", "2024-03-01T10:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqltext::IntegrityTimeRFC3339(c.dialect, c.stored), c.want) << c.stored;
  }
}

// ModifyPolicy writes one assignment for each flag that is set, in the fixed order name,
// description, rules, status. The arguments have to follow the same order with the policy id last,
// to match the WHERE clause.
TEST(JournalTextsTest, PolicyUpdateFollowsTheFlags) {
  struct Case {
    const char* name;
    ModifyPolicyRequestT req;
    const char* want;
  };
  ModifyPolicyRequestT rules;
  rules.RulesChangeRequired = true;
  rules.Rules = "{}";
  // Version has no part in the update: 4 turns up neither in the expected statement nor in the
  // arguments checked at the end.
  rules.Version = 4;
  ModifyPolicyRequestT nameStatus;
  // The flags alone are set and the values stay at their defaults, because it is the flag that
  // brings a column into the statement, not a filled value.
  nameStatus.NameChangeRequired = nameStatus.StatusChageRequired = true;
  // Starts as a copy of nameStatus, so the two flags set there and the two added below make all
  // four.
  ModifyPolicyRequestT all = nameStatus;
  all.DescriptionChangeRequired = all.RulesChangeRequired = true;
  // Without flags the text is empty, since an UPDATE with nothing after SET would not be valid
  // SQL; a caller has to take empty text as nothing to run.
  const Case cases[] = {
      {"none", ModifyPolicyRequestT{}, ""},
      {"rules", rules, "UPDATE policy_policies SET rules = ? WHERE id = ?"},
      {"name and status", nameStatus,
       "UPDATE policy_policies SET name = ?, status = ? WHERE id = ?"},
      {"all", all,
       "UPDATE policy_policies SET name = ?, description = ?, rules = ?, status = ? WHERE id = ?"},
  };
  for (const auto& c : cases) {
    auto u = sqltext::ModifyPolicy(9, c.req);
    EXPECT_EQ(u.sql, c.want) << c.name;
    // For the empty statement this demands an empty argument list too, so the id must not be bound
    // on its own.
    EXPECT_EQ(u.args.size(), Placeholders(u.sql)) << c.name;
  }
  // The count alone would not notice swapped arguments; here the rules text must come before the
  // id 9.
  EXPECT_EQ(sqltext::ModifyPolicy(9, rules).args, MakeArgs("{}", 9u));
}

// ModifyRunInfo writes counters and plain values differently. Instance, file counts and data sizes
// add a delta to the stored number inside the statement, so updates from several writers add up
// and do not overwrite one another. Times, status, error details, stop source and the estimates
// replace what was there.
TEST(JournalTextsTest, RunUpdateFollowsTheFlags) {
  ModifyRunInfoRequestT statusDeleted;
  statusDeleted.StatusChangeRequired = true;
  statusDeleted.Status = "stopped";
  statusDeleted.DeletedFileCountChangeRequired = true;
  // A difference and not a total: a run that already counts 5 deleted files would end at 8.
  statusDeleted.DeletedFileCountDelta = 3;
  ModifyRunInfoRequestT all;
  // Together with the lines below this sets twelve flags for twelve assignments, so the full
  // statement holds 13 placeholders once the run id is added.
  all.InstanceChangeRequired = all.EndTimeChangeRequired = all.LastUpdatedTimeChangeRequired = true;
  all.StatusChangeRequired = all.ErrorDetailsChangeRequired = true;
  all.MigratedFileCountChangeRequired = all.MigratedDataSizeChangeRequired = true;
  all.DeletedFileCountChangeRequired = all.DeletedDataSizeChangeRequired = true;
  all.StopSourceChangeRequired = all.EstimatedSpaceChangeRequired = true;
  all.EstimateForRecallChangeRequired = true;
  struct Case {
    const char* name;
    ModifyRunInfoRequestT req;
    const char* want;
  };
  const Case cases[] = {
      {"none", ModifyRunInfoRequestT{}, ""},
      {"status and deleted files", statusDeleted,
       "UPDATE policy_runhistory SET status = ?, filesdeleted = filesdeleted + ? WHERE id = ?"},
      {"all", all,
       "UPDATE policy_runhistory SET instance = instance + ?, endtime = ?, lastupdatedtime = ?, "
       "status = ?, errordetails = ?, filesmigrated = filesmigrated + ?, datasize = datasize + ?, "
       "filesdeleted = filesdeleted + ?, datasizedeleted = datasizedeleted + ?, stopsource = ?, "
       "estimatedspace = ?, estimateforrecall = ? WHERE id = ?"},
  };
  for (const auto& c : cases) {
    auto u = sqltext::ModifyRunInfo(100, c.req);
    EXPECT_EQ(u.sql, c.want) << c.name;
    EXPECT_EQ(u.args.size(), Placeholders(u.sql)) << c.name;
  }
  // The delta and the run id are both 64-bit integers, so swapping them would still compile; the
  // distinct values 3 and 100 make such a swap visible.
  EXPECT_EQ(sqltext::ModifyRunInfo(100, statusDeleted).args,
            MakeArgs("stopped", std::uint64_t{3}, std::uint64_t{100}));
}

TEST(JournalTextsTest, RunHistoryPagesBindTheirBounds) {
  // Ends without a blank, so each tail has to start with one. The column order is checked as well,
  // because code that reads a row by position depends on it.
  const std::string columns =
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
      "policy_runhistory";
  struct Case {
    // 0 stands for runs of all tiers: no condition is written and nothing is bound for it.
    TierIDT tier;
    // 0 stands for no bound. Another value is the run to continue from, which the strict
    // comparison leaves out of the page.
    RunIDT run;
    // Sets both the sort order and the side of the bound: from run 100, ascending asks for id >
    // 100 and descending for id < 100. The two have to change together, or a reader that passes on
    // its last id would get the runs behind it again.
    bool ascending;
    std::string tail;
    Args args;
  };
  // Each bound may be missing on its own, so the run condition starts with WHERE when it stands
  // alone and with AND after a tier. With tier 4 and run 100 the tier is bound first, as its
  // placeholder comes first.
  const Case cases[] = {
      {0, 0, true, " ORDER BY id ASC", {}},
      {0, 0, false, " ORDER BY id DESC", {}},
      {0, 100, true, " WHERE id > ? ORDER BY id ASC", MakeArgs(std::uint64_t{100})},
      {0, 100, false, " WHERE id < ? ORDER BY id DESC", MakeArgs(std::uint64_t{100})},
      {4, 0, true, " WHERE cloudtierid = ? ORDER BY id ASC", MakeArgs(4u)},
      {4, 0, false, " WHERE cloudtierid = ? ORDER BY id DESC", MakeArgs(4u)},
      {4, 100, true, " WHERE cloudtierid = ? AND id > ? ORDER BY id ASC",
       MakeArgs(4u, std::uint64_t{100})},
      {4, 100, false, " WHERE cloudtierid = ? AND id < ? ORDER BY id DESC",
       MakeArgs(4u, std::uint64_t{100})},
  };
  for (const auto& c : cases) {
    auto q = sqltext::PartlyFromRunHistory(c.tier, c.run, c.ascending);
    EXPECT_EQ(q.sql, columns + c.tail);
    // Tier alone and run alone each leave one placeholder, so the arguments are compared too, to
    // show which value fills it.
    EXPECT_EQ(q.args, c.args);
  }
}

TEST(JournalTextsTest, LatestRunsByStatusBindEveryStatus) {
  // The statuses form a bracketed OR group with one placeholder each. AND binds tighter than OR,
  // so without the brackets a latest run with status "stopped" would match whatever its agent.
  auto forAgent = sqltext::TiersWithStatus(true, "fs1", {"running", "stopped"});
  EXPECT_EQ(forAgent.sql,
            "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, "
            "policy_runinfo_latest.status, policy_tiers_view.agentname FROM policy_runinfo_latest "
            "INNER JOIN policy_tiers_view ON policy_runinfo_latest.cloudtierid = "
            "policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND "
            "(policy_runinfo_latest.status = ? OR policy_runinfo_latest.status = ?)");
  // The agent name comes first because its condition does; the statuses follow in the order given.
  EXPECT_EQ(forAgent.args, MakeArgs("fs1", "running", "stopped"));
  // Values are bound, never spliced, whatever they hold.
  auto all = sqltext::TiersWithStatus(false, "", {"x' OR '1'='1"});
  EXPECT_EQ(all.sql.find("x'"), std::string::npos);
  // With the first parameter false there is no agent condition, so the empty name is not bound and
  // the status is the sole argument, its quotes kept as they are and not escaped.
  EXPECT_EQ(all.args, MakeArgs("x' OR '1'='1"));
  EXPECT_EQ(Placeholders(all.sql), 1u);
}

}  // namespace
}  // namespace tessaline::db
