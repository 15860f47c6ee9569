/*
 * Appends JSON text to a string the caller owns, without clearing it, so successive calls build
 * one text. AppendJSON walks a document depth first and passes each object key and string value to
 * AppendJSONString. That function decodes its input one UTF-8 sequence at a time, so what it
 * appends is valid UTF-8 whatever bytes come in.
 */
#include "src/platform/json_encode.h"

namespace tessaline::platform::json {
namespace {

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t ValidUTF8Length(std::string_view s, std::size_t i, char32_t* codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused before its absent bytes are read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no overlong check, as the leads C0 and C1 were refused above. E0 80 80
  // decodes to 0 and fails here; F4 90 80 80 gives 0x110000 and fails too.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF) {
    return 0;
  }
  *codePoint = cp;
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = ValidUTF8Length(text, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Advancing a single byte keeps valid characters after a bad one; a trailing E2 80 yields
      // two replacements.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 15];
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void AppendJSON(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      AppendJSONString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann's default object is a sorted map, so keys come out in byte order, not insertion
      // order.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key());
        out += ':';
        AppendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // No strings inside: nlohmann's text is the JSON text (a number that is
      // not finite comes out as null).
      out += value.dump();
      return;
    case Json::value_t::null:
    case Json::value_t::binary:     // never parsed from JSON text
    case Json::value_t::discarded:  // a failed parse, never stored
      out += "null";
      return;
  }
}

}  // namespace tessaline::platform::json
