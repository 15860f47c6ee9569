#include "src/providers/chunk_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::providers {
namespace {

// The span only views s, so the string must outlive it. A temporary argument lives to the end of
// the full expression, which covers the Write call.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

http::ResponseHead Head(std::uint64_t length, const char* checksum) {
  http::ResponseHead head;
  head.status = 200;
  head.contentLength = length;
  // A null checksum leaves the header out, which differs from sending it empty.
  if (checksum != nullptr) head.headers.push_back({"x-amz-meta-md5chksum", checksum});
  return head;
}

// What a try left behind never reaches the next one: a retry starts from
// nothing, and the digest is of the bytes kept, as they were kept.
TEST(ChunkSinkTest, DigestIsOfTheLastTrysBytes) {
  ChunkSink sink;
  ASSERT_TRUE(sink.Begin(Head(6, nullptr)));
  EXPECT_EQ(sink.Write(Bytes("abc")), 3u);
  sink.Reset();
  ASSERT_TRUE(sink.Begin(Head(6, nullptr)));
  EXPECT_EQ(sink.Write(Bytes("xyz")), 3u);
  EXPECT_EQ(sink.Write(Bytes("123")), 3u);
  Download got = sink.Take("stored");
  EXPECT_EQ(std::string(got.buffer.span().begin(), got.buffer.span().end()), "xyz123");
  EXPECT_EQ(got.bytesMd5, security::Md5Base64(std::string_view("xyz123")));
  EXPECT_EQ(got.checksum, "stored");
}

TEST(ChunkSinkTest, StopsAtAFullBufferAndHashesOnlyWhatItKept) {
  ChunkSink sink;
  ASSERT_TRUE(sink.Begin(Head(0, nullptr)));
  // Ten bytes more than fit: Write returns the shorter count, and the digest must match that
  // prefix rather than the input.
  const std::string big(platform::kChunkBufSize + 10, 'q');
  EXPECT_EQ(sink.Write(Bytes(big)), platform::kChunkBufSize);
  Download got = sink.Take("");
  EXPECT_EQ(got.buffer.size(), platform::kChunkBufSize);
  EXPECT_EQ(got.bytesMd5,
            security::Md5Base64(std::string_view(big).substr(0, platform::kChunkBufSize)));
}

TEST(ChunkSinkTest, EmptyBodyGivesAnEmptyBufferAndTheDigestOfNothing) {
  ChunkSink sink;
  Download got = sink.Take("x");
  EXPECT_TRUE(got.buffer.has_storage());
  EXPECT_EQ(got.buffer.size(), 0u);
  EXPECT_EQ(got.bytesMd5, "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(CheckedChunkSinkTest, RefusesAShortObjectOrOneWithoutItsChecksumBeforeItsBody) {
  const std::string key = "k";
  const std::string chunk = "c";
  struct Case {
    const char* name;
    std::uint64_t length;
    const char* checksum;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"whole, with its checksum", 10, "sum", nullptr},
      {"longer than recorded", 11, "sum", nullptr},
      {"shorter than recorded", 9, "sum",
       "Size of Object in cloud store does not match for chunkid c, key k with requested 10 and "
       "received 9"},
      {"no checksum", 10, nullptr, "Error fetching the object with key [ k ] from cloud store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    // With 10 recorded, a length of 9 is refused while 10 and 11 pass, so the size check is a
    // lower bound and not an equality.
    CheckedChunkSink sink("x-amz-meta-md5chksum", key, chunk, 10,
                          [&](const std::string& text) { logged.push_back(text); });
    const bool accepted = sink.Begin(Head(c.length, c.checksum));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(accepted);
      EXPECT_EQ(sink.checksum(), "sum");
      continue;
    }
    EXPECT_FALSE(accepted);
    ASSERT_TRUE(sink.refusal().has_value());
    EXPECT_EQ(sink.refusal()->Message(), c.refusal);
    // Only the size refusal is logged, in the store's own terms.
    EXPECT_EQ(logged.size(), c.length < 10 ? 1u : 0u);
    // Checked once per try: asking again answers the same without logging.
    EXPECT_FALSE(sink.Check(Head(10, "sum")));
    sink.Reset();
    // The same head that was just refused now passes, so the refusal belongs to the try and Reset
    // ends it.
    EXPECT_TRUE(sink.Check(Head(10, "sum")));
  }
}

// The SHA-256 taken while a body arrives is that of the whole body, however
// the transfer cuts it: pieces of one byte, of odd sizes across the digest's
// 64-byte blocks, empty pieces, and a retry that starts over.
TEST(ChunkSinkTest, StreamingSha256EqualsOnePassOverPiecesOfAnySize) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string whole = security::Sha256Hex(std::string_view(body));
  const std::vector<std::vector<std::size_t>> cuts = {
      {1}, {63, 1, 65}, {0, 7, 0, 4093}, {16384}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}};
  for (const auto& pieces : cuts) {
    SCOPED_TRACE(pieces.size());
    ChunkSink sink(BodyDigests::kMd5AndSha256);
    ASSERT_TRUE(sink.Begin(Head(body.size(), nullptr)));
    EXPECT_EQ(sink.Write(Bytes("left by an earlier try")), 22u);
    sink.Reset();
    ASSERT_TRUE(sink.Begin(Head(body.size(), nullptr)));
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      const std::size_t n = std::min(pieces[i % pieces.size()], body.size() - at);
      ASSERT_EQ(sink.Write(Bytes(body.substr(at, n))), n);
      at += n;
    }
    Download got = sink.Take("stored");
    EXPECT_EQ(got.bytesSha256, whole);
    EXPECT_EQ(got.bytesMd5, security::Md5Base64(std::string_view(body)));
  }
}

// Only what the buffer kept is hashed; an empty body has the SHA-256 of
// nothing; a sink not asked for the SHA-256 leaves it empty.
TEST(ChunkSinkTest, Sha256IsOfTheKeptBytesAndOnlyWhenAsked) {
  const std::string big(platform::kChunkBufSize + 10, 'q');
  ChunkSink full(BodyDigests::kMd5AndSha256);
  ASSERT_TRUE(full.Begin(Head(0, nullptr)));
  EXPECT_EQ(full.Write(Bytes(big)), platform::kChunkBufSize);
  EXPECT_EQ(full.Take("").bytesSha256,
            security::Sha256Hex(std::string_view(big).substr(0, platform::kChunkBufSize)));

  EXPECT_EQ(ChunkSink(BodyDigests::kMd5AndSha256).Take("").bytesSha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ChunkSink md5Only;
  ASSERT_TRUE(md5Only.Begin(Head(3, nullptr)));
  EXPECT_EQ(md5Only.Write(Bytes("abc")), 3u);
  EXPECT_TRUE(md5Only.Take("").bytesSha256.empty());

  const std::string key = "k";
  const std::string chunk = "c";
  CheckedChunkSink checked(
      "x-amz-meta-md5chksum", key, chunk, 3, [](const std::string&) {}, BodyDigests::kMd5AndSha256);
  ASSERT_TRUE(checked.Begin(Head(3, "sum")));
  EXPECT_EQ(checked.Write(Bytes("abc")), 3u);
  EXPECT_EQ(checked.Take("sum").bytesSha256, security::Sha256Hex(std::string_view("abc")));
}

}  // namespace
}  // namespace tessaline::providers
