/*
 * Converts manifests between memory, JSON text and files, and refuses those that do not describe a
 * file completely. Reading goes from ReadManifestFile through DecodeManifest, which checks the
 * type and range of each field, to CheckManifest, which checks how the chunks fit together.
 * Writing goes through EncodeManifest to a temporary file that replaces the target only once it is
 * complete. WriteManifestFile does not call CheckManifest, so a caller that built a manifest
 * itself has to check it separately.
 */
#include "tools/agent/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/agent/chunking.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/journal_file.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

bool IsChunkId(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    // At the four hyphen places only '-' passes, and elsewhere only a lower-case hex digit, so an
    // id in capitals is refused.
    if (hyphenPlace ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsSha256Hex(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsMd5Base64(std::string_view t) {
  // An MD5 has 16 bytes: five groups of three give 20 characters, and the last byte gives two more
  // and the "==" padding, 24 in all.
  if (t.size() != 24 || t.substr(22) != "==") return false;
  for (char c : t.substr(0, 22)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/')) {
      return false;
    }
  }
  return true;
}

std::string EncodeManifest(const Manifest& m) {
  // ordered_json keeps the keys in the order they are added, where plain json would sort them by
  // name.
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const auto& c : m.chunks) {
    chunks.push_back(
        {{"offset", c.offset}, {"length", c.length}, {"chunk_id", c.chunkId}, {"md5", c.md5}});
  }
  nlohmann::ordered_json j;
  // The version follows from the digest alone, and DecodeManifest relies on it to know whether
  // "sha256" must be there.
  j["version"] = m.sha256.empty() ? kManifestVersionNoDigest : kManifestVersion;
  j["file"] = m.file;
  j["file_size"] = m.fileSize;
  if (!m.sha256.empty()) j["sha256"] = m.sha256;
  j["chunk_size"] = m.chunkSize;
  j["tier_id"] = m.tierId;
  j["run_id"] = m.runId;
  j["chunks"] = std::move(chunks);
  return j.dump(1) + "\n";
}

Status CheckManifest(const Manifest& m) {
  if (m.chunkSize == 0 || m.chunkSize > kMaxChunkSize) {
    return ErrorT::Plain(fmt::format("chunk size {} is not in 1..{}", m.chunkSize, kMaxChunkSize));
  }
  // An empty file has no chunks, and only then may the run id be 0.
  if (m.runId == 0 && !m.chunks.empty()) return ErrorT::Plain("run id 0");
  // `next` is where the coming chunk has to start. With chunk size 4 and lengths 4, 4 and 2, the
  // offsets must be 0, 4 and 8, and the final 10 must equal the file size. A gap, an overlap or a
  // wrong order fails at the first chunk that is out of place.
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    const ManifestChunk& c = m.chunks[i];
    if (c.offset != next) {
      return ErrorT::Plain(fmt::format("chunk {} starts at {}, not at {}", i, c.offset, next));
    }
    // Any chunk may be shorter than the chunk size, not just the last, but none may be empty.
    if (c.length == 0 || c.length > m.chunkSize) {
      return ErrorT::Plain(
          fmt::format("chunk {} has length {} (chunk size {})", i, c.length, m.chunkSize));
    }
    if (!IsChunkId(c.chunkId)) return ErrorT::Plain(fmt::format("chunk {} has no valid id", i));
    if (!IsMd5Base64(c.md5)) return ErrorT::Plain(fmt::format("chunk {} has no valid md5", i));
    next += c.length;
  }
  if (next != m.fileSize) {
    return ErrorT::Plain(
        fmt::format("the chunks cover {} bytes of a {}-byte file", next, m.fileSize));
  }
  return Ok();
}

namespace {

// Reads `key` of object `j` as an unsigned number; refuses other types and
// negative or fractional numbers.
template <class T>
Status Unsigned(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return ErrorT::Plain(fmt::format("\"{}\" missing", key));
  // The library keeps signed and unsigned integers as separate types; a signed one passes if it is
  // not negative. A number such as 3.0 is stored as floating point and is refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return ErrorT::Plain(fmt::format("\"{}\" is not an unsigned integer", key));
  }
  const auto v = it->get<std::uint64_t>();
  // Checked before the cast, which would otherwise wrap: 4294967296 read into a 32-bit field would
  // become 0.
  if (v > std::numeric_limits<T>::max()) return ErrorT::Plain(fmt::format("\"{}\" too large", key));
  out = static_cast<T>(v);
  return Ok();
}

