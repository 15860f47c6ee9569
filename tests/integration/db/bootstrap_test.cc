// Init, Fini and re-initialisation of the handle against the real MariaDB:
// the whole schema on a fresh database, the migrations of older layouts, TLS,
// the host switch, and a re-initialisation while other threads work.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "src/db/schema.h"
#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;

// The layout of the test database as lines of text: columns, constraints,
// indexes and foreign keys with their delete rules.
std::vector<std::string> Layout(MariaDBTest* t,
                                std::vector<std::string> (MariaDBTest::*column)(const std::string&,
                                                                                const Args&)) {
  // The queries run in a fixed order and sort their own rows, so two snapshots of an unchanged
  // schema are equal as vectors, and a comparison with == shows a changed, added or lost line.
  std::vector<std::string> out;
  // CONCAT_WS leaves out NULL arguments. IFNULL therefore holds the place of a column default that
  // is NULL; without it EXTRA would slide into the field before it and two different columns could
  // print alike.
  const char* queries[] = {
      "SELECT CONCAT_WS('|', TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
      "IFNULL(COLUMN_DEFAULT, '-'), EXTRA) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION",
      "SELECT CONCAT_WS('|', TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE) FROM "
      "information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY 1",
      "SELECT CONCAT_WS('|', TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME) FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1",
      "SELECT CONCAT_WS('|', TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE) FROM "
      "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY 1",
      "SELECT CONCAT_WS('|', TABLE_NAME, VIEW_DEFINITION) FROM information_schema.VIEWS WHERE "
      "TABLE_SCHEMA = DATABASE() ORDER BY 1",
  };
  for (const char* q : queries) {
    // Layout is a free function, so the fixture's query method comes in as a pointer to member and
    // is called on the fixture passed with it. The empty braces are the argument list: the queries
    // have no placeholders, as DATABASE() selects the schema.
    auto part = (t->*column)(q, {});
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Offers two readings of the schema. LayoutNow takes in constraints, indexes and views and serves
// to compare a database with itself before and after a start; Columns gives a shorter form that
// can be compared with a list written out in a test.
class BootstrapTest : public MariaDBTest {
 protected:
  std::vector<std::string> LayoutNow() { return Layout(this, &BootstrapTest::Column); }
  // The type and nullability of every column, "table.column type null".
  std::vector<std::string> Columns() {
    // information_schema.COLUMNS lists the columns of views too, so the views are filtered out by
    // name. The pattern has no trailing wildcard: policy_tiers_view is dropped, while the table
    // core_schema_views, which ends in "views", stays. The latest-run view does not match the
    // pattern and is named on its own.
    return Column(
        "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME, ' ', COLUMN_TYPE, IF(IS_NULLABLE = 'YES', ' "
        "null', '')) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME "
        "NOT LIKE '%view' AND TABLE_NAME <> 'policy_runinfo_latest' ORDER BY TABLE_NAME, "
        "ORDINAL_POSITION");
  }
};

TEST_F(BootstrapTest, FreshDatabaseGetsTheDocumentedLayout) {
  // The order matters, since vectors are compared element by element: tables by name, then columns
  // by position. A nullable column ends in " null", so size, an INT UNSIGNED that allows NULL,
  // reads "core_object_journal.size int(10) unsigned null". A new column has to be entered here at
  // its place in the table.
  const std::vector<std::string> want = {
      "core_chunk_journal.chunkid varchar(36)",
      "core_chunk_journal.objectid varchar(36)",
      "core_chunk_journal.time timestamp",
      "core_encrypt_journal.encryptid bigint(20)",
      "core_encrypt_journal.encryptKey varbinary(32)",
      "core_file_journal.fileid varchar(36)",
      "core_file_journal.chunkid varchar(36)",
      "core_file_journal.chunkoffset int(11)",
      "core_file_journal.time timestamp",
      "core_metadata_journal.fileid varchar(36)",
      "core_metadata_journal.source int(10) unsigned",
      "core_metadata_journal.parentid varchar(36)",
      "core_metadata_journal.name varchar(255)",
      "core_metadata_journal.isfile tinyint(4)",
      "core_metadata_journal.isSHVProcessed tinyint(4)",
      "core_metadata_journal.metadata text",
      "core_metadata_journal.time timestamp",
      "core_object_journal.objectid varchar(36)",
      "core_object_journal.source int(10) unsigned",
      "core_object_journal.target int(10) unsigned",
      "core_object_journal.bucket varchar(64)",
      "core_object_journal.size int(10) unsigned null",
      "core_object_journal.hash char(64)",
      "core_object_journal.enckey bigint(20) null",
      "core_object_journal.time timestamp",
      "core_object_journal.usecount int(11) null",
      "core_schema_lock.name varchar(64)",
      "core_schema_lock.holder varchar(64)",
      "core_schema_lock.taken datetime",
      "core_schema_views.name varchar(64)",
      "core_schema_views.definition text",
      "encrypt_policy.encryptPol varchar(4096)",
      "encrypt_policy.createtime timestamp",
      "encrypt_pool.encryptid bigint(20)",
      "encrypt_pool.encryptKey varbinary(32)",
      "file_status_monitor.fileid varchar(36)",
      "file_status_monitor.ttl datetime",
      "integrity_runhistory.id bigint(20) unsigned",
      "integrity_runhistory.starttime datetime",
      "integrity_runhistory.endtime datetime null",
      "integrity_runhistory.lastupdatedtime datetime",
      "integrity_runhistory.status varchar(32) null",
      "policy_agents.id varchar(36)",
      "policy_agents.name varchar(128)",
      "policy_agents.iscluster tinyint(4) null",
      "policy_agents.host varchar(512)",
      "policy_agents.fdn varchar(512)",
      "policy_agents.createtime timestamp",
      "policy_agents.modifytime timestamp",
      "policy_agents.capabilities varchar(512)",
      "policy_cloudaccounts.id int(10) unsigned",
      "policy_cloudaccounts.name varchar(64)",
      "policy_cloudaccounts.type varchar(32)",
      "policy_cloudaccounts.uri varchar(64)",
      "policy_cloudaccounts.region varchar(64)",
      "policy_cloudaccounts.storageaccountname varchar(64)",
      "policy_cloudaccounts.seckeyid varchar(256) null",
      "policy_cloudaccounts.seckey varbinary(512)",
      "policy_cloudaccounts.serviceAccountInfo varbinary(8000)",
      "policy_cloudaccounts.projectId varchar(64)",
      "policy_cloudaccounts.createtime timestamp",
      "policy_cloudaccounts.modifytime timestamp",
      "policy_policies.id int(10) unsigned",
      "policy_policies.name varchar(64)",
      "policy_policies.description varchar(512) null",
      "policy_policies.createtime timestamp",
      "policy_policies.modifytime timestamp",
      "policy_policies.version smallint(5) unsigned",
      "policy_policies.rules varchar(4096)",
      "policy_policies.masterid int(10) unsigned null",
      "policy_policies.status tinyint(4) null",
      "policy_runhistory.id bigint(20) unsigned",
      "policy_runhistory.instance int(10) unsigned null",
      "policy_runhistory.cloudtierid int(10) unsigned",
      "policy_runhistory.starttime datetime",
      "policy_runhistory.endtime datetime null",
      "policy_runhistory.lastupdatedtime datetime",
      "policy_runhistory.status varchar(32) null",
      "policy_runhistory.errordetails varchar(200) null",
      "policy_runhistory.triggersource varchar(32) null",
      "policy_runhistory.stopsource varchar(32) null",
      "policy_runhistory.filesmigrated bigint(20) unsigned null",
      "policy_runhistory.datasize bigint(20) unsigned",
      "policy_runhistory.filesdeleted bigint(20) unsigned null",
      "policy_runhistory.datasizedeleted bigint(20) unsigned null",
      "policy_runhistory.estimatedspace bigint(20) null",
      "policy_runhistory.estimateforrecall tinyint(4) null",
      "policy_runhistory.policyid int(10) unsigned null",
      "policy_tiers.id int(10) unsigned",
      "policy_tiers.agentid varchar(36)",
      "policy_tiers.primaryvolume varchar(16)",
      "policy_tiers.secondaryvolume varchar(16)",
      "policy_tiers.cloudaccountid int(10) unsigned",
      "policy_tiers.bucketname varchar(64)",
      "policy_tiers.region varchar(64)",
      "policy_tiers.encryption tinyint(3) unsigned",
      "policy_tiers.active tinyint(4)",
      "policy_tiers.policyid int(10) unsigned",
      "policy_tiers.isrecall tinyint(3) unsigned",
      "policy_tiers.schedule varchar(256) null",
      "policy_tiers.nextrun datetime",
      "policy_tiers.nextstoprun datetime null",
      "policy_tiers.shadowvolume varchar(256) null",
      "policy_tiers.epoch varchar(256) null",
      "policy_tiers.createtime timestamp",
      "policy_tiers.modifytime timestamp",
  };
  EXPECT_EQ(Columns(), want);
  // Columns() filters views out, so the tier view is checked here, by the names and the order of
  // its columns but not by their types.
  EXPECT_EQ(Column("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'policy_tiers_view' ORDER BY ORDINAL_POSITION"),
            (std::vector<std::string>{"id", "agentname", "primaryvolume", "secondaryvolume",
                                      "shadowvolume", "cloudaccountname", "bucketname", "region",
                                      "encryption", "active", "policyname", "isrecall", "schedule",
                                      "nextrun", "nextstoprun", "createtime", "modifytime"}));
  // Keys and the delete rules of the foreign keys.
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE) FROM "
                   "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
                   "DATABASE() ORDER BY 1"),
            (std::vector<std::string>{
                "core_chunk_journal|core_object_journal|CASCADE",
                "core_file_journal|core_chunk_journal|RESTRICT",
                "core_metadata_journal|policy_tiers|RESTRICT",
                "core_object_journal|policy_cloudaccounts|RESTRICT",
                "core_object_journal|policy_tiers|RESTRICT",
                "policy_runhistory|policy_policies|RESTRICT",
                "policy_runhistory|policy_tiers|RESTRICT",
                "policy_tiers|policy_agents|RESTRICT",
                "policy_tiers|policy_cloudaccounts|RESTRICT",
                "policy_tiers|policy_policies|RESTRICT",
            }));
  // STATISTICS has one row for each column of an index, and an index name can occur in more than
  // one table; DISTINCT reduces these to one entry per name.
  auto indexes = Column(
      "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('core_object_journal', "
      "'core_file_journal', 'policy_runhistory') ORDER BY 1");
  // Only the presence of these names is required. Other indexes, such as the primary keys, may be
  // in the result without failing the test.
  for (const char* name : {"ib_object", "ic_cloudtierid", "ic_file", "ie_object", "if_file",
                           "ih_object", "it_object", "iu_object"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
}

TEST_F(BootstrapTest, SecondInitChangesNeitherLayoutNorRows) {
  // The rows below name tier 1, account 1 and policy 1 in foreign key columns, so the seed has to
  // come first. For the same reason the object is inserted before the chunk that refers to it.
  SeedTier();
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) VALUES ('o1', 1, 1, 'bkt', 10, 'h', 0, 1)");
  Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1')");
  Exec(
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize, "
      "policyid) VALUES (1, NOW(), NOW(), 5, 1)");
  // Both snapshots are taken after the rows exist, so the restarts below run against tables that
  // hold data and not against empty ones.
  auto before = LayoutNow();
  auto rowsBefore = Column("SELECT CONCAT_WS('|', objectid, usecount) FROM core_object_journal");
  // Two more starts, not one, so that a step that piles something up with each start has the
  // chance to show. A foreign key added again would appear as an extra line in the layout.
  for (int i = 0; i < 2; ++i) {
    // Fini comes first to make this a full stop and start. Calling Init on a live handle is a
    // different path, which ReinitialisationIsAtomicForItsCallers covers.
    db_.Fini();
    Status s = InitHandle();
    ASSERT_TRUE(s.ok()) << s.error().Error();
  }
  EXPECT_EQ(LayoutNow(), before);
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', objectid, usecount) FROM core_object_journal"),
            rowsBefore);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_runhistory"), "1");
}

