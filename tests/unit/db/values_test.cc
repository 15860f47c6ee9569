// Reading cells: NullTime, the scan conversions, UUIDs, the policy JSON and
// the pool key ids.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/db/null_time.h"
#include "src/db/records.h"
#include "src/db/scan.h"

namespace tessaline::db {
namespace {

using platform::Status;

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Builds a UTC time point from calendar fields. The last argument counts microseconds, so a
// fraction of .123 seconds is passed as 123000.
TimePoint At(int y, unsigned m, unsigned d, int h, int mi, int s, int us = 0) {
  return TimePoint{sys_days{std::chrono::year{y} / m / d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::microseconds{us};
}

// A cell can end in three ways: a valid time, a successful reading without a time (NULL), or an
// error. The columns ok and valid are separate because NULL gives ok with valid false.
TEST(NullTimeTest, ReadsEachKindOfCell) {
  struct Case {
    const char* name;
    Value cell;
    bool ok;
    bool valid;
    TimePoint time;
  };
  // The fraction is scaled by its digit count: ".123" is 123000 microseconds and ".000001" is 1.
  // Up to six digits are read and a seventh is an error, not a rounding. Text must hold both date
  // and time with a blank between them.
  const Case cases[] = {
      {"time value", Value(At(2024, 3, 1, 10, 0, 0)), true, true, At(2024, 3, 1, 10, 0, 0)},
      {"text", Value(std::string("2024-03-01 10:00:00")), true, true, At(2024, 3, 1, 10, 0, 0)},
      {"text with fraction", Value(std::string("2024-03-01 10:00:00.123")), true, true,
       At(2024, 3, 1, 10, 0, 0, 123000)},
      {"six fraction digits", Value(std::string("1999-12-31 23:59:59.000001")), true, true,
       At(1999, 12, 31, 23, 59, 59, 1)},
      {"NULL", Value(), true, false, kZeroTime},
      {"seven fraction digits", Value(std::string("2024-03-01 10:00:00.1234567")), false, false,
       kZeroTime},
      {"date only", Value(std::string("2024-03-01")), false, false, kZeroTime},
      {"zero date", Value(std::string("0000-00-00 00:00:00")), false, false, kZeroTime},
      {"month 13", Value(std::string("2024-13-01 10:00:00")), false, false, kZeroTime},
      {"T separator", Value(std::string("2024-03-01T10:00:00")), false, false, kZeroTime},
      {"integer", Value(std::int64_t{5}), false, false, kZeroTime},
  };
  for (const auto& c : cases) {
    NullTime t;
    t.Valid = true;  // a reading resets it
    Status s = t.Scan(c.cell);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    EXPECT_EQ(t.Valid, c.valid) << c.name;
    // Without a valid time, after NULL as well as after an error, OrZero gives kZeroTime, which is
    // what those rows expect.
    EXPECT_EQ(t.OrZero(), c.time) << c.name;
  }
  NullTime t;
  // The message is compared letter for letter, so any change to its wording fails here.
  EXPECT_EQ(t.Scan(Value(std::int64_t{5})).error().Error(), "Unsupported datatime format from DB");
}

// The database form leaves out a zero fraction and otherwise writes all six digits, so 500
// microseconds become ".000500". That padding is what lets ParseDBTime read back the same value.
TEST(NullTimeTest, FormatsRoundTrip) {
  EXPECT_EQ(FormatDBTime(At(2024, 3, 1, 10, 0, 0)), "2024-03-01 10:00:00");
  EXPECT_EQ(FormatDBTime(At(2024, 3, 1, 10, 0, 0, 500)), "2024-03-01 10:00:00.000500");
  EXPECT_EQ(FormatRFC3339(At(2024, 3, 1, 10, 0, 0)), "2024-03-01T10:00:00Z");
  EXPECT_EQ(FormatDBTime(kZeroTime), "0001-01-01 00:00:00");
  auto back = ParseDBTime(FormatDBTime(At(2031, 7, 9, 1, 2, 3, 456789)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, At(2031, 7, 9, 1, 2, 3, 456789));
}

TEST(NullTimeTest, ParsesRFC3339) {
  struct Case {
    const char* text;
    bool ok;
    TimePoint time;
  };
  // Digits beyond microseconds are cut off, not rounded: .123456789 gives 123456. An offset is
  // subtracted to reach UTC, so 12:30 at +02:30 and 05:00 at -05:00 are both 10:00. Nine fraction
  // digits are the limit here, against six in the database form, and the offset needs its colon.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", true, At(2024, 3, 1, 10, 0, 0)},
      {"2024-03-01T10:00:00.5Z", true, At(2024, 3, 1, 10, 0, 0, 500000)},
      {"2024-03-01T10:00:00.123456789Z", true, At(2024, 3, 1, 10, 0, 0, 123456)},
      {"2024-03-01T12:30:00+02:30", true, At(2024, 3, 1, 10, 0, 0)},
      {"2024-03-01T05:00:00-05:00", true, At(2024, 3, 1, 10, 0, 0)},
      // No zone: RFC 3339 needs one.
      {"2024-03-01T10:00:00", false, {}},
      {"2024-03-01T10:00:00.000", false, {}},
      {"2024-03-01 10:00:00Z", false, {}},
      {"2024-03-01T10:00:00+0200", false, {}},
      {"2024-03-01T10:00:00.1234567890Z", false, {}},
      {"2024-03-01T10:00:00.12x4567Z", false, {}},
      {"2024-02-30T10:00:00Z", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Stops at the first mismatch, since the next lines read the time whenever the row expects
    // one.
    ASSERT_EQ(t.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*t, c.time) << c.text;
    }
  }
  EXPECT_EQ(ParseRFC3339("x").error().Error(),
            "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
}

TEST(ScanTest, ConvertsCellsIntoDestinations) {
  std::int64_t i = 0;
  EXPECT_TRUE(ScanInto(Value(std::string("-42")), i).ok());
  EXPECT_EQ(i, -42);
  EXPECT_FALSE(ScanInto(Value(std::string("4x")), i).ok());
  // 2^63 is one more than the largest int64, so it must fail and not wrap to a negative number.
  EXPECT_FALSE(ScanInto(Value(std::uint64_t{1} << 63), i).ok());
  EXPECT_EQ(ScanInto(Value(), i).error().Error(), "converting NULL to int64 is unsupported");

  std::uint32_t u32 = 0;
  EXPECT_TRUE(ScanInto(Value(std::int64_t{4294967295}), u32).ok());
  EXPECT_EQ(u32, 4294967295u);
  // The range is checked against the destination's width: 4294967295 fits 32 bits, while
  // 4294967296 would wrap to 0 and -1 to the maximum.
  EXPECT_FALSE(ScanInto(Value(std::int64_t{4294967296}), u32).ok());
  EXPECT_FALSE(ScanInto(Value(std::int64_t{-1}), u32).ok());

  std::uint8_t u8 = 0;
  EXPECT_TRUE(ScanInto(Value(std::uint64_t{255}), u8).ok());
  EXPECT_FALSE(ScanInto(Value(std::uint64_t{256}), u8).ok());

  std::string text;
  EXPECT_TRUE(ScanInto(Value(std::uint64_t{7}), text).ok());
  EXPECT_EQ(text, "7");
  // The length is given because the text holds a zero byte; built from the pointer alone, the
  // string would end after "a".
  EXPECT_TRUE(ScanInto(Value(std::string("a\0b", 3)), text).ok());
  EXPECT_EQ(text.size(), 3u);
  EXPECT_FALSE(ScanInto(Value(), text).ok());

  // Starts with a value, so the test shows that NULL clears what the destination held before.
  // Plain destinations refuse NULL; an optional is the way to accept it.
  std::optional<std::string> maybe = "x";
  EXPECT_TRUE(ScanInto(Value(), maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  std::optional<std::int64_t> maybeInt;
  EXPECT_TRUE(ScanInto(Value(std::int64_t{3}), maybeInt).ok());
  EXPECT_EQ(maybeInt, 3);
}

TEST(ValueTest, ArgumentTextsHideBinaryContent) {
  // Binary arguments appear only as their length, here 6 for "secret", so their content stays out
  // of the text. A null argument is written as <nil>.
  Args args = MakeArgs("a", 1, std::uint8_t{2}, Bytes{"secret"}, nullptr);
  EXPECT_EQ(ArgsText(args), "[a 1 2 [6 bytes] <nil>]");
}

// Random ids come from a per-thread batch of random bytes: every id is new,
// across batches and threads, carries the version 4 and variant bits, and a
// forked child does not hand out the ids its parent would have.
TEST(UUIDTest, RandomIdsNeverRepeatAcrossBatchesThreadsAndForks) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Ids are collected locally and the lock is taken only for the merge, so the threads really
      // do draw at the same time.
      for (int i = 0; i < 1000; ++i) mine.push_back(UUID::Random().String());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so one repeated id among the 4 x 1000 would make it smaller.
  EXPECT_EQ(seen.size(), 4000u);
  for (const std::string& id : seen) {
    // Position 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Position 19 opens
    // the fourth, where the variant bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }

  (void)UUID::Random();  // the batch now holds bytes a child would inherit
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The fork comes after the joins, so none of the four threads can be holding a lock at the
  // moment the process is copied.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = UUID::Random().String();
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent, and keeps it from going on with the remaining tests.
    _exit(::write(pipeFds[1], id.data(), id.size()) == 36 ? 0 : 1);
  }
  ::close(pipeFds[1]);
  char text[36];
  // The parent has already closed its own write end. If the child ended without writing, this read
  // would return 0 and fail the assertion instead of waiting forever.
  ASSERT_EQ(::read(pipeFds[0], text, sizeof text), 36);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Both sides compare their first id after the fork, the one that would be equal if the child
  // used the inherited batch. The length is passed because the buffer has no terminating zero.
  EXPECT_NE(std::string(text, sizeof text), UUID::Random().String());
}

// Parsing takes either letter case, with or without hyphens, and writing always gives lower case
// with hyphens.
TEST(UUIDTest, ParsesAndWritesTheCanonicalForm) {
  auto u = UUID::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  auto compact = UUID::Parse("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, *u);
  // In turn: empty, one digit short, a wrong character in a hyphen's place, and a letter that is
  // not hexadecimal. ParseOrNil turns each failure into the nil UUID.
  for (const char* bad :
       {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0",
        "0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}) {
    EXPECT_FALSE(UUID::Parse(bad).ok()) << bad;
    EXPECT_TRUE(UUID::ParseOrNil(bad).IsNil()) << bad;
  }
  UUID r1 = UUID::Random();
  UUID r2 = UUID::Random();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r1.String()[14], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(r1.String()[19]), std::string::npos);  // variant
}

TEST(CryptPolicyTest, PoolKeyIds) {
  // The id is 2 << 56 | first << 40 | second << 24, with the low 24 bits zero: 3 and 5 give 02
  // 0003 0005 000000.
  EXPECT_EQ(GenEncIDForPool(3, 5), 0x0200030005000000);
  EXPECT_EQ(GenEncIDForPool(0, 0), std::int64_t{2} << 56);
  EXPECT_EQ(GenEncIDForPool(0xffff, 0xffff), 0x02ffffffff000000);
  // With 2 in the top byte the sign bit stays clear, so even the largest arguments give a positive
  // id.
  EXPECT_GT(GenEncIDForPool(0xffff, 0xffff), 0);
}

TEST(CryptPolicyTest, JsonInBothDirections) {
  CryptPolicy p{2, 3, 256, 64};
  EXPECT_EQ(EncodeCryptPolicy(p),
            R"({"encMgmtType":2,"version":3,"encryptKeySize":256,"encryptPoolSize":64})");
  struct Case {
    const char* json;
    bool ok;
    CryptPolicy want;
  };
  // Keys match in any letter case, unknown keys are skipped and missing ones leave 0, as in the
  // second row with {1, 7, 0, 0}. Numbers that are out of range, negative, fractional or given as
  // text are errors.
  const Case cases[] = {
      {R"({"encMgmtType":2,"version":3,"encryptKeySize":256,"encryptPoolSize":64})", true, p},
      {R"({"ENCMGMTTYPE":1,"Version":7,"other":"x"})", true, {1, 7, 0, 0}},
      {R"({})", true, {}},
      {R"({"encMgmtType":256})", false, {}},
      {R"({"version":-1})", false, {}},
      {R"({"version":"3"})", false, {}},
      {R"({"version":2.5})", false, {}},
      {R"([1,2])", false, {}},
      {R"(not json)", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeCryptPolicy(c.json);
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    // Reads the policy only when there is one; a mismatch in ok has already been reported above.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace tessaline::db
