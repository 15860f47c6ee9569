#include "src/rest/server.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/rest/request_metrics.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace clog = platform::clog;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Allowance past maxHeaderBytes for the request line and the parser's own
// bookkeeping, so that fields of the full nominal size are accepted.
constexpr std::uint32_t kHeaderSlack = 4096;
// How long a closing connection waits for the client to close its side, so
// that the client reads the last answer before the socket is reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Refused connections lingering at once; at this many the server stops
// accepting until one has closed, so further connections wait in the listen
// backlog for their answer.
constexpr std::size_t kMaxLingeringRefusals = 1024;
// How soon an eviction that found bytes waiting looks again.
constexpr std::chrono::milliseconds kEvictionRecheck{5};
// The most one read of a request head, or of a chunked body, asks for (as
// Beast's own read).
constexpr std::size_t kHeadRead = 64 << 10;
constexpr std::size_t kBodyRead = 64 << 10;
// How often the refusals over the connection cap are summed up in a line.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

// A body that lies in memory goes to the socket in as few writes as the
// send buffer allows. Asio's own conditions hand the kernel at most 64 KiB a
// write, which for a 4 MiB chunk costs 64 system calls and as many wake-ups.
std::size_t AsMuchAsFits(const beast::error_code& ec, std::size_t /*sent*/) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

enum State : int { kIdle = 0, kReading, kHandling, kWriting };

const char* StateName(int state) {
  switch (state) {
    case kIdle:
      return "idle";
    case kReading:
      return "reading";
    case kHandling:
      return "handling";
    default:
      return "writing";
  }
}

