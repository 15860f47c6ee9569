/*
 * Stands between a client and a peer as a loopback TCP proxy that misbehaves on request. One
 * thread accepts connections, gives each one it does not refuse the next scripted action or a
 * plain relay, and starts a thread to serve it. A relay polls both sockets and copies bytes until
 * an end, a cut, a reset or shutdown. The script, the open pairs and the armed cuts are shared
 * under mu_, while the simple switches are atomics. The destructor raises stopping_ and joins the
 * threads, so the polling loops test it on each round.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "tests/support/http_request_read.h"

namespace tessaline::testing {
namespace {

// How often waiting threads look at the proxy's switches.
constexpr int kPollMs = 50;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it SIGPIPE would end the test process.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The host must be a numeric IPv4 address, because inet_pton looks up no names.
int ConnectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with an RST instead of a FIN.
void ResetClose(int fd) {
  // Lingering switched on with a timeout of zero makes close drop unsent data and send the RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// A contentLength above the body's size imitates a truncated answer: 100 announced over a 10-byte
// body leaves the client 90 bytes short when the connection closes.
std::string HttpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, long contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " +
         std::to_string(contentLength >= 0 ? contentLength : static_cast<long>(body.size())) +
         "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

std::string S3ErrorAnswer(int status, const std::string& code) {
  return HttpAnswer(status, {{"Content-Type", "application/xml"}, {"x-amz-request-id", "CANNED"}},
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                        "</Code><Message>canned " + code + "</Message></Error>");
}

TcpProxy::TcpProxy(std::string upstreamHost, int upstreamPort)
    : upstreamHost_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("tcp proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket at once and a throw above must not
  // leave a running thread behind.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  // The order matters: once the acceptor has been joined, nothing adds to threads_, so the swap
  // below takes them all.
  stopping_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without holding mu_, because the serving threads lock it themselves before they end and
  // would deadlock.
  for (std::thread& t : threads) t.join();
}

void TcpProxy::Script(std::vector<Action> actions) {
  std::lock_guard lock(mu_);
  for (Action& a : actions) script_.push_back(std::move(a));
}

void TcpProxy::ClearScript() {
  std::lock_guard lock(mu_);
  script_.clear();
}

std::vector<std::string> TcpProxy::CannedRequests() const {
  std::lock_guard lock(mu_);
  return cannedRequests_;
}

// Only shuts the sockets down; the relay threads own the descriptors and close them after their
// recv reports the end.
void TcpProxy::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto [client, upstream] : open_) {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }
}

// Each relay remembers the generation it started with, so a bump resets the running ones and
// leaves later connections alone.
void TcpProxy::ResetAll() { resetGeneration_++; }

void TcpProxy::CutAt(std::string needle, bool forwardFirst, std::chrono::milliseconds settle) {
  std::lock_guard lock(mu_);
  cutNeedle_ = std::move(needle);
  cutForwardFirst_ = forwardFirst;
  cutSettle_ = settle;
  cutDone_ = false;
}

void TcpProxy::CutAnswerAfter(std::size_t bytes) {
  std::lock_guard lock(mu_);
  cutAnswerAfter_ = bytes;
  cutAnswerArmed_ = true;
  // A new number tells each relay to count its answer bytes from zero again.
  cutAnswerArming_++;
  cutDone_ = false;
}

// Sleeps in slices of at most 50 ms so that shutdown is noticed soon: 120 ms becomes 50, 50 and
// about 20. The added 1 makes up for the truncating cast, which would otherwise give zero-length
// sleeps near the end.
void TcpProxy::Pause(long ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::min<long>(kPollMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                        .count() +
                                    1)));
  }
}

void TcpProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepts_++;
    // Refused connections are counted but take no action from the script.
    if (refusing_) {
      ::close(fd);
      continue;
    }
    Action action;
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      action = std::move(script_.front());
      script_.pop_front();
    }
    threads_.emplace_back([this, fd, action] { Serve(fd, action); });
  }
}

void TcpProxy::Serve(int fd, Action action) {
  using Kind = Action::Kind;
  switch (action.kind) {
    case Kind::kCloseAtOnce:
      break;
    case Kind::kResetAtOnce:
      ResetClose(fd);
      return;
    case Kind::kHang: {
      char buf[4096];
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        // Reading and discarding keeps the client's sends from blocking; the hang ends when the
        // client closes or the proxy stops.
        if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      break;
    }
    case Kind::kCanned: {
      // One request: its head, then as many body bytes as it announces.
      const RawRequest request = ReadHttpRequest(fd, stopping_);
      const std::string& in = request.bytes;
      const std::size_t headEnd = request.headEnd;
      {
        std::lock_guard lock(mu_);
        cannedRequests_.push_back(in.substr(0, headEnd == std::string::npos ? in.size() : headEnd));
      }
      SendAll(fd, action.response.data(), action.response.size());
      ::shutdown(fd, SHUT_WR);
      // Let the client read the answer before the socket goes.
      char drain[4096];
      // At most 20 rounds of up to 50 ms, so about one second. Closing with unread input could
      // send an RST and cost the client the answer.
      for (int i = 0; i < 20 && !stopping_; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, drain, sizeof drain, 0) <= 0) break;
      }
      break;
    }
    case Kind::kRelay:
    case Kind::kCorruptBody:
    case Kind::kDelayAnswer:
      RelayBytes(fd, action);
      return;
  }
  ::close(fd);
}

// The needle is searched in one received piece at a time. Clearing it under the lock lets only one
// connection take the cut.
bool TcpProxy::TakeCut(const char* data, std::size_t n, bool* forwardFirst) {
  std::lock_guard lock(mu_);
  if (cutNeedle_.empty() || std::string_view(data, n).find(cutNeedle_) == std::string_view::npos) {
    return false;
  }
  cutNeedle_.clear();
  *forwardFirst = cutForwardFirst_;
  return true;
}

void TcpProxy::RelayBytes(int client, const Action& action) {
  int upstream = upstreamPort_ == 0 ? -1 : ConnectTo(upstreamHost_, upstreamPort_);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.emplace_back(client, upstream);
  }
  const unsigned generation = resetGeneration_.load();
  bool reset = false;
  std::string head;  // bytes of the first request's head, while corrupting
  // Both flags mean "nothing left to do", so they start true for the other kinds.
  bool corrupted = action.kind != Action::Kind::kCorruptBody;
  bool delayed = action.kind != Action::Kind::kDelayAnswer;
  bool clientOpen = true;
  std::size_t answered = 0;  // bytes of the peer relayed to the client
  unsigned seenArming = 0;   // the arming of CutAnswerAfter they are counted from
  char buf[65536];
  while (!stopping_) {
    if (resetGeneration_.load() != generation) {
      reset = true;
      break;
    }
    if (stalled_) {
      Pause(kPollMs);
      continue;
    }
    // poll ignores an entry whose descriptor is -1, so a client that has finished sending does not
    // wake the loop again.
    pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        // The client's end is passed on as a half-close; the peer can still answer.
        clientOpen = false;
        ::shutdown(upstream, SHUT_WR);
      } else {
        if (!corrupted) {
          // Flip a bit of the first body byte that passes through.
          const std::size_t before = head.size();
          head.append(buf, static_cast<std::size_t>(n));
          const std::size_t end = head.find("\r\n\r\n");
          if (end != std::string::npos && end + 4 < head.size()) {
            // The offset in the whole request becomes one in this piece. With 90 bytes seen
            // earlier and the blank line at 96, the body starts at 100, which is buf[10].
            buf[end + 4 - before] ^= 0x01;
            corrupted = true;
          }
        }
        bool forwardFirst = false;
        if (TakeCut(buf, static_cast<std::size_t>(n), &forwardFirst)) {
          if (forwardFirst) {
            SendAll(upstream, buf, static_cast<std::size_t>(n));
            Pause(cutSettle_.count());
          }
          // Leaving with reset still false closes both sockets normally, and any answer from the
          // peer stays unread.
          cutDone_ = true;
          break;
        }
        Pause(latencyMs_);
        if (!SendAll(upstream, buf, static_cast<std::size_t>(n))) break;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) {
        ::shutdown(client, SHUT_WR);
        break;
      }
      if (!delayed) {
        delayed = true;
        Pause(action.delay.count());
      }
      std::size_t pass = static_cast<std::size_t>(n);
      {
        std::lock_guard lock(mu_);
        if (cutAnswerArmed_) {
          // Counted on this connection from the moment the cut was armed.
          if (seenArming != cutAnswerArming_) {
            seenArming = cutAnswerArming_;
            answered = 0;
          }
          // With a limit of 1000, 800 already passed and 500 arriving, 200 go through before the
          // reset. Reaching exactly 1000 does not cut yet; the next bytes do, with pass 0. While
          // the same arming holds, answered never exceeds the limit, so the subtraction cannot
          // wrap.
          if (answered + pass > cutAnswerAfter_) {
            cutAnswerArmed_ = false;
            pass = cutAnswerAfter_ - answered;
            reset = true;
          }
        }
      }
      Pause(latencyMs_);
      answered += pass;
      if (!SendAll(client, buf, pass)) break;
      if (reset) {
        cutDone_ = true;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // Must come before the closes below: otherwise CloseAll could shut down a descriptor number
    // that has since been reused.
    std::erase(open_, std::make_pair(client, upstream));
  }
  if (reset) {
    ResetClose(client);
    ResetClose(upstream);
  } else {
    ::close(client);
    ::close(upstream);
  }
}

}  // namespace tessaline::testing
