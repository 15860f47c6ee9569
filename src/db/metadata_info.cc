/*
 * Turns a journal entry into its JSON text by appending the members by hand, which fixes their
 * order, and reads such a text back member by member into a default-filled struct.
 */
#include "src/db/metadata_info.h"

#include "src/platform/json_decode.h"
#include "src/platform/json_encode.h"

namespace tessaline::db {

namespace json = platform::json;

std::string EncodeMetadataInfo(const MetadataInfo& info) {
  std::string out = "{\"fileid\":";
  json::AppendJSONString(out, info.FileID);
  // A tier id of 0 names no tier: such entries carry no "source" at all.
  if (info.Source != 0) {
    out += ",\"source\":";
    out += std::to_string(info.Source);
  }
  out += ",\"parentid\":";
  json::AppendJSONString(out, info.ParentID);
  out += ",\"name\":";
  json::AppendJSONString(out, info.Name);
  out += info.Isfile ? ",\"isfile\":true" : ",\"isfile\":false";
  out += ",\"metadata\":";
  json::AppendJSON(out, info.Metadata);
  out += '}';
  return out;
}

platform::Result<MetadataInfo> DecodeMetadataInfo(std::string_view text) {
  auto doc = json::ParseWhole(text);
  if (!doc.ok()) return doc.error();
  if (platform::Status s = json::ExpectObject(*doc); !s.ok()) return s.error();
  MetadataInfo info;
  // The braced list is built before the loop body runs, so all six members are read even when the
  // first fails; the error returned is the first in list order, "fileid" before "source".
  for (platform::Status s :
       {json::Get(*doc, "fileid", info.FileID), json::Get(*doc, "source", info.Source),
        json::Get(*doc, "parentid", info.ParentID), json::Get(*doc, "name", info.Name),
        json::Get(*doc, "isfile", info.Isfile), json::GetObject(*doc, "metadata", info.Metadata)}) {
    if (!s.ok()) return s.error();
  }
  return info;
}

}  // namespace tessaline::db
