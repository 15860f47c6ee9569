// The encryption journals: per-chunk data keys (core_encrypt_journal), the
// key pool of each policy version (encrypt_pool), the encryption policy with
// its history (encrypt_policy), and backup copies of a table.
//
// Data keys are stored as raw key bytes and bound as binary values.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "src/db/journal.h"
#include "src/db/schema.h"
#include "src/db/schema_statements.h"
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

// These texts are prepared on a caller's transaction or run directly on the pool, whereas the
// statements reached through state->kept are held in the shared state. The order of the question
// marks fixes the order of the MakeArgs values at each use.
constexpr std::string_view kDeleteKey = "DELETE FROM core_encrypt_journal WHERE encryptid = ?";
constexpr std::string_view kPoolKey = "SELECT encryptKey FROM encrypt_pool WHERE encryptid = ?";
constexpr std::string_view kPoolInsert =
    "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)";
constexpr std::string_view kPoolUpdate = "UPDATE encrypt_pool set encryptKey=? where encryptid=?";
constexpr std::string_view kPolicyQuery = "select encryptpol from encrypt_policy";
constexpr std::string_view kPolicyInsert = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";

const struct : KeptTable {
  Kept insertKey{this, "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)",
                 "Prepared statement for inserting into encrypt journal failed, {1}"};
  Kept keyByID{this, "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?",
               "Prepared statement for querying from encrypt journal failed, {1}"};
  Kept countByKey{this, "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?",
                  "Prepared statement for counting in encrypt journal failed, {1}"};
  Kept insertPolicy{this, kPolicyInsert,
                    "Prepared statement for inserting into encrypt policy failed, {1}"};
  Kept updatePolicy{this, sqltext::UpdateEncryptPolicy,
                    "Prepared statement for updating encrypt policy failed, {1}"};
  Kept readPolicy{this, "SELECT encryptPol FROM encrypt_policy ",
                  "Prepared statement for querying from encrypt policy failed, {1}"};
} kKept{};

// The tables of this layer: the only names a backup statement may carry.
constexpr std::array<std::string_view, 14> kBackupTables = {
    "core_encrypt_journal", "encrypt_pool",        "encrypt_policy",        "core_object_journal",
    "core_chunk_journal",   "core_file_journal",   "core_metadata_journal", "file_status_monitor",
    "policy_cloudaccounts", "policy_agents",       "policy_policies",       "policy_tiers",
    "policy_runhistory",    "integrity_runhistory"};

// The default argument is evaluated where Data() is called, so a log line carries the position of
// the calling method and not of this helper.
clog::LogFields Data(std::string_view op = clog::op::kInit,
                     std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, op, where);
}

// Copies the key into a Bytes value, which makes it a binary argument; a plain string view would
// be bound as text. Every key written or compared in this layer goes through here, so that stored
// and searched bytes agree.
Bytes KeyBytes(std::string_view key) { return Bytes{std::string(key)}; }

}  // namespace

const KeptTable& kEncryptKept = kKept;

namespace sqltext {
// The dialects limit an UPDATE in different ways: TOP(1) before the table name, or LIMIT at the
// end. The limit matters because the table also holds history rows and the statement has no WHERE
// clause: without it every row would take the new policy.
std::string_view UpdateEncryptPolicy(DatastoreType t) {
  if (t == DatastoreMSSQL) return "UPDATE TOP(1) encrypt_policy set encryptPol=?";
  return "UPDATE encrypt_policy set encryptPol=? limit 1 ";
}
}  // namespace sqltext

// ---- per-chunk keys ----

Status SqlDB::AddtoEncryptJournal(std::int64_t id, std::string_view key) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto r = state->kept[kKept.insertKey].Exec(MakeArgs(id, KeyBytes(key)));
    if (!r.ok()) {
      Data().Errorf("New entry insertion into encrypt journal failed, {}\n", r.error());
      return r.error();
    }
    return Ok();
  });
}

