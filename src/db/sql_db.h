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
// cloud_account_journal.cc, tiers_journal.cc, agents_journal.cc,
// policies_journal.cc, run_history_journal.cc, metadata_journal.cc,
// file_journal.cc).
//
// Every operation answers a coded error (platform/error.h) or the driver's
// error as the comment beside it says; before Init, and after Fini, every one
// answers ErrDBAccessFailed "The database is not initialised".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/conn_settings.h"
#include "src/db/records.h"
#include "src/platform/tls/tls_settings.h"

namespace tessaline::db {

using platform::ErrorT;
using platform::Result;
using platform::Status;

struct MetadataInfo;  // metadata_info.h
// The statements, cursors and transactions of the layer (sql.h) and the
// state one Init builds (sql_db_state.h) stay inside the layer: a program
// that uses the handle only names them.
class Connector;
class KeptStmt;
class Rows;
class Tx;
struct DBState;

// An answer that keeps what was read before a failure: the rows of a listing
// that broke off part-way, or the -1 of a flag that could not be read. `Err`
// is ok when the operation succeeded; `Value` is meaningful either way.
template <class T>
struct Partial {
  Partial() = default;
  Partial(T value) : Value(std::move(value)) {}               // NOLINT: implicit by design
  Partial(platform::ErrorT error) : Err(std::move(error)) {}  // NOLINT
  Partial(T value, platform::ErrorT error) : Value(std::move(value)), Err(std::move(error)) {}

  bool ok() const { return Err.ok(); }

  T Value{};
  platform::Status Err;
};

struct InitOptions {
  // The product database; tests use their own names.
  std::string database = std::string(kProductDatabase);
  PoolLimits limits;
  HostSwitch hosts = HostSwitch::FromEnv();
  // The bound of each read and write of a MySQL connection (0: none).
  std::chrono::seconds ioTimeout = DBIOTimeoutFromEnv();
  // Whether a MySQL connection asks a Galera node for causal reads.
  bool causalReads = DBCausalReadsFromEnv();
  // The TLS versions of the MySQL path.
  std::function<platform::tls::TLSSettings()> tlsSettings = [] {
    return platform::tls::readTLSConfig("server");
  };
  // When set, wraps the driver of the database's pool: tests put a driver
  // that injects faults between the layer and a real server.
  std::function<std::unique_ptr<Connector>(std::unique_ptr<Connector>)> wrapConnector;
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

  // Inserts and returns the identity of the new row (a kept statement, a text
  // on the pool, a text in the transaction); the driver's error on failure.
  Result<std::int64_t> InsertWrapperStmt(const KeptStmt& stmt, const Args& args) const;
  Result<std::int64_t> InsertWrapperQuery(std::string_view sql, const Args& args) const;
  Result<std::int64_t> InsertWrapperTx(Tx& tx, std::string_view sql, const Args& args) const;

