/*
 * Builds the SQL text of the schema step and of table copies in two dialects, Transact-SQL for
 * MSSQL and MySQL for any other datastore type, and runs none of it: callers execute the returned
 * strings in the order given. Creates leave an existing table as it is, so a column added to a
 * create body also needs a matching alter text to reach databases made earlier. Foreign keys fix
 * the order of the creates: accounts, agents and policies before tiers, then objects, chunks and
 * files. Identifiers are formatted into the text, while view names and lock holders are bound to
 * the ? marks.
 */
#include "src/db/schema_statements.h"

#include <fmt/format.h>

namespace tessaline::db::schema {
namespace {

bool IsMSSQL(DatastoreType t) { return t == DatastoreMSSQL; }

// CREATE TABLE guarded so that it only creates a missing table.
std::string Table(DatastoreType t, std::string_view name, std::string_view mysqlBody,
                  std::string_view mssqlBody) {
  // MSSQL has no CREATE TABLE IF NOT EXISTS, so the catalog is asked first; xtype 'U' limits the
  // match to user tables. The check sees just the name: a table that exists with other columns is
  // left alone.
  if (IsMSSQL(t)) {
    return fmt::format(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='{}' AND xtype='U') BEGIN CREATE "
        "TABLE {} ({}) END",
        name, name, mssqlBody);
  }
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", name, mysqlBody);
}

// MSSQL guard for a migration. It tests one column, so when the body adds several, that column
// stands for all of them, and they have to be added by a single ALTER TABLE that succeeds or fails
// as a whole.
std::string IfColumnMissing(std::string_view table, std::string_view column,
                            std::string_view body) {
  return fmt::format(
      "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '{}' AND "
      "COLUMN_NAME = '{}') BEGIN {} END",
      table, column, body);
}

// The lookup is by index name alone, though MSSQL lets two tables use the same index name. Names
// passed here must therefore differ across tables, or the second index would be taken as present
// and skipped.
std::string MSSQLIndex(std::string_view index, std::string_view table, std::string_view column) {
  return fmt::format(
      "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='{}') BEGIN CREATE INDEX {} ON {} "
      "({}) END",
      index, index, table, column);
}

// MSSQL requires CREATE VIEW to open its batch, so this drop can't share a string with the create
// that follows it; callers send the two as separate statements.
std::string DropViewIfExists(std::string_view view) {
  return fmt::format("IF EXISTS (SELECT * FROM sys.views WHERE name = '{}') BEGIN DROP VIEW {} END",
                     view, view);
}

// CREATE TRIGGER also has to open its batch in MSSQL, which is why a Trigger carries drop and
// create as two texts. The guard lets the drop succeed on a first start, when there is no trigger
// yet.
std::string DropTriggerIfExists(std::string_view trigger) {
  return fmt::format(
      "IF EXISTS (SELECT * FROM sys.triggers WHERE name='{}') BEGIN DROP TRIGGER {} END", trigger,
      trigger);
}

// Begins with the view name so that either CREATE VIEW or CREATE OR REPLACE VIEW can be put before
// it. The inner joins lose no tier, because agentid, cloudaccountid and policyid are NOT NULL
// foreign keys. An edit here changes the recorded definition, so the next start makes the view
// again.
constexpr std::string_view kTiersViewBody =
    "policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
    "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, "
    "policy_cloudaccounts.name AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, "
    "policy_tiers.encryption, policy_tiers.active, policy_policies.name AS policyname, "
    "policy_tiers.isrecall, policy_tiers.schedule, policy_tiers.nextrun, "
    "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM "
    "policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN "
    "policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER JOIN "
    "policy_policies ON policy_tiers.policyid = policy_policies.id";

}  // namespace

// ---- engine tables ----

std::string CreateCloudAccounts(DatastoreType t) {
  // The first body is MySQL, the second MSSQL. ON UPDATE CURRENT_TIMESTAMP has no MSSQL
  // counterpart, so there modifytime is kept by the trigger from ModifyTimeTrigger. Columns that
  // refer to id must repeat its type, INT UNSIGNED in MySQL and INT in MSSQL, or the foreign key
  // is refused.
  return Table(
      t, "policy_cloudaccounts",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT "
      "NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, storageaccountname "
      "VARCHAR(64) NOT NULL DEFAULT '', seckeyid VARCHAR(256), seckey VARBINARY(512) NOT NULL, "
      "serviceAccountInfo VARBINARY(8000) NOT NULL, projectId VARCHAR(64) NOT NULL, createtime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE "
      "(name)",
      "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, uri "
      "NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, storageaccountname NVARCHAR(64) NOT "
      "NULL DEFAULT '', seckeyid VARCHAR(256), seckey VARBINARY(512) NOT NULL, projectId "
      "NVARCHAR(64) NOT NULL DEFAULT '', serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x, "
      "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT "
      "GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)");
}

