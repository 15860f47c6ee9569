#pragma once
// The deletion bodies decoded as a whole document: how the service decoded
// them before it read them as events. The tests and the fuzz target check
// the event decoder against it, result for result and failure text for
// failure text (the event decoder's cap on the number of chunks aside).

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "src/cal/cal.h"
#include "src/platform/json_decode.h"

namespace tessaline::rest::reference {

namespace json = platform::json;

inline platform::Result<std::vector<cal::Chunk>> ChunkList(const json::Json& object,
                                                           std::string_view key) {
  std::vector<cal::Chunk> chunks;
  const json::Json* list = json::Field(object, key);
  if (list == nullptr) return chunks;
  if (!list->is_array()) {
    return platform::ErrorT::Plain(fmt::format(
        "json: cannot unmarshal {} into field {} of type []Chunk", list->type_name(), key));
  }
  for (const json::Json& element : *list) {
    if (platform::Status s = json::ExpectObject(element); !s.ok()) return s.error();
    cal::Chunk chunk;
    if (platform::Status s = json::Get(element, "chunkid", chunk.ChunkID); !s.ok()) {
      return s.error();
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

inline platform::Result<cal::DeleteChunk> DecodeDeleteChunk(std::string_view text) {
  auto doc = json::ParseFirst(text);
  if (!doc.ok()) return doc.error();
  if (platform::Status s = json::ExpectObject(*doc); !s.ok()) return s.error();
  cal::DeleteChunk del;
  if (platform::Status s = json::Get(*doc, "runid", del.RunID); !s.ok()) return s.error();
  auto chunks = ChunkList(*doc, "chunkids");
  if (!chunks.ok()) return chunks.error();
  del.ChunkIDs = std::move(*chunks);
  return del;
}

inline platform::Result<cal::DeleteChunkObjectsInput> DecodeDeleteChunkObjectsInput(
    std::string_view text) {
  auto doc = json::ParseWhole(text);
  if (!doc.ok()) return doc.error();
  if (platform::Status s = json::ExpectObject(*doc); !s.ok()) return s.error();
  cal::DeleteChunkObjectsInput in;
  auto chunks = ChunkList(*doc, "Chunks");
  if (!chunks.ok()) return chunks.error();
  in.Chunks = std::move(*chunks);
  if (platform::Status s = json::Get(*doc, "runid", in.RunID); !s.ok()) return s.error();
  return in;
}

}  // namespace tessaline::rest::reference
