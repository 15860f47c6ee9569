// The JSON form of a metadata entry: its keys, "source" left out for 0,
// strings escaped as the service writes them, and decoding by the rules of
// callers' JSON.

#include "src/db/metadata_info.h"

#include <gtest/gtest.h>

namespace tessaline::db {
namespace {

// Compares field by field. A field added to MetadataInfo has to be added here as well, or the
// round trips below would pass without noticing that it was lost. Metadata is compared as a JSON
// value, so the order in which an object's keys were given plays no part.
bool operator==(const MetadataInfo& a, const MetadataInfo& b) {
  return a.FileID == b.FileID && a.Source == b.Source && a.ParentID == b.ParentID &&
         a.Name == b.Name && a.Isfile == b.Isfile && a.Metadata == b.Metadata;
}

// Each row is checked in both directions: the record must encode to exactly this text, and that
// same text must decode to the record again.
TEST(MetadataInfoJsonTest, WrittenWithItsKeysAndReadBack) {
  struct Case {
    const char* name;
    MetadataInfo info;
    std::string want;
  };
  // The expected texts list the keys inside metadata alphabetically, whatever order the row gives
  // them in: size, tags, owner comes out as owner, size, tags, because nlohmann::json keeps its
  // objects sorted. The record's own keys stand in a fixed order that is not alphabetical. In the
  // escaping row, the bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029 in UTF-8.
  const Case cases[] = {
      {"a file of tier 7",
       {"0b6f2a4e-5c1d-4e8a-9f3b-2d7c6e1a0f94",
        7,
        "root",
        "a.txt",
        true,
        {{"size", 12}, {"tags", {"x", "y"}}, {"owner", {{"uid", 1000}}}}},
       R"({"fileid":"0b6f2a4e-5c1d-4e8a-9f3b-2d7c6e1a0f94","source":7,"parentid":"root",)"
       R"("name":"a.txt","isfile":true,"metadata":{"owner":{"uid":1000},"size":12,)"
       R"("tags":["x","y"]}})"},
      {"source 0 is left out",
       {"d1", 0, "root", "dir", false, nlohmann::json::object()},
       R"({"fileid":"d1","parentid":"root","name":"dir","isfile":false,"metadata":{}})"},
      {"the largest source",
       {"f", 4294967295u, "p", "n", true, nlohmann::json::object()},
       R"({"fileid":"f","source":4294967295,"parentid":"p","name":"n","isfile":true,)"
       R"("metadata":{}})"},
      {"names that need escaping",
       {"f", 1, "p", "<a> & \"b\"\xe2\x80\xa8", true, {{"k<", "v&\xe2\x80\xa9"}}},
       R"({"fileid":"f","source":1,"parentid":"p","name":"\u003ca\u003e \u0026 \"b\"\u2028",)"
       R"("isfile":true,"metadata":{"k\u003c":"v\u0026\u2029"}})"},
      {"no metadata at all",
       {"f", 2, "p", "n", true, nlohmann::json()},
       R"({"fileid":"f","source":2,"parentid":"p","name":"n","isfile":true,"metadata":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeMetadataInfo(c.info);
    EXPECT_EQ(text, c.want);
    auto back = DecodeMetadataInfo(text);
    // An assertion, because the lines after it read through the result.
    ASSERT_TRUE(back.ok()) << back.error().Error();
    MetadataInfo want = c.info;
    // A null metadata reads as absent: the record keeps its empty object.
    if (want.Metadata.is_null()) want.Metadata = nlohmann::json::object();
    // Written as EXPECT_TRUE with the record encoded again, so a failure prints readable JSON.
    EXPECT_TRUE(*back == want) << EncodeMetadataInfo(*back);
  }
}

// Top-level keys match in any letter case and unknown ones are skipped, while keys and values
// inside metadata keep their case.
TEST(MetadataInfoJsonTest, ReadAsCallersJsonIsRead) {
  auto read =
      DecodeMetadataInfo(R"({"FILEID":"f","Source":3,"ParentId":"p","NAME":"n","IsFile":true,)"
                         R"("Metadata":{"Kept":"As Is"},"unknown":[1,2]})");
  ASSERT_TRUE(read.ok()) << read.error().Error();
  EXPECT_EQ(read->FileID, "f");
  EXPECT_EQ(read->Source, 3u);
  EXPECT_EQ(read->ParentID, "p");
  EXPECT_EQ(read->Name, "n");
  EXPECT_TRUE(read->Isfile);
  EXPECT_EQ(read->Metadata, nlohmann::json({{"Kept", "As Is"}}));

  // Missing keys are no error: each field keeps the value of a default-constructed record.
  auto empty = DecodeMetadataInfo("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty == MetadataInfo{});

  struct Bad {
    const char* text;
    const char* why;
  };
  // 4294967296 is 2^32, one more than the largest source accepted in the test above. Numbers and
  // flags are not converted from other JSON types, and nothing but blanks may follow the object.
  const Bad bad[] = {
      {R"({"source":-1})", "a negative tier"},
      {R"({"source":4294967296})", "a tier beyond 32 bits"},
      {R"({"source":1.5})", "a fractional tier"},
      {R"({"source":"7"})", "a tier as text"},
      {R"({"isfile":1})", "a number for a flag"},
      {R"({"fileid":7})", "a number for an id"},
      {R"({"metadata":[1]})", "metadata that is a list"},
      {R"({"metadata":"{}"})", "metadata that is a text"},
      {R"([{"fileid":"f"}])", "a list of entries"},
      {R"({"fileid":"f"} {})", "two values"},
      {R"({"fileid":)", "cut short"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(DecodeMetadataInfo(b.text).ok()) << b.why;
  }
}

}  // namespace
}  // namespace tessaline::db
