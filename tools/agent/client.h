#pragma once
// One connection to the data service's chunk routes, on the shared HTTP
// client with a single pooled handle, so the connection stays open between
// requests. Each call is one attempt; the caller retries (retry.h). Not for
// concurrent use: one per worker.
//
// The access token travels in the Authorization header only; it never
// appears in an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/http/proxy_env.h"
#include "tools/agent/retry.h"

namespace tessaline::agent {

inline constexpr std::string_view kUploadRoute = "/api/v1/objects/upload_chunk";
inline constexpr std::string_view kDownloadRoute = "/api/v1/objects/download_chunk";
inline constexpr std::string_view kDeleteRoute = "/api/v1/objects/delete_chunk";
inline constexpr std::string_view kDeleteNowRoute = "/api/v1/objects/delete_chunk_immediate";
inline constexpr std::string_view kArgHeader = "HLX-Arg";

// The request texts, built apart from sending so they can be checked alone.
std::string UploadArg(std::uint64_t runId, std::uint32_t tierId, std::string_view checksum);
std::string DownloadArg(std::string_view chunkId);
std::string DeleteBody(std::uint64_t runId, std::span<const std::string> chunkIds);
// The chunk id of an upload's answer body ({"chunkid": "..."}).
platform::Result<std::string> ParseUploadAnswer(std::string_view body);
// The checksum of a download's "HLX-Arg" answer header ({"checksum": "..."}).
platform::Result<std::string> ParseDownloadArg(std::string_view header);
// The code of the service's error record ({"error": {"code": ...}}), or "".
std::string ErrorCodeOf(std::string_view body);
// The database's text for a missing row, which the service's detail carries
// when a chunk id is not in its journal.
inline constexpr std::string_view kNoRowsText = "no rows in result set";
// Whether a failed answer says the chunk does not exist.
bool SaysNotFound(long status, std::string_view body);
// A failed answer as one line: the status and, when the body is the service's
// error record ({"error": {"code", "message", "detail"}}), its code, message
// and detail; otherwise the start of the body.
std::string DescribeFailedAnswer(long status, std::string_view body);

struct ClientOptions {
  std::string baseUrl;  // e.g. http://127.0.0.1:8080
  std::string token;
  std::chrono::milliseconds connectTimeout{10000};
  // The whole request; the service itself gives a body 30 s and an answer 60 s.
  std::chrono::milliseconds requestTimeout{120000};
  // The proxies of the standard variables (the tool reads them when it
  // starts); none by default.
  providers::http::ProxyEnv proxy;
  // The run's context: cancelling it (on SIGINT or SIGTERM) ends the requests
  // in flight at once. The background by default.
  platform::Context ctx;
};

class DataClient {
 public:
  static platform::Result<std::unique_ptr<DataClient>> Create(ClientOptions options);
  ~DataClient();
  DataClient(const DataClient&) = delete;
  DataClient& operator=(const DataClient&) = delete;

  // Stores a chunk; its id.
  platform::Result<std::string> Upload(std::uint64_t runId, std::uint32_t tierId,
                                       std::string_view checksum,
                                       std::span<const std::uint8_t> data, Outcome& outcome);
  // Fetches a chunk into `into` (replaced); the SHA-256 hex of its answer.
  platform::Result<std::string> Download(std::string_view chunkId, std::vector<std::uint8_t>& into,
                                         Outcome& outcome);
  // Deletes chunks by use count, or at once.
  platform::Status Delete(bool now, std::uint64_t runId, std::span<const std::string> chunkIds,
                          Outcome& outcome);

 private:
  struct Impl;
  explicit DataClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::agent
