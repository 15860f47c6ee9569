// Decoding callers' JSON: keys without case, wrong types refused, first value
// or exactly one value.

#include "src/platform/json_decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace tessaline::platform::json {
namespace {

// ParseFirst stops after one complete value, so anything behind it is left unjudged, while
// ParseWhole allows only white space there. Both refuse text that holds no value or an unfinished
// one, and a bare null counts as a value.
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
  // A reader that went on to the second object would give 2 here.
  EXPECT_EQ((*first)["a"], 1);
}

// Both "RUNID" and "runid" match the first lookup when case is ignored, and the one spelled
// otherwise comes first in the text. Taking the first match would therefore give 1, so the
// expected 2 proves that the exact spelling is preferred.
TEST(JsonDecodeTest, KeysMatchWithoutCaseAndAnExactMatchWins) {
  auto doc = ParseWhole(R"({"RUNID":1,"runid":2,"TierId":3,"other":"x"})");
  ASSERT_TRUE(doc.ok());
  std::uint64_t run = 0;
  std::uint32_t tier = 0;
  ASSERT_TRUE(Get(*doc, "runid", run).ok());
  ASSERT_TRUE(Get(*doc, "tierid", tier).ok());
  EXPECT_EQ(run, 2u);
  EXPECT_EQ(tier, 3u);
  // A missing key is a success that leaves the destination untouched, so a caller can set a
  // default before calling Get.
  std::string absent = "kept";
  ASSERT_TRUE(Get(*doc, "missing", absent).ok());
  EXPECT_EQ(absent, "kept");
}

TEST(JsonDecodeTest, WrongTypesAreRefused) {
  struct Case {
    const char* value;
    bool asU64, asU32, asI64, asText, asBool;
  };
  // The large numbers sit on the edges of the types: 4294967296 is one more than 32 unsigned bits
  // hold, and 18446744073709551615 is the largest 64-bit unsigned value, too big for the signed
  // one. 1e2 is refused although it equals 100, because the exponent makes the parser read it as a
  // floating-point number.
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

// Null passes as a record for the same reason that a null field reads as absent: it stands for one
// with nothing set.
TEST(JsonDecodeTest, OnlyObjectsAndNullAreRecords) {
  for (const char* text : {"{}", "null"}) EXPECT_TRUE(ExpectObject(*ParseWhole(text)).ok());
  for (const char* text : {"[]", "1", "\"x\"", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ExpectObject(*ParseWhole(text)).ok());
  }
}

// Every event as a line, and whether the parse got through.
class EventLog final : public Json::json_sax_t {
 public:
  std::string text;
  bool null() override { return Add("null"); }
  bool boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add("uint " + std::to_string(v)); }
  // Seventeen significant digits tell any two doubles apart, and the source token is logged too,
  // so a difference in spelling such as 1E2 against 100.0 would also show.
  bool number_float(number_float_t v, const string_t& s) override {
    return Add(fmt::format("float {:.17g} {}", v, s));
  }
  bool string(string_t& v) override { return Add("string " + v); }
  bool binary(binary_t&) override { return Add("binary"); }
  // The element count is left out of the log, so a differing size hint does not count as a
  // different event.
  bool start_object(std::size_t) override { return Add("{"); }
  bool key(string_t& v) override { return Add("key " + v); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  // Returning false stops the parse. Nothing is logged, so two logs compare equal when the events
  // before the failure agree, even if the error positions or messages differ.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Add(const std::string& line) {
    text += line;
    text += '\n';
    return true;
  }
};

// Random JSON-like texts: values of every kind, nested, white space and
// byte-order marks anywhere, some cut or spoiled, some long enough that
// the reader renews its lexer many times.
class RandomText {
 public:
  explicit RandomText(unsigned seed) : gen_(seed) {}

  std::string Next() {
    std::string text;
    // About one text in ten is a long array of 2000 to 5999 values.
    if (Pick(10) == 0) {
      text = "[";
      for (std::size_t i = 0, n = 2000 + Pick(4000); i < n; ++i) {
        text += i == 0 ? "" : ",";
        Value(text, 1);
      }
      text += "]";
    } else {
      Value(text, 0);
    }
    for (std::size_t n = Pick(5); n > 0; --n) {
      static const char* kNoise[] = {" ", "\t\t", "\n  \r", "\xef\xbb\xbf", "\"",   "\\",  ",",
                                     "]", "}",    "x",      "\x01",         "\xc3", "\xff"};
      // The position may be the very end, hence size() + 1, which also keeps the argument of Pick
      // above zero when the text is empty.
      text.insert(Pick(text.size() + 1), kNoise[Pick(std::size(kNoise))]);
    }
    // One text in five is cut to a random length, from nothing up to its full size.
    if (Pick(5) == 0) text.resize(Pick(text.size() + 1));
    return text;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps round at zero.
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }

