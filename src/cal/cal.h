#pragma once
// The cloud abstraction layer: the one object between the chunk handlers and
// the cloud stores.
//
//   auto cal = cal::NewCAL();                       // pools, stores, consumer, producer
//   if (!cal.ok()) ...                              // fatal at start-up
//   UploadStartObjectInput in{&buf, bodyLength, checksum};
//   UploadStartObjectOutput out = (*cal)->ProcessUploadStartObject(ctx, in, tier, run);
//   ...
//   (*cal)->Stop();                                 // pools drain, consumer closes
//
// Every cloud operation is one task on one of the pools ("data" for uploads
// and deletions, "download worker" for downloads) and the caller waits for its
// single result. Failures travel in the output record's Err, never as a
// separate channel.
//
// The layer keeps two stores: ready provider objects by cloud-account id and
// tier facts by tier id. Both are filled at start, reloaded entry by entry
// when a "CloudAccounts" message names them, and read from the database on a
// miss, so an account or tier created after start-up is found at first use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/cal/key_selection.h"
#include "src/db/records.h"
#include "src/db/sql_db.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/context.h"
#include "src/platform/error.h"
#include "src/platform/mq/mq.h"
#include "src/platform/result.h"
#include "src/platform/worker_pool.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/registry.h"
#include "src/security/secrets.h"

namespace tessaline::cal {

using db::CloudAccountIDT;
using db::RunIDT;
using db::TierIDT;
using platform::ErrorT;

inline constexpr std::string_view kCloudAccountsTopic = "CloudAccounts";
// The largest chunk that is stored.
inline constexpr std::size_t kMaxChunkSize = 4194304;

// ---- records exchanged with the handlers ----

using db::Chunk;

// Body of the two agent deletion routes.
struct DeleteChunk {
  RunIDT RunID = 0;
  std::vector<Chunk> ChunkIDs;
};

struct DeleteChunkObjectsInput {
  std::vector<Chunk> Chunks;
  RunIDT RunID = 0;
};

struct DeleteChunkObjectsOutput {
  std::optional<ErrorT> Err;
};

struct DownloadObjectInput {
  Chunk chunk;
};

// On success: Checksum is the SHA-256 hex of the chunk bytes, BufPtr the pool
// buffer holding them (size() is the chunk length) and Data a view over them.
// The caller owns BufPtr and returns it to the pool after writing the
// response. On failure only Err is set.
using DownloadObjectOutput = providers::DownloadObjectOutput;

// BufPtr is the caller's pool buffer; its first `Length` bytes are the chunk.
// The task may overwrite the buffer (sealing happens in place), so the caller
// must not read it afterwards. The buffer stays the caller's.
struct UploadStartObjectInput {
  platform::PooledBuffer* BufPtr = nullptr;
  std::size_t Length = 0;
  int dataType = 0;  // not set by this service
  std::string CheckSum;
  // The Base64 MD5 of the Length bytes when the caller hashed them as they
  // arrived; empty, the upload hashes them itself.
  std::string BodyMD5;
};

struct UploadStartObjectOutput {
  std::optional<ErrorT> Err;
  Chunk chunk;
};

// The message of the "CloudAccounts" topic and the add/modify route.
struct AddModifyCloudAccountRequest {
  bool IsAdd = false;
  CloudAccountIDT ClAcID = 0;
  TierIDT TierID = 0;
};

// An account to check before the management side stores it; the secrets
// arrive in plain text, are used for the check only and never kept.
struct ValidateCloudAccountInput {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;
  std::string ServiceAccountInfo;
  std::string ProjectID;
};

struct ValidateCloudAccountOutput {
  std::optional<ErrorT> Err;
};

// A container name to check against a stored account.
using ValidateCloudStorageResrcNameInput = providers::ValidateCloudStorageResrcNameInput;

struct ValidateCloudStorageResrcNameOutput {
  std::optional<ErrorT> Err;
};

// The time a validation waits for the store to answer its ping.
inline constexpr std::chrono::seconds kValidationPingTimeOut{180};

// Validations running at once unless TESSALINE_MAX_VALIDATIONS says
// otherwise.
inline constexpr int kDefaultMaxValidations = 16;

// What an upload needs of a tier.
struct TierInfo {
  CloudAccountIDT CloudAccId = 0;
  std::string CloudStorageResrcName;
  std::uint8_t Encryption = 0;
};

// The provider code of a cloud-account type: "AWSS3" and "S3OTH" 1, "Azure"
// 4, every other type 8.
int ProviderCode(std::string_view accountType);

// ---- settings ----

struct CALOptions {
  // Workers of "data" and "download worker" (DATA_THREADS sets both) and of
  // "Data Event". NewCAL refuses a count below 1.
  int dataWorkers = 200;
  int downloadWorkers = 50;
  int eventWorkers = 10;
  // Workers of "validation", which runs the account and container-name
  // validations (TESSALINE_MAX_VALIDATIONS sets it, and with it the REST
  // admission of the validation routes). A validation waits on a store the
  // caller names, for up to the ping's time-out; on a pool of its own it
  // never holds a worker that uploads and deletions need, and never waits
  // behind them either. NewCAL refuses a count below 1.
  int validationWorkers = kDefaultMaxValidations;

