#pragma once
// Test helpers of the HTTP front: a server on 127.0.0.1 running on its own
// thread, a libcurl client, and a raw-socket client for malformed input.

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/rest/server.h"

namespace tessaline::rest::testing {

// A server on 127.0.0.1 with a free port, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();

  std::uint16_t Port() const { return server_.Port(); }
  std::string URL(const std::string& pathAndQuery) const;
  Server& server() { return server_; }
  // Shuts down and waits for the serving thread; Serve's outcome.
  std::string Stop();

 private:
  static ServerOptions Loopback(ServerOptions options);
  Server server_;
  std::thread thread_;
  std::string outcome_;
};

// The service's error answer with this code, message and detail, as the
// error adapters write it.
inline std::string ErrorBody(const std::string& code, const std::string& message,
                             const std::string& detail) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","detail":")" +
         detail + "\"}}\n";
}

struct HttpResult {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;  // libcurl's failure, "" on success
  // The first header of this name (any letter case), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// One request with libcurl (no redirects followed, no Expect header unless
// given). `headers` are "Name: value" lines.
HttpResult Curl(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {});

// A plain TCP client for bytes that no HTTP client would send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the peer has closed or reset the connection.
  bool Send(const std::string& bytes);
  // The next complete response (status line, headers, Content-Length body),
  // or nullopt when the connection ends first or `limit` passes.
  std::optional<std::string> ReadResponse(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closes the connection (EOF or reset) within
  // `limit`; whatever arrives before is discarded into Leftover().
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& Leftover() const { return pending_; }

 private:
  // Reads what is available, waiting up to `limit`; false on EOF or error.
  bool Fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// The status code of a raw response text ("HTTP/1.1 404 ..." -> 404), or 0.
int StatusOf(const std::string& response);
// The body of a raw response text.
std::string BodyOf(const std::string& response);

// A body held in memory, read in pieces of at most `piece` bytes; after
// `failAfter` bytes every read fails.
class PieceBody : public BodySource {
 public:
  PieceBody(std::string body, std::size_t piece,
            std::size_t failAfter = std::numeric_limits<std::size_t>::max())
      : body_(std::move(body)), piece_(piece), failAfter_(failAfter) {}
  platform::Result<std::size_t> Read(char* dst, std::size_t size) override;
  std::size_t Position() const { return pos_; }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t failAfter_;
  std::size_t pos_ = 0;
};

// A handler that reads the whole body and answers "got N" or, when the read
// fails, 400 with the read error's text.
void EchoLength(ResponseWriter& w, Request& r);

}  // namespace tessaline::rest::testing
