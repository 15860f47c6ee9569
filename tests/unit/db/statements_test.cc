// Statement texts of both dialects as values. SQL Server has no server on
// these machines, so its texts are checked here against their written form;
// the MySQL texts also run against the real MariaDB in the integration tests.

#include <gtest/gtest.h>

#include <regex>

#include "src/db/schema_statements.h"
#include "src/db/sql_db.h"

namespace tessaline::db {
namespace {

// Compares the SQL produced for MySQL and SQL Server with literal texts, without opening a
// connection. The schema tests cover creating, altering and backing up tables, along with
// triggers, indexes and views; table creation is checked by parsing column names out of the text
// rather than by whole strings. The later tests cover journal statements and the update builders,
// which turn the change flags of a request into a SET list with matching arguments. The tests
// share no state, so their order does not matter.
TEST(SchemaTextTest, WrittenStatementsOfBothDialects) {
  struct Case {
    const char* name;
    // Builders that return a list are picked with front() or back(). For SQL Server the latest-run
    // view is a list of a drop followed by a create, since CREATE VIEW must stand alone in its
    // batch; for MySQL the first text is a single CREATE OR REPLACE.
    std::string got;
    const char* want;
  };
  // MySQL puts IF NOT EXISTS inside the statement, while SQL Server wraps it in a catalog lookup
  // with BEGIN and END, so repeating such a statement changes nothing. The triggers join INSERTED
  // because SQL Server fires once per statement, and that table may hold many updated rows. In the
  // SQL Server latest-run view, ROW_NUMBER restarts at 1 for each tier with its highest id first;
  // TOP 1 WITH TIES then keeps every row numbered 1. Tiers with runs 3, 7 and 5, 6 thus give 7 and
  // 6.
  const Case cases[] = {
      {"monitor mysql", schema::CreateFileStatusMonitor(DatastoreMySQL),
       "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME "
       "NOT NULL, UNIQUE (fileid) )"},
      {"monitor mssql", schema::CreateFileStatusMonitor(DatastoreMSSQL),
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') "
       "BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT "
       "NULL,UNIQUE (fileid)) END"},
      {"chunk trigger drop", schema::ChunkJournalTimeTrigger().drop,
       "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP "
       "TRIGGER chunkjournal_time_trigger END"},
      {"chunk trigger", schema::ChunkJournalTimeTrigger().create,
       "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t "
       "set time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = "
       "i.chunkid"},
      {"metadata trigger", schema::MetadataJournalTimeTrigger().create,
       "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t "
       "set time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = "
       "i.fileid"},
      {"accounts trigger",
       schema::ModifyTimeTrigger(schema::kCloudAccountsTrigger, "policy_cloudaccounts").create,
       "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS "
       "UPDATE t set modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i "
       "on t.id = i.id"},
      {"object index", schema::ObjectIndexes().front(),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') BEGIN CREATE INDEX "
       "iu_object ON core_object_journal (usecount) END"},
      {"usecount", std::string(schema::kAlterObjectUseCount),
       "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED"},
      {"drop cascade mysql", schema::DropFileConstraint(DatastoreMySQL, "fk1"),
       "ALTER TABLE core_file_journal DROP FOREIGN KEY fk1"},
      {"drop cascade mssql", schema::DropFileConstraint(DatastoreMSSQL, "fk1"),
       "ALTER TABLE core_file_journal DROP CONSTRAINT fk1"},
      {"add plain key", std::string(schema::kAddFileForeignKey),
       "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
       "(chunkid)"},
      {"rename mysql", schema::RenameFileOffset(DatastoreMySQL),
       "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)"},
      {"rename mssql", schema::RenameFileOffset(DatastoreMSSQL),
       "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', "
       "@objtype = 'COLUMN'"},
      {"metadata mysql", schema::AlterMetadataJournal(DatastoreMySQL),
       "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isSHVProcessed TINYINT DEFAULT "
       "0 NOT NULL"},
      {"metadata mssql", schema::AlterMetadataJournal(DatastoreMSSQL),
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'core_metadata_journal' AND COLUMN_NAME = 'isSHVProcessed') BEGIN ALTER TABLE "
       "core_metadata_journal ADD isSHVProcessed TINYINT DEFAULT 0 NOT NULL END"},
      {"accounts mysql", schema::AlterCloudAccounts(DatastoreMySQL),
       "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname VARCHAR(64) "
       "NOT NULL DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo VARBINARY(8000) NOT NULL "
       ", ADD COLUMN IF NOT EXISTS projectId NVARCHAR(64) NOT NULL "},
      {"accounts mssql", schema::AlterCloudAccounts(DatastoreMSSQL),
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_cloudaccounts' AND COLUMN_NAME = 'storageaccountname') BEGIN ALTER TABLE "
       "policy_cloudaccounts ADD storageaccountname NVARCHAR(64) NOT NULL DEFAULT '' END ; IF NOT "
       "EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_cloudaccounts' AND COLUMN_NAME = 'projectId') BEGIN ALTER TABLE "
       "policy_cloudaccounts ADD projectId NVARCHAR(64) NOT NULL DEFAULT '' END ; IF NOT EXISTS "
       "(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_cloudaccounts' AND "
       "COLUMN_NAME = 'serviceAccountInfo') BEGIN ALTER TABLE policy_cloudaccounts ADD "
       "serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x END ; "},
      {"agents mysql", schema::AlterAgents(DatastoreMySQL),
       "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
       "NOT NULL"},
      {"policies mysql", schema::AlterPolicies(DatastoreMySQL),
       "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD "
       "COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name"},
      {"policies mssql", schema::AlterPolicies(DatastoreMSSQL),
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_policies' AND COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD "
       "masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 1 END IF EXISTS (SELECT * "
       "FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' AND "
       "TABLE_NAME='policy_policies' ) BEGIN ALTER TABLE policy_policies DROP CONSTRAINT "
       "u_policy_name END"},
      {"tiers mssql", schema::AlterTiers(DatastoreMSSQL),
       "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' "
       "AND COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL "
       "DEFAULT 0 END"},
      {"run history mysql", schema::AlterRunHistory(DatastoreMySQL),
       "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0 , "
       "ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0 , ADD COLUMN IF NOT EXISTS "
       "policyid INT(10) unsigned , ADD foreign KEY (policyid) references policy_policies(id), "
       "MODIFY errordetails VARCHAR(200)"},
      {"latest mysql", schema::RunInfoLatestView(DatastoreMySQL).front(),
       "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id "
       "IN (SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)"},
      {"latest mssql drop", schema::RunInfoLatestView(DatastoreMSSQL).front(),
       "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW "
       "policy_runinfo_latest END"},
      {"latest mssql", schema::RunInfoLatestView(DatastoreMSSQL).back(),
       "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, "
       "starttime, endtime, lastupdatedtime, status, errordetails, triggersource, stopsource, "
       "filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall "
       "from policy_runhistory order by ROW_NUMBER() OVER(PARTITION BY cloudtierid ORDER BY [id] "
       "DESC)"},
      {"tiers view mssql drop", schema::TiersView(DatastoreMSSQL).front(),
       "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW "
       "policy_tiers_view END"},
      {"backup mysql",
       schema::getCreateBkTableQuery(DatastoreMySQL, "bk_encrypt_pool", "encrypt_pool"),
       "CREATE TABLE IF NOT EXISTS bk_encrypt_pool LIKE encrypt_pool"},
      {"backup mssql",
       schema::getCreateBkTableQuery(DatastoreMSSQL, "bk_encrypt_pool", "encrypt_pool"),
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='bk_encrypt_pool' AND xtype='U') BEGIN "
       "select * into bk_encrypt_pool from encrypt_pool END"},
      {"level mysql", schema::updateOrDeleteBkTable(DatastoreMySQL, "bk_t", "t").front(),
       "INSERT ignore bk_t select * from t"},
      {"copy mysql", schema::getCreateTableFromStmt(DatastoreMySQL, "bkk_t", "t"),
       "create table bkk_t select * from t"},
  };
  // Comparison is exact down to double blanks and trailing blanks, so tidying the spacing of a
  // statement also means changing its row here.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // SQL Server refreshes the backup by rebuilding it, where the MySQL row above inserts with
  // ignore and so keeps the rows already in the backup.
  auto level = schema::updateOrDeleteBkTable(DatastoreMSSQL, "bk_t", "t");
  // ASSERT ends the test here on a wrong size, because the next lines index both elements.
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(level[0], "drop table bk_t");
  // The drop has to come first: the create text is guarded by an existence check and would do
  // nothing while the old backup is still there.
  EXPECT_EQ(level[1], schema::getCreateBkTableQuery(DatastoreMSSQL, "bk_t", "t"));
  auto idx = schema::ObjectIndexes();
  std::vector<std::string> names;
  // Cuts the index name out of each text: 6 skips "INDEX " and 9 is the length of a name such as
  // iu_object. The search is case sensitive, so the lower-case sys.indexes in the guard is not
  // hit.
  for (const auto& s : idx) names.push_back(s.substr(s.find("INDEX ") + 6, 9));
  // Pins the order of the list as well as its names; the exact-text row above looks only at the
  // first element.
  EXPECT_EQ(names, (std::vector<std::string>{"iu_object", "ih_object", "it_object", "ib_object",
                                             "ie_object"}));
}

