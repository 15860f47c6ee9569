// Key selection against the real MariaDB (pool keys, per-chunk keys, the
// policy cache) and the real Kafka (the policy-change subscription).

#include "src/cal/key_selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/security/crypt.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/support/peers_env.h"

namespace tessaline::cal {
namespace {

namespace codes = platform::codes;
namespace clog = platform::clog;
namespace mq = platform::mq;
using db::Bytes;
using db::CryptPolicy;
using db::MakeArgs;
using db::UUID;
using namespace std::chrono_literals;

// The object id whose first and last 8 bytes are `a` and `b`, little-endian.
UUID ObjectID(std::uint64_t a, std::uint64_t b) {
  // Writes each half low byte first, two hex digits per byte, so a = 100 and b = 30 give
  // 6400000000000000 followed by 1e00000000000000.
  std::string hex;
  for (std::uint64_t half : {a, b}) {
    for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", (half >> (8 * i)) & 0xff);
  }
  auto id = UUID::Parse(hex);
  // gtest's ASSERT macros need a function that returns void, so a failed parse is recorded with
  // EXPECT and a default UUID goes back to the caller.
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : UUID();
}

// A key of `size` bytes that tells its slot apart from every other slot.
std::string SlotKey(std::uint16_t version, std::uint16_t index, std::size_t size = 32) {
  // The fill byte is the index, then bytes 0 and 1 are overwritten, so slot 2 of version 3 gives
  // 00 03 02 02 and so on. The size must be at least 3 for the index to survive, and index and
  // version keep only their low 8 bits.
  std::string key(size, static_cast<char>(index));
  key[0] = '\0';  // keys are bytes, NUL included
  key[1] = static_cast<char>(version);
  return key;
}

// Base fixture for the tests of EncryptPolicyCache. It captures log lines in memory so that tests
// can check them, and has helpers that write policy, pool and journal rows without going through
// the cache.
class KeySelectionTest : public db::testing::MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    // ASSERT and GTEST_SKIP leave just the function they stand in, so a skip or fatal failure in
    // the base SetUp has to be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    clog::ResetForTesting();
    // The sink keeps `this`, so TearDown has to reset the logger before the fixture goes away. The
    // lock covers log calls made from other threads.
    clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    clog::ResetForTesting();
    MariaDBTest::TearDown();
  }

  // Default options but for a pause of 20 ms between pool reads, so a slot that stays missing
  // costs about four pauses, or 80 ms.
  EncryptPolicyCache::Options Quick() {
    EncryptPolicyCache::Options o;
    o.poolPause = 20ms;
    return o;
  }

  void WritePolicy(const CryptPolicy& policy) {
    Status s = db_.UpdateEncryptPolicy(policy);
    ASSERT_TRUE(s.ok()) << s.error().Error();
  }
  void AddPoolKey(std::int64_t id, const std::string& key) {
    Exec("INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)",
         MakeArgs(id, Bytes{key}));
  }
  void AddJournalKey(std::int64_t id, const std::string& key) {
    Exec("INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)",
         MakeArgs(id, Bytes{key}));
  }
  void FillPool(std::uint16_t version, std::uint16_t size) {
    for (std::uint16_t i = 0; i < size; ++i) {
      AddPoolKey(db::GenEncIDForPool(version, i), SlotKey(version, i));
    }
  }
  std::string JournalRows() { return Scalar("SELECT COUNT(*) FROM core_encrypt_journal"); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(logMu_);
    return lines_;
  }
  // Matches text anywhere in a captured line. It relies on Lines for locking and must not hold
  // logMu_ while calling it, because std::mutex is not recursive.
  bool Logged(std::string_view text) {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(KeySelectionTest, PoolModePicksTheSlotOfTheObjectID) {
  // The policy fields are the management type, the pool version, the key size in bits and the
  // number of pool slots.
  WritePolicy({kEncPool, 3, 256, 64});
  FillPool(3, 64);
  FillPool(4, 64);  // another version's keys are never chosen
  EncryptPolicyCache cache(db_, Quick());

  // The halves sum to 130: slot 2 of version 3.
  auto info = cache.GetEncryptInfo(ObjectID(100, 30));
  ASSERT_TRUE(info.ok()) << info.error().Error();
  // The id is written out as a literal, so a change to the id layout in GenEncIDForPool shows up
  // here; the computed ids in the loop below would follow such a change unnoticed.
  EXPECT_EQ(info->encID, 0x0200030002000000);
  EXPECT_EQ(info->key, SlotKey(3, 2));

  std::mt19937_64 random(std::random_device{}());
  std::set<std::int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    std::uint64_t a = random(), b = random();
    // The sum wraps at 2^64, which leaves the slot unchanged because 64 divides 2^64. With a =
    // 2^64 - 1 and b = 3 the sum wraps to 2 and the slot is 2, the same as for the full sum.
    std::uint16_t slot = static_cast<std::uint16_t>((a + b) % 64);
    auto got = cache.GetEncryptInfo(ObjectID(a, b));
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->encID, db::GenEncIDForPool(3, slot));
    EXPECT_EQ(got->key, SlotKey(3, slot));
    auto again = cache.GetEncryptKey(got->encID);
    ASSERT_TRUE(again.ok()) << again.error().Error();
    EXPECT_EQ(*again, got->key);
    ids.insert(got->encID);
  }
  // The chance that 50 random objects all hit different slots out of 64 is below one in 10^12, so
  // this does not fail by luck.
  EXPECT_LT(ids.size(), 50u);     // 50 objects on 64 slots: some share a key id
  EXPECT_EQ(JournalRows(), "0");  // pool mode stores no per-chunk key
  EXPECT_TRUE(
      Logged("Returning from Get encrypt policy, encID:" + std::to_string(0x0200030002000000)));
  EXPECT_TRUE(Logged("module=\"PREST\""));
  for (const auto& line : Lines()) {
    EXPECT_EQ(line.find(SlotKey(3, 2)), std::string::npos) << "a key reached the log: " << line;
  }
}

