#include "src/security/md5_lanes.h"

#include <immintrin.h>

#include <utility>

namespace tessaline::security::md5 {
namespace {

// RFC 1321, section 3.4: the per-step shift, the constant
// floor(abs(sin(i + 1)) * 2^32), and the message word each step adds.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kWord[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                           5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                           0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};

// kSine with each constant repeated across 16 lanes, read by the kernels as
// a vector operand: built from an immediate, a constant costs two more
// operations a step.
struct WideSine {
  alignas(64) std::uint32_t v[64][kMaxLanes];
};
constexpr WideSine MakeWideSine() {
  WideSine w{};
  for (int i = 0; i < 64; ++i) {
    for (int l = 0; l < kMaxLanes; ++l) w.v[i][l] = kSine[i];
  }
  return w;
}
constexpr WideSine kWideSine = MakeWideSine();

}  // namespace

namespace avx2 {
namespace {
#define TESSALINE_MD5_TARGET __attribute__((target("avx2")))
using V = __m256i;

TESSALINE_MD5_TARGET inline V Add(V a, V b) { return _mm256_add_epi32(a, b); }
TESSALINE_MD5_TARGET inline V Sine(int i) {
  return _mm256_load_si256(reinterpret_cast<const V*>(kWideSine.v[i]));
}
template <int S>
TESSALINE_MD5_TARGET inline V Rol(V x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}
// RFC 1321's F, G, H and I, written so that b (the word the step before
// computed) enters as late as it can: the rest runs beside that step.
TESSALINE_MD5_TARGET inline V FnF(V b, V c, V d) {
  return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
}
TESSALINE_MD5_TARGET inline V FnG(V b, V c, V d) {
  return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
}
TESSALINE_MD5_TARGET inline V FnH(V b, V c, V d) {
  return _mm256_xor_si256(b, _mm256_xor_si256(c, d));
}
TESSALINE_MD5_TARGET inline V FnI(V b, V c, V d) {
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}
TESSALINE_MD5_TARGET inline V LoadState(const std::uint32_t* w) {
  return _mm256_load_si256(reinterpret_cast<const V*>(w));
}
TESSALINE_MD5_TARGET inline void StoreState(std::uint32_t* w, V v) {
  _mm256_store_si256(reinterpret_cast<V*>(w), v);
}
// Eight words of each of the 8 lanes, transposed so that out[w] holds word w
// of every lane.
TESSALINE_MD5_TARGET inline void Transpose8(const V* r, V* out) {
  V t[8];
  V u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int g = 0; g < 2; ++g) {
    u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    out[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    out[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}
TESSALINE_MD5_TARGET inline void LoadWords(const std::uint8_t* const* ptrs, std::size_t at, V* m) {
  for (int half = 0; half < 2; ++half) {
    V r[8];
    for (int l = 0; l < 8; ++l) {
      r[l] = _mm256_loadu_si256(reinterpret_cast<const V*>(ptrs[l] + at + 32 * half));
    }
    Transpose8(r, m + 8 * half);
  }
}

#include "src/security/md5_lanes.inc"
#undef TESSALINE_MD5_TARGET
}  // namespace
}  // namespace avx2

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector
// (_mm512_undefined_epi32), which its own flow analysis then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {
namespace {
#define TESSALINE_MD5_TARGET __attribute__((target("avx512f")))
using V = __m512i;

TESSALINE_MD5_TARGET inline V Add(V a, V b) { return _mm512_add_epi32(a, b); }
TESSALINE_MD5_TARGET inline V Sine(int i) { return _mm512_load_si512(kWideSine.v[i]); }
template <int S>
TESSALINE_MD5_TARGET inline V Rol(V x) {
  return _mm512_rol_epi32(x, S);
}
// F, G, H and I as one three-input logic operation each: the immediate is the
// function applied to the bit patterns 0xf0 (b), 0xcc (c) and 0xaa (d).
TESSALINE_MD5_TARGET inline V FnF(V b, V c, V d) {
  return _mm512_ternarylogic_epi32(b, c, d, 0xca);
}
TESSALINE_MD5_TARGET inline V FnG(V b, V c, V d) {
  return _mm512_ternarylogic_epi32(b, c, d, 0xe4);
}
TESSALINE_MD5_TARGET inline V FnH(V b, V c, V d) {
  return _mm512_ternarylogic_epi32(b, c, d, 0x96);
}
TESSALINE_MD5_TARGET inline V FnI(V b, V c, V d) {
  return _mm512_ternarylogic_epi32(b, c, d, 0x39);
}
TESSALINE_MD5_TARGET inline V LoadState(const std::uint32_t* w) { return _mm512_load_si512(w); }
TESSALINE_MD5_TARGET inline void StoreState(std::uint32_t* w, V v) { _mm512_store_si512(w, v); }
// The 16 words of each of the 16 lanes, transposed: within each 128-bit
// quarter first (as with AVX2), then the quarters across vectors.
TESSALINE_MD5_TARGET inline void LoadWords(const std::uint8_t* const* ptrs, std::size_t at, V* m) {
  V r[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(ptrs[l] + at);
  V t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4 * g + j]: quarter k holds word 4k + j of lanes 4g .. 4g + 3.
  V u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const V x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const V x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xee);
    const V x2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const V x3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xee);
    m[j] = _mm512_shuffle_i32x4(x0, x2, 0x88);
    m[4 + j] = _mm512_shuffle_i32x4(x0, x2, 0xdd);
    m[8 + j] = _mm512_shuffle_i32x4(x1, x3, 0x88);
    m[12 + j] = _mm512_shuffle_i32x4(x1, x3, 0xdd);
  }
}

#include "src/security/md5_lanes.inc"
#undef TESSALINE_MD5_TARGET
}  // namespace
}  // namespace avx512
#pragma GCC diagnostic pop

void Avx2Kernel(LaneState& state, const std::uint8_t* const* ptrs, std::size_t blocks) {
  avx2::Run(state, ptrs, blocks);
}

void Avx512Kernel(LaneState& state, const std::uint8_t* const* ptrs, std::size_t blocks) {
  avx512::Run(state, ptrs, blocks);
}

// The compiler's checks read CPUID and whether the kernel saves the vector
// registers (XGETBV), so a CPU or a virtual machine without them says no.
// __builtin_cpu_init first, in case the first digest is taken by a static
// constructor that runs before the compiler's own.
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool CpuHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

}  // namespace tessaline::security::md5