// Each table statement creates only a missing table, in both dialects, and
// lists the documented columns in order.
TEST(SchemaTextTest, TablesAreGuardedAndOrdered) {
  struct Table {
    const char* name;
    // A plain function pointer, so a builder fits in the table only if it takes the dialect alone
    // and returns std::string.
    std::string (*create)(DatastoreType);
    // The leading columns that both dialects must share, in order; columns after these are not
    // compared.
    std::vector<std::string> columns;
  };
  // The cloud accounts row stops at seckey because the two columns that follow come in a different
  // order in each dialect; they are checked separately after the loop.
  const Table tables[] = {
      {"policy_cloudaccounts",
       schema::CreateCloudAccounts,
       {"id", "name", "type", "uri", "region", "storageaccountname", "seckeyid", "seckey"}},
      {"policy_agents",
       schema::CreateAgents,
       {"id", "name", "iscluster", "host", "fdn", "createtime", "modifytime", "capabilities"}},
      {"policy_policies",
       schema::CreatePolicies,
       {"id", "name", "description", "createtime", "modifytime", "version", "rules", "masterid",
        "status"}},
      {"policy_tiers",
       schema::CreateTiers,
       {"id", "agentid", "primaryvolume", "secondaryvolume", "cloudaccountid", "bucketname",
        "region", "encryption", "active", "policyid", "isrecall", "schedule", "nextrun",
        "nextstoprun", "shadowvolume", "epoch", "createtime", "modifytime"}},
      {"policy_runhistory",
       schema::CreateRunHistory,
       {"id", "instance", "cloudtierid", "starttime", "endtime", "lastupdatedtime", "status",
        "errordetails", "triggersource", "stopsource", "filesmigrated", "datasize", "filesdeleted",
        "datasizedeleted", "estimatedspace", "estimateforrecall", "policyid"}},
      {"integrity_runhistory",
       schema::CreateIntegrityRunHistory,
       {"id", "starttime", "endtime", "lastupdatedtime", "status"}},
      {"core_encrypt_journal", schema::CreateEncryptJournal, {"encryptid", "encryptKey"}},
      {"encrypt_pool", schema::CreateEncryptPool, {"encryptid", "encryptKey"}},
      {"encrypt_policy", schema::CreateEncryptPolicy, {"encryptPol", "createtime"}},
      {"core_object_journal",
       schema::CreateObjectJournal,
       {"objectid", "source", "target", "bucket", "size", "hash", "enckey", "time", "usecount"}},
      {"core_chunk_journal", schema::CreateChunkJournal, {"chunkid", "objectid", "time"}},
      {"core_file_journal",
       schema::CreateFileJournal,
       {"fileid", "chunkid", "chunkoffset", "time"}},
      {"core_metadata_journal",
       schema::CreateMetadataJournal,
       {"fileid", "source", "parentid", "name", "isfile", "isSHVProcessed", "metadata", "time"}},
  };
  for (const auto& t : tables) {
    for (DatastoreType d : {DatastoreMySQL, DatastoreMSSQL}) {
      std::string sql = t.create(d);
      // Everything up to and including the opening bracket of the column list, so that what
      // follows starts directly with the first column.
      std::string prefix =
          d == DatastoreMySQL
              ? std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " ("
              : std::string("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='") + t.name +
                    "' AND xtype='U') BEGIN CREATE TABLE " + t.name + " (";
      // rfind with position 0 can match only at the start, which makes this a starts-with test. It
      // is an ASSERT because the column parsing below cuts off prefix.size() characters and would
      // make no sense on another text; a failure ends the test for the remaining tables too.
      ASSERT_EQ(sql.rfind(prefix, 0), 0u) << sql;
      if (d == DatastoreMSSQL) {
        // Five characters are the closing bracket of the column list, a blank and END, which
        // closes the BEGIN of the guard.
        EXPECT_EQ(sql.substr(sql.size() - 5), ") END") << t.name;
      }
      // Column definitions: the items other than keys, constraints and indexes.
      std::vector<std::string> got;
      std::string body = sql.substr(prefix.size());
      // An item starts at the beginning of the body or after a comma and a blank, and is a name
      // followed by a word, its type. For "id INT NOT NULL, name VARCHAR(36)" this yields id and
      // name. Names inside a key list such as (a, b) do not match, because a bracket or comma
      // follows them instead of a word. A column written after a comma without a blank would be
      // missed.
      std::regex item(R"((?:^|, )([a-zA-Z]+) [A-Za-z]+)");
      for (auto it = std::sregex_iterator(body.begin(), body.end(), item);
           it != std::sregex_iterator(); ++it) {
        // Group 1 is the name alone, without the separator and the type.
        std::string name = (*it)[1];
        // PRIMARY KEY and its like have the same shape of two words, so they pass the pattern and
        // must be dropped by name. The check is case sensitive.
        if (name == "PRIMARY" || name == "FOREIGN" || name == "CONSTRAINT" || name == "INDEX" ||
            name == "UNIQUE") {
          continue;
        }
        got.push_back(name);
      }
      // Cuts off extra trailing columns so that only the expected leading ones are compared. The
      // min keeps a short list short: resizing up would pad it with empty names and blur the
      // failure message.
      got.resize(std::min(got.size(), t.columns.size()));
      EXPECT_EQ(got, t.columns) << t.name << (d == DatastoreMySQL ? " mysql" : " mssql");
    }
  }
  // The MSSQL cloud-accounts table keeps serviceAccountInfo after projectId.
  std::string mssql = schema::CreateCloudAccounts(DatastoreMSSQL);
  EXPECT_LT(mssql.find("projectId"), mssql.find("serviceAccountInfo"));
  std::string mysql = schema::CreateCloudAccounts(DatastoreMySQL);
  // The MySQL table has the two columns the other way round, with serviceAccountInfo before
  // projectId.
  EXPECT_GT(mysql.find("projectId"), mysql.find("serviceAccountInfo"));
}

