#include "src/rest/handlers/chunk_handlers.h"

#include <fmt/format.h>

#include <chrono>

#include "src/platform/error_codes.h"
#include "src/platform/heap_release.h"
#include "src/platform/json_decode.h"
#include "src/platform/log.h"
#include "src/providers/duration_text.h"
#include "src/rest/error_response.h"
#include "src/rest/handlers/handler_log.h"
#include "src/rest/handlers/recorded_outcome.h"
#include "src/rest/request_context.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
namespace json = platform::json;
using platform::ErrorT;
using platform::Result;
using platform::Status;

constexpr std::string_view kJSONContentType = "application/json; charset=UTF-8";
constexpr std::string_view kBinaryContentType = "binary/octet-stream";
// How long an upload waits for a chunk buffer when the pool is at its ceiling.
constexpr auto kBufferWait = std::chrono::seconds(1);

// A Chunk from one JSON value; null stands for a chunk without an id.
Result<cal::Chunk> ChunkFromJSON(const json::Json& value) {
  if (Status s = json::ExpectObject(value); !s.ok()) return s.error();
  cal::Chunk chunk;
  // An empty id is no error at this level. The handlers that need an id test ChunkID themselves
  // after decoding.
  if (Status s = json::Get(value, "chunkid", chunk.ChunkID); !s.ok()) return s.error();
  return chunk;
}

// The body of the two agent deletions, decoded as it is read up to
// kMaxDeleteBodyBytes (the rest is left unread). A read that fails is the
// result, as when the body was read before it was decoded.
Result<cal::DeleteChunk> ReadDeleteChunk(Request& r, platform::ReleaseHeapAfterLargeBody& release) {
  BodyText body(r, kMaxDeleteBodyBytes, BodyText::Past::kUnread);
  Result<cal::DeleteChunk> decoded = DecodeDeleteChunk(body);
  const Status read = body.Finish();
  release.Note(body.BytesRead());
  if (!read.ok()) return read.error();
  return decoded;
}

void SetHeader(ResponseWriter& w, std::string_view name, std::string_view value) {
  // Setting replaces an earlier value of the same name instead of adding a second field. The views
  // are rebuilt from pointer and length because Beast has a string view type of its own.
  w.Header().set(boost::beast::string_view(name.data(), name.size()),
                 boost::beast::string_view(value.data(), value.size()));
}

std::string UploadAnswer(const cal::Chunk& chunk) {
  std::string body = "{\"chunkid\":";
  // The id is appended through the JSON writer, which also supplies the quotes: the text before it
  // ends at the colon. An id of ab gives {"chunkid":"ab"} and a newline.
  AppendJSONString(body, chunk.ChunkID);
  body += "}\n";
  return body;
}

}  // namespace

// Stops at the first field that fails, so no half-filled job gets out. A run id of 0 and an empty
// checksum still pass; UploadObjectStartHandler refuses them with a different error code than
// malformed JSON gets.
Result<job> DecodeJob(std::string_view text) {
  auto doc = json::ParseFirst(text);
  if (!doc.ok()) return doc.error();
  if (Status s = json::ExpectObject(*doc); !s.ok()) return s.error();
  job j;
  if (Status s = json::Get(*doc, "runid", j.Runid); !s.ok()) return s.error();
  if (Status s = json::Get(*doc, "tierid", j.Tierid); !s.ok()) return s.error();
  if (Status s = json::Get(*doc, "checksum", j.CheckSum); !s.ok()) return s.error();
  return j;
}

Result<cal::Chunk> DecodeChunk(std::string_view text) {
  auto doc = json::ParseFirst(text);
  if (!doc.ok()) return doc.error();
  // The result may hold an empty ChunkID, which DownloadObjectHandler tests for before it uses the
  // chunk.
  return ChunkFromJSON(*doc);
}

Result<std::size_t> ReadChunkBody(Request& r, platform::PooledBuffer& buf,
                                  security::StreamDigest* md5) {
  char* dst = reinterpret_cast<char*>(buf.data());
  const std::size_t capacity = buf.capacity();
  std::size_t got = 0;
  while (got < capacity) {
    // Each read starts behind the bytes already stored and asks for the free space only, so a
    // piece can neither overwrite an earlier one nor run past the buffer.
    auto n = r.ReadBody(dst + got, capacity - got);
    // The buffer may already hold some bytes here. They are not counted for the caller, who must
    // treat its contents as unusable.
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // The hash must be fed before the count moves on, since the new piece begins at the old value
    // of got.
    if (md5 != nullptr) md5->Update({buf.data() + got, *n});
    got += *n;
  }
  // Zero bytes are turned into an error, so a caller that gets a length can rely on it being at
  // least 1.
  if (got == 0) return ErrorT::Plain("EOF");
  return got;
}

