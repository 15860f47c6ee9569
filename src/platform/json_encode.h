#pragma once
// Writing JSON as every document of the service is written: strings with
// <, > and & as \u003c, \u003e and \u0026 and U+2028 and U+2029 escaped, so
// that a document stays inert inside HTML or a script, and every byte that is
// not part of valid UTF-8 replaced by U+FFFD.
//
//   std::string out = "{\"chunkid\":";
//   json::AppendJSONString(out, id);
//   out += '}';
//
// Records are written field by field by their own encoders on these calls.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaline::platform::json {

using Json = nlohmann::json;

// Appends `text` as a JSON string, quotes included.
void AppendJSONString(std::string& out, std::string_view text);

// Appends any JSON value: strings as above (object keys too), members in the
// order the value holds them, numbers in their shortest exact form.
void AppendJSON(std::string& out, const Json& value);

}  // namespace tessaline::platform::json
