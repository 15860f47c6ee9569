#pragma once
// The little XML the stores' protocols need (S3, Azure Blob): reading their
// answers (bucket and container lists, locations, listings, errors) into a
// tree, and escaping text for the request bodies we write (batch delete,
// bucket creation).
//
// The reader is pugixml's parser under our bounds: elements, attributes
// (skipped), text with the five named entities and numeric character
// references (decoded here, strictly: an unknown or broken reference fails
// the document), CDATA sections, comments and processing instructions.
// Element names lose their namespace prefix. No DTDs: a document type
// declaration fails the document, and so does a NUL byte. Line ends are
// kept as sent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::providers::http {

struct XmlElement {
  std::string name;
  std::string text;  // the element's own character data, entities decoded
  std::vector<XmlElement> children;

  // The first child named `name`, or nullptr.
  const XmlElement* Child(std::string_view childName) const;
  // The text of the first child named `name`, or "".
  std::string ChildText(std::string_view childName) const;
};

// The most elements a document may hold. The largest answers the stores
// give hold about 30,000 (S3's list of 10,000 buckets, the most it lists
// without pages; a page of 1,000 blobs with their properties about 28,000),
// and each element costs about 100 bytes in the tree, so a document of tiny
// elements cannot grow the tree past about 6 MB however it is made.
inline constexpr std::size_t kMaxXmlElements = 50'000;

// The most memory pugixml's tree of one document may take while it is
// parsed (its nodes, text nodes and attributes; the text itself stays in the
// copy of the document). A pretty-printed answer of kMaxXmlElements elements
// needs about 10 MB; a document of tiny nodes or attributes is refused when
// the tree reaches this, before it costs more.
inline constexpr std::size_t kMaxXmlTreeBytes = 16 << 20;

// The document's root element. Fails on anything that is not well-formed
// within the subset above, nests deeper than 64 elements, holds more than
// kMaxXmlElements elements, needs more than kMaxXmlTreeBytes of tree or is
// longer than kMaxDocumentBytes (message.h).
platform::Result<XmlElement> ParseXml(std::string_view document);

// `text` with &, <, >, " and ' (and carriage returns) written as references.
std::string XmlEscape(std::string_view text);

}  // namespace tessaline::providers::http
