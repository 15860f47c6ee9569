// The kept statements of the journals are prepared by Init: a text the
// server refuses fails the start, with the message of its entry.

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;

// Each case runs the same course: the private database is made anew, one old table is written
// through `direct_`, then `InitHandle` runs the real start on `db_` and the returned error is
// checked from its code down to the server's own text.
class KeptStatementsTest : public MariaDBTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the flag is already false when SetUp
  // runs; set in the test body it would come too late.
  KeptStatementsTest() { initOnSetUp_ = false; }
};

// Each case leaves a table of an older layout that lacks a column which only
// a kept statement reads; the schema step keeps the table as it is, and the
// prepare of that statement is refused.
TEST_F(KeptStatementsTest, ARefusedTextFailsInit) {
  struct Case {
    const char* name;
    std::vector<std::string> layout;
    // Leading and trailing spaces count, since the text is compared character by character from
    // position 0.
    std::string message;  // the start of the error's message
  };
  // The columns left out decide which entry fails. Two cases leave `core_file_journal`: with
  // `chunkoffset` present the querying statement is refused, without it the retrieving one, so a
  // changed layout may need another message.
  const Case cases[] = {
      {"agents without fdn",
       {"CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, "
        "iscluster TINYINT, host VARCHAR(512) NOT NULL, PRIMARY KEY (id))"},
       "Error preparing statement for inserting to agents table, query: INSERT INTO "
       "policy_agents"},
      {"policies without rules",
       {"CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) "
        "NOT NULL, description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, PRIMARY KEY (id))"},
       "Error preparing statement for inserting to policy table, query: INSERT INTO "
       "policy_policies"},
      {"runs without a stop source",
       {"CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT "
        "UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime "
        "DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails "
        "VARCHAR(200), triggersource VARCHAR(32), filesmigrated BIGINT UNSIGNED, datasize BIGINT "
        "UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, "
        "PRIMARY KEY (id))"},
       "Error preparing statement for inserting to run-history table"},
      {"integrity runs without an end time",
       {"CREATE TABLE integrity_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, starttime "
        "DATETIME NOT NULL, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), PRIMARY KEY "
        "(id))"},
       "Error preparing statement for updating status for all running jobs in run-history table"},
      {"metadata without its metadata column",
       {"CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
        "NULL, parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT "
        "NULL, PRIMARY KEY (fileid))"},
       "Prepared statement for inserting into metadata journal failed"},
      {"file rows without a time",
       {"CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT "
        "NULL, chunkoffset INT NOT NULL)"},
       " Prepared statement for querying from file journal failed, "},
      {"encryption keys without the key",
       {"CREATE TABLE core_encrypt_journal (encryptid bigint NOT NULL, PRIMARY KEY (encryptid))"},
       "Prepared statement for inserting into encrypt journal failed, "},
      {"objects without a bucket",
       {"CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, target INT UNSIGNED NOT "
        "NULL, usecount INT SIGNED, PRIMARY KEY (objectid))"},
       "Prepared statement for querying from object journal failed "},
      {"chunks without a time",
       {"CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT "
        "NULL, PRIMARY KEY (chunkid))"},
       " Prepared statement for querying from chunk and object journal failed, "},
      {"file rows without an offset",
       {"CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT "
        "NULL)"},
       "Prepared statement for retrieving from file journal failed, "},
  };
  // The cases share `db_` and `database_`. A failed ASSERT ends the whole test and skips the cases
  // after it, while a failed EXPECT lets them run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No database is selected here, so the connection does not depend on the one being dropped.
    DB server = peer_->Direct();
    // Tables of the previous case must go first: `core_file_journal` is created by two cases, and
    // its second CREATE TABLE would be refused if the first table were still there.
    ASSERT_TRUE(server.Exec("DROP DATABASE IF EXISTS " + database_).ok());
    ASSERT_TRUE(server.Exec("CREATE DATABASE " + database_).ok());
    // A fresh pool on the re-created database for the layout statements.
    direct_ = peer_->Direct(database_);
    // This has to come before `InitHandle`, because the schema step keeps only a table that
    // already exists.
    for (const auto& sql : c.layout) Exec(sql);
    Status s = InitHandle();
    // An ASSERT, as every check below reads `s.error()`.
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(codes::ErrInitDBFailed)) << s.error().Error();
    // `rfind` with position 0 can match only at the start, so 0 means the message begins with the
    // expected text and anything else gives npos.
    EXPECT_EQ(s.error().Message().rfind(c.message, 0), 0u) << s.error().Message();
    // Guards the `[0]` on the next line.
    ASSERT_EQ(s.error().OrigErrs().size(), 1u);
    // The server's wording for a missing column; it rules out a prepare refused for another
    // reason, such as a missing table.
    EXPECT_NE(s.error().OrigErrs()[0].Error().find("Unknown column"), std::string::npos);
    // A failed Init must not leave the handle marked as ready, and the next case calls
    // `InitHandle` on the same one.
    EXPECT_FALSE(db_.Initialized());
  }
}

}  // namespace
}  // namespace tessaline::db::testing