Status Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return ErrorT::Plain(fmt::format("\"{}\" missing", key));
  if (!it->is_string()) return ErrorT::Plain(fmt::format("\"{}\" is not a text", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return ErrorT::Plain("not a JSON object");
  Manifest m;
  int version = 0;
  if (auto s = Unsigned(j, "version", version); !s.ok()) return s.error();
  // Checked before the other fields, so that a manifest of an unknown version is reported as such
  // and not as one with a missing field.
  if (version != kManifestVersion && version != kManifestVersionNoDigest) {
    return ErrorT::Plain(fmt::format("manifest version {} (this tool reads {} and {})", version,
                                     kManifestVersionNoDigest, kManifestVersion));
  }
  if (version == kManifestVersion) {
    if (auto s = Text(j, "sha256", m.sha256); !s.ok()) return s.error();
    if (!IsSha256Hex(m.sha256)) return ErrorT::Plain("\"sha256\" is not SHA-256 hex");
  }
  // The whole list is evaluated, left to right, before the loop runs, so with several bad fields
  // the first one listed is reported. The fields of `m` may be partly filled by then, but `m` is
  // dropped on an error.
  for (Status s : {Text(j, "file", m.file), Unsigned(j, "file_size", m.fileSize),
                   Unsigned(j, "chunk_size", m.chunkSize), Unsigned(j, "tier_id", m.tierId),
                   Unsigned(j, "run_id", m.runId)}) {
    if (!s.ok()) return s.error();
  }
  auto chunks = j.find("chunks");
  if (chunks == j.end() || !chunks->is_array()) return ErrorT::Plain("\"chunks\" is not a list");
  for (const auto& c : *chunks) {
    if (!c.is_object()) return ErrorT::Plain("a chunk is not a JSON object");
    ManifestChunk mc;
    for (Status s : {Unsigned(c, "offset", mc.offset), Unsigned(c, "length", mc.length),
                     Text(c, "chunk_id", mc.chunkId), Text(c, "md5", mc.md5)}) {
      if (!s.ok()) return s.error();
    }
    m.chunks.push_back(std::move(mc));
  }
  // The chunks have been checked only one field at a time so far; this makes sure that together
  // they cover the file.
  if (auto s = CheckManifest(m); !s.ok()) return s.error();
  return m;
}

Result<Manifest> ReadManifestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later calls may change errno. A missing file gets its own exit
    // status, while other open errors stay plain failures.
    const int err = errno;
    const std::string text = fmt::format("{}: {}", path, std::strerror(err));
    return err == ENOENT ? Failure(Exit::kNotFound, text) : ErrorT::Plain(text);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = DecodeManifest(text);
  if (!m.ok())
    return ErrorT::Plain(fmt::format("{}: not a valid manifest: {}", path, m.error().Error()));
  return m;
}

Status WriteManifestFile(const std::string& path, const Manifest& m) {
  const std::string tmp = path + ".tmp";
  // Takes errno before unlink can overwrite it, so it must be called right after the step that
  // failed. It removes the temporary file and leaves whatever stood at `path` untouched.
  auto fail = [&](const std::string& what) -> Status {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrorT::Plain(fmt::format("{}: {}", what, std::strerror(err)));
  };
  {
    // The inner block closes the file before the rename.
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return fail(tmp);
    if (Status s = WriteAll(out.fd, EncodeManifest(m), tmp); !s.ok()) return fail(tmp);
    // On the disk before its name is.
    if (::fsync(out.fd) != 0) return fail(tmp);
  }
  // The temporary file is in the same directory, so the rename replaces `path` in one step, and a
  // reader sees either the old manifest or the new one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(path);
  SyncDirectoryOf(path);
  return Ok();
}

}  // namespace tessaline::agent
