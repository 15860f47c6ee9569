/*
 * Checks which texts ParseDuration turns into nanoseconds and which it refuses by returning no
 * value.
 */
#include "src/rest/duration.h"

#include <gtest/gtest.h>

namespace tessaline::rest {
namespace {

using std::chrono::nanoseconds;

// Zero alone needs no unit, and fractions below a nanosecond are dropped. INT64_MIN must parse
// although its magnitude does not fit as a positive value.
TEST(ParseDurationTest, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"-2ms", -2'000'000},
      {"+3us", 3'000},
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"1.0000000001s", 1'000'000'000},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// One nanosecond over INT64_MAX is refused, not wrapped, and unit names are case-sensitive.
TEST(ParseDurationTest, RejectedForms) {
  for (const char* text :
       {"", "5", "5 seconds", "s", ".s", "-", "1x", "1.2.3s", "1S", "1sec", "1µs", " 1s", "1s ",
        "2562047h47m16.854775808s", "9999999999999999999h", "1e3s", "--1s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tessaline::rest
