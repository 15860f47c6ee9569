#pragma once
// The manifest `put` writes and `get`, `verify` and `rm` read: what a file
// became on the service. JSON, version 2:
//
//   {"version": 2, "file": "name", "file_size": N, "sha256": "hex",
//    "chunk_size": S, "tier_id": T, "run_id": R,
//    "chunks": [{"offset": 0, "length": L, "chunk_id": "uuid", "md5": "base64"}, ...]}
//
// "sha256" is the SHA-256 of the whole file, 64 lower-case hex digits. The
// manifests of version 1, which earlier tools wrote, have no "sha256" and
// are read as before: their files are checked chunk by chunk only. The
// chunks cover the file from offset 0 without gap or overlap, in order; an
// empty file has none.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::agent {

struct ManifestChunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string chunkId;
  std::string md5;  // Base64 MD5 of the chunk's bytes, as uploaded
  bool operator==(const ManifestChunk&) const = default;
};

struct Manifest {
  std::string file;  // the uploaded file's name, for people reading it
  std::uint64_t fileSize = 0;
  std::string sha256;  // of the whole file; empty in a version 1 manifest
  std::uint64_t chunkSize = 0;
  std::uint32_t tierId = 0;
  std::uint64_t runId = 0;
  std::vector<ManifestChunk> chunks;
  bool operator==(const Manifest&) const = default;
};

inline constexpr int kManifestVersion = 2;
// The oldest version still read.
inline constexpr int kManifestVersionNoDigest = 1;

std::string EncodeManifest(const Manifest& m);
// Refuses text that is not a manifest of a version read, or whose chunks do
// not cover the file exactly, or carry an id or checksum of the wrong shape.
// Writes version 2 when the manifest has a SHA-256, version 1 otherwise.
platform::Result<Manifest> DecodeManifest(std::string_view text);
// The same checks on a manifest in memory.
platform::Status CheckManifest(const Manifest& m);

// A chunk id as the service writes it: 36 characters, lower-case hex digits
// and hyphens in the UUID places.
bool IsChunkId(std::string_view text);
// 64 lower-case hexadecimal characters.
bool IsSha256Hex(std::string_view text);
// A Base64 MD5 text: 24 characters of the standard alphabet, ending in "==".
bool IsMd5Base64(std::string_view text);

platform::Result<Manifest> ReadManifestFile(const std::string& path);
// Written to a temporary file beside `path`, flushed to the disk, then
// renamed over it (and the directory flushed).
platform::Status WriteManifestFile(const std::string& path, const Manifest& m);

}  // namespace tessaline::agent
