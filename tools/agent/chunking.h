#pragma once
// How a file is cut into chunks, and the checksum texts the service speaks:
// the Base64 MD5 an upload carries and the SHA-256 hex a download answers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/security/digest.h"

namespace tessaline::agent {

// The largest chunk the service stores.
inline constexpr std::uint64_t kMaxChunkSize = 4194304;

struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ChunkSpan&) const = default;
};

// The chunks of a file of `fileSize` bytes: consecutive, each `chunkSize`
// long but the last, which holds the rest. An empty file has no chunk.
// `chunkSize` must lie in 1..kMaxChunkSize (callers check it).
std::vector<ChunkSpan> PlanChunks(std::uint64_t fileSize, std::uint64_t chunkSize);

// The standard Base64 text of the MD5 digest, with its closing "=" (24
// characters), as an upload's "checksum"; the SHA-256 digest as 64 lower-case
// hexadecimal characters, as a download's answer names it.
using security::Md5Base64;
using security::Sha256Hex;

}  // namespace tessaline::agent
