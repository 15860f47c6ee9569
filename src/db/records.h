#pragma once
// The records the journals read and write. They are shared with the layers
// above (the cloud layer and the REST handlers use them as they are).

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/value.h"
#include "src/platform/result.h"

namespace tessaline::db {

using CloudAccountIDT = std::uint32_t;
using TierIDT = std::uint32_t;
using PolicyIDT = std::uint32_t;
using RunIDT = std::uint64_t;

// A UUID; written and compared as its 36-character lower-case text.
class UUID {
 public:
  UUID() { bytes_.fill(0); }
  // Parses the canonical 36-character form (either letter case) and the
  // 32-digit form; anything else fails.
  static platform::Result<UUID> Parse(std::string_view text);
  // Parse, or the all-zero UUID for text that is not one.
  static UUID ParseOrNil(std::string_view text);
  // A random (version 4) UUID.
  static UUID Random();
  std::string String() const;
  bool IsNil() const;
  bool operator==(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_;
};

// ---- chunk and object journals ----

struct Chunk {
  std::string ChunkID;
};

struct FileChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
};

struct ObjectDetail {
  std::string ObjectID;
  CloudAccountIDT Target = 0;
  std::string CloudStorageResrc;
  std::int64_t Size = 0;
};

// One row of the chunk-to-object lookup.
struct ChunkObject {
  UUID ObjectID;
  std::uint32_t Target = 0;
  std::string Bucket;
  std::int64_t KeyID = 0;
  std::int64_t UseCount = 0;
  std::uint64_t Size = 0;
};

// The same with the chunk's time: UTC, as the dialect's text (MySQL: the
// server's date-time text; MSSQL: RFC 3339).
struct ChunkObjectWithTime {
  UUID ObjectID;
  std::uint32_t Target = 0;
  std::string Bucket;
  std::int64_t KeyID = 0;
  std::string ChunkTime;
  std::int64_t UseCount = 0;
  std::uint64_t Size = 0;
};

struct ObjectByChecksum {
  UUID ObjectID;
  std::int64_t UseCount = 0;
  bool NotFound = false;
};

struct ObjectLocation {
  std::uint32_t Target = 0;
  std::string Bucket;
};

// ---- cloud accounts ----

struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;              // sealed bytes
  std::string ServiceAccountInfo;  // sealed bytes
  std::string ProjectID;
};

struct AddCloudAccountRequest {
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

struct AddCloudAccountResponse {
  CloudAccountIDT ID = 0;
};

struct ModifyCloudAccountRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool TypeChangeRequired = false;
  std::string Type;
  bool URIChangeRequired = false;
  std::string URI;
  bool RegionChangeRequired = false;
  std::string Region;
  bool SecKeyIDChangeRequired = false;
  std::string SecKeyID;
  bool SecKeyChangeRequired = false;
  std::string SecKey;
  bool ServiceFileChangeRequired = false;
  std::string ServiceAccountInfo;
  bool ProjectIDChangeRequired = false;
  std::string ProjectID;
};

// ---- tiers ----

struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  CloudAccountIDT CloudAccountID = 0;
  std::string CloudStorageResrcName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  std::uint8_t IsRecall = 0;
  std::string Schedule;
  TimePoint NextRun = kZeroTime;
  TimePoint NextStopRun = kZeroTime;
  std::string ShadowVolume;
  std::string Epoch;
};

struct DbTierView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string TargetName;
  std::string CloudStorageResrcName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  std::string PolicyName;
  std::uint8_t IsRecall = 0;
  std::string Schedule;
  std::string ShadowVol;
};

struct DbTierStatusView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::uint8_t Active = 0;
  TimePoint NextRun = kZeroTime;
  TimePoint NextStopRun = kZeroTime;
  RunIDT LastRunID = 0;
  std::string LastRunStatus;
  std::string LastErrorDetails;
  TimePoint StartTime = kZeroTime;
  TimePoint EndTime = kZeroTime;
  TimePoint LastUpdateTime = kZeroTime;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
};

struct ModifyTierRequestT {
  std::string SecondaryVolume;
  bool SecondaryVolumeChangeRequired = false;
  CloudAccountIDT CloudAccountID = 0;
  bool CloudAccountChangeRequired = false;
  std::string CloudStorageResrcName;
  bool CloudStorageResrcNameChangeRequired = false;
  std::string Region;
  bool RegionNameChangeRequired = false;
  std::uint8_t Encryption = 0;
  bool EncryptionChangeRequired = false;
  std::uint8_t Active = 0;
  bool ActiveChangeRequired = false;
  PolicyIDT PolicyID = 0;
  bool PolicyChangeRequired = false;
  std::uint8_t IsRecall = 0;
  bool IsRecallChangeRequired = false;
  std::string Schedule;
  bool ScheduleChangeRequired = false;
  TimePoint NextRun = kZeroTime;
  bool NextRunChangeRequired = false;
  TimePoint NextStopRun = kZeroTime;
  bool NextStopRunChangeRequired = false;
  std::string ShadowVolume;
  bool ShadowVolumeChangeRequired = false;
  std::string Epoch;
  bool EpochChangeRequired = false;
};

