// Key selection without peers: pool slots and key ids from object ids,
// per-chunk key ids from random bytes, and the cache over a database handle
// that was never opened.

#include "src/cal/key_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::cal {
namespace {

namespace codes = platform::codes;
namespace clog = platform::clog;

// An object id whose first and last 8 bytes are `a` and `b`, little-endian.
std::array<std::uint8_t, 16> Halves(std::uint64_t a, std::uint64_t b) {
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(a >> (8 * i));
    id[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  return id;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PoolIndexTest, SumOfLittleEndianHalvesModuloPoolSize) {
  struct Case {
    std::uint64_t a, b;
    std::uint16_t poolSize;
    std::uint16_t want;
  };
  const std::vector<Case> cases = {
      {1, 129, 64, 2},         // 130 mod 64
      {130, 0, 64, 2},         // only the first half
      {0, 130, 64, 2},         // only the second half
      {kMax, 131, 64, 2},      // the sum wraps to 130
      {kMax - 9, 140, 64, 2},  // wraps as well
      {0x0100, 0, 64, 0},      // 256: byte order matters (big-endian would read 2^48)
      {0x0102030405060708, 0, 1000, 0x0102030405060708 % 1000},
      {kMax, kMax, 65535, static_cast<std::uint16_t>((kMax - 1) % 65535)},
      {12345, 67890, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PoolIndex(Halves(c.a, c.b), c.poolSize), c.want)
        << c.a << " + " << c.b << " mod " << c.poolSize;
  }
}

TEST(PoolIndexTest, KeyIdOfSlotTwoOfVersionThree) {
  // Pool of 64 keys, policy version 3, halves summing to 130: slot 2.
  std::uint16_t index = PoolIndex(Halves(100, 30), 64);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(db::GenEncIDForPool(3, index), 0x0200030002000000);
}

TEST(ObjectIDBytesTest, BytesInTextOrder) {
  auto id = db::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id.ok());
  std::array<std::uint8_t, 16> want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(ObjectIDBytes(*id), want);
  // First half 0x7766554433221100, second 0xffeeddccbbaa9988 (little-endian).
  std::uint64_t sum = 0x7766554433221100ULL + 0xffeeddccbbaa9988ULL;
  EXPECT_EQ(PoolIndex(ObjectIDBytes(*id), 999), sum % 999);
}

TEST(PerChunkKeyIDTest, TopBitOfLastByteSetAndLittleEndian) {
  struct Case {
    std::array<std::uint8_t, 8> random;
    std::int64_t want;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, kMin},
      {{1, 0, 0, 0, 0, 0, 0, 0}, kMin + 1},
      {{0, 1, 0, 0, 0, 0, 0, 0}, kMin + 256},
      {{0, 0, 0, 0, 0, 0, 0, 0x01}, kMin + (std::int64_t{1} << 56)},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, -1},  // the top bit is forced
      {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81},
       static_cast<std::int64_t>(0x8102030405060708ULL)},
  };
  for (const Case& c : cases) {
    std::int64_t got = PerChunkKeyID(c.random);
    EXPECT_EQ(got, c.want);
    EXPECT_LT(got, 0);
  }
}

// The cache over a handle with no database: every read of the policy fails.
class UnopenedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { clog::ResetForTesting(); }

  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  db::SqlDB db_;  // never initialised
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UnopenedDatabaseTest, UnreadablePolicyIsReturnedAndLeavesTheCacheNotLoaded) {
  EncryptPolicyCache cache(db_);
  auto info = cache.GetEncryptInfo(db::UUID::Random());
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(codes::ErrDBAccessFailed)) << info.error().Error();
  EXPECT_FALSE(cache.Loaded());
  EXPECT_TRUE(Logged("Failed to get Encrypt Info from DB, err: " + info.error().Error()));
  EXPECT_TRUE(Logged("Failed to get Encrypt Info, err: " + info.error().Error()));
  EXPECT_TRUE(Logged("operation=\"CRYPT\""));
}

TEST_F(UnopenedDatabaseTest, KeyLookupFailureIsLoggedAndReturned) {
  EncryptPolicyCache cache(db_);
  for (std::int64_t id : {std::int64_t{-5}, db::GenEncIDForPool(1, 1)}) {
    auto key = cache.GetEncryptKey(id);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Logged("GetEncryptKey returned " + key.error().Error()));
  }
}

}  // namespace
}  // namespace tessaline::cal
