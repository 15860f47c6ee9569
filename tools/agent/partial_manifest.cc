/*
 * Builds the JSON lines of a partial manifest and reads such a journal back into a Manifest.
 * Reading takes the header first, because its chunk size and file size decide where a chunk record
 * may lie, then checks record after record. One bad field or misplaced chunk refuses the whole
 * file. The builders and the reader must agree on field names and types.
 */
#include "tools/agent/partial_manifest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "tools/agent/chunking.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/journal_file.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

nlohmann::json PartialHeader(const Manifest& m, bool sizeKnown) {
  nlohmann::ordered_json j = {
      {"version", kPartialVersion}, {"partial", true},           {"file", m.file},
      {"file_size", nullptr},       {"chunk_size", m.chunkSize}, {"tier_id", m.tierId},
      {"run_id", m.runId}};
  // Null and 0 differ: ReadHeader takes null as a size not known, while 0 is a known size that
  // leaves room for no chunk.
  if (sizeKnown) j["file_size"] = m.fileSize;
  return j;
}

nlohmann::json ChunkRecord(const ManifestChunk& c) {
  nlohmann::ordered_json j = {
      {"offset", c.offset}, {"length", c.length}, {"chunk_id", c.chunkId}, {"md5", c.md5}};
  return j;
}

namespace {

bool MarkedPartial(const nlohmann::json& h) {
  auto it = h.find("partial");
  return it != h.end() && it->is_boolean() && it->get<bool>();
}

// Negative and fractional numbers are refused, and the range is checked before the cast: a version
// of 4294967297 would otherwise narrow to 1 in an int and pass as version 1.
template <class T>
bool UnsignedField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool TextField(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Status ReadHeader(const nlohmann::json& h, PartialManifest& p) {
  int version = 0;
  if (!MarkedPartial(h) || !UnsignedField(h, "version", version)) {
    return ErrorT::Plain("not a partial manifest");
  }
  if (version != kPartialVersion) {
    return ErrorT::Plain(
        fmt::format("partial manifest version {} (this tool reads {})", version, kPartialVersion));
  }
  Manifest& m = p.manifest;
  if (!TextField(h, "file", m.file) || !UnsignedField(h, "chunk_size", m.chunkSize) ||
      !UnsignedField(h, "tier_id", m.tierId) || !UnsignedField(h, "run_id", m.runId)) {
    return ErrorT::Plain("the header lacks a field or has one of the wrong type");
  }
  auto size = h.find("file_size");
  p.sizeKnown = size != h.end() && !size->is_null();
  if (p.sizeKnown && !UnsignedField(h, "file_size", m.fileSize)) {
    return ErrorT::Plain("\"file_size\" is not an unsigned integer");
  }
  // CheckChunk divides by the chunk size, so 0 must stop here, before the first record is looked
  // at.
  if (m.chunkSize == 0 || m.chunkSize > kMaxChunkSize || m.runId == 0) {
    return ErrorT::Plain("chunk size or run id out of range");
  }
  return Ok();
}

// With a chunk size of 100 and a file of 250 bytes, the record at 200 must have length 50; 100 is
// refused. When the size is unknown, a length from 1 to 100 passes at any multiple of 100. The
// offset is tested first so that the subtraction cannot wrap.
Status CheckChunk(const PartialManifest& p, const ManifestChunk& c) {
  const Manifest& m = p.manifest;
  const bool placed = c.offset % m.chunkSize == 0 && c.length > 0 && c.length <= m.chunkSize;
  const bool fits = !p.sizeKnown || (c.offset < m.fileSize &&
                                     c.length == std::min(m.chunkSize, m.fileSize - c.offset));
  if (!placed || !fits) {
    return ErrorT::Plain(
        fmt::format("the chunk at {} ({} bytes) is out of place", c.offset, c.length));
  }
  if (!IsChunkId(c.chunkId) || !IsMd5Base64(c.md5)) {
    return ErrorT::Plain(fmt::format("the chunk at {} has no valid id or md5", c.offset));
  }
  return Ok();
}

}  // namespace

Result<PartialManifest> ReadPartialManifest(const std::string& path) {
  // Tested apart so that a missing file gets its own exit status; other failures are left to
  // ReadJournalFile.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return Failure(Exit::kNotFound, fmt::format("{}: {}", path, std::strerror(ENOENT)));
  }
  auto text = ReadJournalFile(path);
  if (!text.ok()) return text.error();
  PartialManifest p;
  p.validBytes = text->validBytes;
  auto invalid = [&](const ErrorT& e) {
    return ErrorT::Plain(fmt::format("{}: not a valid partial manifest: {}", path, e.Message()));
  };
  if (Status s = ReadHeader(text->header, p); !s.ok()) return invalid(s.error());
  std::map<std::uint64_t, ManifestChunk> byOffset;
  for (const nlohmann::json& r : text->records) {
    ManifestChunk c;
    if (!UnsignedField(r, "offset", c.offset) || !UnsignedField(r, "length", c.length) ||
        !TextField(r, "chunk_id", c.chunkId) || !TextField(r, "md5", c.md5)) {
      return invalid(ErrorT::Plain("a chunk lacks a field or has one of the wrong type"));
    }
    if (Status s = CheckChunk(p, c); !s.ok()) return invalid(s.error());
    // The map sorts the records by offset; for a repeated offset the first record stays and later
    // ones are dropped.
    byOffset.emplace(c.offset, std::move(c));
  }
  for (auto& [offset, c] : byOffset) p.manifest.chunks.push_back(std::move(c));
  return p;
}

// False also when the journal cannot be read. Only the marker is tested, so ReadPartialManifest
// may still refuse the file.
bool IsPartialManifest(const std::string& path) {
  auto text = ReadJournalFile(path);
  return text.ok() && MarkedPartial(text->header);
}

}  // namespace tessaline::agent
