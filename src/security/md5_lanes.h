#pragma once
// The compression function of MD5 (RFC 1321) over several independent
// streams at once: one 32-bit slot per stream in each vector, 8 streams with
// AVX2 and 16 with AVX-512. Each kernel is compiled for its instruction set
// alone (per-function target attributes), so the library still runs on a CPU
// without it; md5_mb.cc picks one at run time.

#include <cstddef>
#include <cstdint>

namespace tessaline::security::md5 {

inline constexpr std::size_t kBlock = 64;
inline constexpr int kMaxLanes = 16;

// The chaining values of every lane, one array per word so that a vector
// load takes one word of all lanes.
struct LaneState {
  alignas(64) std::uint32_t a[kMaxLanes];
  alignas(64) std::uint32_t b[kMaxLanes];
  alignas(64) std::uint32_t c[kMaxLanes];
  alignas(64) std::uint32_t d[kMaxLanes];
};

// Runs `blocks` 64-byte blocks of every lane: lane i reads from ptrs[i]
// onwards. A lane without a stream still needs readable bytes (point it at
// another lane's); its state is then garbage.
using Kernel = void (*)(LaneState& state, const std::uint8_t* const* ptrs, std::size_t blocks);

void Avx2Kernel(LaneState& state, const std::uint8_t* const* ptrs, std::size_t blocks);
void Avx512Kernel(LaneState& state, const std::uint8_t* const* ptrs, std::size_t blocks);

bool CpuHasAvx2();
bool CpuHasAvx512();

}  // namespace tessaline::security::md5
