#include "src/platform/log_escape.h"

#include <fmt/format.h>

#include <cstdint>

namespace tessaline::platform::clog {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length and sets
// `rune`, or returns 0 when the bytes are not valid UTF-8.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Printable: not a control character, not a format or separator character
// that would hide or break the line.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, isolates
  if (r == 0xFEFF) return false;                 // byte order mark
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  auto v = static_cast<std::uint32_t>(r);
  if (v < 0x80) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", v);
  } else if (v < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", v);
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", v);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t rune = 0;
    std::size_t len = DecodeRune(text, rune);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintable(rune)) {
      out.append(text.data(), len);
    } else {
      AppendEscapedRune(out, rune);
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string_view QualifiedFunctionName(std::string_view signature) {
  // Drop "[with T = ...]" and the parameter list: the first '(' outside
  // angle brackets that follows a name ends the qualified name. "operator()"
  // keeps its own parentheses.
  int depth = 0;
  std::size_t end = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      if (signature.substr(0, i).ends_with("operator") && signature.substr(i, 2) == "()") {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view head = signature.substr(0, end);
  // The return type ends at the last blank outside angle brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  std::string_view name = head.substr(start);
  return name.empty() ? signature : name;
}

}  // namespace tessaline::platform::clog