TEST_F(KeySelectionTest, PoolModeGivesUpAfterFiveReadsOfAMissingSlot) {
  WritePolicy({kEncPool, 7, 256, 8});
  EncryptPolicyCache::Options options = Quick();
  // A longer pause than Quick's makes the pauses measurable: five reads with four pauses between
  // them take at least 400 ms.
  options.poolPause = 100ms;
  EncryptPolicyCache cache(db_, options);
  auto start = std::chrono::steady_clock::now();
  auto info = cache.GetEncryptInfo(ObjectID(5, 0));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info.ok());
  std::int64_t id = db::GenEncIDForPool(7, 5);
  EXPECT_TRUE(info.error().Is(codes::ErrInternalError));
  EXPECT_EQ(info.error().Message(),
            fmt::format("Failed to get encKey for the encryptID from pool: {}", id));
  EXPECT_GE(took, 4 * 100ms);  // a pause between each two of the five reads
  EXPECT_TRUE(Logged("Failed to get Encrypt Info, err: " + info.error().Error()));
}

TEST_F(KeySelectionTest, PoolModeFindsASlotWrittenDuringTheRetries) {
  WritePolicy({kEncPool, 7, 256, 8});
  EncryptPolicyCache::Options options = Quick();
  // Reads fall at about 0, 1, 2, 3 and 4 s, and the row is written at about 0.1 s, well after the
  // first read and well before the second.
  options.poolPause = 1s;
  EncryptPolicyCache cache(db_, options);
  std::int64_t id = db::GenEncIDForPool(7, 5);
  // The slot appears after the first read has failed: the second or a later
  // read finds it (the reads span four seconds).
  db::DB writer = peer_->Direct(database_);
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)writer.Exec("INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)",
                      MakeArgs(id, Bytes{SlotKey(7, 5)}));
  });
  auto info = cache.GetEncryptInfo(ObjectID(5, 0));
  // Join before the first ASSERT, which can return from the test: destroying a std::thread that is
  // still joinable ends the process.
  late.join();
  ASSERT_TRUE(info.ok()) << info.error().Error();
  EXPECT_EQ(info->encID, id);
  EXPECT_EQ(info->key, SlotKey(7, 5));
}

TEST_F(KeySelectionTest, PoolRetriesStopWhenTheContextIsCancelled) {
  WritePolicy({kEncPool, 7, 256, 8});
  EncryptPolicyCache::Options options = Quick();
  // Four pauses of 30 s would take two minutes, so finishing within 10 s shows that a cancelled
  // context cuts the waiting short.
  options.poolPause = 30s;
  options.ctx = platform::Context().WithCancel();
  options.ctx.Cancel();
  EncryptPolicyCache cache(db_, options);
  auto start = std::chrono::steady_clock::now();
  auto info = cache.GetEncryptInfo(ObjectID(5, 0));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(codes::ErrInternalError));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(KeySelectionTest, PoolSizeZeroIsNoUsablePolicy) {
  // The slot is a sum modulo the pool size, which has no value for size 0, so the policy has to be
  // refused before a slot is computed.
  WritePolicy({kEncPool, 3, 256, 0});
  EncryptPolicyCache cache(db_, Quick());
  auto info = cache.GetEncryptInfo(UUID::Random());
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(codes::ErrEncryptPolicyNotFound)) << info.error().Error();
  EXPECT_NE(info.error().Message().find("size 0"), std::string::npos);
}

