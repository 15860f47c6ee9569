#pragma once
// SqlDB: the process-wide database handle, reached through Instance().
//
// Init connects, creates the product database when it is missing, runs the
// schema step (engine tables, then core tables) and prepares the kept
// statements. Everything Init builds is one immutable generation: the
// dialect, the pool and the kept statements. Operations take the current
// generation when they start and keep it until they end, so a later Init (the
// re-initialisation endpoint) or Fini switches every caller to the new state
// in one atomic step while the operations already running finish on the old
// pool, which closes when the last of them lets go.
//
// The journal operations are methods of SqlDB; each family lives in its own
// source file (chunk_object_journal.cc, encrypt_journal.cc,
// cloud_account_journal.cc, tiers_journal.cc).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/conn_settings.h"
#include "src/db/records.h"
#include "src/db/sql.h"
#include "src/security/tls_settings.h"

namespace tessaline::db {

// The statements that the schema step prepares once and every operation
// shares for the life of a generation.
struct KeptStatements {
  // object and chunk journals
  KeptStmt objectLookup;
  // The two inserts of the upload path: kept per connection like the others,
  // but prepared on first use rather than by the schema step.
  KeptStmt objectInsert;
  KeptStmt chunkInsert;
  KeptStmt chunkToObject;
  KeptStmt chunkToObjectWithTime;
  // encryption journals
  KeptStmt encInsertKey;
  KeptStmt encKeyByID;
  KeptStmt encCountByKey;
  KeptStmt encInsertPolicy;
  KeptStmt encUpdatePolicy;
  KeptStmt encReadPolicy;
  // cloud accounts and tiers
  KeptStmt cloudAccountDelete;
  KeptStmt tierDelete;
};

// What one Init built.
struct DBState {
  DatastoreType dbType = DatastoreMySQL;
  DB db;
  KeptStatements kept;
  ~DBState();
};

struct InitOptions {
  // The product database; tests use their own names.
  std::string database = std::string(kProductDatabase);
  PoolLimits limits;
  HostSwitch hosts = HostSwitch::FromEnv();
  // The TLS versions of the MySQL path.
  std::function<security::TLSSettings()> tlsSettings = [] {
    return security::readTLSConfig("server");
  };
};

class SqlDB {
 public:
  SqlDB() = default;
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;
  ~SqlDB() { Fini(); }

  // Builds a new generation and makes it current. On failure the current
  // generation, if any, stays in place and the error is returned as the step
  // that failed reported it.
  Status Init(const DBSettingsSource& source, const InitOptions& options = {});
  Status Init(const DBConnParams& params, const InitOptions& options = {});
  // Leaves the handle without a generation; the old pool closes once the
  // operations still using it end.
  void Fini();

  bool Initialized() const { return state_.load() != nullptr; }
  // The dialect of the current generation (MySQL before any Init).
  DatastoreType dbType() const;
  // The current generation, for code that runs its own statements (tools,
  // tests). Fails before Init.
  Result<std::shared_ptr<const DBState>> State() const;

  // A transaction on the current pool, default isolation, no deadline.
  Result<Tx> Begin() const;

  // Inserts and returns the identity of the new row.
  Result<std::int64_t> InsertWrapperStmt(const KeptStmt& stmt, const Args& args) const;
  Result<std::int64_t> InsertWrapperQuery(std::string_view sql, const Args& args) const;
  Result<std::int64_t> InsertWrapperTx(Tx& tx, std::string_view sql, const Args& args) const;