  // The database and the key selection the layer works with; null means the
  // process-wide ones (db::Instance(), EncryptPolicy()). Both must outlive
  // the layer.
  const db::SqlDB* database = nullptr;
  EncryptPolicyCache* encryptPolicy = nullptr;
  // What opens the accounts' stored secrets; null means the master key's.
  std::shared_ptr<const security::CryptOps> crypt;

  // The account-update topic and how hard the consumer and the producer try
  // to reach the brokers.
  std::string cloudAccountsTopic = std::string(kCloudAccountsTopic);
  platform::mq::Attempts attempts;

  // Extra trusted authorities: CLOUD_CA_BUNDLE_NAME names a file in
  // `caDirectory` whose certificates are appended to `systemCABundle` at
  // start, those already there left out (so repeated starts add nothing).
  // The bundle is replaced through a temporary file renamed over it and
  // keeps its mode. Empty name: nothing is touched.
  std::string caBundleName;
  std::string caDirectory = "/certs/rootCAs/";
  std::string systemCABundle = "/etc/ssl/ca-bundle.pem";

  // Immediate deletion: lookups of a chunk's object before giving up, and
  // the pause after each failed one.
  int objectLookupAttempts = 5;
  std::chrono::milliseconds objectLookupPause{50};

  // Where the stores' clients connect.
  providers::StoreEndpoints stores;
  // Tests only: the store of an account instead of the one it names (see
  // providers::ProviderDeps).
  std::function<std::shared_ptr<providers::ObjectStore>(const db::DbCloudAccount&)> storeForTests;

  // The defaults, DATA_THREADS, TESSALINE_MAX_VALIDATIONS,
  // CLOUD_CA_BUNDLE_NAME and the stores' endpoints applied; read by the
  // service when it starts.
  static CALOptions FromEnvironment();
};

// Where the gateway update reads and writes, and what its script may see.
// TESSALINE_GATEWAY_CONFIG, TESSALINE_GATEWAY_RESTART_SCRIPT and
// TESSALINE_GATEWAY_SCRIPT_ENV override the defaults (read by the service
// when it starts).
struct GatewayPaths {
  std::string configFile = "/configuration/config";
  std::string restartScript = "/envoy/restart_sidecar_envoy.sh";
  // Names of the service's environment variables the script is given beside
  // PATH, LANG and LC_*; it sees no other (the service's environment holds
  // credentials).
  std::vector<std::string> scriptEnv;

  static GatewayPaths FromEnvironment();
};

// ---- the layer ----

class CAL {
 public:
  explicit CAL(CALOptions options);
  ~CAL();
  CAL(const CAL&) = delete;
  CAL& operator=(const CAL&) = delete;

  std::unique_ptr<platform::WorkerPool> CloudBrokers;       // "data"
  std::unique_ptr<platform::WorkerPool> DownloadBrokers;    // "download worker"
  std::unique_ptr<platform::WorkerPool> EventWorkers;       // "Data Event"
  std::unique_ptr<platform::WorkerPool> ValidationWorkers;  // "validation"
  std::string CloudAccType;                                 // unused by this service

  // Fills both stores from the database (custom CA step first).
  platform::Status InitCloudAccountStore();

  // Reload one entry from the database, under the store's lock.
  void AddUpdateCloudAccount(CloudAccountIDT id);
  void AddUpdateTierInfo(TierIDT id);
  // Handler of the "CloudAccounts" topic.
  platform::Status AddtoCloudAccount(const platform::mq::Message& message);

  // The entry, read from the database on a miss; nullopt when there is none.
  std::optional<providers::CloudProvider> GetCloudObjectByID(CloudAccountIDT id);
  std::optional<TierInfo> GetTierInfoById(TierIDT id);

  // The chunk operations. The upload writes into in.BufPtr.
  UploadStartObjectOutput ProcessUploadStartObject(const platform::Context& ctx,
                                                   UploadStartObjectInput& in, TierIDT tierID,
                                                   RunIDT runID);
  DownloadObjectOutput ProcessDownloadObject(const platform::Context& ctx,
                                             const DownloadObjectInput& in);
  DeleteChunkObjectsOutput ProcessDeleteChunkObjects(const platform::Context& ctx,
                                                     const DeleteChunkObjectsInput& in);
  DeleteChunkObjectsOutput ProcessDeleteChunkObjectsImmediate(const DeleteChunkObjectsInput& in);
  // Checks an account's endpoint and credentials ("AWSS3", "S3OTH", "Azure"
  // or "GCS" exactly) by building a store from the input alone and pinging
  // it, as a task on "validation". Wrong type, refused credentials or a
  // store that does not answer: ErrUnknownClAccount. Changes nothing. The
  // ping ends at its time-out or at the end of `ctx` (the caller's request
  // deadline), whichever comes first.
  ValidateCloudAccountOutput ProcessValidateCloudAccount(const platform::Context& ctx,
                                                         const ValidateCloudAccountInput& in);
  // Checks a container name against the stored account, with the validator
  // of the input's type ("AWSS3" and "S3OTH" S3, "Azure", any other GCS), as
  // a task on "validation", bounded by `ctx` as well. The validator's error
  // is the output's.
  ValidateCloudStorageResrcNameOutput ProcessValidateCloudStorageResrcName(
      const platform::Context& ctx, const ValidateCloudStorageResrcNameInput& in);

