#pragma once
// The bodies of the three deletion routes, decoded as they are read.
//
//   BodyText body(r, kMaxDeleteBodyBytes, BodyText::Past::kUnread);
//   auto del = DecodeDeleteChunk(body);             // reads while it decodes
//   if (Status s = body.Finish(); !s.ok()) del = s.error();
//
// Nothing but the record is built: the run id and the list of chunks. Every
// other value (unknown keys, the members a repeated or case-folded key
// replaces, whatever follows a failure) is read and checked but not kept,
// so a deletion costs its list of ids plus what the JSON reader holds (one
// bit per level of nesting, the current token), not a document of the body:
// four hostile bodies of 32 MiB at once (lists nested 32 Mi deep, 11 million
// empty objects) take the service up by 33 and 227 MiB where the document
// took 9.3 and 5.8 GiB; the costliest body is one 32 MiB text, which the
// JSON lexer holds twice (about 130 MiB for one; bench/delete_body_bench).
// The result, and the failure text, are those of decoding the whole body as
// a document with platform/json_decode.h; the one addition is the cap on the
// number of chunks.

#include <cstddef>
#include <optional>
#include <string_view>

#include "src/cal/cal.h"
#include "src/platform/json_decode.h"
#include "src/platform/result.h"
#include "src/rest/http.h"

namespace tessaline::rest {

// The most of a deletion body that is read. A list of 100,000 chunks takes
// about 5 MiB; the first JSON value must end within this many bytes.
inline constexpr std::size_t kMaxDeleteBodyBytes = 32 << 20;

// The most chunks one deletion may list (null entries and entries without an
// id count too). A list of ids as the service issues them (36 characters,
// about 50 bytes an entry) that fits in kMaxDeleteBodyBytes has fewer than
// 700,000; only lists of empty or very short ids reach this cap, which keeps
// such a list to 32 MiB of records. A longer list fails to decode ("json:
// field chunkids holds more than 1048576 chunks") when the body would
// otherwise have decoded.
inline constexpr std::size_t kMaxDeleteChunkIds = 1 << 20;

// Decoders of the deletion bodies. Keys match without regard to case and
// unknown keys are ignored; a value of the wrong type fails. DecodeDeleteChunk
// reads the first JSON value and ignores what follows it;
// DecodeDeleteChunkObjectsInput requires exactly one value.
platform::Result<cal::DeleteChunk> DecodeDeleteChunk(platform::json::TextSource& text);
platform::Result<cal::DeleteChunkObjectsInput> DecodeDeleteChunkObjectsInput(
    platform::json::TextSource& text);
platform::Result<cal::DeleteChunk> DecodeDeleteChunk(std::string_view text);
platform::Result<cal::DeleteChunkObjectsInput> DecodeDeleteChunkObjectsInput(std::string_view text);

// A request body as a text, read as the decoder asks for it, up to `limit`
// bytes. Past::kUnread: the first `limit` bytes are the text and the rest is
// left unread. Past::kFails: a longer body fails ("http: request body too
// large"). The first failed read is kept and returned by every later one.
class BodyText final : public platform::json::TextSource {
 public:
  enum class Past { kUnread, kFails };

  BodyText(Request& r, std::size_t limit, Past past) : r_(r), limit_(limit), past_(past) {}

  platform::Result<std::size_t> Read(char* dst, std::size_t size) override;
  // Reads, without keeping it, what the decoder left of the text, and returns
  // the first read failure if there was one: a body that fails to arrive
  // whole fails, whatever its first value, as when it was read before it was
  // decoded.
  platform::Status Finish();
  std::size_t BytesRead() const { return read_; }

 private:
  Request& r_;
  const std::size_t limit_;
  const Past past_;
  std::size_t read_ = 0;
  std::optional<platform::ErrorT> failure_;
};

}  // namespace tessaline::rest