std::string AlterCloudAccounts(DatastoreType t) {
  // Each column has its own guard, so a table that already has some of them gets just the rest.
  // The defaults are required: MSSQL refuses to add a NOT NULL column without one to a table that
  // holds rows.
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_cloudaccounts' AND COLUMN_NAME = 'storageaccountname') BEGIN ALTER TABLE "
           "policy_cloudaccounts ADD storageaccountname NVARCHAR(64) NOT NULL DEFAULT '' END ; IF "
           "NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_cloudaccounts' AND COLUMN_NAME = 'projectId') BEGIN ALTER TABLE "
           "policy_cloudaccounts ADD projectId NVARCHAR(64) NOT NULL DEFAULT '' END ; IF NOT "
           "EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_cloudaccounts' AND COLUMN_NAME = 'serviceAccountInfo') BEGIN ALTER TABLE "
           "policy_cloudaccounts ADD serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x END ; ";
  }
  // ADD COLUMN IF NOT EXISTS is MariaDB syntax and makes the statement repeatable at every start.
  // For the two columns without a DEFAULT, existing rows get the implicit default of the type.
  return "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname "
         "VARCHAR(64) NOT NULL DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo "
         "VARBINARY(8000) NOT NULL , ADD COLUMN IF NOT EXISTS projectId NVARCHAR(64) NOT NULL ";
}

std::string CreateAgents(DatastoreType t) {
  // The id is VARCHAR(36) in both dialects, even where MSSQL uses NVARCHAR for the names, because
  // policy_tiers.agentid refers to it and must have the same type. It is not generated by the
  // database, so an insert has to supply it.
  return Table(
      t, "policy_agents",
      "id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT, host "
      "VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP "
      "ON UPDATE CURRENT_TIMESTAMP, capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY "
      "KEY (id), CONSTRAINT uc_agent UNIQUE (name)",
      "id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT, host "
      "NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL "
      "DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), capabilities "
      "VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE "
      "(name)");
}

std::string AlterAgents(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_agents' AND COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD "
           "capabilities NVARCHAR(512) DEFAULT '' NOT NULL END";
  }
  return "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
         "NOT NULL";
}

std::string CreatePolicies(DatastoreType t) {
  // NVARCHAR(n) in MSSQL ends at 4000 characters, so rules is shorter there: a text of 4000
  // characters fits the MySQL column of 4096 but not the MSSQL one of 3996. masterid and status
  // have no default here, so an insert that omits them stores NULL.
  return Table(t, "policy_policies",
               "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, description "
               "VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
               "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version "
               "SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, masterid int unsigned, "
               "status tinyint, PRIMARY KEY (id)",
               "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, description "
               "NVARCHAR(512), createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME "
               "NOT NULL DEFAULT GETDATE(), version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT "
               "NULL, masterid int, status tinyint, PRIMARY KEY (id)");
}

// Besides adding masterid and status, this removes the unique key u_policy_name from older tables.
// The create defines no unique key on name either, so several policies may share one name and a
// lookup by name can match more than one row.
std::string AlterPolicies(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_policies' AND COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD "
           "masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 1 END IF EXISTS "
           "(SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' AND "
           "TABLE_NAME='policy_policies' ) BEGIN ALTER TABLE policy_policies DROP CONSTRAINT "
           "u_policy_name END";
  }
  return "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, "
         "ADD COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
}

