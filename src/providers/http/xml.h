#pragma once
// The little XML the stores' protocols need (S3, Azure Blob): reading their
// answers (bucket and container lists, locations, listings, errors) into a
// tree, and escaping text for the request bodies we write (batch delete,
// bucket creation).
//
// The reader takes elements, attributes (skipped), text with the five named
// entities and numeric character references, CDATA sections, comments and
// processing instructions. Element names lose their namespace prefix. No DTDs.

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

// The document's root element. Fails on anything that is not well-formed
// within the subset above, or nests deeper than 64 elements.
platform::Result<XmlElement> ParseXml(std::string_view document);

// `text` with &, <, >, " and ' (and carriage returns) written as references.
std::string XmlEscape(std::string_view text);

}  // namespace tessaline::providers::http
