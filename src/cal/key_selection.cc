// Key selection: the policy cache, pool and per-chunk keys, key lookup and
// the policy-change subscription.

#include "src/cal/key_selection.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <optional>
#include <utility>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/security/crypt.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
namespace mq = platform::mq;
using platform::ErrorT;
using platform::New;
using platform::Ok;

// The default argument is evaluated at the call site, so a log line carries the location of the
// code that logs and not of this helper.
clog::LogFields Crypt(std::string_view module = clog::mod::kData,
                      std::source_location where = std::source_location::current()) {
  return clog::LogFields(module, clog::op::kCrypt, where);
}

clog::LogFields Crypt(const ErrorT& err,
                      std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, clog::op::kCrypt, err, where);
}

// Reads exactly eight bytes from the highest index down, so bytes[0] ends in the lowest eight
// bits: 01 02 followed by six zero bytes gives 0x0201, which is 513.
std::uint64_t LittleEndian64(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes reports success only as 1; with any other result the buffer must not be used as an
  // id.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return New(codes::ErrInternalError, "Failed to generate a random encryption id");
  }
  return Ok();
}

}  // namespace

std::array<std::uint8_t, 16> ObjectIDBytes(const db::UUID& objectID) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  // Holds the first digit of a pair until its partner arrives; -1 means that no digit is waiting.
  int high = -1;
  for (char c : objectID.String()) {
    int d = HexDigit(c);
    if (d < 0) continue;  // the dashes
    if (high < 0) {
      high = d;
      continue;
    }
    // The digits '3' and 'f' give 0x3f. The bound ignores digits past the sixteenth byte, and a
    // shorter text leaves the remaining bytes 0.
    if (n < bytes.size()) bytes[n++] = static_cast<std::uint8_t>((high << 4) | d);
    high = -1;
  }
  return bytes;
}

std::uint16_t PoolIndex(const std::array<std::uint8_t, 16>& objectID, std::uint16_t poolSize) {
  std::uint64_t sum = LittleEndian64(objectID.data()) + LittleEndian64(objectID.data() + 8);
  // With 5 in byte 0, 7 in byte 8 and zeros elsewhere, a pool of 10 gives 12 % 10 = slot 2. The
  // remainder is below poolSize, so the cast loses nothing.
  return static_cast<std::uint16_t>(sum % poolSize);
}

std::int64_t PerChunkKeyID(std::array<std::uint8_t, 8> random) {
  // Byte 7 becomes the most significant one, so this bit is the sign. It leaves 63 random bits,
  // and even eight zero bytes give a negative id, the smallest 64-bit value.
  random[7] |= 0x80;
  return static_cast<std::int64_t>(LittleEndian64(random.data()));
}

EncryptPolicyCache::EncryptPolicyCache(const db::SqlDB& database)
    : EncryptPolicyCache(database, Options{}) {}

EncryptPolicyCache::EncryptPolicyCache(const db::SqlDB& database, Options options)
    : db_(database), options_(std::move(options)) {}

// The subscribed handler captures this, so the consumer is closed before the members that the
// handler uses are destroyed.
EncryptPolicyCache::~EncryptPolicyCache() { StopEncPolicyNotify(); }

// Returns a copy, so a caller keeps working on one consistent set of values while another thread
// reloads the policy.
db::CryptPolicy EncryptPolicyCache::Cached() const {
  std::shared_lock lock(mu_);
  return policy_;
}

void EncryptPolicyCache::Reset() {
  std::unique_lock lock(mu_);
  policy_ = db::CryptPolicy{};
  loaded_.store(false);
}

// The flag is read without the lock first: two callers that both find the
// cache not loaded both read the policy, and only the first copies it.
Status EncryptPolicyCache::LoadPolicy() {
  if (loaded_.load()) return Ok();
  // The query runs before the lock is taken, so readers of Cached() do not wait for the database.
  // After a failure loaded_ stays false and the next call tries again.
  auto read = db_.GetEncryptPolicy();
  if (!read.ok()) {
    Crypt(read.error()).Errorf("Failed to get Encrypt Info from DB, err: {}", read.error());
    return read.error();
  }
  std::unique_lock lock(mu_);
  if (!loaded_.load()) {
    // Without a policy row the cache keeps the values it had.
    if (read->has_value()) policy_ = **read;
    // Set even when no row was found, so later calls do not query again until a notification or
    // Reset() clears the flag.
    loaded_.store(true);
  }
  return Ok();
}