std::string CreateTiers(DatastoreType t) {
  // Needs the agent, account and policy tables to exist already. The foreign keys have no delete
  // action, so a row of those tables can't be deleted while a tier names it. uc_src_pri allows one
  // tier per agent and primary volume, and nextrun has no default, so inserts must give it.
  return Table(
      t, "policy_tiers",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, primaryvolume "
      "VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED "
      "NOT NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT "
      "UNSIGNED NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT "
      "NULL, isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, schedule VARCHAR(256), nextrun "
      "DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume VARCHAR(256), epoch VARCHAR(256), "
      "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT "
      "uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES "
      "policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
      "FOREIGN KEY (policyid) REFERENCES policy_policies(id)",
      "id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) "
      "NOT NULL, secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, bucketname "
      "NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT "
      "0, active TINYINT NOT NULL DEFAULT 0, policyid INT NOT NULL, isrecall TINYINT NOT NULL "
      "DEFAULT 0, schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun DATETIME, "
      "shadowvolume NVARCHAR(256), epoch VARCHAR(256), createtime DATETIME NOT NULL DEFAULT "
      "GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT "
      "uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES "
      "policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
      "FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

// The default fills isrecall with 0 in the rows that are already there, so tiers made before the
// column existed read the same as new ones that leave it out.
std::string AlterTiers(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_tiers' AND COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD "
           "isrecall TINYINT NOT NULL DEFAULT 0 END";
  }
  return "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL "
         "DEFAULT 0";
}

std::string CreateRunHistory(DatastoreType t) {
  // The generated id grows with each insert, and RunInfoLatestView relies on that to find the
  // newest run of a tier. INT(10) unsigned is the same type as INT UNSIGNED, the 10 being a
  // display width, so policyid matches policy_policies.id.
  return Table(
      t, "policy_runhistory",
      "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, cloudtierid INT "
      "UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME "
      "NOT NULL, status VARCHAR(32), errordetails VARCHAR(200), triggersource VARCHAR(32), "
      "stopsource VARCHAR(32), filesmigrated BIGINT UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, "
      "filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, estimatedspace BIGINT, "
      "estimateforrecall TINYINT, policyid INT(10) unsigned, PRIMARY KEY (id), INDEX "
      "ic_cloudtierid (cloudtierid), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
      "FOREIGN KEY (policyid) REFERENCES policy_policies(id)",
      "id BIGINT NOT NULL IDENTITY(1,1), instance INT, cloudtierid INT NOT NULL, starttime "
      "DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status "
      "NVARCHAR(32), errordetails NVARCHAR(200), triggersource NVARCHAR(32), stopsource "
      "NVARCHAR(32), filesmigrated BIGINT, datasize BIGINT NOT NULL, filesdeleted BIGINT, "
      "datasizedeleted BIGINT, estimatedspace BIGINT, estimateforrecall TINYINT, policyid INT, "
      "PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY "
      "(policyid) REFERENCES policy_policies(id)");
}

// MSSQL ignores withForeignKey: there the key is part of adding policyid, and the column guard
// keeps it from being added twice. The errordetails change has no such need, as setting a column
// to the type it already has can be repeated.
std::string AlterRunHistory(DatastoreType t, bool withForeignKey) {
  if (IsMSSQL(t)) {
    return IfColumnMissing("policy_runhistory", "estimatedspace",
                           "ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
                           "estimateforrecall TINYINT DEFAULT 0") +
           " ; " +
           IfColumnMissing("policy_runhistory", "policyid",
                           "ALTER TABLE policy_runhistory ADD policyid int foreign key references "
                           "policy_policies(id)") +
           " ; IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_runhistory' AND COLUMN_NAME = 'errordetails') BEGIN ALTER TABLE "
           "policy_runhistory ALTER COLUMN errordetails nvarchar(200) END ; ";
  }
  // The column part ends in a comma, so the text stays valid with or without the key: "policyid
  // INT(10) unsigned , MODIFY ..." when it is left out. policyid is added before the key that uses
  // it.
  return std::string(
             "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace "
             "BIGINT DEFAULT 0 , ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT "
             "DEFAULT 0 , ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned , ") +
         (withForeignKey ? "ADD foreign KEY (policyid) references policy_policies(id), " : "") +
         "MODIFY errordetails VARCHAR(200)";
}

// MySQL text, as DATABASE() shows; the caller asks it just there. A row means the key exists,
// whatever name the server gave it. The filter on the referenced table leaves out primary and
// unique keys, whose entries have no referenced table.
std::string RunHistoryPolicyForeignKeyQuery() {
  return "SELECT CONSTRAINT_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
         "DATABASE() AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND "
         "REFERENCED_TABLE_NAME = 'policy_policies'";
}

// No foreign key ties this table to the others, so its place in the sequence is free.
std::string CreateIntegrityRunHistory(DatastoreType t) {
  return Table(t, "integrity_runhistory",
               "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, starttime DATETIME NOT NULL, endtime "
               "DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), PRIMARY KEY (id)",
               "id BIGINT NOT NULL IDENTITY(1,1), starttime DATETIME NOT NULL, endtime DATETIME, "
               "lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), PRIMARY KEY (id)");
}

// The order of the strings matters: MSSQL must drop before it creates, and between the two the
// view is absent. MySQL replaces it in one statement. ReplaceView joins all the strings into the
// definition it records, so a change to any of them leads to a remake.
std::vector<std::string> TiersView(DatastoreType t) {
  if (IsMSSQL(t)) {
    return {DropViewIfExists("policy_tiers_view"), fmt::format("CREATE VIEW {}", kTiersViewBody)};
  }
  return {fmt::format("CREATE OR REPLACE VIEW {}", kTiersViewBody)};
}

// Holds one record per view, keyed by name, with the statements that made it. The definition
// column must take the full joined text, since a shortened copy would differ at every start and
// have the view made each time.
std::string CreateSchemaViews(DatastoreType t) {
  return Table(t, "core_schema_views",
               "name VARCHAR(64) NOT NULL, definition TEXT NOT NULL, PRIMARY KEY (name)",
               "name NVARCHAR(64) NOT NULL, definition NVARCHAR(MAX) NOT NULL, PRIMARY KEY (name)");
}

// The primary key on name is the lock itself: while one instance's row is there, another insert
// for the same view fails, and TakeTurn reads that failure as not its turn. Without the key,
// several instances could replace a view at once.
std::string CreateSchemaLock(DatastoreType t) {
  return Table(t, "core_schema_lock",
               "name VARCHAR(64) NOT NULL, holder VARCHAR(64) NOT NULL, taken DATETIME NOT NULL, "
               "PRIMARY KEY (name)",
               "name NVARCHAR(64) NOT NULL, holder NVARCHAR(64) NOT NULL, taken DATETIME NOT NULL, "
               "PRIMARY KEY (name)");
}

// The time comes from the database clock, the one DropStaleSchemaLock compares with, so the clocks
// of the instances need not agree. The marks are filled in the order name, holder.
std::string TakeSchemaLock(DatastoreType t) {
  return fmt::format("INSERT INTO core_schema_lock (name, holder, taken) VALUES (?, ?, {})",
                     IsMSSQL(t) ? "GETDATE()" : "NOW()");
}

// Removes a turn left by an instance that stopped before releasing it. Age is the sole test, so a
// slow holder looks the same as a dead one: kSchemaLockStaleSeconds must exceed the time a view
// takes to make. Just the view name is bound; the seconds are written into the text.
std::string DropStaleSchemaLock(DatastoreType t) {
  if (IsMSSQL(t)) {
    return fmt::format(
        "DELETE FROM core_schema_lock WHERE name = ? AND taken < DATEADD(second, -{}, GETDATE())",
        kSchemaLockStaleSeconds);
  }
  return fmt::format(
      "DELETE FROM core_schema_lock WHERE name = ? AND taken < NOW() - INTERVAL {} SECOND",
      kSchemaLockStaleSeconds);
}

// COUNT returns a row even when nothing matches, so the caller reads 0 rather than handling an
// empty result. The MySQL catalog covers the whole server and is narrowed to the current database;
// sys.views is already per database.
std::string ViewExistsQuery(DatastoreType t) {
  if (IsMSSQL(t)) return "SELECT COUNT(*) FROM sys.views WHERE name = ?";
  return "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND "
         "TABLE_NAME = ?";
}

// Keeps the run with the highest id of each tier. With runs 3 and 9 for tier 7 and run 5 for tier
// 8, MSSQL numbers 9 and 5 as 1 within their tiers, and TOP 1 WITH TIES returns both; MySQL
// selects the same ids by MAX.
std::vector<std::string> RunInfoLatestView(DatastoreType t) {
  if (IsMSSQL(t)) {
    return {DropViewIfExists("policy_runinfo_latest"),
            "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, "
            "cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
            "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
            "estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
            "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)"};
  }
  // MySQL resolves the * when the view is made, so the alter of policy_runhistory has to run
  // first. A column added to the table later stays out of the view until it is made again, which
  // takes a change of this text.
  return {
      "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE "
      "id IN (SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)"};
}

Trigger ModifyTimeTrigger(std::string_view trigger, std::string_view table) {
  return Trigger{DropTriggerIfExists(trigger),
                 fmt::format("CREATE TRIGGER {} ON {} AFTER UPDATE AS UPDATE t set "
                             "modifytime=GETDATE() FROM {} AS t INNER JOIN INSERTED AS i on t.id "
                             "= i.id",
                             trigger, table, table)};
}

// Written out because this table is keyed by chunkid and its column is called time, so
// ModifyTimeTrigger doesn't fit.
Trigger ChunkJournalTimeTrigger() {
  return Trigger{DropTriggerIfExists("chunkjournal_time_trigger"),
                 "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  "
                 "UPDATE t set time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS "
                 "i on t.chunkid = i.chunkid"};
}

// The same pattern with fileid as the key. The join column has to be the primary key, or one
// update would also stamp rows it did not touch.
Trigger MetadataJournalTimeTrigger() {
  return Trigger{DropTriggerIfExists("metajournal_time_trigger"),
                 "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS "
                 "UPDATE t set time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED "
                 "AS i on t.fileid = i.fileid"};
}

// ---- encryption tables ----

std::string CreateEncryptJournal(DatastoreType t) {
  // encryptid is not generated, so the inserting code supplies it, and the primary key refuses a
  // duplicate.
  return Table(t, "core_encrypt_journal",
               "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
               "(encryptid)",
               "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
               "(encryptid)");
}

// Has the same columns and types as core_encrypt_journal, so a row fits either table; a change to
// one body has to be weighed for the other.
std::string CreateEncryptPool(DatastoreType t) {
  return Table(t, "encrypt_pool",
               "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
               "(encryptid)",
               "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
               "(encryptid)");
}

std::string CreateEncryptPolicy(DatastoreType t) {
  // There is no key, so the table itself does not hold the policy to a single row; code that
  // expects one has to see to that.
  return Table(t, "encrypt_policy",
               "encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
               "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP",
               "encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()");
}

// ---- core tables ----

std::string CreateObjectJournal(DatastoreType t) {
  // Refers to policy_tiers and policy_cloudaccounts, so the engine tables must exist before the
  // core ones. The index on hash is not unique: several objects may carry the same hash. The MSSQL
  // body has no indexes, as ObjectIndexes adds them afterwards.
  return Table(
      t, "core_object_journal",
      "objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, "
      "bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, "
      "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, INDEX ih_object "
      "(hash), INDEX it_object (target), INDEX ib_object (bucket), INDEX ie_object (enckey), "
      "INDEX iu_object (usecount), FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY "
      "(target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)",
      "objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, bucket "
      "NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT "
      "NULL DEFAULT GETDATE(), usecount INT, FOREIGN KEY (source) REFERENCES policy_tiers(id), "
      "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)");
}

// These mirror the INDEX clauses of the MySQL body, so an index added to one belongs in the other
// too. Each is guarded by itself, so a start that failed halfway is completed by the next one.
std::vector<std::string> ObjectIndexes() {
  return {MSSQLIndex("iu_object", "core_object_journal", "usecount"),
          MSSQLIndex("ih_object", "core_object_journal", "hash"),
          MSSQLIndex("it_object", "core_object_journal", "target"),
          MSSQLIndex("ib_object", "core_object_journal", "bucket"),
          MSSQLIndex("ie_object", "core_object_journal", "enckey")};
}

std::string CreateChunkJournal(DatastoreType t) {
  // UNIQUE (objectid) pairs each object with at most one chunk, and deleting the object deletes
  // that chunk. The cascade ends there: if a file row still names the chunk, its foreign key
  // refuses the delete, and the object stays as well.
  return Table(t, "core_chunk_journal",
               "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time TIMESTAMP NOT "
               "NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), "
               "FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE "
               "CASCADE, UNIQUE (objectid)",
               "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT "
               "NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES "
               "core_object_journal (objectid) ON DELETE CASCADE, UNIQUE (objectid)");
}

std::string CreateFileJournal(DatastoreType t) {
  // fileid is indexed but not unique, so one file can have several rows, each naming a chunk and
  // an offset. The foreign key to the chunk has no cascade, which keeps a chunk in place while a
  // file needs it.
  return Table(t, "core_file_journal",
               "fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT "
               "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (chunkid) "
               "REFERENCES core_chunk_journal (chunkid), INDEX ic_file (chunkid), INDEX if_file "
               "(fileid)",
               "fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT "
               "NULL, time DATETIME NOT NULL DEFAULT GETDATE(), FOREIGN KEY (chunkid) REFERENCES "
               "core_chunk_journal (chunkid)");
}

// An identifier can't be bound as a parameter, so the constraint name is formatted in; the caller
// reads it from the database catalog. The keyword differs because MySQL drops foreign keys with
// DROP FOREIGN KEY.
std::string DropFileConstraint(DatastoreType t, std::string_view constraint) {
  if (IsMSSQL(t))
    return fmt::format("ALTER TABLE core_file_journal DROP CONSTRAINT {}", constraint);
  return fmt::format("ALTER TABLE core_file_journal DROP FOREIGN KEY {}", constraint);
}

// Has no guard, unlike the other migrations: on a table that already has chunkoffset, as one made
// by CreateFileJournal does, it fails, and the caller logs that and goes on. In MSSQL the new name
// must stand without table or schema, since sp_rename takes it literally.
std::string RenameFileOffset(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', "
           "@objtype = 'COLUMN'";
  }
  return "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
}