TEST(JournalTextTest, DialectDependentStatements) {
  // The chunk id leads through the chunk journal to its object, whose count drops by one, for
  // instance from 2 to 1. SQL Server takes the join in a FROM clause after SET and names the
  // updated table by its alias.
  EXPECT_EQ(sqltext::DecrementUseCount(DatastoreMSSQL),
            "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER "
            "JOIN core_chunk_journal CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?");
  EXPECT_EQ(sqltext::ForceDeleteObjects(DatastoreMSSQL),
            "DELETE TOP(?) FROM core_object_journal WHERE source = ?");
  // ForceDeleteArgs must be called with the same dialect as ForceDeleteObjects: TOP(?) stands
  // before the source, so the limit 20000 is bound first and the source 7 second. In the MySQL
  // form below, LIMIT ? is at the end and the order is reversed. Mixing the two would delete up to
  // 7 rows of source 20000.
  EXPECT_EQ(sqltext::ForceDeleteArgs(DatastoreMSSQL, 7, 20000), MakeArgs(std::int64_t{20000}, 7u));
  EXPECT_EQ(sqltext::ForceDeleteObjects(DatastoreMySQL),
            "DELETE FROM core_object_journal WHERE source = ? LIMIT ?");
  EXPECT_EQ(sqltext::ForceDeleteArgs(DatastoreMySQL, 7, 20000), MakeArgs(7u, std::int64_t{20000}));
  // The statement has no WHERE clause, so the row limit is what keeps it to a single row in either
  // dialect.
  EXPECT_EQ(sqltext::UpdateEncryptPolicy(DatastoreMSSQL),
            "UPDATE TOP(1) encrypt_policy set encryptPol=?");
  EXPECT_EQ(sqltext::UpdateEncryptPolicy(DatastoreMySQL),
            "UPDATE encrypt_policy set encryptPol=? limit 1 ");
  // SQL Server returns the new key through a second select in the same batch, since SCOPE_IDENTITY
  // sees only inserts of its own scope. For MySQL the insert stays as it was.
  EXPECT_EQ(sqltext::WithIdentity(DatastoreMSSQL, "INSERT INTO t (a) VALUES (?)"),
            "INSERT INTO t (a) VALUES (?); select SCOPE_IDENTITY()");
  EXPECT_EQ(sqltext::WithIdentity(DatastoreMySQL, "INSERT INTO t (a) VALUES (?)"),
            "INSERT INTO t (a) VALUES (?)");
  std::string mssqlStatus(sqltext::TierStatusList(DatastoreMSSQL));
  std::string mysqlStatus(sqltext::TierStatusList(DatastoreMySQL));
  // A NULL status in the latest-run view's column is reported as 'Yet to Start' instead of being
  // passed on.
  EXPECT_NE(mssqlStatus.find("ISNULL(policy_runinfo_latest.status, 'Yet to Start')"),
            std::string::npos);
  // The MySQL form is the MSSQL one with IFNULL and double-quoted defaults.
  std::string converted = std::regex_replace(mssqlStatus, std::regex("ISNULL"), "IFNULL");
  // $1 puts the captured word back between double quotes. Only the two listed defaults are
  // converted; any other single-quoted literal has to be the same in both dialects for the
  // comparison to hold.
  converted = std::regex_replace(converted, std::regex("'(Yet to Start|None)'"), "\"$1\"");
  EXPECT_EQ(converted, mysqlStatus);
  // Shifts the stored time from the server's local time to UTC, matching the update trigger, which
  // writes GETDATE(). On a server two hours ahead of UTC the inner DATEDIFF is -7200 seconds, so a
  // stored 12:00 is read as 10:00. The check looks for this fragment only, not the whole
  // statement.
  EXPECT_NE(std::string(sqltext::ChunkToObjectWithTime(DatastoreMSSQL))
                .find("DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), "
                      "CAST(core_chunk_journal.time as datetime))"),
            std::string::npos);
}