TEST_F(KeySelectionTest, PerChunkModeStoresANewKeyUnderANegativeID) {
  struct Case {
    std::uint16_t bits;
    std::size_t bytes;
  };
  // A size of 0 bits yields a 32-byte key, the same as 256.
  for (const Case& c : {Case{128, 16}, Case{256, 32}, Case{0, 32}}) {
    SCOPED_TRACE(c.bits);
    Exec("DELETE FROM encrypt_policy");
    WritePolicy({kEncPerChunk, 1, c.bits, 0});
    EncryptPolicyCache cache(db_, Quick());
    std::set<std::int64_t> ids;
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
      auto info = cache.GetEncryptInfo(UUID::Random());
      ASSERT_TRUE(info.ok()) << info.error().Error();
      EXPECT_LT(info->encID, 0);
      EXPECT_EQ(info->key.size(), c.bytes);
      auto stored = db_.GetKeyfromEncryptJournal(info->encID);
      ASSERT_TRUE(stored.ok()) << stored.error().Error();
      EXPECT_EQ(*stored, info->key);
      ids.insert(info->encID);
      keys.insert(info->key);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(keys.size(), 3u);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM encrypt_pool"), "0");
}

TEST_F(KeySelectionTest, PerChunkModeRefusesAnUnsupportedKeySize) {
  WritePolicy({kEncPerChunk, 1, 192, 0});
  EncryptPolicyCache cache(db_, Quick());
  auto info = cache.GetEncryptInfo(UUID::Random());
  ASSERT_FALSE(info.ok());
  // The expected text comes from the key generator itself, so the cache has to pass its error on
  // unchanged. The empty journal shows that no row is written when no key could be made.
  EXPECT_EQ(info.error().Error(), security::GenerateEncryptKey(192).error().Error());
  EXPECT_EQ(JournalRows(), "0");
}

// Random bytes chosen by the test, so that the id of the new key is known.
std::function<Status(std::span<std::uint8_t>)> Draws(std::array<std::uint8_t, 8> bytes) {
  // The lambda holds its own copy of the array and gives the same 8 bytes on each call. The span
  // passed to it must have room for all 8.
  return [bytes](std::span<std::uint8_t> out) -> Status {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return platform::Ok();
  };
}

TEST_F(KeySelectionTest, PerChunkModeReusesAnIDThatExistsAlready) {
  WritePolicy({kEncPerChunk, 1, 256, 0});
  std::array<std::uint8_t, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 0x88};
  std::int64_t id = PerChunkKeyID(bytes);
  // Takes the id that the fixed bytes will produce, so the cache's own new key collides with this
  // row.
  AddJournalKey(id, SlotKey(9, 9));
  EncryptPolicyCache::Options options = Quick();
  options.randomBytes = Draws(bytes);
  EncryptPolicyCache cache(db_, options);
  auto info = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(info.ok()) << info.error().Error();
  EXPECT_EQ(info->encID, id);
  // The stored key has to win over a freshly generated one: data encrypted with a key that was
  // never stored could not be decrypted through the id.
  EXPECT_EQ(info->key, SlotKey(9, 9));
  EXPECT_EQ(JournalRows(), "1");
  EXPECT_TRUE(Logged(fmt::format("Reused encID:{} as it already exists", id)));
}

TEST_F(KeySelectionTest, PerChunkModeReturnsTheInsertErrorWhenTheKeyCannotBeStoredOrFound) {
  WritePolicy({kEncPerChunk, 1, 256, 0});
  std::array<std::uint8_t, 8> bytes = {9, 8, 7, 6, 5, 4, 3, 0x82};
  EncryptPolicyCache::Options options = Quick();
  options.randomBytes = Draws(bytes);
  EncryptPolicyCache cache(db_, options);
  // Without its table neither the insert nor the lookup can succeed.
  Exec("DROP TABLE core_encrypt_journal");
  auto info = cache.GetEncryptInfo(UUID::Random());
  ASSERT_FALSE(info.ok());
  // The insert's own error comes back, naming the table, and not the general internal error code.
  EXPECT_FALSE(info.error().Is(codes::ErrInternalError)) << info.error().Error();
  EXPECT_NE(info.error().Error().find("core_encrypt_journal"), std::string::npos)
      << info.error().Error();
  EXPECT_TRUE(Logged(fmt::format("Failed ot insert id/key: {} ", PerChunkKeyID(bytes))));
}

