// Fuzz target: the JSON arguments callers send, through every decoder that
// reads them: the chunk routes' "HLX-Arg" records and deletion bodies, the
// account and container arguments, and the gateway body. The first byte
// picks the decoder, the rest is the text; a decoder that succeeds has its
// result written back as the log lines show it, so that what it kept is
// read too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/platform/log.h"
#include "src/rest/handlers/account_handlers.h"
#include "src/rest/handlers/chunk_handlers.h"

namespace {

using namespace tessaline;

template <class T>
void Touch(const platform::Result<T>& decoded) {
  if (!decoded.ok()) (void)decoded.error().Error();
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
      if (auto del = rest::DecodeDeleteChunk(text); del.ok()) {
        (void)rest::ChunkListText(del->ChunkIDs);
      }
      break;
    case 3:
      if (auto del = rest::DecodeDeleteChunkObjectsInput(text); del.ok()) {
        (void)rest::ChunkListText(del->Chunks);
      }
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
