#include "src/platform/json_decode.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "src/platform/error.h"
#include "src/platform/strings.h"

namespace tessaline::platform::json {
namespace {

// Builds the document and stops at the end of the first value.
Result<Json> Parse(std::string_view text, bool strict) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                         strict);
  } catch (const std::exception& e) {
    return ErrorT::Plain(e.what());
  }
  if (!ok || sax.is_errored() || result.is_discarded()) {
    return ErrorT::Plain(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                             ? "unexpected end of JSON input"
                             : "invalid JSON");
  }
  return result;
}

Status TypeError(std::string_view key, std::string_view want, const Json& got) {
  return ErrorT::Plain(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   got.type_name(), key, want));
}

template <class U>
Status GetUnsigned(const Json& object, std::string_view key, U& out, std::string_view name) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (v->is_number_unsigned()) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return TypeError(key, name, *v);
    out = static_cast<U>(n);
    return Ok();
  }
  // Negative integers and every fractional number are refused.
  return TypeError(key, name, *v);
}

}  // namespace

Result<Json> ParseFirst(std::string_view text) { return Parse(text, /*strict=*/false); }

Result<Json> ParseWhole(std::string_view text) { return Parse(text, /*strict=*/true); }

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name == key) return it->is_null() ? nullptr : &*it;
    if (folded == nullptr && EqualFold(name, key)) {
      folded = &*it;
    }
  }
  return folded != nullptr && !folded->is_null() ? folded : nullptr;
}

Status Get(const Json& object, std::string_view key, std::uint64_t& out) {
  return GetUnsigned(object, key, out, "uint64");
}

Status Get(const Json& object, std::string_view key, std::uint32_t& out) {
  return GetUnsigned(object, key, out, "uint32");
}

Status Get(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return TypeError(key, "int64", *v);
    }
    out = v->get<std::int64_t>();
    return Ok();
  }
  return TypeError(key, "int64", *v);
}

Status Get(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return Ok();
}

Status Get(const Json& object, std::string_view key, bool& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return TypeError(key, "bool", *v);
  out = v->get<bool>();
  return Ok();
}

Status GetObject(const Json& object, std::string_view key, Json& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return TypeError(key, "object", *v);
  out = *v;
  return Ok();
}

Status ExpectObject(const Json& value) {
  if (value.is_object() || value.is_null()) return Ok();
  return ErrorT::Plain(fmt::format("json: cannot unmarshal {} into a record", value.type_name()));
}

}  // namespace tessaline::platform::json