struct PingEpochsDBResp {
  std::string AgentID;
  std::string AgentName;
  std::string AgentHost;
  std::string VolumeName;
  std::string Epoch;
};

// ---- agents ----

// One file-server agent of policy_agents.
struct DbAgent {
  std::string AgentID;  // 36-character UUID text
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  // Stored joined with ","; an empty column reads as one empty item.
  std::vector<std::string> AgentCapabilities;
};

// ---- policies ----

struct DbPolicy {
  PolicyIDT PolicyID = 0;
  std::string PolicyName;
  std::string PolicyDesc;
  std::uint16_t Version = 0;
  std::string PolicyRules;  // JSON text
  PolicyIDT MasterID = 0;
  // 1 active, 3 deleted, 0 the global master policy.
  std::uint8_t Status = 0;
};

struct ModifyPolicyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool DescriptionChangeRequired = false;
  std::string Description;
  bool RulesChangeRequired = false;
  std::uint16_t Version = 0;  // not written by the modification
  std::string Rules;
  bool StatusChageRequired = false;
  std::uint8_t Status = 0;
};

// ---- run history ----

struct DbRunHistory {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  TimePoint StartTime = kZeroTime;
  TimePoint EndTime = kZeroTime;
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  TimePoint LastUpdateTime = kZeroTime;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;
};

// A partial update of one run: each flag set adds its clause.
struct ModifyRunInfoRequestT {
  bool InstanceChangeRequired = false;
  std::uint32_t InstanceDelta = 0;
  bool EndTimeChangeRequired = false;
  TimePoint EndTime = kZeroTime;
  bool LastUpdatedTimeChangeRequired = false;
  TimePoint LastUpdatedTime = kZeroTime;
  bool StatusChangeRequired = false;
  std::string Status;
  bool ErrorDetailsChangeRequired = false;
  std::string ErrorDetails;
  bool MigratedFileCountChangeRequired = false;
  std::uint64_t MigratedFileCountDelta = 0;
  bool MigratedDataSizeChangeRequired = false;
  std::uint64_t DataSizeDelta = 0;
  bool DeletedFileCountChangeRequired = false;
  std::uint64_t DeletedFileCountDelta = 0;
  bool DeletedDataSizeChangeRequired = false;
  std::uint64_t DeletedDataSizeDelta = 0;
  bool StopSourceChangeRequired = false;
  std::string StopSource;
  std::uint64_t EstimatedSpace = 0;
  bool EstimatedSpaceChangeRequired = false;
  std::uint8_t EstimateForRecall = 0;
  bool EstimateForRecallChangeRequired = false;
};

struct DbRunIDTierIDPair {
  RunIDT RunID = 0;
  TierIDT TierID = 0;
  bool operator==(const DbRunIDTierIDPair&) const = default;
};

struct LatestRunInfoT {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
};

struct TierInfoWithLatestRunDetailT {
  TierIDT TierID = 0;
  std::string AgentName;
  LatestRunInfoT RunInfo;
};

// ---- metadata and files ----

// A file watched for modification until Ttl.
struct FileT {
  std::string FileId;
  TimePoint Ttl = kZeroTime;
};

// One chunk of a file with its object's checksum.
struct ChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
  std::string Hash;
};

// An object whose rows a tier clean-up removed: the caller deletes it from
// its store (the rows go first, the object after them).
struct RemovedObject {
  std::string ObjectID;
  std::string ChunkID;
  CloudAccountIDT Target = 0;
  std::string Bucket;
};

// ---- encryption ----

// The encryption policy, stored as JSON in encrypt_policy.
struct CryptPolicy {
  std::uint8_t EncMgmtType = 0;  // 1: a key per chunk; 2: keys from the pool
  std::uint16_t Version = 0;
  std::uint16_t EncKeySize = 0;  // bits: 128 or 256 (0 means 256)
  std::uint16_t Poolsize = 0;
  bool operator==(const CryptPolicy&) const = default;
};

// {"encMgmtType":2,"version":3,"encryptKeySize":256,"encryptPoolSize":64}
std::string EncodeCryptPolicy(const CryptPolicy& p);
// Keys match without regard to letter case; unknown keys are ignored; a
// value of the wrong type, negative or out of range fails.
platform::Result<CryptPolicy> DecodeCryptPolicy(std::string_view json);

// The id of pool key `index` of policy `version`: 2 in the top byte, then
// the version, then the index, then 24 zero bits.
constexpr std::int64_t GenEncIDForPool(std::uint16_t version, std::uint16_t index) {
  return static_cast<std::int64_t>((std::uint64_t{2} << 56) | (std::uint64_t{version} << 40) |
                                   (std::uint64_t{index} << 24));
}

// Record texts in the "{a b c}" form of log lines. Byte-string fields (keys,
// sealed secrets) print as their length only.
std::string RecordText(const DbTierView& v);
std::string RecordText(const ModifyTierRequestT& r);
std::string RecordText(const CryptPolicy& p);

}  // namespace tessaline::db