// As with the other update builders, flags select columns and no flags give an empty text. The
// third argument decides whether serviceAccountInfo may be written at all, whatever the request's
// own flag says.
TEST(ModifyTextTest, CloudAccountUpdateFollowsTheFlags) {
  ModifyCloudAccountRequestT none;
  EXPECT_TRUE(sqltext::ModifyCloudAccount(9, none, true).sql.empty());

  ModifyCloudAccountRequestT uriKey;
  uriKey.URIChangeRequired = true;
  uriKey.URI = "https://s3.local";
  uriKey.SecKeyChangeRequired = true;
  uriKey.SecKey = "sealed";
  auto u = sqltext::ModifyCloudAccount(9, uriKey, true);
  EXPECT_EQ(u.sql, "UPDATE policy_cloudaccounts SET uri = ?, seckey = ? WHERE id = ?");
  // The key is expected as Bytes and the URI as text, so the two are bound as different kinds of
  // value. They follow the order of the SET list, with the account id last.
  EXPECT_EQ(u.args, MakeArgs("https://s3.local", Bytes{"sealed"}, 9u));

  ModifyCloudAccountRequestT all;
  all.NameChangeRequired = all.TypeChangeRequired = all.URIChangeRequired = true;
  all.RegionChangeRequired = all.SecKeyIDChangeRequired = all.SecKeyChangeRequired = true;
  all.ServiceFileChangeRequired = all.ProjectIDChangeRequired = true;
  // Expected columns follow a fixed order that is independent of the order in which the flags were
  // set above.
  EXPECT_EQ(
      sqltext::ModifyCloudAccount(1, all, true).sql,
      "UPDATE policy_cloudaccounts SET name = ?, type = ?, uri = ?, region = ?, seckeyid = ?, "
      "seckey = ?, serviceAccountInfo = ?, projectId = ? WHERE id = ?");
  // The same request with the third argument false: serviceAccountInfo disappears although
  // ServiceFileChangeRequired is still set, and the columns around it stay in place.
  EXPECT_EQ(
      sqltext::ModifyCloudAccount(1, all, false).sql,
      "UPDATE policy_cloudaccounts SET name = ?, type = ?, uri = ?, region = ?, seckeyid = ?, "
      "seckey = ?, projectId = ? WHERE id = ?");
}

