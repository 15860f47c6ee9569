#include "src/providers/http/xml.h"

#include <charconv>
#include <cstdint>

#include "src/providers/http/message.h"

namespace tessaline::providers::http {

using platform::ErrorT;
using platform::Result;

namespace {

constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view doc) : s_(doc) {}

  Result<XmlElement> Document() {
    SkipMisc();
    if (!At("<") || At("</")) return Fail("no root element");
    XmlElement root;
    if (!Element(root, 0)) return Fail(error_);
    SkipMisc();
    if (pos_ != s_.size()) return Fail("content after the root element");
    return root;
  }

 private:
  bool At(std::string_view t) const { return s_.substr(pos_).starts_with(t); }

  ErrorT Fail(std::string why) const {
    return ErrorT::Plain("malformed XML at offset " + std::to_string(pos_) + ": " + why);
  }

  bool Error(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // Skips until after `end`; false when it never comes.
  bool SkipPast(std::string_view end) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Blanks, comments and processing instructions outside the root element.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (At("<?")) {
        if (!SkipPast("?>")) return;
      } else if (At("<!--")) {
        if (!SkipPast("-->")) return;
      } else {
        return;
      }
    }
  }

  static bool NameChar(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=' &&
           c != '<' && c != '"' && c != '\'';
  }

  std::string_view Name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && NameChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  static std::string Local(std::string_view name) {
    const std::size_t colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
  }

  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Decodes the reference at pos_ ("&...;") into `out`.
  bool Reference(std::string& out) {
    const std::size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return Error("bad reference");
    const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.starts_with('#')) {
      std::uint32_t cp = 0;
      const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return Error("bad character reference");
      }
      AppendUtf8(out, cp);
    } else {
      return Error("unknown entity");
    }
    return true;
  }

  bool Attributes() {
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unterminated start tag");
      if (s_[pos_] == '>' || s_[pos_] == '/') return true;
      if (Name().empty()) return Error("bad attribute name");
      SkipSpace();
      if (!At("=")) return Error("attribute without value");
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return Error("unquoted attribute value");
      }
      const char quote = s_[pos_++];
      const std::size_t close = s_.find(quote, pos_);
      if (close == std::string_view::npos) return Error("unterminated attribute value");
      pos_ = close + 1;
    }
  }

  bool Element(XmlElement& e, int depth) {
    if (depth >= kMaxDepth) return Error("elements nested too deeply");
    if (++elements_ > kMaxXmlElements) {
      return Error("more than " + std::to_string(kMaxXmlElements) + " elements");
    }
    ++pos_;  // '<'
    const std::string_view name = Name();
    if (name.empty()) return Error("bad element name");
    e.name = Local(name);
    if (!Attributes()) return false;
    if (At("/>")) {
      pos_ += 2;
      return true;
    }
    ++pos_;  // '>'
    for (;;) {
      if (pos_ >= s_.size()) return Error("unterminated element " + e.name);
      const char c = s_[pos_];
      if (c == '&') {
        if (!Reference(e.text)) return false;
      } else if (c != '<') {
        e.text += c;
        ++pos_;
      } else if (At("</")) {
        pos_ += 2;
        if (Name() != name) return Error("mismatched end tag for " + e.name);
        SkipSpace();
        if (!At(">")) return Error("bad end tag");
        ++pos_;
        return true;
      } else if (At("<!--")) {
        if (!SkipPast("-->")) return Error("unterminated comment");
      } else if (At("<![CDATA[")) {
        pos_ += 9;
        const std::size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return Error("unterminated CDATA");
        e.text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (At("<?")) {
        if (!SkipPast("?>")) return Error("unterminated processing instruction");
      } else if (At("<!")) {
        return Error("declarations are not supported");
      } else {
        e.children.emplace_back();
        if (!Element(e.children.back(), depth + 1)) return false;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
  std::string error_;
};

}  // namespace

const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const XmlElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

std::string XmlElement::ChildText(std::string_view childName) const {
  const XmlElement* c = Child(childName);
  return c == nullptr ? std::string() : c->text;
}

Result<XmlElement> ParseXml(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) {
    return ErrorT::Plain("XML document of " + std::to_string(document.size()) +
                         " bytes, longer than the limit of " + std::to_string(kMaxDocumentBytes));
  }
  return Reader(document).Document();
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessaline::providers::http
