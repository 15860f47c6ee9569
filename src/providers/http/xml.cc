#include "src/providers/http/xml.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>

#include "src/providers/http/message.h"

namespace tessaline::providers::http {

using platform::ErrorT;
using platform::Result;

namespace {

// The root has depth 0, so 64 nested elements pass and a 65th fails. Each level is one recursive
// call of Element, so this also bounds the stack a document can use.
constexpr int kMaxDepth = 64;

// pugixml takes its memory through one process-wide pair of functions. Ours
// charge each allocation to the budget of the parse running on this thread,
// if any, and refuse it once the budget is spent: pugixml then ends the
// parse with status_out_of_memory, so a document of tiny nodes costs at most
// kMaxXmlTreeBytes however it is made. Outside a parse (no budget) they are
// plain malloc and free, which is what pugixml would use anyway.
thread_local std::size_t* tTreeBudget = nullptr;

void* BudgetedAllocate(std::size_t size) {
  if (tTreeBudget != nullptr) {
    if (size > *tTreeBudget) return nullptr;
    *tTreeBudget -= size;
  }
  return std::malloc(size);
}

void Deallocate(void* p) { std::free(p); }

void InstallAllocator() {
  static const bool installed = [] {
    pugi::set_memory_management_functions(BudgetedAllocate, Deallocate);
    return true;
  }();
  (void)installed;
}

// The budget of the parses in this scope.
class TreeBudget {
 public:
  explicit TreeBudget(std::size_t bytes) : left_(bytes), outer_(tTreeBudget) {
    tTreeBudget = &left_;
  }
  ~TreeBudget() { tTreeBudget = outer_; }
  TreeBudget(const TreeBudget&) = delete;
  TreeBudget& operator=(const TreeBudget&) = delete;

 private:
  std::size_t left_;
  std::size_t* outer_;
};

ErrorT Malformed(std::ptrdiff_t offset, const std::string& why) {
  return ErrorT::Plain("malformed XML at offset " + std::to_string(offset) + ": " + why);
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string Local(std::string_view name) {
  const std::size_t colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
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

// Decodes the reference `ref` (what stands between '&' and ';') into `out`;
// the failure's words otherwise.
std::string DecodeReference(std::string_view ref, std::string& out) {
  if (ref == "amp") {
    out += '&';
  } else if (ref == "lt") {
    out += '<';
  } else if (ref == "gt") {
    out += '>';
  } else if (ref == "quot") {
    out += '"';
  } else if (ref == "apos") {
    out += '\'';
  } else if (ref.starts_with('#')) {
    std::uint32_t cp = 0;
    const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "bad character reference";
    }
    AppendUtf8(out, cp);
  } else {
    return "unknown entity";
  }
  return {};
}

// The document as pugixml parsed it (in place, over our copy, so that every
// node's text points into `buffer` and offsets can be told).
struct Parsed {
  std::string buffer;
  pugi::xml_document doc;
};

class Converter {
 public:
  explicit Converter(const char* base) : base_(base) {}

  // `from` into `to`; recursion is bounded by the depth checked before.
  bool Element(const pugi::xml_node& from, XmlElement& to) {
    to.name = Local(from.name());
    for (const pugi::xml_node& c : from.children()) {
      switch (c.type()) {
        case pugi::node_element:
          to.children.emplace_back();
          if (!Element(c, to.children.back())) return false;
          break;
        case pugi::node_pcdata:
          if (!Text(c.value(), to.text)) return false;
          break;
        case pugi::node_cdata:
          to.text += c.value();
          break;
        default:
          break;
      }
    }
    return true;
  }

  const std::optional<ErrorT>& error() const { return error_; }

 private:
  // Character data, its references decoded (pugixml is told to leave them,
  // since it lets unknown and broken ones through as text).
  bool Text(const char* raw, std::string& out) {
    const std::string_view text(raw);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t amp = text.find('&', pos);
      out.append(text.substr(pos, amp == std::string_view::npos ? amp : amp - pos));
      if (amp == std::string_view::npos) break;
      const std::size_t semi = text.find(';', amp);
      std::string why = "bad reference";
      if (semi != std::string_view::npos && semi - amp <= 12) {
        why = DecodeReference(text.substr(amp + 1, semi - amp - 1), out);
      }
      if (!why.empty()) {
        error_ = Malformed(raw - base_ + static_cast<std::ptrdiff_t>(amp), why);
        return false;
      }
      pos = semi + 1;
    }
    return true;
  }

  const char* base_;
  std::optional<ErrorT> error_;
};

// The one root element, or why the top level is not a document: no element,
// more than one, text or CDATA beside it, a document type declaration.
Result<pugi::xml_node> RootOf(const Parsed& p) {
  pugi::xml_node root;
  for (const pugi::xml_node& n : p.doc.children()) {
    const std::ptrdiff_t at = n.offset_debug();
    switch (n.type()) {
      case pugi::node_element:
        if (root) return Malformed(at, "content after the root element");
        root = n;
        break;
      case pugi::node_pcdata:
        if (!Blank(n.value())) {
          return Malformed(at, root ? "content after the root element" : "no root element");
        }
        break;
      case pugi::node_doctype:
        return Malformed(at, "declarations are not supported");
      default:
        return Malformed(at, root ? "content after the root element" : "no root element");
    }
  }
  if (!root) return Malformed(static_cast<std::ptrdiff_t>(p.buffer.size()), "no root element");
  return root;
}

// Counts the elements and their depth without recursion (the tree may be
// deep: pugixml itself does not bound it).
std::optional<ErrorT> CheckShape(const pugi::xml_node& root) {
  std::size_t elements = 0;
  int depth = 0;
  pugi::xml_node n = root;
  for (;;) {
    if (n.type() == pugi::node_element) {
      if (depth >= kMaxDepth) return Malformed(n.offset_debug(), "elements nested too deeply");
      if (++elements > kMaxXmlElements) {
        return Malformed(n.offset_debug(),
                         "more than " + std::to_string(kMaxXmlElements) + " elements");
      }
      if (n.first_child()) {
        n = n.first_child();
        ++depth;
        continue;
      }
    }
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) return std::nullopt;
    n = n.next_sibling();
  }
}

}  // namespace

