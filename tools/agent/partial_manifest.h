#pragma once
// The partial manifest `put` keeps while it uploads (MANIFEST.partial): the
// chunks the service has acknowledged so far, so that an interrupted or
// killed put leaves no chunk that nothing names. A journal file
// (journal_file.h): the header line
//
//   {"version": 1, "partial": true, "file": "name", "file_size": N,
//    "chunk_size": S, "tier_id": T, "run_id": R}
//
// ("file_size" null when the input was a stream), then one line per stored
// chunk, in the order the answers came:
//
//   {"offset": O, "length": L, "chunk_id": "uuid", "md5": "base64"}
//
// `put --resume` reads it and uploads only the chunks it lacks; `rm` lets
// its chunks go.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/platform/result.h"
#include "tools/agent/manifest.h"

namespace tessaline::agent {

inline constexpr int kPartialVersion = 1;
inline constexpr std::string_view kPartialSuffix = ".partial";

// The header of a partial manifest for `m` (its chunks are not written);
// `sizeKnown` false for a stream.
nlohmann::json PartialHeader(const Manifest& m, bool sizeKnown);
nlohmann::json ChunkRecord(const ManifestChunk& c);

struct PartialManifest {
  Manifest manifest;  // chunks: those stored, by offset; fileSize 0 when unknown
  bool sizeKnown = true;
  std::size_t validBytes = 0;  // of the journal, to append after
};

// Reads a partial manifest. Refuses a file that is not one; leaves out a
// torn last line. A chunk that does not sit where the header's chunk size
// puts chunks, or has an id or checksum of the wrong shape, is refused.
platform::Result<PartialManifest> ReadPartialManifest(const std::string& path);
// Whether the file at `path` starts like a partial manifest.
bool IsPartialManifest(const std::string& path);

}  // namespace tessaline::agent