// A start replaces a view only when it is missing or was made with other
// statements: replacing it every time takes a metadata lock that, on a
// Galera node, has deadlocked with the replication applier while other
// instances started. A stand-in view with its own column shows whether the
// start replaced it.
TEST_F(BootstrapTest, ViewsAreReplacedOnlyWhenMissingOrChanged) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run after the stand-in took the view's place
    bool replaced;
  };
  // The cases vary three things: whether the view exists, what core_schema_views records for it,
  // and who holds its row in core_schema_lock. The two lock rows differ in age, 200 seconds
  // against NOW(): the old one must not keep the missing view from being made, and the fresh one
  // must not delay a start that has nothing to replace.
  const Case cases[] = {
      {"made with these statements: kept", {}, false},
      {"recorded with other statements: replaced",
       {"UPDATE core_schema_views SET definition = 'CREATE VIEW x' WHERE name = "
        "'policy_runinfo_latest'"},
       true},
      {"made before records were kept: replaced",
       {"DELETE FROM core_schema_views WHERE name = 'policy_runinfo_latest'"},
       true},
      {"missing: made", {"DROP VIEW policy_runinfo_latest"}, true},
      {"missing, with the turn of an instance that died long ago: made",
       {"DROP VIEW policy_runinfo_latest",
        "INSERT INTO core_schema_lock (name, holder, taken) VALUES ('policy_runinfo_latest', "
        "'gone', NOW() - INTERVAL 200 SECOND)"},
       true},
      {"current, while another instance holds the turn: kept without waiting",
       {"INSERT INTO core_schema_lock (name, holder, taken) VALUES ('policy_runinfo_latest', "
        "'other', NOW())"},
       false},
  };
  const std::string columns =
      "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_runinfo_latest'";
  const std::string made = Scalar(columns);
  // Guards the baseline. If the view were missing or had other columns from the start, the
  // comparisons in the loop would prove nothing, so the test ends here.
  ASSERT_NE(made.find("cloudtierid"), std::string::npos);
  for (const auto& c : cases) {
    Exec("CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT 1 AS standin");
    for (const auto& sql : c.before) Exec(sql);
    db_.Fini();
    const auto start = std::chrono::steady_clock::now();
    Status s = InitHandle();
    // The time limit is the proof of "without waiting": a start that sat out the turn held by
    // 'other', or waited long for the dead 'gone', would exceed it even if it ended with the right
    // view.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Error();
    EXPECT_EQ(Scalar(columns), c.replaced ? made : "standin") << c.name;
    // The row of 'other' belongs to the test, so the test removes it. Deleting by holder leaves
    // other rows in place, so the count below still fails if the start left its own turn behind or
    // did not clear that of 'gone'.
    Exec("DELETE FROM core_schema_lock WHERE holder = 'other'");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_schema_lock"), "0") << c.name;
    // One record must exist whatever the case did to it. For the case that deletes the record,
    // this shows that the start wrote a new one along with the view.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_schema_views WHERE name = 'policy_runinfo_latest'"),
              "1")
        << c.name;
  }
}