// Counterparts of ic_file and if_file in the MySQL body; keep the two lists alike.
std::vector<std::string> FileIndexes() {
  return {MSSQLIndex("ic_file", "core_file_journal", "chunkid"),
          MSSQLIndex("if_file", "core_file_journal", "fileid")};
}

// ttl is a DATETIME, so it holds a point in time and not a number of seconds. A file has at most
// one row, and with no foreign key to the file journal, a row can exist before or after the file's
// own rows.
std::string CreateFileStatusMonitor(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND "
           "xtype='U') BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl "
           "DATETIME NOT NULL,UNIQUE (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl "
         "DATETIME NOT NULL, UNIQUE (fileid) )";
}

std::string CreateMetadataJournal(DatastoreType t) {
  // One row per fileid. parentid carries no foreign key, so an entry can be stored before its
  // parent or outlive it, while source must name an existing tier.
  return Table(t, "core_metadata_journal",
               "fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, parentid VARCHAR(36) "
               "NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, isSHVProcessed "
               "TINYINT NOT NULL DEFAULT 0, metadata TEXT NOT NULL, time TIMESTAMP NOT NULL "
               "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY (source) "
               "REFERENCES policy_tiers(id), PRIMARY KEY (fileid)",
               "fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT NULL, "
               "name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, isSHVProcessed TINYINT NOT "
               "NULL DEFAULT 0, metadata TEXT NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
               "FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)");
}