Result<std::string> SqlDB::GetKeyfromEncryptJournal(std::int64_t id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    std::string key;
    Status s = state->kept[kKept.keyByID].QueryRow(MakeArgs(id)).Scan(key);
    if (!s.ok()) {
      return New(codes::ErrInternalError,
                 fmt::format("Failed to get encKey for the encryptID: {}", id), s.error());
    }
    Data().Debugf("Retrieved values from encrypt journal, encryptid = {}, \n", id);
    return key;
  });
}

Status SqlDB::CheckEncryptIDfromEncryptJournal(std::string_view value) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    std::int64_t count = 0;
    // The value is compared with a binary column: it is bound as bytes so
    // that both dialects compare it byte for byte.
    Status s = state->kept[kKept.countByKey].QueryRow(MakeArgs(KeyBytes(value))).Scan(count);
    if (!s.ok()) return s;
    // The value is key material: the line names its length, never its bytes.
    Data().Debugf("Successfully verified for encryptid: {} in the encrypt journal, count : {}\n",
                  fmt::format("<{} bytes>", value.size()), count);
    if (count != 1) return ErrorT::Plain("Invalid encryptid");
    return Ok();
  });
}

// Works inside the caller's transaction and neither commits nor rolls back, so the deletion lasts
// only if the caller commits. The id comes as text here, while the other methods take an integer.
Status SqlDB::DeletefromEncryptJournalwithTx(std::string_view id, Tx& tx) const {
  auto stmt = tx.Prepare(kDeleteKey);
  if (!stmt.ok()) {
    Data().Errorf("Creating a prepared statement failed, {}\n", stmt.error());
    return stmt.error();
  }
  // The affected-row count is not looked at: deleting an id that has no row also returns Ok.
  auto r = stmt->Exec(MakeArgs(id));
  if (!r.ok()) {
    Data().Errorf("Deleting an entry with encryptid: {} from encrypt journal failed, {}\n", id,
                  r.error());
    return r.error();
  }
  return Ok();
}

// ---- pool keys ----

Result<std::string> SqlDB::GetKeyfromEncryptPool(std::int64_t id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    std::string key;
    // Reads through the pool and not through a Tx, so the query is not part of a transaction the
    // caller may have open with pool-key changes in it.
    Status s = state->db.QueryRow(kPoolKey, MakeArgs(id)).Scan(key);
    if (!s.ok()) {
      return New(codes::ErrInternalError,
                 fmt::format("Failed to get encKey for the encryptID from pool: {}", id),
                 s.error());
    }
    Data().Debugf("Retrieved values from encrypt pool, encryptid = {}, \n", id);
    return key;
  });
}

// Prepares on the transaction itself, which ties the insert to the caller's other changes: they
// are committed or rolled back together, and that decision stays with the caller.
Status SqlDB::AddtoEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const {
  auto stmt = tx.Prepare(kPoolInsert);
  if (!stmt.ok()) {
    Data().Errorf("Creating a prepared statement for encrypt pool failed, {}\n", stmt.error());
    return stmt.error();
  }
  auto r = stmt->Exec(MakeArgs(id, KeyBytes(key)));
  if (!r.ok()) {
    Data().Errorf("Inserting an entry with encryptid: {} into encrypt pool failed, {}\n", id,
                  r.error());
    return r.error();
  }
  return Ok();
}

// Replaces the key of an existing row only. An id without a row changes nothing and still returns
// Ok, so a new id has to go through AddtoEncryptPoolwithTx.
Status SqlDB::UpdateEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const {
  auto stmt = tx.Prepare(kPoolUpdate);
  if (!stmt.ok()) {
    Data().Errorf("Creating a prepared statement for encrypt pool failed, {}\n", stmt.error());
    return stmt.error();
  }
  // The key comes first because SET precedes WHERE in kPoolUpdate; this is the reverse of the
  // insert's order.
  auto r = stmt->Exec(MakeArgs(KeyBytes(key), id));
  if (!r.ok()) {
    Data().Errorf("Updating an entry with encryptid: {} in encrypt pool failed, {}\n", id,
                  r.error());
    return r.error();
  }
  return Ok();
}