TEST_F(KeySelectionTest, NoUsablePolicyFailsWithPolicyNotFound) {
  struct Case {
    const char* name;
    std::optional<CryptPolicy> policy;
  };
  const std::vector<Case> cases = {
      {"empty table", std::nullopt},
      {"management type 0", CryptPolicy{0, 1, 256, 64}},
      {"management type 3", CryptPolicy{3, 1, 256, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM encrypt_policy");
    if (c.policy) WritePolicy(*c.policy);
    EncryptPolicyCache cache(db_, Quick());
    auto info = cache.GetEncryptInfo(UUID::Random());
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(codes::ErrEncryptPolicyNotFound)) << info.error().Error();
    EXPECT_EQ(info.error().Message(), "No encryption policy found");
    // A read that finds no usable policy still counts as loaded, so the flag tells that the table
    // was read and not that encryption can go ahead.
    EXPECT_TRUE(cache.Loaded());
  }
  EXPECT_TRUE(Logged("No Encryption policy configured, configuration required to encrypt data."));
  EXPECT_TRUE(Logged("level=\"warning\""));
  EXPECT_EQ(JournalRows(), "0");
}

TEST_F(KeySelectionTest, PolicyIsReadAgainOnlyAfterAChangeNotification) {
  WritePolicy({kEncPerChunk, 1, 128, 0});
  EncryptPolicyCache cache(db_, Quick());
  auto first = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(first.ok()) << first.error().Error();
  // The key length reveals the policy in force: 16 bytes for the 128-bit one, 32 for the 256-bit
  // one.
  EXPECT_EQ(first->key.size(), 16u);

  // A new policy in the table changes nothing until the notification.
  WritePolicy({kEncPerChunk, 2, 256, 0});
  for (int i = 0; i < 3; ++i) {
    auto cached = cache.GetEncryptInfo(UUID::Random());
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->key.size(), 16u);
  }
  EXPECT_EQ(cache.Cached(), (CryptPolicy{kEncPerChunk, 1, 128, 0}));

  ASSERT_TRUE(cache.changedCryptPol({}).ok());
  // The handler drops the loaded flag and does not load the new policy itself; the next
  // GetEncryptInfo does that.
  EXPECT_FALSE(cache.Loaded());
  EXPECT_TRUE(Logged("Recieved Event notification, EncryptionPolicy"));
  auto after = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->key.size(), 32u);
  EXPECT_EQ(cache.Cached(), (CryptPolicy{kEncPerChunk, 2, 256, 0}));

  // With the policy gone, a re-read keeps the values the cache had.
  Exec("DELETE FROM encrypt_policy");
  ASSERT_TRUE(cache.changedCryptPol({}).ok());
  auto kept = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(kept.ok()) << kept.error().Error();
  EXPECT_EQ(kept->key.size(), 32u);
  EXPECT_TRUE(cache.Loaded());

  // Reset forgets them.
  cache.Reset();
  auto none = cache.GetEncryptInfo(UUID::Random());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(codes::ErrEncryptPolicyNotFound));
}

