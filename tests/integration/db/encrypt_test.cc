// The encryption journals against the real MariaDB: per-chunk keys, pool
// keys, the policy with its history, and backup copies of a table.

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;

// Runs the key journal, the pool keys, the policy table and the table backups through db_ and
// reads the rows back, partly with plain SQL, so that the tables are checked as well as the
// answers. The tests count on starting with empty tables. Calls that take a transaction leave the
// commit to their caller: a transaction that ends its scope uncommitted leaves the tables as they
// were, and both outcomes are tried.
class EncryptTest : public MariaDBTest {
 protected:
  // The query asks for no order, so the checks by position below rest on the order in which the
  // server gives the rows back.
  std::vector<std::string> Policies() { return Column("SELECT encryptPol FROM encrypt_policy"); }
};

// Key('p', 16) is one NUL byte and fifteen 'p'. A path that treated the key as a C string would
// cut it to nothing, and the comparisons would fail.
std::string Key(char fill, std::size_t size = 32) {
  std::string key(size, fill);
  key[0] = '\0';  // keys are bytes, NUL included
  return key;
}

TEST_F(EncryptTest, PerChunkKeys) {
  // As a signed number this is -9223372036854763463. It has to come back unchanged as a key of the
  // table, sign included.
  std::int64_t id = std::numeric_limits<std::int64_t>::min() + 12345;  // top bit set
  ASSERT_TRUE(db_.AddtoEncryptJournal(id, Key('a')).ok());
  auto key = db_.GetKeyfromEncryptJournal(id);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, Key('a'));

  // The id is taken, so the server refuses the second key instead of replacing the first; the
  // check for 'a' further down still finds it.
  Status again = db_.AddtoEncryptJournal(id, Key('b'));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Error().find("Duplicate entry"), std::string::npos);

  auto missing = db_.GetKeyfromEncryptJournal(42);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrInternalError));
  EXPECT_EQ(missing.error().Message(), "Failed to get encKey for the encryptID: 42");

  // The check passes only when exactly one stored key has the value.
  EXPECT_TRUE(db_.CheckEncryptIDfromEncryptJournal(Key('a')).ok());
  EXPECT_EQ(db_.CheckEncryptIDfromEncryptJournal(Key('z')).error().Error(), "Invalid encryptid");
  // A second id with the same key raises the matches from one to two, so the check now fails
  // although the key exists. The committed delete at the end brings it back to one.
  ASSERT_TRUE(db_.AddtoEncryptJournal(7, Key('a')).ok());
  EXPECT_FALSE(db_.CheckEncryptIDfromEncryptJournal(Key('a')).ok());

  {
    // The block bounds the life of tx: the rollback must have happened before the count is read,
    // which then finds both rows.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.DeletefromEncryptJournalwithTx("7", *tx).ok());
    // Committing is the caller's business: rolled back here.
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_encrypt_journal"), "2");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.DeletefromEncryptJournalwithTx("7", *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_TRUE(db_.CheckEncryptIDfromEncryptJournal(Key('a')).ok());
}

TEST_F(EncryptTest, PoolKeys) {
  // The two numbers together make the id. (3, 5) and (3, 6) must give different ids, or the second
  // insert below would be refused as a duplicate.
  std::int64_t id = GenEncIDForPool(3, 5);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.AddtoEncryptPoolwithTx(id, Key('p', 16), *tx).ok());
    ASSERT_TRUE(db_.AddtoEncryptPoolwithTx(GenEncIDForPool(3, 6), Key('q'), *tx).ok());
    // The refused insert undoes only itself. The transaction stays usable, and its commit keeps
    // the two keys written before.
    EXPECT_FALSE(db_.AddtoEncryptPoolwithTx(id, Key('r'), *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto key = db_.GetKeyfromEncryptPool(id);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, Key('p', 16));
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.UpdateEncryptPoolwithTx(id, Key('u'), *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  // The new key is longer than the old one, 32 bytes after 16, and the key of the neighbouring id
  // must stay untouched.
  EXPECT_EQ(*db_.GetKeyfromEncryptPool(id), Key('u'));
  EXPECT_EQ(*db_.GetKeyfromEncryptPool(GenEncIDForPool(3, 6)), Key('q'));
  auto missing = db_.GetKeyfromEncryptPool(GenEncIDForPool(9, 9));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrInternalError));
  EXPECT_EQ(missing.error().Message(), "Failed to get encKey for the encryptID from pool: " +
                                           std::to_string(GenEncIDForPool(9, 9)));
}

