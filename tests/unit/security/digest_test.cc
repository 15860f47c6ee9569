#include "src/security/digest.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tessaline::security {
namespace {

std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(5);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(Md5Base64(std::string_view()), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
}

// A digest fed in pieces (as a body arrives) equals the digest of the whole,
// whatever the cut: nothing, one byte, the block size, uneven pieces.
TEST(DigestTest, StreamMatchesWholeForEveryCut) {
  const std::vector<std::uint8_t> data = Bytes(70001);
  const std::span<const std::uint8_t> all(data);
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096},
                            std::size_t{65537}, data.size()}) {
    StreamDigest md5(StreamDigest::Kind::kMd5);
    StreamDigest sha(StreamDigest::Kind::kSha256);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto part = all.subspan(at, std::min(piece, data.size() - at));
      md5.Update(part);
      sha.Update(part);
      md5.Update({});  // empty pieces change nothing
    }
    EXPECT_EQ(md5.Text(), Md5Base64(all)) << "pieces of " << piece;
    EXPECT_EQ(sha.Text(), Sha256Hex(all)) << "pieces of " << piece;
  }
}

// The MD5 stream gathers pieces that follow one another in memory and hashes
// them in batches; pieces from separate buffers, and bodies larger than a
// batch, give the digest of the whole all the same.
TEST(DigestTest, StreamOfSeparateAndAdjacentPiecesMatchesWhole) {
  const std::vector<std::uint8_t> data = Bytes((1 << 20) + 333);
  const std::span<const std::uint8_t> all(data);
  struct Case {
    std::size_t piece;
    bool copied;  // each piece from its own buffer
  };
  for (const Case c : {Case{4096, false}, Case{16411, false}, Case{16411, true}, Case{100, true},
                       Case{300000, true}}) {
    StreamDigest md5(StreamDigest::Kind::kMd5);
    std::vector<std::vector<std::uint8_t>> copies;
    copies.reserve(data.size() / c.piece + 1);
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      auto part = all.subspan(at, std::min(c.piece, data.size() - at));
      if (c.copied) {
        copies.emplace_back(part.begin(), part.end());
        part = copies.back();
      }
      md5.Update(part);
    }
    EXPECT_EQ(md5.Text(), Md5Base64(all)) << "pieces of " << c.piece << (c.copied ? " copied" : "");
  }
}

TEST(DigestTest, StreamOfNothingAndTextOnlyOnce) {
  StreamDigest md5(StreamDigest::Kind::kMd5);
  EXPECT_EQ(md5.Text(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // The digest is finished: a second text is empty, so it matches nothing.
  EXPECT_EQ(md5.Text(), "");
}

}  // namespace
}  // namespace tessaline::security