  void Value(std::string& out, int depth) {
    // Valid scalars are mixed with malformed ones (01, 1., nul, a lone low surrogate) and with
    // numbers beyond their range: 1e400 overflows a double, and the last two lie one past the
    // 64-bit unsigned and signed limits.
    static const char* kScalars[] = {"0",
                                     "-0",
                                     "12",
                                     "-7",
                                     "1.5",
                                     "-2e-3",
                                     "1e400",
                                     "1E2",
                                     "01",
                                     "1.",
                                     "true",
                                     "false",
                                     "null",
                                     "nul",
                                     "\"\"",
                                     "\"a b\"",
                                     "\"\\u00e9\\n\"",
                                     "\"\\ud83d\\ude00\"",
                                     "\"\\udc00\"",
                                     "\"\xc3\xa9\"",
                                     "18446744073709551616",
                                     "-9223372036854775809"};
    // Beyond depth 5 only scalars are produced, which bounds the recursion.
    switch (depth > 5 ? 2 : Pick(3)) {
      case 0: {
        out += '{';
        for (std::size_t i = 0, n = Pick(4); i < n; ++i) {
          out += i == 0 ? "\"" : ",\"";
          // Index 5 is the literal's terminating NUL, a control character that JSON forbids inside
          // a string. A backslash or a quote spoils the key as well, so only k, K and space give
          // valid ones. With so few keys, repeats within an object are common.
          out += "kK \\\""[Pick(6)];
          out += "\":";
          Value(out, depth + 1);
        }
        out += '}';
        break;
      }
      case 1: {
        out += '[';
        for (std::size_t i = 0, n = Pick(4); i < n; ++i) {
          out += i == 0 ? "" : ",";
          Value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default:
        out += kScalars[Pick(std::size(kScalars))];
    }
  }

  std::mt19937 gen_;
};

// The event reader over a source accepts what nlohmann's own SAX parser
// accepts from the whole text, with the same events in the same order (up
// to a failure, where both stop).
TEST(JsonDecodeTest, EventsAreThoseOfTheLibraryParser) {
  RandomText texts(11);
  int accepted = 0;
  for (int i = 0; i < 15000; ++i) {
    const std::string text = texts.Next();
    // Without strict, parsing ends after the first value, so the same text can pass in one mode
    // and fail in the other. A text that passes in both adds two to the accepted count.
    for (bool strict : {false, true}) {
      EventLog ours;
      StringSource source(text);
      const bool ok = ParseEvents(source, ours, strict).ok();
      EventLog library;
      const bool libraryOk =
          Json::sax_parse(text.begin(), text.end(), &library, Json::input_format_t::json, strict);
      ASSERT_EQ(ok, libraryOk) << text;
      // Compared for refused texts too, so both parsers must have delivered the same events before
      // giving up.
      ASSERT_EQ(ours.text, library.text) << text;
      accepted += ok ? 1 : 0;
    }
  }
  // The texts are not all refused: both outcomes are compared.
  EXPECT_GT(accepted, 2000);
}

// Each text goes through the event reader and through the matching document function, and both
// must give the same message. White space alone counts as empty input, while a value that breaks
// off is invalid JSON. The last two texts check 100000 nested arrays and a mebibyte of spaces
// inside one array.
TEST(JsonDecodeTest, EventFailuresSayWhatTheDocumentFunctionsSay) {
  struct Case {
    std::string text;
    bool strict;
    std::string error;  // empty: parses
  } cases[] = {
      {"", false, "unexpected end of JSON input"},
      {" \n\t\r ", true, "unexpected end of JSON input"},
      {"[1,", false, "invalid JSON"},
      {"{} x", true, "invalid JSON"},
      {"{} x", false, ""},
      {"\xef\xbb\xbf[]", true, ""},
      {std::string(100000, '[') + std::string(100000, ']'), true, ""},
      {"[" + std::string(1 << 20, ' ') + "]", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EventLog log;
    StringSource source(c.text);
    Status s = ParseEvents(source, log, c.strict);
    EXPECT_EQ(s.ok() ? std::string() : s.error().Error(), c.error);
    auto doc = c.strict ? ParseWhole(c.text) : ParseFirst(c.text);
    EXPECT_EQ(doc.ok() ? std::string() : doc.error().Error(), c.error);
  }

  // A failed read is the failure, whatever was read before it.
  class Failing final : public TextSource {
   public:
    Result<std::size_t> Read(char* dst, std::size_t size) override {
      // The first read delivers an unfinished array, so the reader has to ask for more and meets
      // the error. Had it taken the failure for the end of the text, it would report a syntax
      // error instead of the time-out.
      if (given_) return ErrorT::Plain("i/o timeout");
      given_ = true;
      const std::string_view text = "[1,2";
      std::copy(text.begin(), text.end(), dst);
      return std::min(size, text.size());
    }

   private:
    bool given_ = false;
  } failing;
  EventLog log;
  Status s = ParseEvents(failing, log, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error(), "i/o timeout");
}

}  // namespace
}  // namespace tessaline::platform::json
