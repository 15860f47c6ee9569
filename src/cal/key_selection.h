#pragma once
// Key selection for encrypting tiers: which data key a new cloud object is
// sealed with, under which key id it is found again, and the key of a stored
// id.
//
//   auto info = cal::GetEncryptInfo(objectID);     // upload: id and key
//   auto key = cal::GetEncryptKey(chunk.EncKeyID); // download: key of an id
//
// The choice follows the encryption policy of the database. Its four values
// are cached per process and read again after every message on the
// "EncryptionPolicy" topic (InitEncPolicyNotify subscribes). Keys themselves
// are never cached: every call reads the key tables.
//
// Key ids: negative ids are per-chunk keys (core_encrypt_journal), positive
// ids with 2 in the top byte are pool keys (encrypt_pool), 0 is no key.
//
// No key ever reaches a log line: lines carry ids and errors only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "src/db/records.h"
#include "src/db/sql_db.h"
#include "src/platform/context.h"
#include "src/platform/mq/mq.h"
#include "src/platform/result.h"
#include "src/security/key_cache.h"

namespace tessaline::cal {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kEncryptionPolicyTopic = "EncryptionPolicy";

// Management types of the policy.
inline constexpr std::uint8_t kEncPerChunk = 1;
inline constexpr std::uint8_t kEncPool = 2;

// The key chosen for a new object and the id it is stored under.
struct EncryptInfo {
  std::int64_t encID = 0;
  std::string key;
};

// The 16 bytes of an object id, in the order of its text.
std::array<std::uint8_t, 16> ObjectIDBytes(const db::UUID& objectID);

// The pool slot of an object: the sum of the id's two halves, each read as a
// little-endian 64-bit number (the sum wraps), modulo the pool size, which
// must not be 0.
std::uint16_t PoolIndex(const std::array<std::uint8_t, 16>& objectID, std::uint16_t poolSize);

// A per-chunk key id from 8 random bytes: the top bit of the last byte is set
// and the bytes are read little-endian, so the id is always negative.
std::int64_t PerChunkKeyID(std::array<std::uint8_t, 8> random);

// The policy cache and the operations on it. One instance serves the process
// (EncryptPolicy()); tests build their own on their own database.
class EncryptPolicyCache {
 public:
  struct Options {
    // Reads of a pool key before giving up, and the pause after each failed
    // one. The pause ends early when `ctx` is done, and so do the reads.
    int poolAttempts = 5;
    std::chrono::milliseconds poolPause{500};
    platform::Context ctx;
    // The topic that announces policy changes, and how hard the consumer
    // tries to reach the brokers.
    std::string topic = std::string(kEncryptionPolicyTopic);
    platform::mq::Attempts attempts;
    // Where the random bytes of per-chunk key ids come from (OpenSSL's
    // generator unless a test needs a chosen id).
    std::function<Status(std::span<std::uint8_t>)> randomBytes;
  };

  // `database` must outlive the cache.
  explicit EncryptPolicyCache(const db::SqlDB& database);
  EncryptPolicyCache(const db::SqlDB& database, Options options);
  ~EncryptPolicyCache();
  EncryptPolicyCache(const EncryptPolicyCache&) = delete;
  EncryptPolicyCache& operator=(const EncryptPolicyCache&) = delete;

  // The id and the key for a new object.
  Result<EncryptInfo> GetEncryptInfo(const db::UUID& objectID);
  // The key stored under `encID`: per-chunk keys for negative ids, pool keys
  // for any other. A key that has opened a seal before (KeyOpened) comes
  // from memory; any other is read from the database.
  Result<std::string> GetEncryptKey(std::int64_t encID) const;
  // The key of `encID` opened a seal, so it is the one stored and is kept
  // for the next GetEncryptKey: keys never change once written. Only keys
  // proven this way are kept, so a key row that fails to open anything is
  // read again each time.
  void KeyOpened(std::int64_t encID, std::string_view key) const;
  // The key of `encID` did not open a seal: it is read again next time.
  void KeyFailed(std::int64_t encID) const;
  // Handler of the policy topic: the next GetEncryptInfo reads the policy
  // again. The message itself is not used.
  Status changedCryptPol(const platform::mq::Message& message);
  // Subscribes changedCryptPol to the policy topic. When the consumer cannot
  // be created (the message-queue client has logged why), the cache is only
  // read again after a restart. Returns whether the subscription is running.
  bool InitEncPolicyNotify();
  // Closes the subscription, if any. Idempotent.
  void StopEncPolicyNotify();
  // Whether the subscription runs and its brokers answer within `timeout`.
  Status NotifyReachable(std::chrono::milliseconds timeout);

  bool Loaded() const { return loaded_.load(); }
  // The cached policy (all zero before the first load).
  db::CryptPolicy Cached() const;
  // Back to the state of a new cache: not loaded, all values 0.
  void Reset();

 private:
  Status LoadPolicy();
  Result<EncryptInfo> FromPool(const db::UUID& objectID, const db::CryptPolicy& policy) const;
  Result<EncryptInfo> PerChunk(const db::CryptPolicy& policy) const;

  const db::SqlDB& db_;
  Options options_;

  mutable std::shared_mutex mu_;  // guards policy_ together with loaded_ changes
  db::CryptPolicy policy_;
  std::atomic<bool> loaded_{false};

  std::mutex consumerMu_;
  std::unique_ptr<platform::mq::Consumer> consumer_;

  // 1024 keys of 32 bytes: a pool's keys many times over and the per-chunk
  // keys of the chunks read most recently, in 32 KiB and some bookkeeping.
  static constexpr std::size_t kKeptKeys = 1024;
  mutable security::KeyCache opened_{kKeptKeys};
};

// The process-wide cache, on the process-wide database handle.
EncryptPolicyCache& EncryptPolicy();

// The operations of the process-wide cache.
Result<EncryptInfo> GetEncryptInfo(const db::UUID& objectID);
Result<std::string> GetEncryptKey(std::int64_t encID);
Status changedCryptPol(const platform::mq::Message& message);
void InitEncPolicyNotify();

}  // namespace tessaline::cal
