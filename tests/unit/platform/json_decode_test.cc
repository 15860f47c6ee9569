// Decoding callers' JSON: keys without case, wrong types refused, first value
// or exactly one value.

#include "src/platform/json_decode.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaline::platform::json {
namespace {

// ParseFirst stops after one complete value, while ParseWhole accepts nothing but white space
// behind it. Empty, blank and cut-off texts fail both, and a bare null passes both.
TEST(JsonDecodeTest, FirstValueIgnoresTheRestWholeValueDoesNot) {
  struct Case {
    const char* text;
    bool first;
    bool whole;
  };
  for (const Case& c :
       {Case{R"({"a":1})", true, true}, Case{" {\"a\":1} \n", true, true},
        Case{R"({"a":1} trailing)", true, false}, Case{R"({"a":1}{"a":2})", true, false},
        Case{"", false, false}, Case{"   ", false, false}, Case{R"({"a":)", false, false},
        Case{"null", true, true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFirst(c.text).ok(), c.first);
    EXPECT_EQ(ParseWhole(c.text).ok(), c.whole);
  }
  auto first = ParseFirst(R"({"a":1}{"a":2})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
}

// Both RUNID and runid fit the first lookup, and the exact spelling gives 2 although the other
// comes earlier. TierId has no exact rival, so tierid finds it.
TEST(JsonDecodeTest, KeysMatchWithoutCaseAndAnExactMatchWins) {
  auto doc = ParseWhole(R"({"RUNID":1,"runid":2,"TierId":3,"other":"x"})");
  ASSERT_TRUE(doc.ok());
  std::uint64_t run = 0;
  std::uint32_t tier = 0;
  ASSERT_TRUE(Get(*doc, "runid", run).ok());
  ASSERT_TRUE(Get(*doc, "tierid", tier).ok());
  EXPECT_EQ(run, 2u);
  EXPECT_EQ(tier, 3u);
  // A missing key is no error and leaves the target untouched, so callers can preset a default.
  std::string absent = "kept";
  ASSERT_TRUE(Get(*doc, "missing", absent).ok());
  EXPECT_EQ(absent, "kept");
}

// Integers must fit the target: 4294967296 is one past the 32-bit maximum, and
// 18446744073709551615 fits only the unsigned 64-bit type. A number written as 1e2 is refused
// although it equals 100, and a quoted 7 is text.
TEST(JsonDecodeTest, WrongTypesAreRefused) {
  struct Case {
    const char* value;
    bool asU64, asU32, asI64, asText, asBool;
  };
  const Case cases[] = {
      {"7", true, true, true, false, false},
      {"-1", false, false, true, false, false},
      {"1.5", false, false, false, false, false},
      {"1e2", false, false, false, false, false},
      {"4294967296", true, false, true, false, false},
      {"18446744073709551615", true, false, false, false, false},
      {"\"7\"", false, false, false, true, false},
      {"true", false, false, false, false, true},
      {"[1]", false, false, false, false, false},
      {"null", true, true, true, true, true},  // null reads as absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = ParseWhole(std::string("{\"v\":") + c.value + "}");
    ASSERT_TRUE(doc.ok());
    std::uint64_t u64 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::string text;
    bool flag = false;
    EXPECT_EQ(Get(*doc, "v", u64).ok(), c.asU64);
    EXPECT_EQ(Get(*doc, "v", u32).ok(), c.asU32);
    EXPECT_EQ(Get(*doc, "v", i64).ok(), c.asI64);
    EXPECT_EQ(Get(*doc, "v", text).ok(), c.asText);
    EXPECT_EQ(Get(*doc, "v", flag).ok(), c.asBool);
  }
}

TEST(JsonDecodeTest, OnlyObjectsAndNullAreRecords) {
  // The parse result is dereferenced without a check, which needs every text in these lists to be
  // valid JSON.
  for (const char* text : {"{}", "null"}) EXPECT_TRUE(ExpectObject(*ParseWhole(text)).ok());
  for (const char* text : {"[]", "1", "\"x\"", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ExpectObject(*ParseWhole(text)).ok());
  }
}

}  // namespace
}  // namespace tessaline::platform::json
