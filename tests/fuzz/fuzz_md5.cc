// Fuzz target: multi-buffer MD5 against OpenSSL's. The input is the message;
// its first bytes also pick where it is cut into pieces. Each engine the CPU
// runs hashes it through a stream, and each vector kernel runs it in every
// lane at once, lane l starting l bytes further in, from its own chaining
// value; every result must equal OpenSSL's over the same bytes.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/security/md5_lanes.h"
#include "src/security/md5_mb.h"

namespace {

using namespace tessaline::security;

std::array<std::uint8_t, 16> OpenSslMd5(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

void CheckStreams(std::span<const std::uint8_t> msg) {
  const auto want = OpenSslMd5(msg);
  const std::size_t cut = msg.empty() ? 1 : 1 + msg[0] % 97;
  for (Md5Engine e : {Md5Engine::kOpenSsl, Md5Engine::kAvx2, Md5Engine::kAvx512}) {
    if (!Md5EngineRuns(e)) continue;
    Md5Stream s(Md5MultiBuffer::For(e));
    for (std::size_t at = 0; at < msg.size(); at += cut) {
      s.Update(msg.subspan(at, std::min(cut, msg.size() - at)));
    }
    if (s.Final() != want) std::abort();
  }
}

void CheckLanes(std::span<const std::uint8_t> msg) {
  if (msg.size() < md5::kMaxLanes + md5::kBlock) return;
  const std::size_t blocks = (msg.size() - md5::kMaxLanes) / md5::kBlock;
  Md5MultiBuffer& openssl = Md5MultiBuffer::For(Md5Engine::kOpenSsl);
  for (Md5Engine e : {Md5Engine::kAvx2, Md5Engine::kAvx512}) {
    if (!Md5EngineRuns(e)) continue;
    md5::LaneState s;
    const std::uint8_t* ptrs[md5::kMaxLanes];
    Md5Words want[md5::kMaxLanes];
    for (int l = 0; l < md5::kMaxLanes; ++l) {
      want[l] = Md5Words{};
      want[l].a += static_cast<std::uint32_t>(l);
      s.a[l] = want[l].a;
      s.b[l] = want[l].b;
      s.c[l] = want[l].c;
      s.d[l] = want[l].d;
      ptrs[l] = msg.data() + l;
      openssl.Hash(want[l], ptrs[l], blocks);
    }
    (e == Md5Engine::kAvx512 ? md5::Avx512Kernel : md5::Avx2Kernel)(s, ptrs, blocks);
    for (int l = 0; l < Md5EngineLanes(e); ++l) {
      if (s.a[l] != want[l].a || s.b[l] != want[l].b || s.c[l] != want[l].c ||
          s.d[l] != want[l].d) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);
  CheckStreams(msg);
  CheckLanes(msg);
  return 0;
}
