#pragma once
// Reading the JSON answers of the stores (GCS listings, object resources,
// token answers) into a document, with the bounds of the XML reader: a
// document no longer than kMaxDocumentBytes (message.h), holding at most
// kMaxJsonValues values, nested at most kMaxJsonDepth deep. The values are
// counted before the document is built, so a peer's answer of a million
// empty arrays is refused before it costs a node.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::providers::http {

// A page of 1,000 objects of GCS's listing holds about 30,000 values.
inline constexpr std::size_t kMaxJsonValues = 100'000;
inline constexpr std::size_t kMaxJsonDepth = 64;

// Exactly one JSON value (white space around it allowed). Fails with a plain
// error saying why: not JSON, too long, too many values, too deep.
platform::Result<nlohmann::json> ParseJsonDocument(std::string_view document);

}  // namespace tessaline::providers::http