// ---- policy ----

Result<std::optional<CryptPolicy>> SqlDB::GetEncryptPolicy() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::optional<CryptPolicy>> {
    std::string text;
    Status s = state->db.QueryRow(kPolicyQuery).Scan(text);
    if (!s.ok()) {
      // An empty table is a normal state and not a failure: the result is ok but holds no policy,
      // so callers must test the optional before using it.
      if (IsNoRows(s.error())) return std::optional<CryptPolicy>();
      return New(codes::ErrDBAccessFailed, "Failed to read encryption policy from database",
                 s.error());
    }
    // The row was read but its text may still not decode; that gets ErrInternalError, which keeps
    // it apart from the ErrDBAccessFailed of a failed read.
    auto policy = DecodeCryptPolicy(text);
    if (!policy.ok()) {
      return New(codes::ErrInternalError, "Failed to unmarshal encryption Policy from database",
                 policy.error());
    }
    return std::optional<CryptPolicy>(*policy);
  });
}

Status SqlDB::UpdateEncryptPolicy(const CryptPolicy& policy) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    std::string json = EncodeCryptPolicy(policy);
    Data(clog::op::kCrypt).Debugf("output: CryptPolicy:{}", json);
    auto fail = [](const ErrorT& err) {
      Data(clog::op::kCrypt).Errorf("Failed to update encryption policy, {}", err);
      return err;
    };
    std::string existing;
    Status read = state->db.QueryRow(kPolicyQuery).Scan(existing);
    if (!read.ok() && !IsNoRows(read.error())) return fail(read.error());
    const KeptStmt& insert = state->kept[kKept.insertPolicy];
    if (!read.ok()) {
      // An empty table: the first row is the current policy.
      if (auto r = insert.Exec(MakeArgs(json)); !r.ok()) return fail(r.error());
    }
    if (auto r = state->kept[kKept.updatePolicy].Exec(MakeArgs(json)); !r.ok())
      return fail(r.error());
    // Every call also appends a copy: the later rows are the history.
    if (auto r = insert.Exec(MakeArgs(json)); !r.ok()) return fail(r.error());
    return Ok();
  });
}

Status SqlDB::UpdateEncryptPolicyTr(const CryptPolicy& policy, Tx& tx) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    std::string json = EncodeCryptPolicy(policy);
    Data(clog::op::kCrypt).Debugf("output: CryptPolicy:{}", json);
    // The existing rows are read on the pool, outside the transaction.
    std::string existing;
    Status read = state->db.QueryRow(kPolicyQuery).Scan(existing);
    if (!read.ok() && !IsNoRows(read.error())) {
      ErrorT err = New(codes::ErrDBAccessFailed, "Failed to update encrypt policy, query faile",
                       read.error());
      Data(clog::op::kCrypt).Errorf("{}", err);
      return err;
    }
    // Both statements are prepared before either runs, although the first write needs just one of
    // them; a failed preparation thus returns before this method has written anything.
    auto insert = tx.Prepare(kPolicyInsert);
    if (!insert.ok()) {
      ErrorT err = New(codes::ErrDBUpdateFailed,
                       "Failed to update encrypt policy, prepare statement for insert failed",
                       insert.error());
      Data(clog::op::kCrypt).Errorf("{}", err);
      return err;
    }
    auto update = tx.Prepare(sqltext::UpdateEncryptPolicy(state->dbType));
    if (!update.ok()) {
      ErrorT err = New(codes::ErrDBUpdateFailed,
                       "Failed to update encrypt policy, prepare statement for update failed",
                       update.error());
      Data(clog::op::kCrypt).Errorf("{}", err);
      return err;
    }
    // read.ok() means that a row exists and is updated in place; otherwise the read found no row,
    // since other errors returned above, and the policy is inserted as the first one.
    auto first = read.ok() ? update->Exec(MakeArgs(json)) : insert->Exec(MakeArgs(json));
    if (!first.ok()) {
      Data(clog::op::kCrypt).Errorf("Failed to update encryption policy, {}", first.error());
      return first.error();
    }
    // Here the history copy depends on the policy, unlike in UpdateEncryptPolicy. Starting from
    // three rows, EncMgmtType 2 leaves four and other values leave three; starting from none, the
    // results are two and one.
    if (policy.EncMgmtType == 2) {
      if (auto r = insert->Exec(MakeArgs(json)); !r.ok()) {
        Data(clog::op::kCrypt).Errorf("Failed to update encryption policy, {}", r.error());
        return r.error();
      }
    }
    return Ok();
  });
}