// Covers two rules of the tier tables: the view picks one run per tier, and an agent's volume can
// belong to one tier only.
TEST_F(BootstrapTest, LatestRunViewHoldsTheHighestRunOfEachTier) {
  SeedTier();
  // Adds a second tier on another volume of the same agent, which the unique key allows. The runs
  // below refer to it as tier 2.
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol2', 's', 1, 'b', 'r', 1, "
      "NOW())");
  // The runs get ids 1 to 5 in this order, so tier 1 owns runs 1, 3 and 4 and tier 2 owns runs 2
  // and 5. Mixing the tiers makes the highest ids 4 and 5, which the view must return as "1:4" and
  // "2:5".
  for (int tier : {1, 2, 1, 1, 2}) {
    Exec(
        "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize) "
        "VALUES (?, NOW(), NOW(), 0)",
        MakeArgs(tier));
  }
  EXPECT_EQ(Column("SELECT CONCAT(cloudtierid, ':', id) FROM policy_runinfo_latest ORDER BY 1"),
            (std::vector<std::string>{"1:4", "2:5"}));
  // A second tier for the same agent and volume is refused.
  auto dup = direct_.Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, "
      "cloudaccountid, bucketname, region, policyid, nextrun) VALUES "
      "('agent-1', 'vol1', 'x', 1, 'b', 'r', 1, NOW())");
  ASSERT_FALSE(dup.ok());
  // The text must name the constraint, so that an insert refused for another reason, such as a
  // broken foreign key, does not pass as the duplicate.
  EXPECT_NE(dup.error().Error().find("uc_src_pri"), std::string::npos);
}