std::string ChunkText(const cal::Chunk& chunk) { return "{" + chunk.ChunkID + "}"; }

std::string ChunkListText(const std::vector<cal::Chunk>& chunks) {
  std::string text = "[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The blank goes before each element but the first, so an empty list comes out as [] with
    // nothing inside.
    if (i > 0) text += ' ';
    text += ChunkText(chunks[i]);
  }
  return text + "]";
}

HandlerResult UploadObjectStartHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  constexpr std::string_view kTag = "opUploadObjectStart";
  Drest(clog::op::kUpload).Debugf("{}", kTag);
  const auto start = std::chrono::steady_clock::now();

  const std::string_view arg = r.Header(kArgHeader);
  Drest(clog::op::kUpload).Debugf("{} HLX-Arg: {}\n", kTag, arg);
  if (arg.empty()) {
    ErrorT err = platform::New(codes::ErrInvalidInputFormat, "No Run id in the request");
    Drest(clog::op::kUpload, err).Errorf("{} missing argument header", kTag);
    return err;
  }
  auto decoded = DecodeJob(arg);
  if (!decoded.ok()) {
    Drest(clog::op::kUpload)
        .Debugf("{} Error decoding the input json, err: {}\n", kTag, decoded.error().Error());
    return platform::New(codes::ErrInvalidInputFormat, "Error decoding the input json",
                         decoded.error());
  }
  const job& arguments = *decoded;
  if (arguments.Runid == 0) {
    return platform::New(codes::ErrInputError, "Invalid run id in the request");
  }
  if (arguments.CheckSum.empty()) {
    return platform::New(codes::ErrInputError, "Invalid checksum in the request");
  }

  // The upload stops where its answer could no longer be written: a chunk
  // stored and recorded after that would have an id nobody ever learns.
  platform::Context ctx = GetContext(r);
  if (auto until = r.ResponseDeadline()) ctx = ctx.WithDeadline(*until);

  // A body announced longer than a chunk buffer cannot succeed. It is left
  // unread (the connection closes after the answer), and the upload goes on
  // as one whose read stopped at a full buffer, so that an unknown tier and
  // then the size are refused as for any other upload.
  if (const std::optional<std::uint64_t> declared = r.DeclaredLength();
      declared && *declared > platform::kChunkBufSize) {
    cal::UploadStartObjectInput in{nullptr, platform::kChunkBufSize, 0, arguments.CheckSum, ""};
    cal::UploadStartObjectOutput out =
        CALSession->ProcessUploadStartObject(ctx, in, arguments.Tierid, arguments.Runid);
    if (out.Err) return *out.Err;
    return platform::New(codes::ErrInputError,
                         "Chunk Size is bigger than the size supported by server",
                         ErrorT::Plain(fmt::format("MaxChunkSize {} byteCnt {}", cal::kMaxChunkSize,
                                                   platform::kChunkBufSize)));
  }

  // The buffer goes back to the pool when it leaves scope, on every path. At
  // the pool's ceiling the upload waits a moment for a buffer, then is
  // refused with ErrServiceBusy (503).
  auto taken = platform::GetBufFromPool(GetContext(r).WithTimeout(kBufferWait));
  if (!taken.ok()) return taken.error();
  platform::PooledBuffer buf = std::move(*taken);
  security::StreamDigest md5(security::StreamDigest::Kind::kMd5);
  auto length = ReadChunkBody(r, buf, &md5);
  if (!length.ok()) {
    return platform::New(codes::ErrUnmarshallingFailed, "Error reading the data", length.error());
  }

  cal::UploadStartObjectInput in{&buf, *length, 0, arguments.CheckSum, md5.Text()};
  cal::UploadStartObjectOutput out =
      CALSession->ProcessUploadStartObject(ctx, in, arguments.Tierid, arguments.Runid);
  if (out.Err) {
    Drest(clog::op::kUpload).Errorf("{} Resp.Err: {}\n", kTag, out.Err->Error());
    return *out.Err;
  }

  SetHeader(w, "Content-Type", kJSONContentType);
  w.Write(UploadAnswer(out.chunk));
  if (clog::Enabled(clog::Level::kDebug)) {
    Drest(clog::op::kUpload)
        .Debugf("Uploaded Chunk {}, in {}\n", ChunkText(out.chunk),
                providers::FormatDuration(std::chrono::steady_clock::now() - start));
  }
  return std::nullopt;
}

