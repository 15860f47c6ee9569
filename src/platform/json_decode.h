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

}  // namespace tessaline::platform::json