// A database left by an older version: every table in its older layout,
// with rows.
class MigrationTest : public BootstrapTest {
 protected:
  // Set in the constructor because gtest builds the fixture before it calls SetUp. The older
  // tables have to exist before the first Init; on an initialised database the CREATE TABLE
  // statements below would collide with the current ones. The tests of this class call InitHandle
  // themselves.
  MigrationTest() { initOnSetUp_ = false; }
  // Referenced tables are created before the tables that refer to them, and the rows follow the
  // same order; the foreign keys refuse any other. Each difference from the current layout has a
  // matching check in OlderLayoutsAreMigratedAndKeepTheirRows, so a change here usually needs one
  // there.
  void BuildOlderLayout() {
    // Has no storageaccountname, serviceAccountInfo or projectId; the migration has to add them to
    // a table that already holds a row.
    Exec(
        "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name "
        "VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region "
        "VARCHAR(64) NOT NULL, seckeyid VARCHAR(256), seckey VARBINARY(512) NOT NULL, createtime "
        "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name "
        "UNIQUE (name))");
    Exec(
        "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, "
        "iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime "
        "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_agent "
        "UNIQUE (name))");
    // The unique key on the name is the part to be dropped, and masterid and status are the
    // columns to be added.
    Exec(
        "CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) "
        "NOT NULL, description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
        "CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, "
        "PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name))");
    Exec(
        "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) "
        "NOT NULL, primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, "
        "cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, region "
        "VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT NOT "
        "NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256), nextrun DATETIME "
        "NOT NULL, nextstoprun DATETIME, shadowvolume VARCHAR(256), epoch VARCHAR(256), "
        "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
        "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT "
        "uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES "
        "policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
        "FOREIGN KEY (policyid) REFERENCES policy_policies(id))");
    // errordetails is 100 characters wide here against 200 in the current layout, and
    // estimatedspace, estimateforrecall and policyid with its foreign key do not exist yet.
    Exec(
        "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT "
        "UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime "
        "DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails "
        "VARCHAR(100), triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT "
        "UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, "
        "datasizedeleted BIGINT UNSIGNED, PRIMARY KEY (id), INDEX ic_cloudtierid (cloudtierid), "
        "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id))");
    // usecount is unsigned here, whereas the current column is a signed int(11). The migration has
    // to change the type and keep the stored count.
    Exec(
        "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
        "NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash "
        "CHAR(64) NOT NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
        "usecount INT UNSIGNED, INDEX ih_object (hash), FOREIGN KEY (source) REFERENCES "
        "policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY "
        "(objectid))");
    Exec(
        "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT "
        "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
        "PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) "
        "ON DELETE CASCADE, UNIQUE (objectid))");
    // Two differences meet in this table: the column is called offset, a reserved word in newer
    // MariaDB servers and therefore quoted, and the key to the chunks cascades, so deleting a
    // chunk would silently delete the file rows that need it.
    Exec(
        "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT "
        "NULL, `offset` INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN "
        "KEY (chunkid) REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE, INDEX ic_file "
        "(chunkid), INDEX if_file (fileid))");
    Exec(
        "CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
        "NULL, parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, "
        "metadata TEXT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
        "CURRENT_TIMESTAMP, FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY "
        "(fileid))");

    Exec(
        "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES "
        "('old', 'AWSS3', 'https://s3', 'r1', 'AKIA', 'sealed')");
    Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
    Exec(
        "INSERT INTO policy_policies (name, version, rules) VALUES ('p1', 1, '{}'), ('p2', 1, "
        "'{}')");
    // The literal 1 for account and policy relies on AUTO_INCREMENT numbering the first row of a
    // new table 1: account 'old' and policy 'p1'. The runs and journal rows below refer to this
    // tier as 1 in the same way.
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol1', 'sec1', 1, 'bkt', 'r1', "
        "1, '2024-03-01 10:00:00')");
    Exec(
        "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, errordetails, "
        "datasize) VALUES (1, NOW(), NOW(), 'old failure', 7)");
    // The use count starts at 0 on purpose: lowering it once must give -1, a value that only a
    // signed column can hold.
    Exec(
        "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
        "usecount) VALUES ('o1', 1, 1, 'bkt', 10, 'h', 0, 0)");
    Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1')");
    // An offset other than 0 is needed here. If the migration added a new column instead of
    // renaming this one, the value would be lost, and a stored 0 could hide that.
    Exec("INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f1', 'c1', 4096)");
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('f1', 1, 'root', 'a.txt', 1, '{}')");
  }
};