// Answers with the chunk's bytes as the body and their checksum in the argument header. Nothing is
// written to the response before the cloud layer has succeeded, so a failure can still be returned
// as an error answer.
HandlerResult DownloadObjectHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  constexpr std::string_view kTag = "opDownloadObject";
  const std::string_view arg = r.Header(kArgHeader);
  Drest(clog::op::kDownload).Debugf("{} HLX-Arg: {}\n", kTag, arg);
  if (arg.empty()) {
    return platform::New(codes::ErrInvalidInputFormat, "No argument header in the request");
  }
  auto chunk = DecodeChunk(arg);
  if (!chunk.ok()) {
    Drest(clog::op::kDownload, chunk.error()).Errorf("{} Error decoding the input json\n", kTag);
    return platform::New(codes::ErrInvalidInputFormat, "Error decoding the input json",
                         chunk.error());
  }
  if (chunk->ChunkID.empty()) {
    return platform::New(codes::ErrInvalidInputFormat, "No chunkid in the request");
  }

  Drest(clog::op::kDownload)
      .Infof("Received Download Object request for Chunk ID: {}\n", chunk->ChunkID);
  cal::DownloadObjectOutput out =
      CALSession->ProcessDownloadObject(GetContext(r), cal::DownloadObjectInput{*chunk});
  if (out.Err) {
    Drest(clog::op::kDownload)
        .Errorf("Resp.Err: for chunk id {} {}\n", chunk->ChunkID, out.Err->Error());
    return *out.Err;
  }

  // The request keeps the chunk's pool buffer until the answer has been sent
  // from it; then the buffer goes back to the pool.
  const std::size_t length = out.BufPtr.size();
  // Size and address are taken before the buffer is moved away in the next statement. They serve
  // the closing log line only.
  const void* where = out.BufPtr.data();
  const std::string_view bytes = r.KeepUntilSent(std::move(out.BufPtr));
  // The checksum is a hex digest: it is joined in as it stands.
  SetHeader(w, kArgHeader, "{\"checksum\":\"" + out.Checksum + "\"}");
  SetHeader(w, "Content-Type", kBinaryContentType);
  // The view must be the one KeepUntilSent returned: BufferedResponse recognises bytes inside a
  // kept buffer and refers to them, where other data would be copied.
  w.Write(bytes);
  Drest(clog::op::kDownload)
      .Infof(
          "Served Download Object request for Chunk ID: {} Successfully. Response {{<nil> {} "
          "<{} bytes> {}}}\n",
          chunk->ChunkID, out.Checksum, length, fmt::ptr(where));
  return std::nullopt;
}

HandlerResult DeleteChunkObjectsHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  Drest(clog::op::kDelete).Debugf("DeleteChunkObjects");
  platform::ReleaseHeapAfterLargeBody release;
  Result<cal::DeleteChunk> decoded = ReadDeleteChunk(r, release);
  if (!decoded.ok()) {
    Drest(clog::op::kDelete, decoded.error())
        .Errorf("{} Error decoding the input json\n", "DeleteChunkObjectsHandler");
    return platform::New(codes::ErrInvalidInputFormat, "Error decoding the input json",
                         decoded.error());
  }
  const std::vector<cal::Chunk>& chunks = decoded->ChunkIDs;
  Drest(clog::op::kDelete)
      .Infof("Received delete chunk request for {} chunks. {}", chunks.size(),
             ChunkListText(chunks));
  if (chunks.empty()) {
    return platform::New(codes::ErrInvalidInputFormat, "No chunk details in the request");
  }
  for (const cal::Chunk& chunk : chunks) {
    Drest(clog::op::kDelete).Debugf("{}", chunk.ChunkID);
    if (chunk.ChunkID.empty()) {
      return platform::New(codes::ErrInputError, "Invalid chunk details in the request");
    }
  }

  cal::DeleteChunkObjectsOutput out = CALSession->ProcessDeleteChunkObjects(
      GetContext(r), cal::DeleteChunkObjectsInput{chunks, decoded->RunID});
  if (out.Err) {
    Drest(clog::op::kDelete).Debugf("Resp.Err: {}\n", out.Err->Error());
    return *out.Err;
  }
  w.WriteHeader(200);
  Drest(clog::op::kDelete)
      .Infof("Delete chunk request succeeded for {} chunks. {}", chunks.size(),
             ChunkListText(chunks));
  return std::nullopt;
}

