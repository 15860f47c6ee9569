#pragma once
// The chunk endpoints: what agents call to store, fetch and delete chunks.
//
//   POST /api/v1/objects/upload_chunk            UploadObjectStartHandler
//   POST /api/v1/objects/download_chunk          DownloadObjectHandler
//   POST /api/v1/objects/delete_chunk            DeleteChunkObjectsHandler
//   POST /api/v1/objects/delete_chunk_immediate  DeleteChunkObjectsImmediate
//   POST /api/v1/data/delete_chunk               DeleteChunkObjectsMOMHandler
//
// Upload and download carry their arguments as a JSON object in the header
// "HLX-Arg" and the chunk bytes as the raw body (the download answers with
// its own "HLX-Arg"); the deletions take JSON bodies. Each handler checks the
// request, hands one record to the cloud layer and turns the result into the
// answer. The first four return their failure (answered by ErrorHandler), the
// last records it in the request context (answered by ContextErrorAdapter).
// A request that fails before its cloud-layer call stores or deletes nothing.
// The deletions decode their bodies as they read them (delete_body.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/cal/cal.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/result.h"
#include "src/rest/adapters.h"
#include "src/rest/handlers/delete_body.h"
#include "src/rest/http.h"
#include "src/security/digest.h"

namespace tessaline::rest {

// The argument header of the upload and download requests and of the
// download's answer.
inline constexpr std::string_view kArgHeader = "HLX-Arg";

// The upload argument.
struct job {
  cal::RunIDT Runid = 0;    // "runid"; must not be 0
  cal::TierIDT Tierid = 0;  // "tierid"
  std::string CheckSum;     // "checksum"; must not be empty
};

// Decoders of the "HLX-Arg" arguments (the deletion bodies' are in
// delete_body.h). Keys match without regard to case and unknown keys are
// ignored; a value of the wrong type (a text for a number, a negative or
// fractional number for an unsigned field) fails. Both read the first JSON
// value and ignore what follows it.
platform::Result<job> DecodeJob(std::string_view text);
platform::Result<cal::Chunk> DecodeChunk(std::string_view text);

// Reads the request body into `buf` until the buffer is full or the body ends
// and returns the number of bytes read; the rest of a longer body is left
// unread. An empty body fails ("EOF"), and so does a read that fails after
// some bytes (the read time-out, a client gone away). Given `md5`, each piece
// is hashed as it arrives, so the hash overlaps the transfer.
platform::Result<std::size_t> ReadChunkBody(Request& r, platform::PooledBuffer& buf,
                                            security::StreamDigest* md5 = nullptr);

// Records as the log lines show them: {id} and [{id} {id}].
std::string ChunkText(const cal::Chunk& chunk);
std::string ChunkListText(const std::vector<cal::Chunk>& chunks);

class UploadObjectStartHandler : public RestHandler {
 public:
  cal::CAL* CALSession = nullptr;
  HandlerResult ServeHTTP(ResponseWriter& w, Request& r) override;
};

class DownloadObjectHandler : public RestHandler {
 public:
  cal::CAL* CALSession = nullptr;
  HandlerResult ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Deletion by use count.
class DeleteChunkObjectsHandler : public RestHandler {
 public:
  cal::CAL* CALSession = nullptr;
  HandlerResult ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Deletion at once, whatever the use count; the list goes to the cloud layer
// unchecked.
class DeleteChunkObjectsImmediate : public RestHandler {
 public:
  cal::CAL* CALSession = nullptr;
  HandlerResult ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Deletion by use count of the chunks of modified files, for the product's
// other services; the body is one DeleteChunkObjectsInput ("Chunks", "runid").
struct DeleteChunkObjectsMOMHandler {
  cal::CAL* CALSession = nullptr;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

}  // namespace tessaline::rest
