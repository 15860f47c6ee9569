#pragma once
// MetadataInfo: one entry of the metadata journal with its metadata decoded.
// Apart from records.h because it carries a JSON value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tessaline::db {

struct MetadataInfo {
  std::string FileID;                                  // "fileid"
  std::uint32_t Source = 0;                            // "source": the tier
  std::string ParentID;                                // "parentid": the parent entry, or "root"
  std::string Name;                                    // "name"
  bool Isfile = false;                                 // "isfile"
  nlohmann::json Metadata = nlohmann::json::object();  // "metadata": a JSON object
};

}  // namespace tessaline::db