Result<EncryptInfo> EncryptPolicyCache::FromPool(const db::UUID& objectID,
                                                 const db::CryptPolicy& policy) const {
  // PoolIndex divides by the pool size, so an empty pool has to be turned away first.
  if (policy.Poolsize == 0) {
    return New(
        codes::ErrEncryptPolicyNotFound,
        fmt::format("Encryption policy version {} has a key pool of size 0", policy.Version));
  }
  std::uint16_t index = PoolIndex(ObjectIDBytes(objectID), policy.Poolsize);
  std::int64_t encID = db::GenEncIDForPool(policy.Version, index);
  std::optional<ErrorT> last;
  // With the default options this makes up to five reads with four pauses of 500 ms between them,
  // about two seconds of waiting. The last failed read is not followed by a pause.
  for (int attempt = 1; attempt <= options_.poolAttempts; ++attempt) {
    auto key = db_.GetKeyfromEncryptPool(encID);
    if (key.ok()) return EncryptInfo{encID, std::move(*key)};
    last = std::move(key).error();
    if (attempt == options_.poolAttempts) break;
    // When the context ends the wait, the caller gets the error of the last read, not one about
    // the context.
    if (options_.ctx.Sleep(options_.poolPause) != platform::ContextErr::kNone) break;
  }
  // Only reached when poolAttempts is below 1, because the loop then never ran and there is no
  // read error to return.
  if (!last.has_value()) {
    return New(codes::ErrInternalError,
               fmt::format("Failed to get encKey for the encryptID from pool: {}", encID));
  }
  return *std::move(last);
}

Result<EncryptInfo> EncryptPolicyCache::PerChunk(const db::CryptPolicy& policy) const {
  std::array<std::uint8_t, 8> random{};
  Status drawn = options_.randomBytes ? options_.randomBytes(random) : RandomBytes(random);
  if (!drawn.ok()) return drawn.error();
  std::int64_t encID = PerChunkKeyID(random);
  auto key = security::GenerateEncryptKey(policy.EncKeySize);
  if (!key.ok()) return key.error();

  // The key is handed out only once the journal holds it; data sealed under an unrecorded key
  // could not be opened again through its id.
  Status stored = db_.AddtoEncryptJournal(encID, *key);
  if (stored.ok()) return EncryptInfo{encID, std::move(*key)};
  // The insert may have failed because the id exists already (or its reply
  // was lost after the row was written): then the key under it is the one.
  auto existing = db_.GetKeyfromEncryptJournal(encID);
  if (!existing.ok()) {
    Crypt().Errorf("Failed ot insert id/key: {} {}\n", encID, "");
    // Reports why the insert failed; the error of the follow-up lookup is dropped.
    return stored.error();
  }
  Crypt().Infof("Reused encID:{} as it already exists", encID);
  // Returns the key from the journal and discards the newly generated one, since later lookups of
  // this id will find the journal's key.
  return EncryptInfo{encID, std::move(*existing)};
}

Result<EncryptInfo> EncryptPolicyCache::GetEncryptInfo(const db::UUID& objectID) {
  // The lambda gathers every early return into one result, so all failures pass through the single
  // error log below.
  auto info = [&]() -> Result<EncryptInfo> {
    Status loaded = LoadPolicy();
    if (!loaded.ok()) return loaded.error();
    db::CryptPolicy policy = Cached();
    switch (policy.EncMgmtType) {
      case kEncPool:
        return FromPool(objectID, policy);
      case kEncPerChunk:
        return PerChunk(policy);
      default:
        Crypt().Warnf("No Encryption policy configured, configuration required to encrypt data.");
        return New(codes::ErrEncryptPolicyNotFound, "No encryption policy found");
    }
  }();
  if (!info.ok()) {
    Crypt(info.error()).Errorf("Failed to get Encrypt Info, err: {}", info.error());
    return info;
  }
  Crypt(clog::mod::kPrest).Debugf("Returning from Get encrypt policy, encID:{}", info->encID);
  return info;
}