// An update that touches only nextrun or nextstoprun also assigns modifytime to itself. In MySQL
// such an assignment keeps a column declared with ON UPDATE CURRENT_TIMESTAMP at its old value, so
// moving the run times does not count as a modification. Any other changed column, such as the
// schedule, leaves the assignment out.
TEST(ModifyTextTest, TierUpdateFollowsTheFlags) {
  struct Case {
    const char* name;
    ModifyTierRequestT req;
    const char* want;
  };
  ModifyTierRequestT schedule;
  schedule.ScheduleChangeRequired = true;
  ModifyTierRequestT runTimes;
  runTimes.NextRunChangeRequired = runTimes.NextStopRunChangeRequired = true;
  // One run time by itself is enough for the modifytime assignment; the two need not change
  // together.
  ModifyTierRequestT stopOnly;
  stopOnly.NextStopRunChangeRequired = true;
  // Adds one ordinary column to the run times, which must make the modifytime assignment go away.
  ModifyTierRequestT mixed = runTimes;
  mixed.ActiveChangeRequired = true;
  // Thirteen flags in all, giving thirteen assignments and, with the tier id, fourteen arguments.
  ModifyTierRequestT all;
  all.SecondaryVolumeChangeRequired = all.CloudAccountChangeRequired = true;
  all.CloudStorageResrcNameChangeRequired = all.RegionNameChangeRequired = true;
  all.EncryptionChangeRequired = all.ActiveChangeRequired = all.PolicyChangeRequired = true;
  all.IsRecallChangeRequired = all.ScheduleChangeRequired = all.NextRunChangeRequired = true;
  all.NextStopRunChangeRequired = all.ShadowVolumeChangeRequired = all.EpochChangeRequired = true;
  const Case cases[] = {
      {"none", ModifyTierRequestT{}, ""},
      {"schedule", schedule, "UPDATE policy_tiers SET schedule = ? WHERE id = ?"},
      {"run times", runTimes,
       "UPDATE policy_tiers SET nextrun = ?, nextstoprun = ?, modifytime = modifytime WHERE id = "
       "?"},
      {"stop run", stopOnly,
       "UPDATE policy_tiers SET nextstoprun = ?, modifytime = modifytime WHERE id = ?"},
      {"mixed", mixed,
       "UPDATE policy_tiers SET active = ?, nextrun = ?, nextstoprun = ? WHERE id = ?"},
      {"all", all,
       "UPDATE policy_tiers SET secondaryvolume = ?, cloudaccountid = ?, bucketname = ?, region = "
       "?, encryption = ?, active = ?, policyid = ?, isrecall = ?, schedule = ?, nextrun = ?, "
       "nextstoprun = ?, shadowvolume = ?, epoch = ? WHERE id = ?"},
  };
  for (const auto& c : cases) {
    auto u = sqltext::ModifyTier(4, c.req);
    EXPECT_EQ(u.sql, c.want) << c.name;
    // The row without flags is checked by its empty text alone; calling back() on an empty
    // argument list would be undefined behaviour.
    if (!u.sql.empty()) {
      // The modifytime assignment has no placeholder and must not bring an argument along: the run
      // times row has three, two times and the id.
      EXPECT_EQ(u.args.size(),
                static_cast<std::size_t>(std::count(u.sql.begin(), u.sql.end(), '?')))
          << c.name;
      // The tier id belongs to the WHERE clause at the end of the text, so it has to be the last
      // argument.
      EXPECT_EQ(u.args.back(), ToValue(4u)) << c.name;
    }
  }
  ModifyTierRequestT values = runTimes;
  // Only NextRun gets a value, midnight UTC on 1 March 2024, while both run time flags stay set
  // from runTimes.
  values.NextRun = TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}};
  auto u = sqltext::ModifyTier(4, values);
  EXPECT_EQ(u.args[0], Value(values.NextRun));
  // NextStopRun was flagged but never filled, so the zero time itself is bound. The flag alone
  // decides whether a column is written; a zero value does not drop it.
  EXPECT_EQ(u.args[1], Value(kZeroTime));
}

}  // namespace
}  // namespace tessaline::db