// The first start migrates and the second finds the current layout; the checks on rows and columns
// run after both, so they also cover damage done by a repeated migration.
TEST_F(MigrationTest, OlderLayoutsAreMigratedAndKeepTheirRows) {
  BuildOlderLayout();
  Status first = InitHandle();
  ASSERT_TRUE(first.ok()) << first.error().Error();
  // Taken between the two starts: the second one must find nothing left to change, including
  // constraints and indexes.
  auto afterFirst = LayoutNow();
  db_.Fini();
  Status second = InitHandle();
  ASSERT_TRUE(second.ok()) << second.error().Error();
  EXPECT_EQ(LayoutNow(), afterFirst);

  // Accounts gain the newer columns, empty for the old row.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', name, seckeyid, seckey, storageaccountname, "
                   "serviceAccountInfo, projectId) FROM policy_cloudaccounts"),
            "old|AKIA|sealed|||");
  EXPECT_EQ(Scalar("SELECT capabilities FROM policy_agents"), "");
  // Policies lose the unique name and the old rows get masterid 0, status 1.
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', name, masterid, status) FROM policy_policies ORDER BY "
                   "id"),
            (std::vector<std::string>{"p1|0|1", "p2|0|1"}));
  // A second 'p1' goes in only if the unique key on the name is gone, so the insert itself is the
  // check.
  Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p1', 2, '{}')");
  EXPECT_EQ(Scalar("SELECT isrecall FROM policy_tiers"), "0");
  // Run history: the newer columns, wider error details, and exactly one
  // foreign key to the policies after two starts.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', errordetails, datasize, estimatedspace, "
                   "estimateforrecall, IFNULL(policyid, 'none')) FROM policy_runhistory"),
            "old failure|7|0|0|none");
  EXPECT_EQ(Scalar("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = "
                   "'errordetails'"),
            "varchar(200)");
  // Counts the key entries for this column that point to the policies. A start that added the
  // foreign key without looking for an existing one would make this 2.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' "
                   "AND REFERENCED_TABLE_NAME = 'policy_policies'"),
            "1");
  // The use count is signed: lowering 0 stores -1.
  ASSERT_TRUE(db_.DeletefromChunkJournal({Chunk{"c1"}}).ok());
  // The seeded count was 0, so one deletion of the chunk gives 0 - 1 = -1. The chunk row itself
  // must outlive that call, because file 'f1' still names it; the count of 1 further down confirms
  // this.
  EXPECT_EQ(Scalar("SELECT usecount FROM core_object_journal"), "-1");
  // The file journal: the offset column renamed with its values, and a plain
  // foreign key, so the chunk (and its object) stay while a file names them.
  EXPECT_EQ(Scalar("SELECT chunkoffset FROM core_file_journal"), "4096");
  // The old name must be gone as well, which tells a rename from a new column filled with a copy.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'core_file_journal' AND COLUMN_NAME = 'offset'"),
            "0");
  EXPECT_EQ(Scalar("SELECT DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                   "CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'core_file_journal'"),
            "RESTRICT");
  // Deleting the object would cascade to chunk 'c1', but file 'f1' refers to that chunk with a
  // RESTRICT key, so the server refuses the whole statement. With the old cascading key it would
  // have removed object, chunk and file row together.
  EXPECT_FALSE(direct_.Exec("DELETE FROM core_object_journal WHERE objectid = 'o1'").ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "1");
  // Metadata rows gain the processing flag, 0.
  EXPECT_EQ(Scalar("SELECT isSHVProcessed FROM core_metadata_journal"), "0");
}