  // Removes one object: its rows from the journals first (a row of another
  // table that still names the chunk refuses that, and then nothing goes),
  // then the object from its container. A failed store delete after the
  // rows went is logged and leaves an unreferenced object; the rows stay
  // when the account's store cannot be asked at all.
  platform::Status DeleteFromCloudAndDb(std::string_view objectID, std::string_view chunkID);
  // The sweep's form: the rows go only while the object's use count is
  // still 0. True when this call removed them and the object; false (no
  // error) when the object was kept: taken up again in the meantime, or its
  // rows already removed by another instance's sweep or a deletion, which
  // also removes the object, so that it is never deleted twice.
  platform::Result<bool> DeleteUnusedFromCloudAndDb(std::string_view objectID,
                                                    std::string_view chunkID);

  // Stops the pools ("data", "download worker", "Data Event",
  // "validation"), closes the consumer and the producer. Idempotent.
  void Stop();

  // The stores of the accounts loaded so far, by account (for the
  // readiness pings).
  std::vector<std::pair<CloudAccountIDT, providers::CloudProvider>> KnownStores();
  // Whether the "CloudAccounts" consumer runs and its brokers answer within
  // `timeout`.
  platform::Status ConsumerReachable(std::chrono::milliseconds timeout);
  // Whether every pool's dispatcher answers within `timeout` (each in
  // turn); the error names the first pool that does not.
  platform::Status PoolsAnswer(std::chrono::milliseconds timeout);

  const db::SqlDB& Database() const { return *db_; }
  EncryptPolicyCache& KeySelection() const { return *keys_; }
  const CALOptions& Options() const { return options_; }

 private:
  friend platform::Result<std::unique_ptr<CAL>> NewCAL(CALOptions options);

  enum class RowRule { kAny, kOnlyUnused };
  platform::Result<bool> RemoveObject(std::string_view objectText, std::string_view chunkText,
                                      RowRule rule);

  // The provider code of a chunk request's account; see download.cc.
  platform::Result<int> StoreProviderCode(const std::optional<providers::CloudProvider>& provider,
                                          CloudAccountIDT target) const;
  void StartPools();
  platform::Status StartConsumerAndProducer();
  void AppendCustomCA() const;
  // The refreshes without taking the lock (the caller holds it).
  void RefreshCloudAccountLocked(CloudAccountIDT id);
  void RefreshTierLocked(TierIDT id);
  providers::ProviderDeps Deps() const;

  CALOptions options_;
  const db::SqlDB* db_;
  EncryptPolicyCache* keys_;

  // Every chunk request reads both stores and almost none changes them, so
  // readers share the locks.
  std::shared_mutex accountsMu_;
  std::optional<std::map<CloudAccountIDT, providers::CloudProvider>> CloudAccountStore;
  std::shared_mutex tiersMu_;
  std::optional<std::map<TierIDT, TierInfo>> TierCloudAccStore;

  std::unique_ptr<platform::mq::Consumer> consumer_;
  std::unique_ptr<platform::mq::Producer> producer_;
  std::once_flag stopOnce_;
};

// Builds and starts the layer: pools, stores, the "CloudAccounts" consumer and
// the producer. A failure leaves nothing running. A worker count below 1
// (DATA_THREADS=0 or negative) fails with ErrInvalidInput before anything
// starts.
platform::Result<std::unique_ptr<CAL>> NewCAL(CALOptions options);

// The longest gateway URI accepted.
inline constexpr std::size_t kMaxGatewayUriBytes = 1024;

// Points the service's gateway at `uri`: runs the restart script with the URI
// and the local address, then replaces the configuration file (a temporary
// file renamed over it, mode 0644), one update at a time. The URI becomes a
// line of a file the sidecar may read as shell, and an argument of the
// script, so only http://HOST[:PORT][/PATH] or https://... is accepted, HOST
// a host name, a dotted IPv4 address or a bracketed IPv6 address, PATH of
// letters, digits and "-._/"; anything else is refused with ErrInputError
// "Invalid gateway URI" before the script runs, and so is a local address in
// the file that is not a host name or an address (ErrInternalError "Invalid
// local address in the gateway configuration"). The script starts with no
// signal blocked, so SIGTERM stops it, and with only PATH, the locale and the
// variables `paths.scriptEnv` names in its environment.
platform::Status ProcessGatewayInfo(const std::string& uri, const GatewayPaths& paths);

}  // namespace tessaline::cal
