// Fuzz target: the JSON arguments callers send, through every decoder that
// reads them: the chunk routes' "HLX-Arg" records and deletion bodies, the
// account and container arguments, and the gateway body. The first byte
// picks the decoder, the rest is the text; a decoder that succeeds has its
// result written back as the log lines show it, so that what it kept is
// read too. The deletion bodies, decoded as events, must give what the
// whole-document decoder gives (the record or the failure text); a
// difference aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/platform/log.h"
#include "src/rest/handlers/account_handlers.h"
#include "src/rest/handlers/chunk_handlers.h"
#include "tests/unit/rest/delete_body_reference.h"

namespace {

using namespace tessaline;

template <class T>
void Touch(const platform::Result<T>& decoded) {
  if (!decoded.ok()) (void)decoded.error().Error();
}

// A deletion record or its failure as one text.
template <class T>
std::string Outcome(const platform::Result<T>& r,
                    const std::vector<cal::Chunk>& (*list)(const T&)) {
  if (!r.ok()) return "error: " + r.error().Error();
  return std::to_string(r->RunID) + " " + rest::ChunkListText(list(*r));
}

const std::vector<cal::Chunk>& DeleteList(const cal::DeleteChunk& d) { return d.ChunkIDs; }
const std::vector<cal::Chunk>& MOMList(const cal::DeleteChunkObjectsInput& d) { return d.Chunks; }

void Same(const std::string& events, const std::string& document) {
  if (events != document) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::clog::SetSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      Touch(rest::DecodeJob(text));
      break;
    case 1:
      if (auto chunk = rest::DecodeChunk(text); chunk.ok()) (void)rest::ChunkText(*chunk);
      break;
    case 2:
      Same(Outcome(rest::DecodeDeleteChunk(text), DeleteList),
           Outcome(rest::reference::DecodeDeleteChunk(text), DeleteList));
      break;
    case 3:
      Same(Outcome(rest::DecodeDeleteChunkObjectsInput(text), MOMList),
           Outcome(rest::reference::DecodeDeleteChunkObjectsInput(text), MOMList));
      break;
    case 4:
      Touch(rest::DecodeValidateCloudAccountRequest(text));
      break;
    case 5:
      Touch(rest::DecodeValidateCloudStorageResrcNameRequest(text));
      break;
    case 6:
      Touch(rest::DecodeAddModifyCloudAccountRequest(text));
      break;
    default:
      Touch(rest::DecodeUpdateDataServerGatewayRequest(text));
      break;
  }
  return 0;
}