Deadline After(Clock::time_point from, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return from + timeout;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

std::optional<std::uint64_t> ToStd(const boost::optional<std::uint64_t>& n) {
  if (!n) return std::nullopt;
  return *n;
}

// The length of a request's body when its header gives one (no body at all
// counts as 0); unknown for a chunked body.
template <class Parser>
std::optional<std::uint64_t> FramedLength(const Parser& parser) {
  if (parser.is_done()) return 0;
  if (parser.chunked()) return std::nullopt;
  return ToStd(parser.content_length());
}

// Errors of the request parser itself (malformed input), as opposed to the
// connection ending or timing out.
bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

using RequestParser = http::request_parser<http::buffer_body>;

// Closes a socket of the accepting thread and cancels its timer, once; false
// when they were closed before.
bool CloseOnce(bool& closed, asio::steady_timer& timer, tcp::socket& socket) {
  if (closed) return false;
  closed = true;
  timer.cancel();
  beast::error_code ignored;
  socket.close(ignored);
  return true;
}

// The most a connection's read buffer holds: a head of the largest size and
// one read past it. A head that long fails at the parser's limit first.
std::size_t ReadBufferLimit(const ServerOptions& options) {
  return std::size_t{options.maxHeaderBytes} + kHeaderSlack + kHeadRead;
}

// A parser for the next request head.
std::unique_ptr<RequestParser> NewRequestParser(const ServerOptions& options) {
  auto parser = std::make_unique<RequestParser>();
  parser->header_limit(options.maxHeaderBytes + kHeaderSlack);
  // No limit of the server's own: handlers bound what they read. (Boost 1.74
  // compares a disabled limit wrongly, so the largest value stands for none.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

platform::ErrorT BodyError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return platform::ErrorT::Plain("i/o timeout");
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return platform::ErrorT::Plain("unexpected EOF");
  }
  return platform::ErrorT::Plain(ec.message());
}

}  // namespace

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server& server, std::uint64_t id) : server_(server), id_(id) {}

  std::uint64_t Id() const { return id_; }

  // Takes over a socket accepted at `accepted` from `remote` (on another
  // io_context) whose first request head has been read: the parser that read
  // it, what it made of the head, and the bytes read past it. False (the
  // socket closed) on failure.
  bool Adopt(tcp::socket& from, std::string remote, std::unique_ptr<RequestParser> parser,
             beast::error_code head, beast::flat_buffer bytes, Clock::time_point accepted) {
    beast::error_code ec;
    const tcp::endpoint local = from.local_endpoint(ec);
    if (ec) {
      from.close(ec);
      return false;
    }
    const auto fd = from.release(ec);
    if (ec) return false;
    socket_.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    {
      std::lock_guard lock(infoMu_);
      remote_ = std::move(remote);
    }
    parser_ = std::move(parser);
    adoptedHead_ = head;
    buffer_ = std::move(bytes);
    accepted_ = accepted;
    return true;
  }

  // The thread body: serves requests until the connection ends.
  void Run();

  // From any thread: closes the connection if no request is in progress (the
  // check runs on the connection's own thread).
  // The posted handler holds only a weak reference: the io_context belongs to
  // the connection, so a strong one would keep the connection alive forever
  // when its thread has already stopped running the io_context.
  void Kick() {
    asio::post(ioc_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->state_.load() <= kReading) self->CloseSocket();
    });
  }

  // From any thread: closes the connection whatever it is doing; the
  // operation in progress fails and the thread ends the connection.
  void Abort() {
    asio::post(ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseSocket();
    });
  }

  // How long the connection may wait before it can be evicted, and since
  // when it waits: for its next request (nothing of it received yet) or for
  // the rest of a request head; nothing while a request is handled or
  // answered, or once it has been evicted.
  // A connection whose thread has not begun to serve it is never stalled:
  // under load the thread may start late, and the request is waiting.
  // A handler waiting for body bytes is judged by the body's rate (see
  // minBodyRate): since is when the body ran out of time.
  std::optional<Stall> Stalled() const {
    const int state = state_.load();
    if (evicted_.load()) return std::nullopt;
    if (state == kHandling && awaitingBody_.load() && server_.options_.minBodyRate > 0) {
      std::lock_guard lock(infoMu_);
      return Stall{bodyDue_, Waiting::kBody};
    }
    if (!serving_.load() || state > kReading) return std::nullopt;
    std::lock_guard lock(infoMu_);
    return Stall{since_, state == kReading ? Waiting::kHead : Waiting::kRequest};
  }

  // From the accepting thread, once: closes the connection if it is still
  // before a request, or its handler still waits for a body out of time.
  // Bytes already waiting unread mean the connection's thread is late (a
  // busy machine), not necessarily the client: the decision waits until the
  // thread has read them. A head that is then still incomplete is closed; a
  // request that began is served, and the connection may be chosen again
  // once it waits for its next one. (Left marked, a connection kept once
  // would hold its place until its head timed out, out of reach of every
  // later eviction: under a slow-head attack those places added up.)
  void Evict() {
    evicted_ = true;
    asio::post(ioc_, [weak = weak_from_this()] { EvictWhenRead(weak); });
  }

  ConnectionInfo Info() const {
    std::lock_guard lock(infoMu_);
    return ConnectionInfo{id_, remote_, StateName(state_.load()), request_, since_, requests_};
  }

 private:
  // The body of the current request, read through the parser.
  class Body : public BodySource {
   public:
    Body(Connection& c, bool expectContinue) : c_(c), expectContinue_(expectContinue) {
      if (!Done() && !expectContinue_) c_.StartBodyClock();
    }

    platform::Result<std::size_t> Read(char* dst, std::size_t size) override {
      if (error_) return *error_;
      if (Done() || size == 0) return std::size_t{0};
      if (expectContinue_ && !continued_) {
        continued_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto ec = c_.RunOp(c_.writeDeadline_, nullptr, [&](auto handler) {
          asio::async_write(c_.socket_, asio::buffer(kContinue.data(), kContinue.size()),
                            std::move(handler));
        });
        if (ec) return Fail(ec);
        c_.StartBodyClock();
      }
      auto got = remaining_ ? ReadFramed(dst, size) : ReadChunked(dst, size);
      if (got.ok()) {
        received_ += *got;
        c_.BodyArrived(*got);
      }
      return got;
    }

    bool Failed() const { return error_.has_value(); }
    // Body bytes read so far.
    std::size_t Received() const { return received_; }
    // The client waits for "100 Continue" before it sends the body.
    bool WaitingForContinue() const { return expectContinue_ && !continued_; }
    bool Done() const { return remaining_ ? *remaining_ == 0 : c_.parser_->is_done(); }

    // Drops the rest of a body the handler left unread when all of it is
    // buffered already; false (nothing more read from the socket) when it
    // is not, or when what is buffered is malformed.
    bool SkipBuffered() {
      if (remaining_) {
        if (c_.buffer_.size() < *remaining_) return false;
        c_.buffer_.consume(static_cast<std::size_t>(*remaining_));
        *remaining_ = 0;
        return true;
      }
      char scratch[16384];
      auto& body = c_.parser_->get().body();
      while (!c_.parser_->is_done() && c_.buffer_.size() > 0) {
        body.data = scratch;
        body.size = sizeof scratch;
        beast::error_code ec;
        const std::size_t used = c_.Parse(ec);
        if (ec == http::error::need_buffer) continue;
        if (ec || (used == 0 && body.size == sizeof scratch)) return false;
      }
      return c_.parser_->is_done();
    }

   private:
    // A body of known length bypasses the parser: what the header read
    // already buffered is handed over first, then the socket reads straight
    // into the caller's memory, with no copy through the parser's buffer.
    platform::Result<std::size_t> ReadFramed(char* dst, std::size_t size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_));
      std::size_t got = 0;
      if (c_.buffer_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(dst, want), c_.buffer_.data());
        c_.buffer_.consume(got);
      } else {
        auto ec = c_.AwaitBody(
            [&](auto handler) {
              c_.socket_.async_read_some(asio::buffer(dst, want), std::move(handler));
            },
            got);
        if (ec) return Fail(ec);
      }
      *remaining_ -= got;
      return got;
    }

    // A chunked body goes through the parser, fed a socket read at a time
    // (as Beast's own read does), so that a line of the framing that does not
    // end is caught at its bound instead of growing the buffer.
    platform::Result<std::size_t> ReadChunked(char* dst, std::size_t size) {
      auto& body = c_.parser_->get().body();
      body.data = dst;
      body.size = size;
      for (;;) {
        beast::error_code ec = http::error::need_more;
        std::size_t used = 0;
        if (c_.buffer_.size() > 0) used = c_.Parse(ec);
        const std::size_t got = size - body.size;
        if (ec == http::error::need_buffer || c_.parser_->is_done()) return got;
        if (ec && ec != http::error::need_more) return Fail(ec);
        if (!ec && used > 0) continue;  // a chunk's head taken: its data follows
        if (got > 0) return got;
        if (auto bound = c_.FramingPastBound()) return Fail(*bound);
        const std::size_t room = beast::read_size(c_.buffer_, kBodyRead);
        if (room == 0) return Fail(platform::ErrorT::Plain("http: request framing too long"));
        std::size_t n = 0;
        ec = c_.AwaitBody(
            [&](auto handler) {
              c_.socket_.async_read_some(c_.buffer_.prepare(room), std::move(handler));
            },
            n);
        if (ec) return Fail(ec);
        c_.buffer_.commit(n);
      }
    }

    platform::ErrorT Fail(const beast::error_code& ec) {
      return Fail(c_.evicted_.load() ? platform::ErrorT::Plain("http: request body too slow")
                                     : BodyError(ec));
    }
    platform::ErrorT Fail(platform::ErrorT error) {
      error_ = std::move(error);
      return *error_;
    }

    Connection& c_;
    const bool expectContinue_;
    bool continued_ = false;
    // Set for a body whose length the header gives (none counts as 0).
    std::optional<std::uint64_t> remaining_ = FramedLength(*c_.parser_);
    std::size_t received_ = 0;
    std::optional<platform::ErrorT> error_;
  };

  // Starts one asynchronous operation and runs this connection's io_context
  // until it completes. If `deadline` passes first the operation is cancelled
  // and fails with beast::error::timeout; the socket stays open, so that an
  // answer can still be written after a read has timed out.
  template <class Start>
  beast::error_code RunOp(const Deadline& deadline, std::size_t* bytes, Start&& start) {
    if (deadline && Clock::now() >= *deadline) return beast::error::timeout;
    Arm(deadline);
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t n) {
      result = ec;
      if (bytes != nullptr) *bytes = n;
      done = true;
    });
    ioc_.restart();
    beast::error_code thrown;
    try {
      while (!done && ioc_.run_one() > 0) {
      }
    } catch (const std::length_error&) {
      // The parser's field store holds at most 64 KiB per field.
      thrown = asio::error::message_size;
    } catch (const std::exception&) {
      thrown = asio::error::operation_aborted;
    }
    if (thrown) return thrown;
    if (!done) return asio::error::operation_aborted;
    if (result && deadlineHit_) return beast::error::timeout;
    return result;
  }

  // Sets the timer to `deadline` unless it is set to it already: the many
  // reads of one body share one deadline, and so one timer. A wait that
  // fires for a deadline no longer set is ignored (its generation is old).
  void Arm(const Deadline& deadline) {
    if (deadline == armed_) return;
    armed_ = deadline;
    ++timerGeneration_;
    deadlineHit_ = false;
    if (!deadline) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*deadline);
    timer_.async_wait([this, generation = timerGeneration_](beast::error_code ec) {
      if (ec || generation != timerGeneration_) return;
      deadlineHit_ = true;
      beast::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  // Feeds the buffered bytes to the parser and drops what it used. The
  // parser's field store holds at most 64 KiB per trailer field.
  std::size_t Parse(beast::error_code& ec) {
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = asio::error::message_size;
    }
    buffer_.consume(used);
    return used;
  }

  // While the parser wants more of a chunked body's framing: a failure when
  // the line it waits for is past its bound. Past the end of a chunk's data
  // (its CRLF) the parser waits for a chunk-size line, or, once the last
  // chunk's line has ended, for the end of the trailers.
  std::optional<platform::ErrorT> FramingPastBound() const {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
    const std::size_t eol = pending.substr(0, kMaxChunkLine + 2).find("\r\n");
    if (eol == std::string_view::npos) {
      if (pending.size() < kMaxChunkLine + 2) return std::nullopt;
      return platform::ErrorT::Plain("http: chunk-size line too long");
    }
    if (pending.size() - eol - 2 <= server_.options_.maxHeaderBytes) return std::nullopt;
    return platform::ErrorT::Plain("http: chunked trailers too large");
  }

  // One read of body bytes from the socket, within the read deadline; the
  // connection counts as waiting for its client meanwhile.
  template <class Start>
  beast::error_code AwaitBody(Start&& start, std::size_t& bytes) {
    awaitingBody_ = true;
    auto ec = RunOp(readDeadline_, &bytes, std::forward<Start>(start));
    awaitingBody_ = false;
    return ec;
  }

  // The body's time (see minBodyRate): it starts with the grace, and each
  // byte buys 1/minBodyRate s, no more than the window ahead of now.
  void StartBodyClock() {
    std::lock_guard lock(infoMu_);
    bodyDue_ = std::chrono::system_clock::now() + server_.options_.slowBodyGrace;
  }
  void BodyArrived(std::size_t bytes) {
    const std::uint64_t rate = server_.options_.minBodyRate;
    if (rate == 0 || bytes == 0) return;
    const auto now = std::chrono::system_clock::now();
    const auto bought = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    std::lock_guard lock(infoMu_);
    bodyDue_ = std::min(std::max(bodyDue_, now) + bought, now + server_.options_.slowBodyWindow);
  }
  // On the connection's thread: the handler waits for a body out of time.
  bool BodyOutOfTime() const {
    if (state_.load() != kHandling || !awaitingBody_.load() || server_.options_.minBodyRate == 0) {
      return false;
    }
    std::lock_guard lock(infoMu_);
    return std::chrono::system_clock::now() > bodyDue_;
  }

  // Runs on the connection's thread: see Evict.
  static void EvictWhenRead(const std::weak_ptr<Connection>& weak) {
    auto self = weak.lock();
    if (!self) return;
    if (self->state_.load() > kReading && !self->BodyOutOfTime()) {
      self->evicted_ = false;
      return;
    }
    beast::error_code ec;
    if (self->socket_.available(ec) == 0 || ec) {
      self->CloseSocket();
      return;
    }
    auto recheck = std::make_shared<asio::steady_timer>(self->ioc_, kEvictionRecheck);
    recheck->async_wait([weak, recheck](beast::error_code waitEc) {
      if (!waitEc) EvictWhenRead(weak);
    });
  }

  void CloseSocket() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Serves one request; true to wait for another on this connection.
  bool ServeOne(bool first);
  // The steps of one request, in order. Each false (or nullopt) ends the
  // connection; the answers of the server itself are written on the way.
  bool AwaitRequest(bool first);
  std::optional<Target> ReadRequestHead(Clock::time_point start);
  bool Handle(BufferedResponse& response, Request& request);
  // Whether the connection can serve another request once the handler is
  // done with the body: not when the handler left some of it unread, unless
  // all of that is buffered already.
  bool FinishBody(Body& body, bool keepAlive);
  beast::error_code WriteAnswer(BufferedResponse& response, const std::string& method,
                                bool keepAlive, unsigned version);
  // An answer of the server itself (a malformed request); the connection
  // closes after it.
  void WriteAndClose(int status, std::string_view text);
  void LingerAndClose();
  void SetState(State state, std::string request = {}) {
    state_.store(state);
    std::lock_guard lock(infoMu_);
    since_ = std::chrono::system_clock::now();
    if (state == kHandling) request_ = std::move(request);
    if (state == kIdle) request_.clear();
  }

  Server& server_;
  const std::uint64_t id_;
  asio::io_context ioc_{1};
  tcp::socket socket_{ioc_};
  asio::steady_timer timer_{ioc_};
  Deadline armed_;
  std::uint64_t timerGeneration_ = 0;
  bool deadlineHit_ = false;
  beast::flat_buffer buffer_;  // bounded by the arrival's (see ReadBufferLimit)
  std::unique_ptr<RequestParser> parser_;
  // What the parser made of an adopted first head, until it is served.
  std::optional<beast::error_code> adoptedHead_;
  Clock::time_point accepted_ = Clock::now();
  Deadline readDeadline_;
  Deadline writeDeadline_;
  bool lingerOnClose_ = false;

  std::atomic<int> state_{kIdle};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> serving_{false};       // the first wait for a request has begun
  std::atomic<bool> awaitingBody_{false};  // a handler waits for body bytes
  mutable std::mutex infoMu_;
  std::chrono::system_clock::time_point bodyDue_;  // see StartBodyClock
  std::string remote_;
  std::string request_;
  std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
  std::uint64_t requests_ = 0;
};

