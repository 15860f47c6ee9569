#include "src/security/md5_mb.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/security/md5_lanes.h"

namespace tessaline::security {
namespace {

using Digest = std::array<std::uint8_t, 16>;

std::vector<std::uint8_t> Random(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Digest OpenSslMd5(std::span<const std::uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

std::string Hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The engines this CPU runs; the vector ones are skipped, with a note, where
// it has not got them.
std::vector<Md5Engine> Engines() {
  std::vector<Md5Engine> out;
  for (Md5Engine e : {Md5Engine::kOpenSsl, Md5Engine::kAvx2, Md5Engine::kAvx512}) {
    if (Md5EngineRuns(e)) {
      out.push_back(e);
    } else {
      std::printf("note: this CPU has no %s; not tested\n", Md5EngineName(e));
    }
  }
  return out;
}

std::vector<Md5Engine> VectorEngines() {
  std::vector<Md5Engine> out = Engines();
  out.erase(out.begin());
  return out;
}

// RFC 1321, appendix A.5.
struct Vector {
  std::string text;
  const char* md5;
};
const std::vector<Vector>& RfcVectors() {
  static const std::vector<Vector> v = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string(
           "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  return v;
}

// The message padded as RFC 1321 section 3.1 and 3.2 say.
std::vector<std::uint8_t> Padded(std::string_view text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  const std::uint64_t bits = text.size() * 8;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

Digest FromWords(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  Digest out{};
  const std::uint32_t w[4] = {a, b, c, d};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
  return out;
}

md5::Kernel KernelOf(Md5Engine e) {
  return e == Md5Engine::kAvx512 ? md5::Avx512Kernel : md5::Avx2Kernel;
}

void InitLanes(md5::LaneState& s) {
  const Md5Words init;
  for (int l = 0; l < md5::kMaxLanes; ++l) {
    s.a[l] = init.a;
    s.b[l] = init.b;
    s.c[l] = init.c;
    s.d[l] = init.d;
  }
}

// The vector kernels on RFC 1321's vectors, padded by hand so that every
// block (padding too) runs in the lanes: each lane holds a different vector
// of the same number of blocks, the lanes rotated so each vector meets every
// lane.
TEST(Md5KernelTest, RfcVectorsInEveryLane) {
  for (Md5Engine e : VectorEngines()) {
    const int lanes = Md5EngineLanes(e);
    for (std::size_t blocks : {std::size_t{1}, std::size_t{2}}) {
      std::vector<const Vector*> group;
      std::vector<std::vector<std::uint8_t>> padded;
      for (const Vector& v : RfcVectors()) {
        auto p = Padded(v.text);
        if (p.size() != 64 * blocks) continue;
        group.push_back(&v);
        padded.push_back(std::move(p));
      }
      ASSERT_FALSE(group.empty());
      for (int shift = 0; shift < lanes; ++shift) {
        md5::LaneState s;
        InitLanes(s);
        const std::uint8_t* ptrs[md5::kMaxLanes];
        for (int l = 0; l < lanes; ++l) ptrs[l] = padded[(l + shift) % group.size()].data();
        KernelOf(e)(s, ptrs, blocks);
        for (int l = 0; l < lanes; ++l) {
          const Vector& v = *group[(l + shift) % group.size()];
          EXPECT_EQ(Hex(FromWords(s.a[l], s.b[l], s.c[l], s.d[l])), v.md5)
              << Md5EngineName(e) << " lane " << l << " \"" << v.text << "\"";
        }
      }
    }
  }
}

// Every lane of the kernel over its own random blocks, from its own chaining
// value, against OpenSSL's blocks over the same: a fault in the transpose or
// in one lane's words shows as a wrong lane.
TEST(Md5KernelTest, LanesMatchOpenSslBlocks) {
  Md5MultiBuffer& openssl = Md5MultiBuffer::For(Md5Engine::kOpenSsl);
  for (Md5Engine e : VectorEngines()) {
    const int lanes = Md5EngineLanes(e);
    for (std::size_t blocks : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      std::vector<std::vector<std::uint8_t>> data;
      md5::LaneState s;
      std::vector<Md5Words> want(lanes);
      const std::uint8_t* ptrs[md5::kMaxLanes];
      for (int l = 0; l < lanes; ++l) {
        data.push_back(Random(64 * blocks + 1, 100 + l));
        // Unaligned starts, and chaining values that differ per lane.
        want[l] = Md5Words{0x01010101u * l, 0x12345678u + l, ~0u - l, 0x9e3779b9u * l};
        s.a[l] = want[l].a;
        s.b[l] = want[l].b;
        s.c[l] = want[l].c;
        s.d[l] = want[l].d;
        ptrs[l] = data[l].data() + 1;
        openssl.Hash(want[l], ptrs[l], blocks);
      }
      KernelOf(e)(s, ptrs, blocks);
      for (int l = 0; l < lanes; ++l) {
        EXPECT_EQ(s.a[l], want[l].a) << Md5EngineName(e) << " lane " << l << " blocks " << blocks;
        EXPECT_EQ(s.b[l], want[l].b) << Md5EngineName(e) << " lane " << l;
        EXPECT_EQ(s.c[l], want[l].c) << Md5EngineName(e) << " lane " << l;
        EXPECT_EQ(s.d[l], want[l].d) << Md5EngineName(e) << " lane " << l;
      }
    }
  }
}

// The stream through each engine: RFC 1321's vectors, then every length from
// 0 to 4 KiB of random bytes, whole and in pieces that cut blocks.
TEST(Md5StreamTest, EveryLengthAgainstOpenSsl) {
  const std::vector<std::uint8_t> data = Random(4096, 7);
  for (Md5Engine e : Engines()) {
    Md5MultiBuffer& m = Md5MultiBuffer::For(e);
    for (const Vector& v : RfcVectors()) {
      Md5Stream s(m);
      s.Update(Bytes(v.text));
      EXPECT_EQ(Hex(s.Final()), v.md5) << Md5EngineName(e) << " \"" << v.text << "\"";
    }
    for (std::size_t n = 0; n <= data.size(); ++n) {
      const std::span<const std::uint8_t> bytes(data.data(), n);
      Md5Stream whole(m);
      whole.Update(bytes);
      Md5Stream cut(m);
      const std::size_t at = (n * 7) / 13;
      cut.Update(bytes.first(at));
      cut.Update({});  // no bytes, not even a pointer, with a block begun: changes nothing
      cut.Update(bytes.subspan(at));
      const Digest want = OpenSslMd5(bytes);
      ASSERT_EQ(Hex(whole.Final()), Hex(want)) << Md5EngineName(e) << " length " << n;
      ASSERT_EQ(Hex(cut.Final()), Hex(want))
          << Md5EngineName(e) << " length " << n << " cut at " << at;
    }
  }
}

// Jobs from many threads at once, of lengths that differ so that lanes finish
// at different times and are refilled: chunk sizes up to 4 MiB and odd sizes
// around them, each thread hashing a list of its own. `groups` limits the
// groups of lanes so that jobs queue for a lane and runners hand over.
struct SharedCase {
  int threads;
  unsigned groups;
};

class Md5SharedLanesTest : public testing::TestWithParam<SharedCase> {};

TEST_P(Md5SharedLanesTest, ManyThreadsAgainstOpenSsl) {
  const SharedCase c = GetParam();
  const std::vector<std::size_t> sizes = {
      4 << 20, (4 << 20) - 1, (1 << 20) + 17, 64 << 10, 16 << 10,
      65,      1000,          (2 << 20) + 64, 127,      3 << 20};
  const std::vector<std::uint8_t> data = Random(4 << 20, 11);
  std::vector<Digest> want;
  for (std::size_t n : sizes) want.push_back(OpenSslMd5({data.data(), n}));
  for (Md5Engine e : VectorEngines()) {
    Md5MultiBuffer m(e, c.groups);
    std::barrier start(c.threads);
    std::vector<std::string> faults(static_cast<std::size_t>(c.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (std::size_t k = 0; k < sizes.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t)) % sizes.size();
          // Each thread starts at its own offset, so no two lanes read the
          // same bytes.
          const std::size_t off = static_cast<std::size_t>(t) % 61;
          const std::size_t n = std::min(sizes[i], data.size() - off);
          Md5Stream s(m);
          s.Update({data.data() + off, n});
          const Digest got = s.Final();
          const Digest exp = off == 0 ? want[i] : OpenSslMd5({data.data() + off, n});
          if (got != exp) faults[t] += " size " + std::to_string(n);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < c.threads; ++t) {
      EXPECT_EQ(faults[t], "") << Md5EngineName(e) << " thread " << t;
    }
    // Jobs hash alone through OpenSSL until they outnumber the groups (the
    // cores, by default). With four times as many threads hashing megabytes
    // from the same moment, some certainly met in the lanes and the vector
    // kernel ran; with fewer, whether they outnumber the groups at some
    // moment depends on how the threads are scheduled.
    const unsigned groups =
        c.groups != 0 ? c.groups : std::max(1u, std::thread::hardware_concurrency());
    if (c.threads >= 4 && static_cast<unsigned>(c.threads) >= 4 * groups) {
      EXPECT_GT(m.stats().vectorSlices, 0u) << Md5EngineName(e);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Md5SharedLanesTest,
                         testing::Values(SharedCase{2, 0}, SharedCase{4, 0}, SharedCase{8, 0},
                                         SharedCase{24, 0}, SharedCase{24, 1}, SharedCase{40, 2}),
                         [](const auto& info) {
                           return std::to_string(info.param.threads) + "threads_" +
                                  std::to_string(info.param.groups) + "groups";
                         });

// The process's engine: the best the CPU has unless set; one it cannot run
// falls back to the best.
TEST(Md5EngineTest, ProcessEngineChoice) {
  EXPECT_EQ(ProcessMd5Engine(), BestMd5Engine());
  SetProcessMd5Engine(Md5Engine::kOpenSsl);
  EXPECT_EQ(ProcessMd5Engine(), Md5Engine::kOpenSsl);
  EXPECT_EQ(Hex(Md5(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  for (Md5Engine e : {Md5Engine::kAvx2, Md5Engine::kAvx512}) {
    SetProcessMd5Engine(e);
    EXPECT_EQ(ProcessMd5Engine(), Md5EngineRuns(e) ? e : BestMd5Engine());
  }
  SetProcessMd5Engine(BestMd5Engine());
}

}  // namespace
}  // namespace tessaline::security