TEST_F(EncryptTest, PolicyAndItsHistory) {
  // An empty table is a success without a value, not an error, so callers have to check both the
  // result and the optional.
  auto none = db_.GetEncryptPolicy();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  CryptPolicy first{2, 1, 256, 64};
  CryptPolicy second{1, 2, 128, 0};
  ASSERT_TRUE(db_.UpdateEncryptPolicy(first).ok());
  EXPECT_EQ(Policies(),
            (std::vector<std::string>{EncodeCryptPolicy(first), EncodeCryptPolicy(first)}));
  // The first row is overwritten and a copy is appended: {first, first} becomes {second, first,
  // second}.
  ASSERT_TRUE(db_.UpdateEncryptPolicy(second).ok());
  EXPECT_EQ(Policies(),
            (std::vector<std::string>{EncodeCryptPolicy(second), EncodeCryptPolicy(first),
                                      EncodeCryptPolicy(second)}));
  auto current = db_.GetEncryptPolicy();
  ASSERT_TRUE(current.ok());
  ASSERT_TRUE(current->has_value());
  EXPECT_EQ(**current, second);

  // Only one row is broken and valid ones remain behind it. The read must fail rather than fall
  // back on an older policy.
  Exec("UPDATE encrypt_policy SET encryptPol = 'not json' LIMIT 1");
  auto broken = db_.GetEncryptPolicy();
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Is(codes::ErrInternalError));
  EXPECT_EQ(broken.error().Message(), "Failed to unmarshal encryption Policy from database");
}

TEST_F(EncryptTest, PolicyInsideATransaction) {
  struct Case {
    CryptPolicy policy;
    std::size_t rows;
  };
  // On an empty table: type 1 leaves one row, type 2 two identical rows.
  const Case cases[] = {{CryptPolicy{1, 1, 256, 0}, 1}, {CryptPolicy{2, 4, 256, 8}, 2}};
  // The order of the cases matters: the last one leaves its two rows in the table, and the steps
  // after the loop build on them.
  for (const auto& c : cases) {
    Exec("DELETE FROM encrypt_policy");
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.UpdateEncryptPolicyTr(c.policy, *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_EQ(Policies(), std::vector<std::string>(c.rows, EncodeCryptPolicy(c.policy)));
  }
  // With rows present the first row is updated; a rolled-back change leaves
  // them as they were, pool keys written alongside included.
  auto before = Policies();
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.UpdateEncryptPolicyTr(CryptPolicy{2, 5, 256, 8}, *tx).ok());
    ASSERT_TRUE(db_.AddtoEncryptPoolwithTx(GenEncIDForPool(5, 0), Key('k'), *tx).ok());
  }
  EXPECT_EQ(Policies(), before);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM encrypt_pool"), "0");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.UpdateEncryptPolicyTr(CryptPolicy{1, 6, 128, 0}, *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  // Unlike UpdateEncryptPolicy above, this change appends nothing: two rows before, two after, and
  // only the first differs.
  EXPECT_EQ(Policies(),
            (std::vector<std::string>{EncodeCryptPolicy(CryptPolicy{1, 6, 128, 0}), before[1]}));
}

TEST_F(EncryptTest, BackupCopiesOfATable) {
  ASSERT_TRUE(db_.AddtoEncryptJournal(1, Key('a')).ok());
  ASSERT_TRUE(db_.AddtoEncryptJournal(2, Key('b')).ok());
  db_.UpdateBackupTables("core_encrypt_journal");
  // The first copy takes the structure, then the missing rows.
  EXPECT_EQ(Column("SELECT encryptid FROM bk_core_encrypt_journal ORDER BY 1"),
            (std::vector<std::string>{"1", "2"}));
  // The second copy appears only when the first cannot be brought level, so it must not exist yet.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = 'bkk_core_encrypt_journal'"),
            "0");
  ASSERT_TRUE(db_.AddtoEncryptJournal(3, Key('c')).ok());
  db_.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bk_core_encrypt_journal"), "3");
  // Equal counts: nothing to do, even when the contents differ.
  Exec("UPDATE bk_core_encrypt_journal SET encryptKey = 'changed' WHERE encryptid = 3");
  db_.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Scalar("SELECT encryptKey FROM bk_core_encrypt_journal WHERE encryptid = 3"),
            "changed");
  // A backup with rows the table no longer has cannot be brought level: a
  // second full copy is made.
  Exec("DELETE FROM core_encrypt_journal WHERE encryptid = 1");
  db_.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Column("SELECT encryptid FROM bkk_core_encrypt_journal ORDER BY 1"),
            (std::vector<std::string>{"2", "3"}));
  // The older backup is not trimmed to match: it still holds three rows, the deleted id 1 among
  // them.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bk_core_encrypt_journal"), "3");
  // Only this layer's tables are copied.
  db_.UpdateBackupTables("core_encrypt_journal; DROP TABLE encrypt_pool");
  // Had the text reached the server as SQL, encrypt_pool would be gone and this count could not
  // answer "0".
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM encrypt_pool"), "0");
}

}  // namespace
}  // namespace tessaline::db::testing