void Server::Connection::Run() {
  bool first = true;
  while (ServeOne(first)) {
    first = false;
    if (buffer_.capacity() > (64 << 10) && buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  if (lingerOnClose_) {
    LingerAndClose();
  } else {
    CloseSocket();
  }
}

bool Server::Connection::ServeOne(bool first) {
  if (!AwaitRequest(first)) return false;
  const auto wallStart = std::chrono::system_clock::now();
  const auto start = first ? accepted_ : Clock::now();
  std::optional<Target> target = ReadRequestHead(start);
  if (!target) return false;

  auto& message = parser_->get();
  std::string uri(message.target());
  std::string method(message.method_string());
  {
    std::lock_guard lock(infoMu_);
    ++requests_;
  }
  SetState(kHandling, method + " " + RedactURI(uri));

  auto expect = message.find(http::field::expect);
  bool expectContinue =
      message.version() == 11 && expect != message.end() &&
      platform::EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                          "100-continue");
  Body body(*this, expectContinue);
  Request request(method, uri, std::move(*target), message.version(),
                  static_cast<const Fields&>(message), body, remote_);
  request.SetResponseDeadline(writeDeadline_);
  BufferedResponse response(&request);
  if (!Handle(response, request)) return false;

  const bool keepAlive = FinishBody(body, message.keep_alive() && !server_.closing_.load());
  SetState(kWriting);
  const int status = response.Status();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const std::size_t responseBytes = bodyAllowed ? response.BodySize() : 0;
  auto ec = WriteAnswer(response, method, keepAlive, message.version());

  const ServerOptions& options = server_.options_;
  if (options.trace != nullptr) {
    options.trace->Record(TracedRequest{wallStart,
                                        std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now() - wallStart),
                                        remote_, method, RedactURI(uri), ec ? 0 : status,
                                        responseBytes});
  }
  if (options.metrics) {
    RecordRequest(request.Route(), ec ? 0 : status, body.Received(), ec ? 0 : responseBytes,
                  Clock::now() - start);
  }
  if (ec) return false;
  lingerOnClose_ = !keepAlive;
  return keepAlive;
}

