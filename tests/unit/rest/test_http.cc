/*
 * Runs requests against an in-process server and reads back its answers. TestServer listens in its
 * constructor and serves on a second thread until Stop. Curl sends a request through libcurl,
 * whose callbacks fill an HttpResult, while RawClient gathers bytes from a bare socket in
 * pending_, from which ReadResponse cuts one response at a time. On the server's side, PieceBody
 * is a scripted body source and EchoLength a simple handler.
 */
#include "tests/unit/rest/test_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "src/platform/strings.h"

namespace tessaline::rest::testing {
namespace {

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl fails the transfer unless the callback reports the full byte count as taken.
  return size * count;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
  // The blank line that ends the headers has no colon and is passed over. Splitting at the first
  // colon keeps later ones in the value, such as those in the time of a Date header.
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

ServerOptions TestServer::Loopback(ServerOptions options) {
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  options.port = "0";
  return options;
}

TestServer::TestServer(Handler handler, ServerOptions options)
    : server_(Loopback(std::move(options)), std::move(handler)) {
  // Listening is done here and not on the thread, so a failure reaches the test as an exception
  // while there is no thread to join yet.
  auto status = server_.Listen();
  if (!status.ok()) throw std::runtime_error(status.error().Error());
  thread_ = std::thread([this] { outcome_ = server_.Serve().error().Error(); });
}

TestServer::~TestServer() { Stop(); }

std::string TestServer::Stop() {
  server_.Shutdown();
  // joinable() is false after the first join, so the destructor can follow an explicit Stop. The
  // serving thread writes outcome_ without a lock; the join is what makes reading it below valid.
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

std::string TestServer::URL(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + pathAndQuery;
}

std::optional<std::string> HttpResult::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (platform::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

HttpResult Curl(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  bool hasExpect = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.rfind("Expect:", 0) == 0) hasExpect = true;
  }
  // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
  // it may add Expect to a large body and wait for a 100 Continue.
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A POST comes here even with an empty body, because CUSTOMREQUEST changes the method word but
  // not how libcurl sends the request. The explicit size keeps bodies containing zero bytes whole.
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Without NOBODY libcurl would wait for the body that a HEAD answer's Content-Length announces.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Dot segments such as "/a/../b" reach the server as written instead of being collapsed by
  // libcurl.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) result.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::Fill(std::chrono::steady_clock::time_point until) {
  if (closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // poll takes a negative timeout as "wait forever", so a deadline already passed becomes 0.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd_, POLLIN, 0};
  // Running out of time also returns true, meaning "not known to be closed"; callers have to check
  // the clock themselves.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::ReadResponse(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a response already received is
    // returned even with a limit of 0.
    std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      std::string lower = head;
      lower = platform::ToLower(lower);
      std::size_t length = 0;
      std::size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; stoul skips the space and stops at the line
      // end. For "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", cl is 15, end is 34 and the
      // response takes 34 + 4 + 3 = 41 bytes. Bytes after that stay in pending_ for the next call.
      // Without the header the length counts as 0.
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
      if (pending_.size() >= end + 4 + length) {
        std::string response = pending_.substr(0, end + 4 + length);
        pending_.erase(0, end + 4 + length);
        return response;
      }
    }
    if (closed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
    Fill(until);
  }
}

bool RawClient::WaitClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!Fill(until)) return true;
  }
  return closed_;
}

int StatusOf(const std::string& response) {
  // The code's three digits follow the nine characters of "HTTP/1.1 ", so 12 is the shortest text
  // that holds them.
  if (response.size() < 12 || response.rfind("HTTP/1.", 0) != 0) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string BodyOf(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

void EchoLength(ResponseWriter& w, Request& r) {
  auto body = r.ReadAllBody(64 << 20);
  if (!body.ok()) {
    w.WriteHeader(400);
    w.Write(body.error().Error());
    return;
  }
  w.Write("got " + std::to_string(body->size()));
}

platform::Result<std::size_t> PieceBody::Read(char* dst, std::size_t size) {
  if (pos_ >= failAfter_) return platform::ErrorT::Plain("connection reset by peer");
  // The check above keeps failAfter_ - pos_ from wrapping below zero. With a 10-byte body, piece 4
  // and failAfter 6, large reads give 4 bytes, then 2, then the error. Without a failure point,
  // the end of the body gives 0.
  std::size_t n = std::min({size, piece_, body_.size() - pos_, failAfter_ - pos_});
  std::memcpy(dst, body_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tessaline::rest::testing