  // ---- chunk and object journals ----
  // Records a new object (use count 1) and its chunk in one transaction.
  // Failure: ErrDBAccessFailed "Init Object journal failed" or
  // ErrAddingChunkFailed, or the driver's error of begin and commit.
  Status AddtoObjectandChunkJournal(const UUID& chunkID, const UUID& objectID, std::uint32_t source,
                                    std::uint32_t target, std::string_view bucket,
                                    std::int64_t size, std::string_view hash,
                                    std::int64_t keyID) const;
  // The two halves of it, in the caller's transaction.
  Status AddtoObjectJournalwithTx(Tx& tx, const UUID& objectID, std::uint32_t source,
                                  std::uint32_t target, std::string_view bucket, std::int64_t size,
                                  std::string_view hash, std::int64_t keyID) const;
  Status AddtoChunkJournalwithTx(Tx& tx, const UUID& chunkID, const UUID& objectID) const;
  // The object of a tier, account and container with that checksum; none:
  // NotFound and no error. Failure: ErrDBAccessFailed "Error fetching objectId
  // for checksum: <hash>".
  Result<ObjectByChecksum> RetrieveObjectInfoByCheckSum(std::uint32_t source, std::uint32_t target,
                                                        std::string_view bucket,
                                                        std::string_view hash) const;
  // Points a new chunk at an existing object with the new use count, in one
  // transaction; failures as AddtoObjectandChunkJournal.
  Status UpdateObjectAndChunkJournalOnDeDup(const UUID& objectID, const UUID& chunkID,
                                            std::int64_t useCount) const;
  // Sets the object's use count. Failure: ErrDBAccessFailed.
  Status UpdateUsageCountOnObject(const UUID& objectID, std::int64_t useCount) const;
  Status UpdateUsageCountOnObjectWithTx(Tx& tx, const UUID& objectID, std::int64_t useCount) const;
  // The object of a chunk (the time variant with the chunk's time in UTC).
  // Failure, a missing chunk included: ErrDBAccessFailed "chunk retrieval
  // error ..."; the time variant answers ErrNoSuchEntry "Deleted Chunk" for a
  // use count of 0 or less.
  Result<ChunkObject> RetrieveObjectfromChunk(const UUID& chunkID) const;
  Result<ChunkObjectWithTime> RetrieveObjectfromChunkWithTimestamp(const UUID& chunkID) const;
  // The object id of a chunk / an object's row / its account and container;
  // the driver's error on failure (a missing row included).
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkID) const;
  Result<std::string> GetObjectID(std::string_view chunkID) const;
  Result<ObjectDetail> GetObjectDetails(std::string_view objectID) const;
  Result<ObjectLocation> GetObjectfromJournal(const UUID& objectID) const;
  // Lowers the use count of each chunk's object by one, all or nothing.
  // Failure: ErrDBAccessFailed (or the commit's error, logged with the
  // counts then stored).
  Status DeletefromChunkJournal(const std::vector<Chunk>& chunks) const;
  Status DecreaseUseCountinChunkJournalwithTx(const std::vector<FileChunkInfo>& chunks,
                                              Tx& tx) const;
  // Removes an object row and, through the cascade, its chunk row; an unknown
  // object succeeds. Failure: ErrDBAccessFailed (a file row still naming the
  // chunk included).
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
  // Cursors of (chunk id, object id), or of (object id). Failure:
  // ErrDBAccessFailed. The server keeps the rows of the unused chunks and
  // hands them over in batches, so that a reader may take its time over
  // each (DB::QueryKeptOnServer).
  Result<Rows> GetUnUsedChunksfromJournal() const;
  Result<Rows> GetChunksAndObjectsByTierID(std::uint32_t tier) const;
  Result<Rows> GetObjectsByTierID(std::uint32_t tier) const;
  // The canonical texts of those of `ids` that an object row names (one
  // query per 1000 ids). Failure: ErrDBAccessFailed.
  Result<std::set<std::string>> ExistingObjectIDs(std::span<const UUID> ids) const;
  // Removes every object of the tier in batches of 20000, in one
  // transaction. Failure: ErrDBAccessFailed.
  Status ForceDeleteFromObjectJournal(std::uint32_t tier) const;
  Status ForceDeletefromObjectJournalwithTxandLimit(Tx& tx, std::uint32_t tier,
                                                    std::int64_t limit) const;

  // ---- encryption journals ----
  // Per-chunk data keys: store one, read one (failure: ErrInternalError),
  // check that a key is stored exactly once, delete one in a transaction;
  // otherwise the driver's error on failure.
  Status AddtoEncryptJournal(std::int64_t id, std::string_view key) const;
  Result<std::string> GetKeyfromEncryptJournal(std::int64_t id) const;
  Status CheckEncryptIDfromEncryptJournal(std::string_view value) const;
  Status DeletefromEncryptJournalwithTx(std::string_view id, Tx& tx) const;
  // Pool keys: read one (failure: ErrInternalError), add or replace one in a
  // transaction (the driver's error).
  Result<std::string> GetKeyfromEncryptPool(std::int64_t id) const;
  Status AddtoEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const;
  Status UpdateEncryptPoolwithTx(std::int64_t id, std::string_view key, Tx& tx) const;
  // No policy stored: an empty optional and no error.
  Result<std::optional<CryptPolicy>> GetEncryptPolicy() const;
  // Stores the policy as the current one and appends it to the history.
  // Failure: the driver's error, or ErrDBAccessFailed / ErrDBUpdateFailed
  // (transactional form).
  Status UpdateEncryptPolicy(const CryptPolicy& policy) const;
  Status UpdateEncryptPolicyTr(const CryptPolicy& policy, Tx& tx) const;
  // `table` is one of this layer's table names. Failures are logged only.
  void UpdateBackupTables(std::string_view table) const;