bool Server::Connection::AwaitRequest(bool first) {
  // An adopted head, or a pipelined request already buffered.
  if (adoptedHead_ || buffer_.size() > 0) return true;
  const ServerOptions& options = server_.options_;
  SetState(kIdle);
  serving_ = true;
  if (server_.closing_.load()) return false;
  Deadline wait =
      first ? After(accepted_, options.readTimeout) : After(Clock::now(), options.idleTimeout);
  std::size_t n = 0;
  auto ec = RunOp(wait, &n, [&](auto handler) {
    socket_.async_read_some(buffer_.prepare(4096), std::move(handler));
  });
  if (ec) return false;
  buffer_.commit(n);
  return true;
}

std::optional<Target> Server::Connection::ReadRequestHead(Clock::time_point start) {
  const ServerOptions& options = server_.options_;
  SetState(kReading);
  readDeadline_ = After(start, options.readTimeout);
  beast::error_code ec;
  if (adoptedHead_) {
    ec = *std::exchange(adoptedHead_, std::nullopt);
  } else {
    parser_ = NewRequestParser(options);
    ec = RunOp(readDeadline_, nullptr, [&](auto handler) {
      http::async_read_header(socket_, buffer_, *parser_, std::move(handler));
    });
  }
  if (ec) {
    if (ec == http::error::header_limit || ec == asio::error::message_size) {
      WriteAndClose(431, "431 Request Header Fields Too Large");
    } else if (IsParseError(ec)) {
      WriteAndClose(400, "400 Bad Request");
    }
    return std::nullopt;
  }
  writeDeadline_ = After(Clock::now(), options.writeTimeout);

  auto& message = parser_->get();
  if (message.version() == 11 && message.find(http::field::host) == message.end()) {
    WriteAndClose(400, "400 Bad Request: missing required Host header");
    return std::nullopt;
  }
  // The parser frames a body as chunked only when "chunked" ends the codings
  // and ignores the field otherwise: whatever it does not frame as chunked
  // is refused too, so that the two can never disagree.
  std::optional<int> refusal = TransferEncodingRefusal(message, message.version());
  if (!refusal && !parser_->chunked() && message.count(http::field::transfer_encoding) > 0) {
    refusal = 400;
  }
  if (refusal) {
    WriteAndClose(*refusal, *refusal == 501 ? "501 Not Implemented: unsupported transfer coding"
                                            : "400 Bad Request: invalid Transfer-Encoding");
    return std::nullopt;
  }
  auto target = ParseTarget(std::string(message.target()));
  if (!target.ok()) {
    WriteAndClose(400, "400 Bad Request");
    return std::nullopt;
  }
  return std::move(*target);
}