TEST_F(KeySelectionTest, KeyLookupReadsOnlyTheTableOfTheIDsSign) {
  // Per-chunk ids are negative and pool ids are not. The rows below are planted so that a lookup
  // in the wrong table returns a wrong key, or finds a key where an error is expected.
  std::int64_t negative = PerChunkKeyID({1, 1, 1, 1, 1, 1, 1, 1});
  std::int64_t pool = db::GenEncIDForPool(3, 1);
  // Each id also sits in the other table, under another key.
  AddJournalKey(negative, SlotKey(1, 1));
  AddPoolKey(negative, SlotKey(2, 2));
  AddPoolKey(pool, SlotKey(3, 3));
  AddJournalKey(pool, SlotKey(4, 4));
  // And each of these only in the table its sign does not select.
  std::int64_t negativeOnlyInPool = PerChunkKeyID({2, 2, 2, 2, 2, 2, 2, 2});
  std::int64_t poolOnlyInJournal = db::GenEncIDForPool(3, 2);
  AddPoolKey(negativeOnlyInPool, SlotKey(5, 5));
  AddJournalKey(poolOnlyInJournal, SlotKey(6, 6));

  EncryptPolicyCache cache(db_, Quick());
  // A case without a key expects failure with the message in error; with a key, error is not
  // looked at. Id 0 is not negative, so it goes to the pool table.
  struct Case {
    std::int64_t id;
    std::optional<std::string> key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {negative, SlotKey(1, 1), ""},
      {pool, SlotKey(3, 3), ""},
      {negativeOnlyInPool, std::nullopt,
       fmt::format("Failed to get encKey for the encryptID: {}", negativeOnlyInPool)},
      {poolOnlyInJournal, std::nullopt,
       fmt::format("Failed to get encKey for the encryptID from pool: {}", poolOnlyInJournal)},
      {0, std::nullopt, "Failed to get encKey for the encryptID from pool: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto key = cache.GetEncryptKey(c.id);
    if (c.key) {
      ASSERT_TRUE(key.ok()) << key.error().Error();
      EXPECT_EQ(*key, *c.key);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(Logged("GetEncryptKey returned <nil>"));
}

// The subscription to policy changes, on the Kafka peer's plaintext listener.
class PolicyNotifyTest : public KeySelectionTest {
 protected:
  void SetUp() override {
    KeySelectionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kafka_ = tessaline::testing::ReadPeerEnv("kafka");
    if (kafka_.empty()) GTEST_SKIP() << "Kafka peer not started";
    ::unsetenv("ZK_URI");  // broker settings from the environment
    ::setenv("KAFKA_URI", kafka_["KAFKA_URI"].c_str(), 1);
    ::setenv("KAFKA_SECURE_MODE", "No", 1);
    std::random_device rd;
    // Process id and random number keep runs that share a broker off each other's messages.
    topic_ = fmt::format("tessaline-policy-{}-{}", ::getpid(), rd());
  }
  void TearDown() override {
    ::unsetenv("KAFKA_URI");
    ::unsetenv("KAFKA_SECURE_MODE");
    KeySelectionTest::TearDown();
  }
  EncryptPolicyCache::Options Notified() {
    EncryptPolicyCache::Options o = Quick();
    o.topic = topic_;
    o.attempts.attempts = 1;
    o.attempts.pause = 100ms;
    o.attempts.metadataRetries = 2;
    o.attempts.metadataBackoff = 200ms;
    o.attempts.metadataTimeout = 5s;
    return o;
  }
  // Waits (up to 30 s) for the cache to drop its policy.
  static bool BecomesNotLoaded(const EncryptPolicyCache& cache) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (cache.Loaded()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::map<std::string, std::string> kafka_;
  std::string topic_;
};

TEST_F(PolicyNotifyTest, AMessageOnThePolicyTopicMarksTheCacheNotLoaded) {
  auto producer = mq::NewProducer(Notified().attempts);
  ASSERT_TRUE(producer.ok()) << producer.error().Error();
  // The first message creates the topic; the consumer starts after it.
  ASSERT_TRUE((*producer)->SendMessage(topic_, "", "created").ok());

  WritePolicy({kEncPerChunk, 1, 128, 0});
  EncryptPolicyCache cache(db_, Notified());
  ASSERT_TRUE(cache.InitEncPolicyNotify());
  // This lookup loads the policy, which the wait below depends on: a cache that had not loaded
  // anything would look as if the message had already arrived.
  auto first = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(first.ok()) << first.error().Error();
  EXPECT_EQ(first->key.size(), 16u);
  // The new policy is written before the message goes out, so the re-read that the message causes
  // is sure to find it.
  WritePolicy({kEncPerChunk, 2, 256, 0});

  // The content is arbitrary: the arrival of a message is what counts, and the policy is then read
  // from the database.
  auto sent = (*producer)->SendMessage(topic_, "", "{\"anything\":1}");
  ASSERT_TRUE(sent.ok()) << sent.error().Error();
  ASSERT_TRUE(BecomesNotLoaded(cache));
  auto after = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(after.ok()) << after.error().Error();
  EXPECT_EQ(after->key.size(), 32u);

  cache.StopEncPolicyNotify();
  (void)(*producer)->Close();
}

TEST_F(PolicyNotifyTest, WithoutBrokersTheCacheStillServes) {
  ::setenv("KAFKA_URI", "127.0.0.1:1", 1);  // nothing listens there
  EncryptPolicyCache::Options options = Notified();
  options.attempts.metadataTimeout = 300ms;
  options.attempts.metadataRetries = 1;
  WritePolicy({kEncPerChunk, 1, 256, 0});
  EncryptPolicyCache cache(db_, options);
  EXPECT_FALSE(cache.InitEncPolicyNotify());
  // A failed subscription returns false and leaves the cache usable, since policies and keys come
  // from the database.
  auto info = cache.GetEncryptInfo(UUID::Random());
  ASSERT_TRUE(info.ok()) << info.error().Error();
  EXPECT_EQ(info->key.size(), 32u);
}

}  // namespace
}  // namespace tessaline::cal