  // ---- cloud accounts ----
  // Adds an account and answers its id. Failure: ErrDuplicateClAccount when
  // the name is taken, else ErrDBAccessFailed.
  Result<AddCloudAccountResponse> AddToCloudAccount(const AddCloudAccountRequest& req) const;
  Result<AddCloudAccountResponse> AddToCloudAccountWithTx(Tx& tx,
                                                          const AddCloudAccountRequest& req) const;
  // An account by id / by name. No row: ErrUnknownClAccount; other failures
  // ErrDBAccessFailed.
  Result<DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id) const;
  Result<DbCloudAccount> FindByNameInCloudAccountJournal(std::string_view name) const;
  // Deletes an account. Unknown: ErrUnknownClAccount; other failures (an
  // account still in use included) ErrDBAccessFailed.
  Status DeleteFromCloudAccountJournal(CloudAccountIDT id) const;
  // Changes the flagged fields (none flagged: nothing runs). Unknown account:
  // ErrUnknownClAccount; failure or no row changed: ErrDBAccessFailed.
  Status ModifyInCloudAccount(CloudAccountIDT id, const ModifyCloudAccountRequestT& req) const;
  Status ModifyInCloudAccountWithTx(Tx& tx, CloudAccountIDT id,
                                    const ModifyCloudAccountRequestT& req) const;
  // Every account, newest first / whether objects are stored in it. Failure:
  // ErrDBAccessFailed.
  Result<std::vector<DbCloudAccount>> GetAllInCloudAccountJournal() const;
  Result<bool> IsCloudAccountInUseByData(std::uint32_t id) const;

  // ---- tiers ----
  // Adds a tier in the transaction and answers it with its id. Failure:
  // ErrDuplicateClTier for a taken agent and volume, else ErrDBAccessFailed.
  Result<DbTier> AddToTiersWithTx(Tx& tx, const DbTier& tier) const;
  // Tier rows and view rows: every tier (id, account, container,
  // encryption), those of an account, one by id or by agent and volume.
  // No row: ErrUnknownClTier; other failures ErrDBAccessFailed.
  Result<std::vector<DbTier>> GetMinimalTiersJournalInfo() const;
  Result<DbTier> FindByIDInTiersJournal(TierIDT id) const;
  Result<std::vector<DbTier>> FindByCloudIDInTiersJournal(CloudAccountIDT id) const;
  Result<DbTier> FindByTierInTiersJournal(std::string_view agentID,
                                          std::string_view primaryVolume) const;
  Result<DbTierView> FindByIDInTiersView(TierIDT id) const;
  Result<DbTierView> FindByTierNameInTiersView(std::string_view agentName,
                                               std::string_view primaryVolume) const;
  // Deletes a tier in the transaction. Unknown: ErrUnknownClTier; other
  // failures ErrDBAccessFailed.
  Status DeleteFromTiersWithTx(Tx& tx, TierIDT id) const;
  // Changes the flagged fields / marks the tier inactive. Unknown tier:
  // ErrUnknownClTier; failure or no row changed: ErrDBAccessFailed.
  Status ModifyInTiersJournal(TierIDT id, const ModifyTierRequestT& req) const;
  Status ModifyInTiersWithTx(Tx& tx, TierIDT id, const ModifyTierRequestT& req) const;
  Status MarkTierDeactive(TierIDT id) const;
  // The tiers view: every tier, the cloud tiers, the shadow-volume tiers;
  // the status list with each tier's latest run (under a 10 s deadline).
  // Failure: ErrDBAccessFailed.
  Result<std::vector<DbTierView>> GetAllInTiersView() const;
  Result<std::vector<DbTierView>> GetCloudInTiersView() const;
  Result<std::vector<DbTierView>> GetSHVInTiersView() const;
  Result<std::vector<DbTierStatusView>> GetAllInTiersStatusView() const;
  // Whether a tier uses the account / the policy; the tiers' epochs other
  // than empty. The driver's error on failure.
  Result<bool> IsCloudAccountUsedByTiers(CloudAccountIDT id) const;
  Result<bool> IsPolicyUsedByTiers(PolicyIDT id) const;
  Result<std::vector<PingEpochsDBResp>> GetAllEpochs() const;

  // ---- agents (policy_agents) ----
  // Adds the agent and answers it. When the insert fails and an agent of that
  // name exists, its host and capabilities are refreshed instead (their
  // failure: ErrDBUpdateFailed); otherwise ErrDBAccessFailed "Error adding to
  // agents table, Agent: "<name>"" with the insert's error as cause.
  Result<DbAgent> AddToAgentsListJournal(const DbAgent& agent) const;
  // The agent by id / by name. No row: ErrUnknownAgent "Queried agent not
  // found in HLX"; other failures ErrDBAccessFailed "Error occurred during
  // query DB".
  Result<DbAgent> FindByAgentIDInAgentsListJournal(std::string_view id) const;
  Result<DbAgent> FindByAgentNameInAgentsListJournal(std::string_view name) const;
  // Sets the host / the capabilities (joined text) of the named agent; an
  // unknown name changes nothing. Failure: ErrDBUpdateFailed "Error occurred
  // during updating DB".
  Status UpdateAgentHostInfoInListJournal(std::string_view name, std::string_view host) const;
  Status UpdateAgentCapabilitiesInListJournal(std::string_view name,
                                              std::string_view capabilities) const;
  // Every agent. Failure: ErrDBAccessFailed "Error occurred during DB access
  // for listing", with the agents read before a row that could not be read.
  Partial<std::vector<DbAgent>> GetAllInAgentsListJournal() const;
  // Deletes the agent. Unknown id: ErrUnknownAgent "Requested agent not found
  // in HLX"; other failures ErrDBAccessFailed "Error occurred during DB access
  // for delete".
  Status DeleteFromAgentsListJournal(std::string_view id) const;
  // Removes every agent. Failure (an agent that a tier still names
  // included): ErrDBAccessFailed "Error truncating table policy_agents" or
  // its prepare and row-count variants.
  Status DeleteAllFromAgentsListJournal() const;

  // ---- policies (policy_policies) ----
  // Adds the policy (its id ignored) and answers it with the new id. Failure:
  // ErrDuplicatePolicy when the name is taken, else ErrDBAccessFailed "Error
  // adding policy to HLX, Policy Name: "<name>""; the insert's error is the
  // cause. With a transaction the insert runs in it.
  Result<DbPolicy> AddToPoliciesJournal(const DbPolicy& policy) const;
  Result<DbPolicy> AddToPoliciesJournalTx(const DbPolicy& policy, Tx* tx) const;
  // The first policy of that name whatever its status (master id and status
  // not read) / the policy by id. No row: ErrUnknownPolicy "Queried policy not
  // found in HLX"; other failures ErrDBAccessFailed "Error occurred during
  // query DB".
  Result<DbPolicy> FindByPolicyNameInPoliciesJournal(std::string_view name) const;
  Result<DbPolicy> FindByPolicyIDInPoliciesJournal(PolicyIDT id) const;
  // The active policies, newest first, without the master policy. Failure:
  // ErrDBAccessFailed "Error occurred during query DB for policies" (or "...
  // during scan rows for policies").
  Result<std::vector<DbPolicy>> GetAllFromPoliciesJournal() const;
  // True when no active policy has this name; the driver's error on failure.
  Result<bool> CheckForUniqueName(std::string_view name) const;
  // The number of rows of every status; the driver's error on failure.
  Result<std::int64_t> GetPolicyCount() const;
  // Marks the policy, the policies of its master and its master deleted
  // (status 3); deleting a master marks its versions too. Unknown id: ErrUnknownPolicy "Requested
  // policy not found in HLX"; other failures ErrDBAccessFailed "Error occurred during DB access for
  // delete".
  Status DeleteFromPolicyListJournal(PolicyIDT id) const;
  // Changes the flagged fields (none flagged: nothing runs), in `tx` when
  // given. No such policy: ErrUnknownPolicy "Requested policy not found in
  // HLX, Policy ID: <id>"; failure or no row changed: ErrDBAccessFailed
  // "Error updating policy in HLX, Policy ID: <id>".
  Status ModifyInPolicyListJournal(PolicyIDT id, const ModifyPolicyRequestT& req, Tx* tx) const;
  // Writes name, description and rules; answers them with the id. Failures
  // as ModifyInPolicyListJournal.
  Result<DbPolicy> UpdateInPolicyListJournal(PolicyIDT id, const DbPolicy& policy) const;
  // Points every tier of policy `from` at policy `to`, in the transaction.
  // Failure: ErrDBAccessFailed "Error updating tier from old policyID <from>
  // to new PolicyID <to> in HLX".
  Status UpdatePolicyIDinTier(PolicyIDT from, PolicyIDT to, Tx& tx) const;
  // Adds the global "ALL FILES POLICY" master row (every call adds one); the
  // driver's error on failure.
  Status InitGlobalFilesPolicy() const;
  // True when a tier of the account uses the container; the driver's error
  // on failure.
  Result<bool> CheckBucketNameExistsRefCloudID(const DbCloudAccount& account,
                                               std::string_view container) const;

  // ---- run history (policy_runhistory) and integrity run history ----
  // Adds a run (start and end times to whole seconds, last update = start)
  // and answers it with its id. Failure: ErrDBAccessFailed "Error adding new
  // run details to HLX, cloud-tier: <tier>".
  Result<DbRunHistory> AddToRunHistoryJournal(const DbRunHistory& run) const;
  // The run by id (policy id not read). No row: ErrUnknownRunInfo "Queried run
  // details not found in HLX"; other failures ErrDBAccessFailed "Error
  // occurred during query DB".
  Result<DbRunHistory> FindByRunIDInRunHistory(RunIDT id) const;
  // The tier's running / stopped run. None: ErrNoRunningJobs; other failures
  // ErrDBAccessFailed "Error occurred during query DB".
  Result<DbRunHistory> FindRunningJobInRunHistory(TierIDT tier) const;
  Result<DbRunHistory> FindStoppedJobInRunHistory(TierIDT tier) const;
  // The newest completed run of the tier that was no recall estimate (only
  // ID set; 0 when there is none). Failure: ErrDBAccessFailed.
  Result<DbRunHistory> FindLastCompletedJobInRunHistory(TierIDT tier) const;
  // Up to `count` runs after (ascending) or before (descending) run `run` of
  // tier `tier` (0: any), and whether the rows ended. Failure:
  // ErrDBAccessFailed "Error accessing run history table in HLX, cloud tier
  // ID: <tier>" or "Error retrieving information from run history".
  struct RunHistoryPage {
    std::vector<DbRunHistory> Runs;
    bool EndReached = false;
  };
  Result<RunHistoryPage> GetPartlyFromRunHistory(TierIDT tier, RunIDT run, bool ascending,
                                                 std::uint16_t count) const;
  // Applies the flagged changes to the run (none flagged: nothing runs; an
  // unknown run changes nothing). Failure: ErrDBAccessFailed "Error updating
  // run history table in HLX, runID: <run>". In a transaction every flag
  // applies too, the two estimates included: a flagged change is never
  // dropped while the call reports success.
  Status ModifyInRunHistory(RunIDT run, const ModifyRunInfoRequestT& req) const;
  Status ModifyInRunHistorywithTx(Tx& tx, RunIDT run, const ModifyRunInfoRequestT& req) const;
  // Status "completed" with its end time (and the estimates when not 0).
  Status CompleteJobInRunHistory(RunIDT run, TimePoint end, std::uint64_t estimatedSpace,
                                 std::uint8_t estimateForRecall) const;
  // Status, details and times; the end time unless the run is "Yet to Start"
  // or "running"; the stop source when not empty.
  Status UpdateJobStatusInRunHistory(RunIDT run, std::string_view status, std::string_view details,
                                     TimePoint at, std::string_view stopSource) const;
  Status UpdateJobFailureInRunHistory(RunIDT run, std::string_view status, std::string_view details,
                                      TimePoint at) const;
  Status IncrementInstanceInRunHistory(RunIDT run) const;
  // Adds the counts to the migrated (or deleted) counters.
  Status UpdateFileCountDataSizeInRunHistory(RunIDT run, std::uint64_t files, std::uint64_t size,
                                             bool migrated) const;
  // Every "running" run becomes "failed" with "Failed due to HLX crash/stop".
  // Failure: ErrDBAccessFailed.
  Status FailAllRunningJobsInRunHistory() const;
  // The tier, cloud account, container and encryption flag of the run. No
  // row: ErrUnknownRunInfo; other failures ErrDBAccessFailed.
  struct RunSourceTarget {
    TierIDT TierID = 0;
    CloudAccountIDT CloudAccountID = 0;
    std::string Container;
    bool Encrypted = false;
  };
  Result<RunSourceTarget> GetSourceAndTargetDetails(RunIDT run) const;
  // True when the tier has runs and its newest run migrated files.
  Result<bool> IsRunHistoryExistsForTierAndFilesMigrated(TierIDT tier) const;
  // Counts; the driver's error on failure (the account count:
  // ErrDBAccessFailed).
  Result<bool> CheckForPolicyIDInRHist(PolicyIDT id) const;
  Result<std::int64_t> GetCountInRHist() const;
  Result<std::int64_t> CountRunningHistoryStatusFroAccountid(CloudAccountIDT id) const;
  // The latest run of each tier whose status is one of `statuses` (at least
  // one; none: ErrInvalidInput), for one agent or for all. Failure:
  // ErrDBAccessFailed, with the rows read before a row that could not be
  // read.
  Partial<std::vector<DbRunIDTierIDPair>> GetCloudTiersListForAgentWithStatus(
      std::string_view agent, const std::vector<std::string>& statuses) const;
  Partial<std::vector<TierInfoWithLatestRunDetailT>> GetCloudTiersListWithStatus(
      const std::vector<std::string>& statuses) const;
  // Deletes the tier's runs in the transaction. Failure: ErrDBAccessFailed.
  Status DeletefromRunHistoryForTierIDwithTx(Tx& tx, TierIDT tier) const;
  // Integrity runs: a new one, the end of the "Running" ones, their last
  // update. Failure: ErrDBAccessFailed.
  Status AddToIntegrityRunHistoryJournal(std::string_view status) const;
  Status UpdateIntegrityStausInRunHistory(std::string_view status) const;
  Status UpdateIntegrityLastUpdateInRunHistory() const;
  // The last-update time of the newest "Running" integrity run, read as the
  // stored text and parsed as RFC 3339 (on MySQL the stored text is UTC
  // without a zone, so "Z" is added). The driver's or the parse error on
  // failure.
  Result<TimePoint> GetLastModifiedTimeForIntegrityRunningHistory() const;
  // Whether an integrity run is "Running" (none: false, no error).
  Result<bool> CheckRunningHistoryStatusForIntegrity() const;

  // ---- metadata journal and file-status monitor ----
  // Writes / rewrites an entry (an unknown id rewrites nothing). Failure:
  // ErrDBAccessFailed "New entry insertion into metadata journal failed, ..."
  // / "Updation into metadata journal failed, ...".
  Status AddtoMetadataJournal(std::string_view fileID, std::uint32_t source,
                              std::string_view parentID, std::string_view name, bool isFile,
                              std::string_view metadata) const;
  Status UpdateMetadataJournal(std::string_view fileID, std::uint32_t source,
                               std::string_view parentID, std::string_view name, bool isFile,
                               std::string_view metadata) const;
  // Fills `info` (FileID set) from its row. Failure, no row or metadata that
  // is not a JSON object included: ErrDBAccessFailed "Metadata journal
  // retrieval error, ..." (decoding: cause ErrUnmarshallingFailed).
  Status RetrievefromMetadataJournal(MetadataInfo& info) const;
  // No error when the entry exists; else ErrDBAccessFailed "Fileid <id> not
  // found".
  Status CheckFileIDfromMetadataJournal(std::string_view fileID) const;
  // Whether the entry exists / its name / its parent ids; the driver's error
  // on failure (no row included for the name and the parents).
  Result<bool> CheckFileId(std::string_view fileID) const;
  Result<std::string> GetNameByID(std::string_view fileID) const;
  Result<std::vector<std::string>> GetParentId(std::string_view fileID) const;
  // The path of a file: the directory below "root", the file's name and the
  // directory names from the top down to the parent, ending with an empty
  // text. Failure (a missing entry or a parent chain that loops included):
  // ErrDBAccessFailed "Unknown error accessing DB".
  struct FileInfo {
    std::string Top;
    std::string Name;
    std::vector<std::string> Dirs;
  };
  Result<FileInfo> GetFileInfo(std::string_view fileID) const;
  // The primary volume of the file's tier / the host of its agent. Failure:
  // ErrDBAccessFailed.
  Result<std::string> GetVolFromFileID(std::string_view fileID) const;
  Result<std::string> GetAgentFromFileID(std::string_view fileID) const;
  // Cursor of the file ids of a tier. Failure: ErrDBAccessFailed.
  Result<Rows> GetFileIDsFromMetaDataJournalByTierID(std::uint32_t tier) const;
  // Whether a file (not a directory) of the tier exists. Failure:
  // ErrDBAccessFailed "Unknown error accessing DB" (or "sourceID doesn't
  // match").
  Result<bool> IsSourceInUse(std::uint32_t tier) const;
  // Deletes the entry in the transaction. Failure: ErrDBAccessFailed.
  Status DeletefromMetadataJournalwithTx(std::string_view fileID, Tx& tx) const;
  // Deletes the tier's entries in batches of `limit` rows in the transaction;
  // the driver's error on failure.
  Status DeletefromMetadataJournalForTierIDwithTxandLimit(Tx& tx, std::int64_t limit,
                                                          std::uint32_t tier) const;
  // Moves or renames the entry. Failure: ErrDBAccessFailed "Error occurred
  // while updating metadata for <id>".
  Status UpdateMetadataShv(std::string_view fileID, std::string_view parentID,
                           std::string_view name) const;
  // The shadow-volume flag of a directory; -1 with the driver's error when it
  // cannot be read (a file, which has none, included). Setting it twice
  // succeeds.
  Partial<int> GetIsSHVProcessed(std::string_view fileID) const;
  Status SetIsSHVProcessed(std::string_view fileID) const;
  // Watches a file until `until` (a second watch fails) / stops watching it
  // (an unwatched file succeeds). Failure: ErrDBAccessFailed "Failed to
  // insert into file monitor" / "Failed to delete entry from file monitor".
  Status WatchFileForModify(std::string_view fileID, TimePoint until) const;
  Status UnWatchFileForModify(std::string_view fileID) const;
  // Whether the file is watched, and how often; the driver's error on
  // failure.
  struct WatchCount {
    bool Watched = false;
    std::int64_t Count = 0;
  };
  Result<WatchCount> CheckforTTLFileID(std::string_view fileID) const;
  // Removes the monitor entries of the tier's files in batches of `limit`;
  // the driver's error on failure.
  Status DeletefromFileStatusMonitor(std::int64_t limit, std::uint32_t tier) const;
  // The expired monitor entries, oldest deadline first, 50 from `offset`.
  // Failure: ErrDBAccessFailed "Error occurred while querying for files for
  // status check".
  Result<std::vector<FileT>> GetAllFilesForStatusCheck(int offset) const;

  // ---- file journal and tier clean-up ----
  // Writes a file's chunk list, all or nothing; the driver's error on
  // failure.
  Status AddtoFileJournal(const UUID& fileID, const std::vector<FileChunkInfo>& chunks) const;
  // The file's chunks / its time text (unknown file: empty, no error); the
  // driver's error on failure (the time query: ErrDBAccessFailed).
  Result<std::vector<FileChunkInfo>> RetrievefromFileJournal(std::string_view fileID) const;
  Result<std::string> RetrieveFileTimestamp(std::string_view fileID) const;
  // The file's time text (as RetrieveFileTimestamp) and its number of chunk
  // rows. Unknown file or any failure: ErrDBAccessFailed "File retrieval
  // error ..." with the driver's error (no rows included) as cause.
  struct FileDetails {
    std::string Time;
    std::int64_t Chunks = 0;
  };
  Result<FileDetails> RetrieveFileDetails(std::string_view fileID) const;
  // The file's chunks by offset with their objects' checksums. Failure:
  // ErrDBAccessFailed.
  Result<std::vector<ChunkInfo>> GetChunkInfoForFile(std::string_view fileID) const;
  // Pages of at most 1000 ids from `offset`, in id order; a shorter page is
  // the last. The driver's error on failure.
  Result<std::vector<std::string>> GetChunkIDs(std::string_view fileID, int offset) const;
  Result<std::vector<std::string>> GetChildrenFileIds(std::string_view parentID, int offset) const;
  Result<std::vector<std::string>> GetFileIdsAssociateWithTier(std::string_view agentName,
                                                               std::string_view primaryVolume,
                                                               int offset) const;
  // Rows of the file journal; the driver's error on failure.
  Result<std::uint64_t> GetCountFromFileJournal() const;
  // Cursor of the ids of the files that name the chunk. Failure:
  // ErrDBAccessFailed.
  Result<Rows> GetDanglingFilesFromFileJournal(std::string_view chunkID) const;
  // Deletes a file's rows in the transaction; the driver's error on failure.
  Status DeletefromFileJournalwithTx(std::string_view fileID, Tx& tx) const;
  // Deletes a file's metadata (when asked) and rows in one transaction, and
  // its monitor entry. The driver's or the metadata delete's error.
  Status DeletefromAllJournals(std::string_view fileID, const std::vector<FileChunkInfo>& chunks,
                               bool deleteMetadata) const;
  // Called for each object once its rows are gone, so that the caller
  // removes it from its store. It runs inside the clean-up: keep it short
  // (hand the object to a queue).
  using RemovedObjectSink = std::function<void(const RemovedObject&)>;
  // Removes everything of the tier from the file, metadata, monitor, chunk
  // and object journals, file by file and object by object in short
  // transactions: the metadata and files of the tier, then the tier's
  // objects with the files left naming them. A chunk that a file of another
  // tier still names stays, its object moving to that tier. The first
  // failure is answered (ErrDBAccessFailed); what was removed stays removed.
  Status ForceDeleteFromAllJournals(std::uint32_t tier,
                                    const RemovedObjectSink& removed = {}) const;
  Status ForceDeleteFromMetaDataAndFileJournals(std::uint32_t tier) const;
  Status DeleteDanglingFiles(std::uint32_t tier, const RemovedObjectSink& removed = {}) const;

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
// The arguments of ForceDeleteObjects (and of the other tier-wide batch
// deletes, which bind the same two values) in placeholder order.
Args ForceDeleteArgs(DatastoreType t, std::uint32_t tier, std::int64_t limit);
// The object rows among `n` ids, one placeholder each (both dialects).
std::string ObjectIDsIn(std::size_t n);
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