bool Server::Connection::Handle(BufferedResponse& response, Request& request) {
  try {
    server_.handler_(response, request);
    return true;
  } catch (const std::exception& e) {
    // Nothing sound can be answered for a handler that broke off; the client
    // sees the connection close.
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Errorf("http: panic serving {}: {}", remote_, e.what());
    return false;
  }
}

bool Server::Connection::FinishBody(Body& body, bool keepAlive) {
  if (body.Failed()) return false;
  if (body.Done()) return keepAlive;
  // Nobody waits for the rest of a body the handler did not ask for: the
  // answer goes out at once and the connection closes after it.
  if (body.WaitingForContinue()) return false;
  return body.SkipBuffered() && keepAlive;
}

beast::error_code Server::Connection::WriteAnswer(BufferedResponse& response,
                                                  const std::string& method, bool keepAlive,
                                                  unsigned version) {
  const int status = response.Status();
  auto fillHeader = [&](auto& out) {
    out.version(11);
    out.result(static_cast<unsigned>(status));
    for (const auto& field : response.SentHeader()) out.insert(field.name_string(), field.value());
    if (out.find(http::field::date) == out.end()) out.set(http::field::date, HttpDate());
    if (!keepAlive) {
      out.set(http::field::connection, "close");
    } else if (version == 10) {
      out.set(http::field::connection, "keep-alive");
    }
  };
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const std::size_t responseBytes = bodyAllowed ? response.BodySize() : 0;
  if (bodyAllowed && method != "HEAD" && response.Borrows()) {
    // The body refers to pool buffers the request keeps: the header and the
    // pieces go out in one gathered write, straight from where they lie, so
    // that a small answer leaves in one segment and the client wakes once.
    http::response<http::empty_body> head;
    fillHeader(head);
    head.content_length(responseBytes);
    http::fields::writer headText(head, head.version(), head.result_int());
    const auto headBuffers = headText.get();
    std::vector<asio::const_buffer> pieces(asio::buffer_sequence_begin(headBuffers),
                                           asio::buffer_sequence_end(headBuffers));
    for (std::string_view piece : response.Pieces())
      pieces.emplace_back(piece.data(), piece.size());
    return RunOp(writeDeadline_, nullptr, [&](auto handler) {
      asio::async_write(socket_, pieces, AsMuchAsFits, std::move(handler));
    });
  }
  http::response<http::string_body> out;
  fillHeader(out);
  if (bodyAllowed) {
    out.content_length(responseBytes);
    if (method != "HEAD") out.body() = response.TakeBody();
  }
  return RunOp(writeDeadline_, nullptr,
               [&](auto handler) { http::async_write(socket_, out, std::move(handler)); });
}