HandlerResult DeleteChunkObjectsImmediate::ServeHTTP(ResponseWriter& w, Request& r) {
  platform::ReleaseHeapAfterLargeBody release;
  Result<cal::DeleteChunk> decoded = ReadDeleteChunk(r, release);
  if (!decoded.ok()) {
    Drest(clog::op::kDelete, decoded.error())
        .Errorf("{} Error decoding the input json\n", "DeleteChunkObjectsImmediateHandler");
    return platform::New(codes::ErrInvalidInputFormat, "Error decoding the input json",
                         decoded.error());
  }
  const std::vector<cal::Chunk>& chunks = decoded->ChunkIDs;
  Drest(clog::op::kDelete).Debugf("{}", ChunkListText(chunks));

  // No request context: the deletion runs to its end whatever the caller's
  // deadline.
  cal::DeleteChunkObjectsOutput out = CALSession->ProcessDeleteChunkObjectsImmediate(
      cal::DeleteChunkObjectsInput{chunks, decoded->RunID});
  if (out.Err) {
    Drest(clog::op::kDelete).Debugf("Resp.Err: {}\n", out.Err->Error());
    return *out.Err;
  }
  w.WriteHeader(200);
  Drest(clog::op::kDelete)
      .Infof("Delete chunk now request succeeded for {} chunks. {}", chunks.size(),
             ChunkListText(chunks));
  return std::nullopt;
}

void DeleteChunkObjectsMOMHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  RecordedOutcome outcome(r,
                          "Bug in DeleteChunkObjectsMOMHandler, error code not updated properly");

  Drest(clog::op::kDelete).Debugf("DeleteChunkObjectsMOM");
  // The whole body is the text: a body longer than the limit, or one that
  // fails to arrive, is a failed read whatever its first bytes decode to.
  platform::ReleaseHeapAfterLargeBody release;
  BodyText body(r, kMaxDeleteBodyBytes, BodyText::Past::kFails);
  auto decoded = DecodeDeleteChunkObjectsInput(body);
  const Status read = body.Finish();
  release.Note(body.BytesRead());
  if (!read.ok()) {
    Drest(clog::op::kRead)
        .Debugf("{} No argument header in the request", "DeleteChunkObjectsMOMHandler");
    outcome.Fail(platform::New(codes::ErrInputError, "No argument header in the request"));
    return;
  }
  if (!decoded.ok()) {
    Drest(clog::op::kDelete, decoded.error()).Errorf("Error decoding the input json");
    outcome.Fail(platform::New(codes::ErrInvalidInputFormat, "Error decoding the input json",
                               decoded.error()));
    return;
  }
  const std::vector<cal::Chunk>& chunks = decoded->Chunks;
  Drest(clog::op::kDelete)
      .Infof("Received delete chunk request for {} chunks. {}", chunks.size(),
             ChunkListText(chunks));
  if (chunks.empty()) {
    outcome.Fail(platform::New(codes::ErrInvalidInputFormat, "No chunk details in the request"));
    return;
  }
  for (const cal::Chunk& chunk : chunks) {
    if (chunk.ChunkID.empty()) {
      outcome.Fail(platform::New(codes::ErrInputError, "Invalid chunk details in the request"));
      return;
    }
  }

  cal::DeleteChunkObjectsOutput out =
      CALSession->ProcessDeleteChunkObjects(GetContext(r), *decoded);
  if (out.Err) {
    Drest(clog::op::kDelete).Debugf("Resp.Err: {}\n", out.Err->Error());
    outcome.Fail(platform::New(codes::ErrInternalError, "Error deleting chunks"));
    return;
  }
  outcome.Succeed();
  w.WriteHeader(200);
  Drest(clog::op::kDelete)
      .Infof("Delete chunk request succeeded for {} chunks. {}", chunks.size(),
             ChunkListText(chunks));
}

}  // namespace tessaline::rest
