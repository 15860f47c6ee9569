#pragma once
// MetadataInfo: one entry of the metadata journal with its metadata decoded.
// Apart from records.h because it carries a JSON value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::db {

struct MetadataInfo {
  std::string FileID;                                  // "fileid"
  std::uint32_t Source = 0;                            // "source": the tier; left out when 0
  std::string ParentID;                                // "parentid": the parent entry, or "root"
  std::string Name;                                    // "name"
  bool Isfile = false;                                 // "isfile"
  nlohmann::json Metadata = nlohmann::json::object();  // "metadata": a JSON object
};

// The JSON form, members in field order; a null Metadata is written as null.
std::string EncodeMetadataInfo(const MetadataInfo& info);
// Keys are matched without regard to case and unknown keys are ignored; a
// member of the wrong type fails (a negative or too large "source", a
// "metadata" that is not an object), and so does a text that is not one
// JSON object (or null). Members that are absent or null keep their
// defaults.
platform::Result<MetadataInfo> DecodeMetadataInfo(std::string_view json);

}  // namespace tessaline::db