void Server::Connection::WriteAndClose(int status, std::string_view text) {
  SetState(kWriting);
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(status));
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  out.body() = std::string(text);
  out.prepare_payload();
  auto deadline = After(Clock::now(), server_.options_.writeTimeout);
  auto ec = RunOp(deadline, nullptr,
                  [&](auto handler) { http::async_write(socket_, out, std::move(handler)); });
  lingerOnClose_ = !ec;
}

void Server::Connection::LingerAndClose() {
  SetState(kIdle);
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    char scratch[4096];
    const Deadline until = Clock::now() + kLingerTime;
    std::size_t n = 0;
    while (!RunOp(until, &n, [&](auto handler) {
      socket_.async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
  }
  CloseSocket();
}

// A new connection until its first request head has arrived, read and
// parsed by the accepting thread. Once the head has ended, or failed (a
// malformed request, a head past the limit), the socket, the parser with
// what it made of the head, and the bytes read past it go to a connection
// thread, which serves or answers it as any other request.
// A head not whole within the read time-out closes the connection without
// an answer, as on a connection thread.
// Everything here runs on the accepting thread; what the diagnostics and
// the eviction read (since_, inHead_, remote_) changes under the server's
// lock.
class Server::Arrival : public std::enable_shared_from_this<Server::Arrival> {
 public:
  Arrival(Server& server, std::uint64_t id)
      : server_(server),
        id_(id),
        socket_(server.acceptIoc_),
        timer_(server.acceptIoc_),
        buffer_(ReadBufferLimit(server.options_)) {}

  tcp::socket& Socket() { return socket_; }
  std::uint64_t Id() const { return id_; }

  // Under the server's lock, once accepted.
  void Start() {
    accepted_ = Clock::now();
    since_ = std::chrono::system_clock::now();
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(peer);
    // Answers leave as they are written. A short segment (a small answer,
    // the tail of a long one, a "100 Continue") would otherwise wait until
    // the client acknowledged what went before, which a client on a kept
    // connection delays by up to 40 ms.
    socket_.set_option(tcp::no_delay(true), ec);
    if (const Deadline until = After(accepted_, server_.options_.readTimeout)) {
      timer_.expires_at(*until);
      timer_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
        if (!waitEc && !self->closed_) self->server_.DropArrival(self->id_);
      });
    }
    Read();
  }

  // Under the server's lock. Bytes waiting unread are read next on this
  // thread: such a connection is judged after that.
  std::optional<Stall> Stalled() const {
    if (closed_) return std::nullopt;
    beast::error_code ec;
    if (socket_.available(ec) > 0) return std::nullopt;
    return Stall{since_, inHead_ ? Waiting::kHead : Waiting::kRequest};
  }

  // Under the server's lock: the socket closes and its pending read ends.
  void Close() { CloseOnce(closed_, timer_, socket_); }

  // Under the server's lock: the socket, the parser and the bytes go to
  // `connection`.
  bool MoveTo(Connection& connection) {
    closed_ = true;
    timer_.cancel();
    return connection.Adopt(socket_, std::move(remote_), std::move(parser_), head_,
                            std::move(buffer_), accepted_);
  }

  // Under the server's lock.
  ConnectionInfo Info() const {
    return ConnectionInfo{id_, remote_, inHead_ ? "reading" : "idle", "", since_, 0};
  }

 private:
  // Reads as Beast's own header read does, so that the header limits give
  // the same answers here as on a connection thread.
  void Read() {
    socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kHeadRead)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return server_.DropArrival(id_);
    buffer_.commit(n);
    if (!inHead_) {
      std::lock_guard lock(server_.mu_);
      inHead_ = true;
      since_ = std::chrono::system_clock::now();
    }
    if (Parse()) return server_.HandOver(shared_from_this());
    Read();
  }

  // Feeds what has arrived to the parser, as Beast's header read does; true
  // once the head has ended or failed (head_ says which).
  bool Parse() {
    beast::error_code ec;
    try {
      buffer_.consume(parser_->put(buffer_.data(), ec));
    } catch (const std::length_error&) {
      // The parser's field store holds at most 64 KiB per field.
      ec = asio::error::message_size;
    } catch (const std::exception&) {
      ec = asio::error::operation_aborted;
    }
    if (ec == http::error::need_more) return false;
    head_ = ec;
    return true;
  }

  Server& server_;
  const std::uint64_t id_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point accepted_;
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_ = NewRequestParser(server_.options_);
  beast::error_code head_;
  bool closed_ = false;
  bool inHead_ = false;
  std::chrono::system_clock::time_point since_;
  std::string remote_;
};

