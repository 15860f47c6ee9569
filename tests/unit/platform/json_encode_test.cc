// Writing JSON values: every string, keys included, escaped as the service
// writes them; numbers, booleans and null as JSON has them.

#include "src/platform/json_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "src/platform/json_decode.h"

namespace tessaline::platform::json {
namespace {

TEST(JsonEncodeTest, ValuesWithEveryStringEscaped) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"null", Json(), "null"},
      {"booleans", Json::array({true, false}), "[true,false]"},
      {"numbers",
       Json::array({0, -7, std::numeric_limits<std::uint64_t>::max(), 1.5, -0.25, 1e100}),
       "[0,-7,18446744073709551615,1.5,-0.25,1e+100]"},
      {"empty object and array", Json::array({Json::object(), Json::array()}), "[{},[]]"},
      {"a string", Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"keys too", Json({{"a<b", "x\xe2\x80\xa8y"}}), R"({"a\u003cb":"x\u2028y"})"},
      {"nested",
       Json({{"tags", Json::array({"p&q", 1})}, {"owner", {{"name", "\"\xe2\x80\xa9\""}}}}),
       R"({"owner":{"name":"\"\u2029\""},"tags":["p\u0026q",1]})"},
      {"invalid UTF-8", Json("bad \xff"), R"("bad \ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJSON(out, c.value);
    EXPECT_EQ(out, c.want);
    // What is written reads back as the same value (bytes that are not
    // UTF-8 come back replaced).
    if (std::string_view(c.name) == "invalid UTF-8") continue;
    auto back = ParseWhole(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(*back, c.value);
  }
}

}  // namespace
}  // namespace tessaline::platform::json
