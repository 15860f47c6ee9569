/*
 * Runs a small HTTP server on the loopback address that answers each complete request with
 * whatever the test's handler returns. One thread accepts connections and starts another thread
 * for each, which reads a single request, calls the handler, records the request, answers and
 * closes. Handlers can therefore run concurrently and must guard their own state. The mutex covers
 * only the recorded requests, while the stop flag ends the waiting loops.
 */
#include "tests/integration/providers/gcs_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "src/platform/strings.h"
#include "tests/support/http_request_read.h"

namespace tessaline::providers::testing {

namespace {

// Upper bound on one wait, so that a loop blocked in poll sees stopping_ soon after it is set.
constexpr int kPollMs = 50;

std::string Trim(const std::string& s) { return std::string(platform::Trim(s, " \t\r")); }

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("HttpTestServer: cannot listen");
  }
  // The bind used port 0, which lets the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses listenFd_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  // The acceptor goes first: it alone appends to threads_, so the vector is stable once it has
  // ended.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  ::close(listenFd_);
}

std::vector<ServedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpTestServer::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

void HttpTestServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  const ::tessaline::testing::RawRequest request =
      ::tessaline::testing::ReadHttpRequest(fd, stopping_);
  const std::string& in = request.bytes;
  const std::size_t headEnd = request.headEnd;
  // Without a complete head there is nothing to parse; the handler is not called and nothing is
  // recorded.
  if (headEnd == std::string::npos) {
    ::close(fd);
    return;
  }
  ServedRequest req;
  const std::string head = in.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // index 4.
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // lineEnd stands on the CRLF before the header being read. The last header has no CRLF after it
  // within head, so next becomes npos and ends the loop.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(
        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    if (std::size_t colon = line.find(':'); colon != std::string::npos) {
      req.headers[platform::ToLower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    lineEnd = next;
  }
  req.body = in.substr(headEnd + 4, request.contentLength);
  const ServedAnswer answer = handler_(req);
  {
    // Recorded before the answer goes out, so a client that has its answer can already find the
    // request in Requests(). The handler ran without the lock and may call Count(), which does not
    // yet include the current request.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                    "\r\nContent-Type: " + answer.contentType +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + answer.body;
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // send may take only part of the data, and MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    ssize_t w = ::send(fd, data, left, MSG_NOSIGNAL);
    if (w <= 0) break;
    data += w;
    left -= static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  char drain[4096];
  // Waits for the client to close, for 20 rounds of 50 ms or about a second at most. Closing with
  // unread input could reset the connection and lose the answer on its way.
  for (int i = 0; i < 20 && !stopping_; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(fd, drain, sizeof drain, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace tessaline::providers::testing