// A connection over the cap: answered, given a moment to read the answer
// while what it still sends is dropped, and closed; all of it on the
// accepting thread, bounded by kLingerTime.
class Server::Refusal : public std::enable_shared_from_this<Server::Refusal> {
 public:
  Refusal(Server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void Start() {
    ++server_.lingering_;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
    const std::string& answer = server_.busyAnswer_;
    asio::async_write(socket_, asio::buffer(answer.data(), answer.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        beast::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Drop();
                      });
  }

 private:
  void Drop() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Drop();
                            });
  }
  void Close() {
    if (!CloseOnce(closed_, timer_, socket_)) return;
    --server_.lingering_;
    if (server_.acceptPaused_ && !server_.closing_.load()) {
      server_.acceptPaused_ = false;
      server_.StartAccept();
    }
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 1024> scratch_{};
  bool closed_ = false;
};

namespace {

std::string BusyAnswer(const ServerOptions& options) {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + options.busyContentType +
         "\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: " +
         std::to_string(options.busyBody.size()) + "\r\nConnection: close\r\n\r\n" +
         options.busyBody;
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      busyAnswer_(BusyAnswer(options_)) {}

void Server::Refuse(tcp::socket accepted) {
  refused_.fetch_add(1);
  ++refusedSinceLog_;
  const auto now = Clock::now();
  if (now - lastRefusalLog_ >= kRefusalLogPeriod) {
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Warnf("http: {} connections refused over the cap of {} connections", refusedSinceLog_,
               options_.maxConnections);
    lastRefusalLog_ = now;
    refusedSinceLog_ = 0;
  }
  std::make_shared<Refusal>(*this, std::move(accepted))->Start();
}

Server::~Server() { Shutdown(); }

platform::Status Server::Listen() {
  const std::string shown = options_.address + ":" + options_.port;
  auto fail = [&](const std::string& reason) {
    return platform::ErrorT::Plain("listen tcp " + shown + ": " + reason);
  };
  unsigned long port = 0;
  if (options_.port.empty() || options_.port.size() > 5 ||
      options_.port.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(options_.port)) > 65535) {
    return fail("unknown port");
  }
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (options_.address.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)),
                  tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port))};
  } else {
    auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return fail("bad address: " + ec.message());
    candidates = {tcp::endpoint(address, static_cast<unsigned short>(port))};
  }
  for (const auto& endpoint : candidates) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;  // no IPv6 on this host: try the next
    if (endpoint.protocol() == tcp::v6() && options_.address.empty()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      port_.store(acceptor_.local_endpoint().port());
      return platform::Ok();
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (ec != asio::error::address_family_not_supported) break;
  }
  return fail(ec.message());
}

platform::Status Server::ListenAndServe() {
  if (auto status = Listen(); !status.ok()) return status;
  return Serve();
}

platform::Status Server::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closing_.load()) return platform::ErrorT::Plain("server closed");
    if (!acceptor_.is_open()) return platform::ErrorT::Plain("server is not listening");
    serving_ = true;
  }
  StartAccept();
  acceptIoc_.run();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    finished = TakeFinishedLocked();
    cv_.notify_all();
  }
  for (auto& thread : finished) thread.join();
  return platform::ErrorT::Plain("server closed");
}

void Server::StartAccept() {
  std::shared_ptr<Arrival> arrival;
  {
    std::lock_guard lock(mu_);
    arrival = std::make_shared<Arrival>(*this, ++nextId_);
  }
  acceptor_.async_accept(arrival->Socket(), [this, arrival](beast::error_code ec) {
    if (ec) {
      if (closing_.load() || !acceptor_.is_open()) return;
      // Out of descriptors or a connection reset before it was accepted: try
      // again after a growing pause rather than spinning.
      acceptBackoff_ = acceptBackoff_.count() == 0
                           ? std::chrono::milliseconds(5)
                           : std::min(acceptBackoff_ * 2, std::chrono::milliseconds(1000));
      clog::LogFields(clog::mod::kRest, clog::op::kHandler)
          .Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), acceptBackoff_.count());
      acceptRetry_.expires_after(acceptBackoff_);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !closing_.load()) StartAccept();
      });
      return;
    }
    acceptBackoff_ = std::chrono::milliseconds(0);
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      if (closing_.load()) {
        arrival->Close();
        return;
      }
      if (options_.maxConnections != 0 &&
          connections_.size() + arrivals_.size() >= options_.maxConnections &&
          !EvictStalledLocked()) {
        Refuse(std::move(arrival->Socket()));
        finished = TakeFinishedLocked();
        lock.unlock();
        for (auto& thread : finished) thread.join();
        if (lingering_ >= kMaxLingeringRefusals) {
          acceptPaused_ = true;  // the next refusal to close resumes
        } else {
          StartAccept();
        }
        return;
      }
      arrivals_.emplace(arrival->Id(), arrival);
      arrival->Start();
      finished = TakeFinishedLocked();
    }
    for (auto& thread : finished) thread.join();
    StartAccept();
  });
}