  // ---- chunk and object journals ----
  Status AddtoObjectandChunkJournal(const UUID& chunkID, const UUID& objectID, std::uint32_t source,
                                    std::uint32_t target, std::string_view bucket,
                                    std::int64_t size, std::string_view hash,
                                    std::int64_t keyID) const;
  Status AddtoObjectJournalwithTx(Tx& tx, const UUID& objectID, std::uint32_t source,
                                  std::uint32_t target, std::string_view bucket, std::int64_t size,
                                  std::string_view hash, std::int64_t keyID) const;
  Status AddtoChunkJournalwithTx(Tx& tx, const UUID& chunkID, const UUID& objectID) const;
  Result<ObjectByChecksum> RetrieveObjectInfoByCheckSum(std::uint32_t source, std::uint32_t target,
                                                        std::string_view bucket,
                                                        std::string_view hash) const;
  Status UpdateObjectAndChunkJournalOnDeDup(const UUID& objectID, const UUID& chunkID,
                                            std::int64_t useCount) const;
  Status UpdateUsageCountOnObject(const UUID& objectID, std::int64_t useCount) const;
  Status UpdateUsageCountOnObjectWithTx(Tx& tx, const UUID& objectID, std::int64_t useCount) const;
  Result<ChunkObject> RetrieveObjectfromChunk(const UUID& chunkID) const;
  Result<ChunkObjectWithTime> RetrieveObjectfromChunkWithTimestamp(const UUID& chunkID) const;
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkID) const;
  Result<std::string> GetObjectID(std::string_view chunkID) const;
  Result<ObjectDetail> GetObjectDetails(std::string_view objectID) const;
  Result<ObjectLocation> GetObjectfromJournal(const UUID& objectID) const;
  Status DeletefromChunkJournal(const std::vector<Chunk>& chunks) const;
  Status DecreaseUseCountinChunkJournalwithTx(const std::vector<FileChunkInfo>& chunks,
                                              Tx& tx) const;
  Status DeletefromObjectandChunkJournal(const UUID& chunkID, const UUID& objectID) const;
  Status DeletefromObjectJournalwithTx(Tx& tx, const UUID& objectID) const;
  // Removes the object's row, and with it its chunk rows, only while its use
  // count is 0 (one statement, so nobody can take the object up in between).
  // True when the rows went; false when they were gone already or the object
  // is in use again, and nothing was removed.
  Result<bool> DeleteUnusedObjectandChunkJournal(const UUID& chunkID, const UUID& objectID) const;
  // Whether the chunk's row exists, read with a lock so that a transaction
  // still writing it is waited for: true or false is the settled truth; an
  // error means it could not be learnt.
  Result<bool> ChunkRecorded(const UUID& chunkID) const;
  // The use count of each chunk's object, read afresh; a chunk that has no
  // row, or whose read fails, is missing from the answer.
  std::vector<std::pair<std::string, std::int64_t>> UseCountsOfChunks(
      const std::vector<Chunk>& chunks) const;
  // Cursors of (chunk id, object id), or of (object id).
  Result<Rows> GetUnUsedChunksfromJournal() const;
  Result<Rows> GetChunksAndObjectsByTierID(std::uint32_t tier) const;
  Result<Rows> GetObjectsByTierID(std::uint32_t tier) const;
  Status ForceDeleteFromObjectJournal(std::uint32_t tier) const;
  Status ForceDeletefromObjectJournalwithTxandLimit(Tx& tx, std::uint32_t tier,
                                                    std::int64_t limit) const;

  // ---- encryption journals ----
  Status AddtoEncryptJournal(std::int64_t id, std::string_view key) const;
  Result<std::string> GetKeyfromEncryptJournal(std::int64_t id) const;
  Status CheckEncryptIDfromEncryptJournal(std::string_view value) const;
  Status DeletefromEncryptJournalwithTx(std::string_view id, Tx& tx) const;
  Result<std::string> GetKeyfromEncryptPool(std::int64_t id) const;
  Status AddtoEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const;
  Status UpdateEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const;
  // No policy stored: an empty optional and no error.
  Result<std::optional<CryptPolicy>> GetEncryptPolicy() const;
  Status UpdateEncryptPolicy(const CryptPolicy& policy) const;
  Status UpdateEncryptPolicyTr(const CryptPolicy& policy, Tx& tx) const;
  // `table` is one of this layer's table names. Failures are logged only.
  void UpdateBackupTables(std::string_view table) const;

