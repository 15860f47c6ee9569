#pragma once
// Decoding the JSON that callers send: object keys are matched without regard
// to letter case (an exact match wins over a case-folded one), unknown keys
// are ignored, and a value of the wrong type is a failure: a text where a
// number is expected, a negative, fractional or too large number for an
// unsigned field.
//
//   auto doc = json::ParseFirst(header);          // the first value; the rest ignored
//   if (!doc.ok()) return doc.error();
//   std::uint64_t run = 0;
//   if (Status s = json::Get(*doc, "runid", run); !s.ok()) return s.error();
//
// Failures are plain errors whose text says what was wrong, for attaching to
// a coded error.
//
// A body too large to hold as a document is read as events instead
// (ParseEvents): the text comes piece by piece from a TextSource and a
// handler keeps only what it needs, choosing members with FieldChoice and
// failing with TypeError and RecordError, so that it accepts and refuses
// exactly what the document functions below do.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::platform::json {

using Json = nlohmann::json;

// The first JSON value of `text`; whatever follows it is not read.
Result<Json> ParseFirst(std::string_view text);
// Exactly one JSON value (white space around it allowed).
Result<Json> ParseWhole(std::string_view text);

// The member of `object` named `key` without regard to case, or null when
// `object` is not an object or has no such member. A member whose value is
// null counts as absent, as decoders of other languages treat it.
const Json* Field(const Json& object, std::string_view key);

// Each Get leaves `out` unchanged when the key is absent; a present member
// of the wrong type fails. The whole document must be an object (or null).
Status Get(const Json& object, std::string_view key, std::uint64_t& out);
Status Get(const Json& object, std::string_view key, std::uint32_t& out);
Status Get(const Json& object, std::string_view key, std::int64_t& out);
Status Get(const Json& object, std::string_view key, std::string& out);
Status Get(const Json& object, std::string_view key, bool& out);
// A member that holds an object (a map of any values), copied whole.
Status GetObject(const Json& object, std::string_view key, Json& out);

// Fails unless `value` is an object or null (the document of a record).
Status ExpectObject(const Json& value);

// The failures of Get and ExpectObject, for a value of the type named
// `typeName` (TypeName: "number", "string", "array", ...).
ErrorT TypeError(std::string_view key, std::string_view want, std::string_view typeName);
ErrorT RecordError(std::string_view typeName);
std::string_view TypeName(Json::value_t type);

// ---- Reading a text as it arrives ----

// Where a text comes from, piece by piece.
class TextSource {
 public:
  virtual ~TextSource() = default;
  // Up to `size` bytes into `dst`; 0 at the end of the text.
  virtual Result<std::size_t> Read(char* dst, std::size_t size) = 0;
};

// A text held in memory.
class StringSource final : public TextSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(char* dst, std::size_t size) override;

 private:
  std::string_view text_;
};

// Reads one JSON value from `source`, handing its events to `handler` in
// text order; nothing is built. With `strict`, only white space may follow
// the value (ParseWhole); without, reading stops at the end of the value
// (ParseFirst). A text that ParseFirst or ParseWhole refuses fails with the
// same text; a failed read fails with the read's error; a handler that
// returns false stops the parse, which then fails as "invalid JSON".
// parse_error is never called. What the parse itself keeps is bounded by
// the text: one bit per level of nesting and the text of the current token
// (with the white space and punctuation read since the last text, number or
// literal).
Status ParseEvents(TextSource& source, nlohmann::json_sax<Json>& handler, bool strict);

// The member of an object that Field picks for `key`, decided as the
// members' names arrive: an exact match, the last of them when repeated;
// else the first of the case-folded matches in byte order, also the last
// when repeated. Takes(name) says whether the member being read is now the
// pick, replacing any earlier one. Field counts a picked null as absent.
class FieldChoice {
 public:
  explicit FieldChoice(std::string_view key) : key_(key) {}
  bool Takes(std::string_view name);
  // Forgets the members seen: the next object starts.
  void Reset() { picked_ = false; }

 private:
  std::string_view key_;
  bool picked_ = false;
  std::string name_;  // the pick's name
};

}  // namespace tessaline::platform::json