void Server::HandOver(const std::shared_ptr<Arrival>& arrival) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (arrivals_.erase(arrival->Id()) == 0) return;
    if (closing_.load()) {
      arrival->Close();
      return;
    }
    auto connection = std::make_shared<Connection>(*this, arrival->Id());
    if (arrival->MoveTo(*connection)) StartConnectionLocked(connection);
    finished = TakeFinishedLocked();
  }
  for (auto& thread : finished) thread.join();
}

void Server::StartConnectionLocked(const std::shared_ptr<Connection>& connection) {
  const std::uint64_t id = connection->Id();
  connections_.emplace(id, connection);
  try {
    threads_.emplace(id, std::thread([this, connection] {
                       pthread_setname_np(pthread_self(), options_.threadName.c_str());
                       try {
                         connection->Run();
                       } catch (const std::exception& e) {
                         clog::LogFields(clog::mod::kRest, clog::op::kHandler)
                             .Errorf("http: connection ended: {}", e.what());
                       }
                       ConnectionEnded(connection->Id());
                     }));
  } catch (const std::system_error& e) {
    // The socket closes with the connection, which nothing holds any more.
    connections_.erase(id);
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Errorf("http: cannot start a connection thread: {}", e.what());
  }
}

void Server::DropArrival(std::uint64_t id) {
  std::lock_guard lock(mu_);
  DropArrivalLocked(id);
}

void Server::DropArrivalLocked(std::uint64_t id) {
  auto it = arrivals_.find(id);
  if (it == arrivals_.end()) return;
  it->second->Close();
  arrivals_.erase(it);
}

bool Server::EvictStalledLocked() {
  // An evicted connection ends at once on its own thread; until then the
  // new one is served beside it, one over the cap. Of the connections past
  // their grace, the one longest past it goes.
  // An arrival goes at once, on this thread.
  const auto now = std::chrono::system_clock::now();
  std::optional<std::chrono::system_clock::duration> chosenOverdue;
  std::shared_ptr<Connection> chosen;
  std::shared_ptr<Arrival> chosenArrival;
  auto consider = [&](const std::optional<Stall>& stall) {
    if (!stall) return false;
    std::chrono::milliseconds grace{0};  // a body's own time is its grace
    if (stall->waiting == Waiting::kHead) grace = options_.stalledHeadEviction;
    if (stall->waiting == Waiting::kRequest) grace = options_.idleEviction;
    const auto overdue = now - stall->since - grace;
    if (overdue < std::chrono::system_clock::duration::zero() ||
        (chosenOverdue && overdue <= *chosenOverdue)) {
      return false;
    }
    chosenOverdue = overdue;
    return true;
  };
  for (const auto& [id, arrival] : arrivals_) {
    if (consider(arrival->Stalled())) chosenArrival = arrival;
  }
  for (const auto& [id, connection] : connections_) {
    if (consider(connection->Stalled())) {
      chosen = connection;
      chosenArrival = nullptr;
    }
  }
  if (chosen) {
    chosen->Evict();
  } else if (chosenArrival) {
    DropArrivalLocked(chosenArrival->Id());
  } else {
    return false;
  }
  evicted_.fetch_add(1);
  return true;
}

void Server::ConnectionEnded(std::uint64_t id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
  finished_.push_back(id);
  cv_.notify_all();
}

std::vector<std::thread> Server::TakeFinishedLocked() {
  std::vector<std::thread> out;
  for (std::uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return out;
}

void Server::Shutdown() {
  closing_.store(true);
  std::unique_lock lock(mu_);
  if (serving_) {
    asio::post(acceptIoc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      acceptRetry_.cancel();
      std::lock_guard arrivalsLock(mu_);
      for (auto& [id, arrival] : arrivals_) arrival->Close();
      arrivals_.clear();
    });
    cv_.wait(lock, [&] { return !serving_; });
  } else {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  for (auto& [id, connection] : connections_) connection->Kick();
  if (options_.shutdownGrace.count() > 0 &&
      !cv_.wait_for(lock, options_.shutdownGrace, [&] { return connections_.empty(); })) {
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Infof("http: closing {} connections still busy after {}ms", connections_.size(),
               options_.shutdownGrace.count());
    for (auto& [id, connection] : connections_) connection->Abort();
  }
  cv_.wait(lock, [&] { return connections_.empty(); });
  std::vector<std::thread> threads = TakeFinishedLocked();
  lock.unlock();
  for (auto& thread : threads) thread.join();
}

std::vector<ConnectionInfo> Server::Connections() const {
  std::vector<std::shared_ptr<Connection>> live;
  std::vector<ConnectionInfo> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, connection] : connections_) live.push_back(connection);
    for (const auto& [id, arrival] : arrivals_) out.push_back(arrival->Info());
  }
  out.reserve(out.size() + live.size());
  for (const auto& connection : live) out.push_back(connection->Info());
  return out;
}

}  // namespace tessaline::rest