  // ---- cloud accounts ----
  Result<AddCloudAccountResponse> AddToCloudAccount(const AddCloudAccountRequest& req) const;
  Result<AddCloudAccountResponse> AddToCloudAccountWithTx(Tx& tx,
                                                          const AddCloudAccountRequest& req) const;
  Result<DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id) const;
  Result<DbCloudAccount> FindByNameInCloudAccountJournal(std::string_view name) const;
  Status DeleteFromCloudAccountJournal(CloudAccountIDT id) const;
  Status ModifyInCloudAccount(CloudAccountIDT id, const ModifyCloudAccountRequestT& req) const;
  Status ModifyInCloudAccountWithTx(Tx& tx, CloudAccountIDT id,
                                    const ModifyCloudAccountRequestT& req) const;
  Result<std::vector<DbCloudAccount>> GetAllInCloudAccountJournal() const;
  Result<bool> IsCloudAccountInUseByData(std::uint32_t id) const;

  // ---- tiers ----
  Result<DbTier> AddToTiersWithTx(Tx& tx, const DbTier& tier) const;
  Result<std::vector<DbTier>> GetMinimalTiersJournalInfo() const;
  Result<DbTier> FindByIDInTiersJournal(TierIDT id) const;
  Result<std::vector<DbTier>> FindByCloudIDInTiersJournal(CloudAccountIDT id) const;
  Result<DbTier> FindByTierInTiersJournal(std::string_view agentID,
                                          std::string_view primaryVolume) const;
  Result<DbTierView> FindByIDInTiersView(TierIDT id) const;
  Result<DbTierView> FindByTierNameInTiersView(std::string_view agentName,
                                               std::string_view primaryVolume) const;
  Status DeleteFromTiersWithTx(Tx& tx, TierIDT id) const;
  Status ModifyInTiersJournal(TierIDT id, const ModifyTierRequestT& req) const;
  Status ModifyInTiersWithTx(Tx& tx, TierIDT id, const ModifyTierRequestT& req) const;
  Status MarkTierDeactive(TierIDT id) const;
  Result<std::vector<DbTierView>> GetAllInTiersView() const;
  Result<std::vector<DbTierView>> GetCloudInTiersView() const;
  Result<std::vector<DbTierView>> GetSHVInTiersView() const;
  Result<std::vector<DbTierStatusView>> GetAllInTiersStatusView() const;
  Result<bool> IsCloudAccountUsedByTiers(CloudAccountIDT id) const;
  Result<bool> IsPolicyUsedByTiers(PolicyIDT id) const;
  Result<std::vector<PingEpochsDBResp>> GetAllEpochs() const;

  // The deadline of the tier status list.
  static constexpr std::chrono::seconds kTierStatusDeadline{10};

 private:
  Status ModifyTiers(Tx* tx, TierIDT id, const ModifyTierRequestT& req) const;
  Status ModifyCloudAccount(Tx* tx, CloudAccountIDT id, const ModifyCloudAccountRequestT& req,
                            bool withServiceFile) const;
  Result<AddCloudAccountResponse> ClassifyAddFailure(const AddCloudAccountRequest& req,
                                                     const ErrorT& insertErr) const;
  Result<std::vector<DbTierView>> ListTiersView(std::string_view operation,
                                                std::string_view fetchText, std::string_view sql,
                                                std::string_view failure, int columns) const;

  std::atomic<std::shared_ptr<const DBState>> state_;
};

// The process-wide handle, created on first use.
SqlDB& Instance();

// Dialect-dependent texts of the journals, public so that both dialects can
// be checked as values.
namespace sqltext {
inline constexpr std::string_view kObjectInsert =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
    "usecount) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kChunkInsert =
    "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
std::string_view ChunkToObjectWithTime(DatastoreType t);
std::string_view DecrementUseCount(DatastoreType t);
// The chunk-row lookup that waits for a transaction still writing the row.
std::string_view ChunkRowLocked(DatastoreType t);
std::string_view ForceDeleteObjects(DatastoreType t);
// The arguments of ForceDeleteObjects in placeholder order.
Args ForceDeleteArgs(DatastoreType t, std::uint32_t tier, std::int64_t limit);
std::string_view UpdateEncryptPolicy(DatastoreType t);
std::string_view TierStatusList(DatastoreType t);
// The insert text with the dialect's identity suffix (MSSQL).
std::string WithIdentity(DatastoreType t, std::string_view insert);
// The UPDATE built from a request's change flags, with its arguments; an
// empty text when no flag is set.
struct Update {
  std::string sql;
  Args args;
};
Update ModifyCloudAccount(CloudAccountIDT id, const ModifyCloudAccountRequestT& req,
                          bool withServiceFile);
Update ModifyTier(TierIDT id, const ModifyTierRequestT& req);
}  // namespace sqltext

}  // namespace tessaline::db
