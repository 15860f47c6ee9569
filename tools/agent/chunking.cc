/*
 * Cuts a file's length into consecutive spans; no data is read.
 */
#include "tools/agent/chunking.h"

namespace tessaline::agent {

std::vector<ChunkSpan> PlanChunks(std::uint64_t fileSize, std::uint64_t chunkSize) {
  std::vector<ChunkSpan> chunks;
  // A zero size would divide by zero below.
  if (chunkSize == 0) return chunks;
  chunks.reserve(static_cast<std::size_t>((fileSize + chunkSize - 1) / chunkSize));
  for (std::uint64_t offset = 0; offset < fileSize; offset += chunkSize) {
    // 10 bytes in chunks of 4 give {0,4}, {4,4}, {8,2}.
    chunks.push_back({offset, std::min(chunkSize, fileSize - offset)});
  }
  return chunks;
}

}  // namespace tessaline::agent