TEST_F(MigrationTest, CascadeOfAnotherDatabaseIsLeftAlone) {
  // Another database on the same server holds an old file journal with a
  // cascading key; the migration of this database must not touch it, nor
  // fail because of it.
  std::string other = UniqueDatabaseName("other");
  // This connection names no database, so it can create the other database and later drop it;
  // otherDb is opened on that database, which makes DATABASE() in the query below mean the other
  // one.
  DB server = peer_->Direct();
  ASSERT_TRUE(server.Exec("CREATE DATABASE " + other).ok());
  DB otherDb = peer_->Direct(other);
  ASSERT_TRUE(otherDb.Exec("CREATE TABLE c (chunkid VARCHAR(36) PRIMARY KEY)").ok());
  ASSERT_TRUE(otherDb
                  .Exec("CREATE TABLE core_file_journal (chunkid VARCHAR(36), FOREIGN KEY "
                        "(chunkid) REFERENCES c (chunkid) ON DELETE CASCADE)")
                  .ok());
  // No older layout was built here, so this database starts out empty. A search for cascading keys
  // that did not filter by schema would find the one in the other database and try to change a key
  // that does not exist here.
  Status s = InitHandle();
  EXPECT_TRUE(s.ok()) << s.error().Error();
  std::string rule;
  EXPECT_TRUE(otherDb
                  .QueryRow("SELECT DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                            "WHERE CONSTRAINT_SCHEMA = DATABASE()")
                  .Scan(rule)
                  .ok());
  EXPECT_EQ(rule, "CASCADE");
  // Gives up the connection to the other database before that database is dropped.
  otherDb = DB();
  (void)server.Exec("DROP DATABASE " + other);
}

TEST_F(BootstrapTest, InitOverTlsAndItsFailures) {
  // The handle was initialised without the TLS parameters, so it is shut down before Init runs
  // with them.
  db_.Fini();
  Status s = db_.Init(peer_->Params(true), TestOptions(database_));
  ASSERT_TRUE(s.ok()) << s.error().Error();
  // Ssl_version is a status of the session that asks. The query therefore has to go through the
  // handle's own pool; a separate connection would report on itself and not on the handle.
  auto state = db_.State();
  ASSERT_TRUE(state.ok());
  std::string version;
  ASSERT_TRUE((*state)
                  ->db
                  .QueryRow("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                            "WHERE VARIABLE_NAME = 'Ssl_version'")
                  .Scan(version)
                  .ok());
  EXPECT_FALSE(version.empty());

  // A CA file without certificates, a missing CA, a key that does not match
  // the certificate, and a CA that did not sign the server.
  std::string empty = ::testing::TempDir() + "/" + database_ + "-empty.pem";
  std::ofstream(empty) << "no certificates here\n";
  struct Case {
    const char* name;
    DBSecureInfo secure;
    const char* want;  // part of the error text
  };
  // The last two cases put real PEM files in the wrong place: the CA file as the private key, then
  // the certificate as the CA. The files can be read, so the failure has to come from checking
  // their contents or from the handshake.
  const Case cases[] = {
      {"no certificate in CA", {"yes", empty, peer_->cert, peer_->key}, "Failed to Append certs"},
      {"missing CA", {"yes", empty + ".missing", peer_->cert, peer_->key}, "No such file"},
      {"key of another pair", {"yes", peer_->ca, peer_->cert, peer_->ca}, ""},
      {"CA that did not sign the server", {"yes", peer_->cert, peer_->cert, peer_->key}, ""},
  };
  for (const auto& c : cases) {
    DBConnParams params = peer_->Params();
    params.secure = c.secure;
    // A handle of its own for each case, so a failure cannot be influenced by the case before or
    // by the working db_.
    SqlDB other;
    Status failed = other.Init(params, TestOptions(database_));
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_NE(failed.error().Error().find(c.want), std::string::npos)
        << c.name << ": " << failed.error().Error();
  }
  std::remove(empty.c_str());
}

TEST_F(BootstrapTest, HostNameCanBeSwitchedForItsAddress) {
  db_.Fini();
  DBConnParams params = peer_->Params();
  // Uses a name in place of the address, since the switch has work to do only when the host has to
  // be resolved.
  params.creds.URI = "localhost:" + peer_->port;
  InitOptions options = TestOptions(database_);
  options.hosts.useIp = true;
  Status s = db_.Init(params, options);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  // The .invalid domain is reserved and never resolves, so this exercises a failed lookup without
  // depending on the network's own names.
  params.creds.URI = "no-such-host.invalid:" + peer_->port;
  SqlDB other;
  EXPECT_FALSE(other.Init(params, options).ok());
}

// Covers both ends of the handle's life: after Fini an operation returns an error instead of
// touching a closed pool, and a later Init that fails does not take away the working state.
TEST_F(BootstrapTest, OperationsNeedAnInitialisedHandle) {
  db_.Fini();
  auto tx = db_.Begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_TRUE(tx.error().Is(codes::ErrDBAccessFailed));
  EXPECT_FALSE(db_.RetrieveObjectfromChunk(UUID::Random()).ok());
  // A failed Init leaves the handle as it was.
  ASSERT_TRUE(InitHandle().ok());
  DBConnParams wrong = peer_->Params();
  // Only the password differs from the working parameters, so the Init below fails at login while
  // the server itself is reachable. That Begin still succeeds afterwards shows the earlier state
  // is in use.
  wrong.creds.Password += "-wrong";
  EXPECT_FALSE(db_.Init(wrong, TestOptions(database_)).ok());
  EXPECT_TRUE(db_.Begin().ok());
}

// Runs the same insert in three ways, as plain text, inside a transaction and through a kept
// statement, and expects each to report the id of its own row.
TEST_F(BootstrapTest, InsertWrappersReturnTheNewIdentity) {
  auto first =
      db_.InsertWrapperQuery("INSERT INTO policy_policies (name, version, rules) VALUES (?, ?, ?)",
                             MakeArgs("a", 1, "{}"));
  ASSERT_TRUE(first.ok()) << first.error().Error();
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  auto second = db_.InsertWrapperTx(
      *tx, "INSERT INTO policy_policies (name, version, rules) VALUES (?, ?, ?)",
      MakeArgs("b", 1, "{}"));
  ASSERT_TRUE(second.ok());
  // The commit precedes the read of the rows below, as an uncommitted insert is not visible to
  // other connections.
  ASSERT_TRUE(tx->Commit().ok());
  auto state = db_.State();
  ASSERT_TRUE(state.ok());
  auto kept =
      (*state)->db.Keep("INSERT INTO policy_policies (name, version, rules) VALUES (?, ?, ?)");
  ASSERT_TRUE(kept.ok());
  auto third = db_.InsertWrapperStmt(*kept, MakeArgs("c", 1, "{}"));
  ASSERT_TRUE(third.ok());
  // Joining id and name ties each returned identity to the row it was returned for; with ids 1, 2
  // and 3 the rows read "1a", "2b" and "3c". The ids come from the calls, so the test does not
  // depend on the numbering.
  EXPECT_EQ(Column("SELECT CONCAT(id, name) FROM policy_policies ORDER BY id"),
            (std::vector<std::string>{std::to_string(*first) + "a", std::to_string(*second) + "b",
                                      std::to_string(*third) + "c"}));
  EXPECT_FALSE(
      db_.InsertWrapperQuery("INSERT INTO policy_policies (nope) VALUES (?)", MakeArgs(1)).ok());
}

TEST_F(BootstrapTest, BeginFailureIsADatabaseAccessError) {
  // A user of its own, locked out after Init: no new connection can be made.
  std::string user = "u" + database_.substr(database_.size() - 10);
  Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'");
  // The user needs full rights on this database, because Init below runs under its name and works
  // on the schema.
  Exec("GRANT ALL ON " + database_ + ".* TO '" + user + "'@'%'");
  DBConnParams params = peer_->Params();
  params.creds.User = user;
  params.creds.Password = "pw";
  InitOptions options = TestOptions(database_);
  options.limits.maxIdle = 0;  // every call opens a connection
  SqlDB locked;
  ASSERT_TRUE(locked.Init(params, options).ok());
  // Locking an account refuses new logins but leaves open connections alone. With an idle
  // connection in the pool Begin would still succeed, which is why maxIdle is 0 above.
  Exec("ALTER USER '" + user + "'@'%' ACCOUNT LOCK");
  auto tx = locked.Begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_TRUE(tx.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(tx.error().Message(), "Creating a transaction failed");
  // The server's own error must travel along as the single original error. The code and the
  // message checked above are the same for any failed Begin, so the cause would otherwise be lost.
  ASSERT_EQ(tx.error().OrigErrs().size(), 1u);
  // The handle of this user is shut down before the account is dropped.
  locked.Fini();
  Exec("DROP USER '" + user + "'@'%'");
}

// Replaces the handle's state three times while four threads read and one transaction is open.
// Neither may notice: reads must keep returning the right object, and the transaction must still
// commit.
TEST_F(BootstrapTest, ReinitialisationIsAtomicForItsCallers) {
  SeedTier();
  UUID chunk = UUID::Random();
  UUID object = UUID::Random();
  // Written before the readers start, so a read that finds nothing is always a failure and never a
  // matter of timing.
  ASSERT_TRUE(db_.AddtoObjectandChunkJournal(chunk, object, 1, 1, "bkt", 10, "h", 0).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = db_.RetrieveObjectfromChunk(chunk);
        // A wrong object counts as a failure just like an error does. The check of ok() has to
        // come first, as the result holds an object only then.
        if (!r.ok() || r->ObjectID != object) ++failures;
        ++calls;
      }
    });
  }
  // A transaction begun on the first generation commits after the switch.
  // (It writes a table that Init does not alter: a migration would wait for
  // it to end.)
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(
      tx->Exec("INSERT INTO core_encrypt_journal VALUES (?, ?)", MakeArgs(5, Bytes{"k"})).ok());
  // No Fini in between, unlike in the other restart tests: Init has to swap the state under the
  // running readers.
  for (int i = 0; i < 3; ++i) {
    Status s = InitHandle();
    ASSERT_TRUE(s.ok()) << s.error().Error();
  }
  ASSERT_TRUE(tx->Commit().ok());
  while (calls.load() < 200) std::this_thread::sleep_for(5ms);
  // The readers are stopped only after 200 calls, so that the test cannot pass with hardly any
  // reads made. They are joined before the failures are read, which makes that count final.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // Reads the row back to show that the commit reached the database and did not merely return
  // success on a state that had been replaced.
  EXPECT_EQ(Scalar("SELECT encryptid FROM core_encrypt_journal"), "5");
}

}  // namespace
}  // namespace tessaline::db::testing