const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const XmlElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give "", so callers that must tell them apart need Child.
std::string XmlElement::ChildText(std::string_view childName) const {
  const XmlElement* c = Child(childName);
  return c == nullptr ? std::string() : c->text;
}

Result<XmlElement> ParseXml(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) {
    return ErrorT::Plain("XML document of " + std::to_string(document.size()) +
                         " bytes, longer than the limit of " + std::to_string(kMaxDocumentBytes));
  }
  // pugixml reads its text as C strings: a NUL would cut a text short or end
  // the document early, and XML allows none anywhere.
  if (const std::size_t nul = document.find('\0'); nul != std::string_view::npos) {
    return Malformed(static_cast<std::ptrdiff_t>(nul), "NUL character");
  }
  InstallAllocator();
  Parsed p;
  p.buffer.assign(document);
  // Whitespace-only text is kept (a key may be a blank), line ends stay as
  // sent and references are decoded by us; the top level is read as a
  // fragment so that text beside the root element is seen, not skipped.
  // Comments, processing instructions and the XML declaration make no nodes.
  constexpr unsigned kOptions =
      pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_doctype;
  pugi::xml_parse_result parsed;
  {
    TreeBudget budget(kMaxXmlTreeBytes);
    parsed =
        p.doc.load_buffer_inplace(p.buffer.data(), p.buffer.size(), kOptions, pugi::encoding_utf8);
  }
  if (parsed.status == pugi::status_out_of_memory) {
    return ErrorT::Plain("XML document needs a tree larger than the limit of " +
                         std::to_string(kMaxXmlTreeBytes) + " bytes");
  }
  if (!parsed) return Malformed(parsed.offset, parsed.description());
  Result<pugi::xml_node> root = RootOf(p);
  if (!root.ok()) return std::move(root).error();
  if (std::optional<ErrorT> bad = CheckShape(*root)) return std::move(*bad);
  XmlElement out;
  Converter converter(p.buffer.data());
  if (!converter.Element(*root, out)) return *converter.error();
  return out;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again; "a&lt;"
// becomes "a&amp;lt;".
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
        // XML readers turn a literal carriage return into a line feed; the reference keeps it.
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessaline::providers::http