Result<std::string> EncryptPolicyCache::GetEncryptKey(std::int64_t encID) const {
  if (std::optional<std::string> kept = opened_.Get(encID)) {
    Crypt().Debugf("GetEncryptKey returned {}\n", "<nil>");
    return std::move(*kept);
  }
  // The sign alone picks the table, matching the bit that PerChunkKeyID sets. A key read here is
  // not kept yet; that waits for KeyOpened.
  auto key = encID < 0 ? db_.GetKeyfromEncryptJournal(encID) : db_.GetKeyfromEncryptPool(encID);
  if (key.ok()) {
    Crypt().Debugf("GetEncryptKey returned {}\n", "<nil>");
  } else {
    Crypt().Debugf("GetEncryptKey returned {}\n", key.error());
  }
  return key;
}

void EncryptPolicyCache::KeyOpened(std::int64_t encID, std::string_view key) const {
  opened_.Put(encID, key);
}

void EncryptPolicyCache::KeyFailed(std::int64_t encID) const { opened_.Drop(encID); }

Status EncryptPolicyCache::changedCryptPol(const mq::Message& /*message*/) {
  {
    // Takes the same lock as LoadPolicy, so the flag cannot change in the middle of its check and
    // copy. The old values stay in policy_ until a reload replaces them.
    std::unique_lock lock(mu_);
    loaded_.store(false);
  }
  Crypt().Debugf("Recieved Event notification, EncryptionPolicy");
  return Ok();
}

bool EncryptPolicyCache::InitEncPolicyNotify() {
  // Held through the whole setup, so concurrent calls create one consumer between them and the
  // later ones find it running.
  std::lock_guard lock(consumerMu_);
  if (consumer_ != nullptr) return true;
  auto consumer = mq::NewConsumer(options_.topic, {}, options_.attempts);
  if (!consumer.ok()) return false;  // logged by the client
  Status handled =
      (*consumer)->Handle([this](mq::Message m) -> Status { return changedCryptPol(m); });
  if (!handled.ok()) {
    Crypt(handled.error()).Errorf("Failed to handle {} notifications", options_.topic);
    (void)(*consumer)->Close();
    return false;
  }
  // Kept only after the handler is attached; after a failure consumer_ stays null and a later call
  // can try again.
  consumer_ = std::move(*consumer);
  return true;
}

void EncryptPolicyCache::StopEncPolicyNotify() {
  std::unique_ptr<mq::Consumer> consumer;
  {
    std::lock_guard lock(consumerMu_);
    // Moving the pointer out leaves consumer_ null, so a second stop does nothing, and Close()
    // runs without holding consumerMu_.
    consumer = std::move(consumer_);
  }
  if (consumer != nullptr) (void)consumer->Close();
}

Status EncryptPolicyCache::NotifyReachable(std::chrono::milliseconds timeout) {
  // The lock is held during the probe, so a concurrent stop cannot destroy the consumer while it
  // is in use.
  std::lock_guard lock(consumerMu_);
  if (consumer_ == nullptr) return ErrorT::Plain("the subscription is not running");
  return consumer_->Reachable(timeout);
}

EncryptPolicyCache& EncryptPolicy() {
  // Built on the first call, with initialization that the language makes safe across threads.
  static EncryptPolicyCache cache(db::Instance());
  return cache;
}

Result<EncryptInfo> GetEncryptInfo(const db::UUID& objectID) {
  return EncryptPolicy().GetEncryptInfo(objectID);
}

Result<std::string> GetEncryptKey(std::int64_t encID) {
  return EncryptPolicy().GetEncryptKey(encID);
}

Status changedCryptPol(const platform::mq::Message& message) {
  return EncryptPolicy().changedCryptPol(message);
}

void InitEncPolicyNotify() { (void)EncryptPolicy().InitEncPolicyNotify(); }

}  // namespace tessaline::cal