// ---- backup copies ----

void SqlDB::UpdateBackupTables(std::string_view table) const {
  // Best effort: the method returns nothing, so callers cannot learn whether a copy was made. It
  // brings the "bk_" copy level with the table, judged by row counts, and falls back to a second
  // "bkk_" copy when that does not work out.
  auto state = State();
  if (!state.ok()) return;
  // Table names cannot be bound as arguments and are pasted into the SQL text, so the name must
  // pass this list before any statement is built from it.
  if (std::find(kBackupTables.begin(), kBackupTables.end(), table) == kBackupTables.end()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit)
        .Warnf("Error in backup encrypt table:{}, {}\n", table, "not a table of this service");
    return;
  }
  const DB& db = (*state)->db;
  DatastoreType t = (*state)->dbType;
  std::string backup = "bk_" + std::string(table);
  std::string second = "bkk_" + std::string(table);
  auto exec = [&](const std::string& sql) { return db.Exec(sql).ok(); };
  // An empty optional means the count failed, for instance because the table does not exist; zero
  // is a real count of an empty table.
  auto count = [&](const std::string& name) -> std::optional<std::int64_t> {
    std::int64_t n = 0;
    if (!db.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", name)).Scan(n).ok()) {
      return std::nullopt;
    }
    return n;
  };

  if (auto r = db.Exec(schema::getCreateBkTableQuery(t, backup, table)); !r.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit)
        .Warnf("Error in backup encrypt table:{}, {}\n", table, r.error());
    return;
  }
  std::optional<std::int64_t> rows = count(std::string(table));
  // The copy is counted only if the table's own count succeeded. If either is unknown, both tests
  // below are skipped and the second copy is attempted.
  std::optional<std::int64_t> backed = rows ? count(backup) : std::nullopt;
  if (rows && backed && *rows == *backed) return;
  // Only a copy that lags is levelled. With 10 rows in the table and 7 in the copy, the statements
  // run and the copy is counted again; with 12 in the copy, this step is skipped and the second
  // copy follows.
  if (rows && backed && *backed < *rows) {
    bool levelled = true;
    // The statements run in order and stop at the first failure. The old count is then kept, still
    // below the table's, which leads to the second copy.
    for (const auto& sql : schema::updateOrDeleteBkTable(t, backup, table)) {
      if (!exec(sql)) {
        levelled = false;
        break;
      }
    }
    if (levelled) backed = count(backup);
  }
  if (!rows || !backed || *rows != *backed) {
    // A second full copy. The copy's old version is dropped first; a copy
    // that does not exist yet is simply made.
    auto dropped = db.Exec(fmt::format("drop table {}", second));
    // A failed drop has two readings: if the copy cannot be counted either, it is taken as absent
    // and creation goes ahead; if it can be counted, it still stands and creating it again would
    // collide with it.
    bool missing = !dropped.ok() && !count(second).has_value();
    if (dropped.ok() || missing) (void)exec(schema::getCreateTableFromStmt(t, second, table));
  }
}

}  // namespace tessaline::db