// Rows from before the column existed get 0, the same value the create gives to new rows.
std::string AlterMetadataJournal(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'core_metadata_journal' AND COLUMN_NAME = 'isSHVProcessed') BEGIN ALTER TABLE "
           "core_metadata_journal ADD isSHVProcessed TINYINT DEFAULT 0 NOT NULL END";
  }
  return "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isSHVProcessed TINYINT "
         "DEFAULT 0 NOT NULL";
}

// ---- backup copies ----

std::string getCreateBkTableQuery(DatastoreType t, std::string_view backup,
                                  std::string_view table) {
  // The dialects differ in what the backup holds. MSSQL's SELECT INTO copies the rows but no keys
  // or indexes; MySQL's LIKE copies columns and indexes but no rows, so the backup is empty until
  // updateOrDeleteBkTable fills it. An existing backup is left unchanged.
  if (IsMSSQL(t)) {
    return fmt::format(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='{}' AND xtype='U') BEGIN select * "
        "into {} from {} END",
        backup, backup, table);
  }
  return fmt::format("CREATE TABLE IF NOT EXISTS {} LIKE {}", backup, table);
}

std::vector<std::string> updateOrDeleteBkTable(DatastoreType t, std::string_view backup,
                                               std::string_view table) {
  // The drop must run first, or the guard in the second statement would find the old backup and
  // copy nothing. It has no guard of its own, so it fails when there is no backup yet.
  if (IsMSSQL(t)) {
    return {fmt::format("drop table {}", backup), getCreateBkTableQuery(t, backup, table)};
  }
  // Adds missing rows and refreshes none: if the backup holds key 1 and the table holds a changed
  // 1 and a new 2, just 2 is copied. Rows deleted from the table stay in the backup. The skipping
  // depends on a primary or unique key.
  return {fmt::format("INSERT ignore {} select * from {}", backup, table)};
}

std::string getCreateTableFromStmt(DatastoreType t, std::string_view copy, std::string_view table) {
  // Both branches copy the rows, but they treat an existing copy differently: MSSQL leaves it as
  // it is and reports success, while the MySQL statement fails because it has no IF NOT EXISTS.
  if (IsMSSQL(t)) return getCreateBkTableQuery(t, copy, table);
  return fmt::format("create table {} select * from {}", copy, table);
}

}  // namespace tessaline::db::schema
