// Fuzz target: the token check. The input is a token; its first byte also
// picks the URL authorized against the claims when the token verifies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/platform/log.h"
#include "src/rest/auth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaline::rest::auth;
  static const bool quiet = [] {
    tessaline::platform::clog::SetSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // With an empty key nothing verifies; with this key the fuzzer can reach the
  // claim checks only through the seed corpus.
  for (std::string_view key : {std::string_view(""), std::string_view("fuzzing key")}) {
    auto claims = VerifyToken(token, key, at);
    if (!claims.ok()) continue;
    static const char* kUrls[] = {"/api/v1/objects/upload_chunk",
                                  "/api/v1/data/get_container_list?x=1",
                                  "/api/v1/data/delete_chunk/", "/unknown/path", ""};
    (void)ValidateAuthorization(kUrls[size % 5], *claims);
  }
  return 0;
}
