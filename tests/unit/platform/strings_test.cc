/*
 * Pins down the ASCII string helpers with literal inputs: lower-casing, trimming by a chosen
 * character set, and comparison without regard to letter case. The recurring edge cases are empty
 * strings, characters next to the letter ranges, and bytes outside ASCII.
 */
#include "src/platform/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessaline::platform {
namespace {

TEST(StringsTest, ToLowerMapsAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Content-MD5"), "content-md5");
  EXPECT_EQ(ToLower(""), "");
  // Bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
  EXPECT_EQ(ToLower("\xC3\x89TAT[@]"), "\xC3\x89tat[@]");
}

TEST(StringsTest, Trim) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view want;
  };
  const Case cases[] = {
      {"  a b \t", kAsciiSpace, "a b"},
      {"\r\n\v\fx\f\v\n\r", kAsciiSpace, "x"},
      {" \t ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"none", kAsciiSpace, "none"},
      // Blanks only: a line end is content.
      {"\t value\r\n", kBlanks, "value\r\n"},
      {" \r ", kBlanks, "\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.chars), c.want) << '"' << c.in << '"';
  }
}

TEST(StringsTest, TrimReturnsAViewIntoItsInput) {
  // A named string, because the trimmed view points into it and must not outlive it. The two
  // leading blanks put the view at offset 2.
  const std::string text = "  key ";
  std::string_view trimmed = Trim(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(StringsTest, EqualFoldAndPrefix) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Like upper and lower case letters, '@' and '`' differ only in bit 0x20 (0x40 and 0x60), so
  // folding by that bit without a letter check would make them equal.
  const Case cases[] = {
      {"Authorization", "authorization", true},
      {"ETAG", "ETag", true},
      {"", "", true},
      {"etag", "etags", false},
      {"a", "b", false},
      // '@' and '`' sit next to A-Z and a-z; they are not letters.
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(HasPrefixFold("Bearer abc", "bearer "));
  EXPECT_TRUE(HasPrefixFold("BEARER ", "bearer "));
  // One character shorter than the prefix, so it cannot match; "BEARER " above is exactly as long
  // and does.
  EXPECT_FALSE(HasPrefixFold("Bearer", "bearer "));
  EXPECT_FALSE(HasPrefixFold("Basic abc", "bearer "));
}

}  // namespace
}  // namespace tessaline::platform
