/*
 * Serves HTTP requests over one accepted socket, one after another, on a thread that drives the
 * connection's own io_context. Adopt moves the socket in, then Run repeats ServeOne: wait for
 * bytes, read and check the head, call the handler, settle the body, write the answer, account for
 * it. A false from a step ends the loop, and lingerOnClose_ then picks between a lingering and an
 * immediate close. Other threads look in through Info and Stalled, which read atomics and fields
 * under infoMu_, and act through Kick, Abort and Evict, which post their work to the io_context.
 */
#include "src/rest/server/connection.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/rest/request_metrics.h"
#include "src/rest/request_trace.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace clog = platform::clog;
using tcp = asio::ip::tcp;
using wire::After;
using wire::Clock;
using wire::Deadline;

// How soon an eviction that found bytes waiting looks again.
constexpr std::chrono::milliseconds kEvictionRecheck{5};
// A read buffer grown past this by a large head or body is given back once
// it is empty, so that an idle kept connection costs little memory.
constexpr std::size_t kKeptBufferCapacity = 64 << 10;

// An Expect field in an HTTP/1.0 request is ignored, so that no interim answer is written to such
// a client.
bool ExpectsContinue(const http::request_header<>& message) {
  auto expect = message.find(http::field::expect);
  return message.version() == 11 && expect != message.end() &&
         platform::EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                             "100-continue");
}

}  // namespace

// Must finish before Run starts, because the parser, buffer and accept time are set here without a
// lock.
bool Server::Connection::Adopt(tcp::socket& from, std::string remote,
                               std::unique_ptr<wire::RequestParser> parser, beast::error_code head,
                               beast::flat_buffer bytes, Clock::time_point accepted) {
  beast::error_code ec;
  // Read while the socket is still open in its old io_context: the protocol, IPv4 or IPv6, is
  // needed to assign the descriptor to the new socket.
  const tcp::endpoint local = from.local_endpoint(ec);
  if (ec) {
    from.close(ec);
    return false;
  }
  // A socket stays bound to its io_context, so the bare descriptor is moved instead. From a
  // successful release until the assign succeeds neither socket object owns it, which is why a
  // failed assign closes it by hand.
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
  // Stored even when it means success: that the optional is set says a head is waiting, and the
  // code inside says how reading it went.
  adoptedHead_ = head;
  buffer_ = std::move(bytes);
  accepted_ = accepted;
  return true;
}

// The posted handlers hold only a weak reference: the io_context belongs to
// the connection, so a strong one would keep the connection alive forever
// when its thread has already stopped running the io_context.
void Server::Connection::Kick() {
  asio::post(ioc_, [weak = weak_from_this()] {
    auto self = weak.lock();
    // Idle and reading are the two lowest states, so the comparison means that no request has
    // begun. The state is looked at when the closure runs, not when Kick was called, so a request
    // that began in between is spared.
    if (self && self->state_.load() <= kReading) self->CloseSocket();
  });
}

// A handler busy computing is not interrupted: the closure runs when the connection's thread next
// runs its io_context, in RunOp.
void Server::Connection::Abort() {
  asio::post(ioc_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseSocket();
  });
}

// The answer may be out of date by the time the caller acts on it, so EvictWhenRead checks the
// state again on the connection's own thread.
std::optional<Stall> Server::Connection::Stalled() const {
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

void Server::Connection::Evict() {
  // Set before the post, so that Stalled stops offering this connection at once and not only when
  // the posted check has run.
  evicted_ = true;
  asio::post(ioc_, [weak = weak_from_this()] { EvictWhenRead(weak); });
}

void Server::Connection::EvictWhenRead(const std::weak_ptr<Connection>& weak) {
  auto self = weak.lock();
  if (!self) return;
  // The request has begun, or its body has caught up, since the connection was chosen: the mark is
  // taken back so that a later eviction can choose it again.
  if (self->state_.load() > kReading && !self->BodyOutOfTime()) {
    self->evicted_ = false;
    return;
  }
  beast::error_code ec;
  // Nothing unread means the thread is not behind and the client is what is being waited for. With
  // bytes waiting, the pending read gets 5 ms to take them: if that completes the head, the next
  // look finds kHandling and spares the connection; if the head is still partial and nothing more
  // has come, it closes.
  if (self->socket_.available(ec) == 0 || ec) {
    self->CloseSocket();
    return;
  }
  // The timer is held by its own handler, which keeps it alive until the wait ends; the connection
  // is held weakly, so a pending recheck does not prolong its life.
  auto recheck = std::make_shared<asio::steady_timer>(self->ioc_, kEvictionRecheck);
  recheck->async_wait([weak, recheck](beast::error_code waitEc) {
    if (!waitEc) EvictWhenRead(weak);
  });
}

ConnectionInfo Server::Connection::Info() const {
  std::lock_guard lock(infoMu_);
  return ConnectionInfo{id_, remote_, StateName(state_.load()), request_, since_, requests_};
}

const char* Server::Connection::StateName(int state) {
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

// The request text is set on kHandling and kept through kWriting, so Info still names the request
// while its answer goes out; kIdle clears it. The time in since_ restarts on each call.
void Server::Connection::SetState(State state, std::string request) {
  state_.store(state);
  std::lock_guard lock(infoMu_);
  since_ = std::chrono::system_clock::now();
  if (state == kHandling) request_ = std::move(request);
  if (state == kIdle) request_.clear();
}

void Server::Connection::Arm(const Deadline& deadline) {
  // Keeping the timer also keeps deadlineHit_. RunOp refuses a deadline already past before it
  // gets here.
  if (deadline == armed_) return;
  armed_ = deadline;
  // Moving the timer cannot recall a wait that has already expired and is queued to run. If the
  // wait of generation 5 is queued when a new deadline makes it 6, the old handler sees the
  // mismatch and does not cancel the new operation.
  ++timerGeneration_;
  deadlineHit_ = false;
  if (!deadline) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(*deadline);
  // A plain this is enough here: the handler runs only from ioc_, a member of the connection.
  timer_.async_wait([this, generation = timerGeneration_](beast::error_code ec) {
    if (ec || generation != timerGeneration_) return;
    deadlineHit_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  });
}

void Server::Connection::CloseSocket() {
  // Errors are ignored because the peer may be gone or the socket already closed by Kick, Abort or
  // an eviction; Run closes it again at its end.
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Server::Connection::Run() {
  bool first = true;
  while (ServeOne(first)) {
    first = false;
    if (buffer_.capacity() > kKeptBufferCapacity && buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  // Set once a last answer has gone out in full. After a failed write, a timeout or a broken
  // handler there is no answer to protect, and the socket closes at once.
  if (lingerOnClose_) {
    LingerAndClose();
  } else {
    CloseSocket();
  }
}

bool Server::Connection::ServeOne(bool first) {
  if (!AwaitRequest(first)) return false;
  const auto wallStart = std::chrono::system_clock::now();
  // The first request is timed from the accept, so the time it spent before this thread took it
  // counts against its read timeout and in its metrics. Later ones are timed from when their first
  // bytes were there.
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

  // Body reads through parser_, and the request refers to the parser's fields, so parser_ must
  // stay in place until this request is over; ReadHead replaces it for the next one.
  Body body(*this, ExpectsContinue(message));
  Request request(method, uri, std::move(*target), message.version(),
                  static_cast<const Fields&>(message), body, remote_);
  request.SetResponseDeadline(writeDeadline_);
  BufferedResponse response(&request);
  if (!Handle(response, request)) return false;

  // Decided before the answer is written, because its Connection header must tell the client
  // whether the connection stays open.
  const bool keepAlive = FinishBody(body, message.keep_alive() && !server_.closing_.load());
  SetState(kWriting);
  const int status = response.Status();
  // Measured before WriteAnswer, which may take the body out of the response.
  const std::size_t responseBytes = wire::BodyAllowed(status) ? response.BodySize() : 0;
  auto ec = WriteAnswer(response, method, keepAlive, message.version());
  Account(request, body.Received(), status, responseBytes, !ec, wallStart, start);
  if (ec) return false;
  lingerOnClose_ = !keepAlive;
  return keepAlive;
}

bool Server::Connection::AwaitRequest(bool first) {
  // An adopted head, or a pipelined request already buffered.
  if (adoptedHead_ || buffer_.size() > 0) return true;
  const ServerOptions& options = server_.options_;
  SetState(kIdle);
  // Set after SetState has renewed since_, so that Stalled does not count the time before the
  // thread began to serve.
  serving_ = true;
  // Tested once the state is kIdle: if closing_ is set just after this, a Kick still finds an idle
  // connection and ends the wait.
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
  SetState(kReading);
  // One deadline covers the head and the body, since AwaitBody uses it too: with a 30 s timeout, a
  // head that took 10 s leaves 20 s for the body.
  readDeadline_ = After(start, server_.options_.readTimeout);
  if (const beast::error_code ec = ReadHead()) {
    // The first code is the parser's own limit, the second is what RunOp makes of the length_error
    // thrown for an oversized field. A timeout or a lost connection matches neither branch and
    // gets no answer.
    if (ec == http::error::header_limit || ec == asio::error::message_size) {
      WriteAndClose(431, "431 Request Header Fields Too Large");
    } else if (wire::IsParseError(ec)) {
      WriteAndClose(400, "400 Bad Request");
    }
    return std::nullopt;
  }
  // Runs from the end of the head, so the handler's own time is taken out of what is left for
  // writing the answer.
  writeDeadline_ = After(Clock::now(), server_.options_.writeTimeout);
  if (!CheckHead()) return std::nullopt;
  auto target = ParseTarget(std::string(parser_->get().target()));
  if (!target.ok()) {
    WriteAndClose(400, "400 Bad Request");
    return std::nullopt;
  }
  return std::move(*target);
}

beast::error_code Server::Connection::ReadHead() {
  // Emptied as it is used, so that the next request reads a head of its own.
  if (adoptedHead_) return *std::exchange(adoptedHead_, std::nullopt);
  parser_ = wire::NewRequestParser(server_.options_);
  return RunOp(readDeadline_, nullptr, [&](auto handler) {
    http::async_read_header(socket_, buffer_, *parser_, std::move(handler));
  });
}

bool Server::Connection::CheckHead() {
  auto& message = parser_->get();
  // HTTP/1.0 does not require Host, so its absence is refused for 1.1 alone.
  if (message.version() == 11 && message.find(http::field::host) == message.end()) {
    WriteAndClose(400, "400 Bad Request: missing required Host header");
    return false;
  }
  // The parser frames a body as chunked only when "chunked" ends the codings
  // and ignores the field otherwise: whatever it does not frame as chunked
  // is refused too, so that the two can never disagree.
  std::optional<int> refusal = TransferEncodingRefusal(message, message.version());
  if (!refusal && !parser_->chunked() && message.count(http::field::transfer_encoding) > 0) {
    refusal = 400;
  }
  if (!refusal) return true;
  WriteAndClose(*refusal, *refusal == 501 ? "501 Not Implemented: unsupported transfer coding"
                                          : "400 Bad Request: invalid Transfer-Encoding");
  return false;
}

bool Server::Connection::Handle(BufferedResponse& response, Request& request) {
  try {
    // Posted closures wait while the handler computes; they run when it reads the body from the
    // socket, which goes through RunOp.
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
  // After a failed read the place where the next request would start is unknown, so the connection
  // cannot be reused.
  if (body.Failed()) return false;
  if (body.Done()) return keepAlive;
  // Nobody waits for the rest of a body the handler did not ask for: the
  // answer goes out at once and the connection closes after it.
  if (body.WaitingForContinue()) return false;
  // If the handler read 400 of 1000 bytes, the other 600 are dropped when all are buffered and the
  // connection may go on; with 500 buffered it closes.
  return body.SkipBuffered() && keepAlive;
}

void Server::Connection::Account(const Request& request, std::size_t requestBytes, int status,
                                 std::size_t responseBytes, bool sent,
                                 std::chrono::system_clock::time_point wallStart,
                                 Clock::time_point start) {
  const ServerOptions& options = server_.options_;
  // The two records measure differently. If a first request is accepted at 0 ms, picked up at 20
  // and answered at 50, the trace shows 30 ms and the metrics 50. For an answer that failed to go
  // out, the trace keeps its size while the metrics count 0 bytes.
  const int shown = sent ? status : 0;
  if (options.trace != nullptr) {
    options.trace->Record(TracedRequest{wallStart,
                                        std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now() - wallStart),
                                        remote_, request.Method(), RedactURI(request.RequestURI()),
                                        shown, responseBytes});
  }
  if (options.metrics) {
    RecordRequest(request.Route(), shown, requestBytes, sent ? responseBytes : 0,
                  Clock::now() - start);
  }
}

beast::error_code Server::Connection::WriteAnswer(BufferedResponse& response,
                                                  const std::string& method, bool keepAlive,
                                                  unsigned version) {
  const int status = response.Status();
  auto fillHeader = [&](auto& out) {
    out.version(11);
    out.result(static_cast<unsigned>(status));
    // insert keeps repeated fields, such as several Set-Cookie lines, where set would leave only
    // the last.
    for (const auto& field : response.SentHeader()) out.insert(field.name_string(), field.value());
    if (out.find(http::field::date) == out.end()) out.set(http::field::date, wire::HttpDate());
    if (!keepAlive) {
      out.set(http::field::connection, "close");
    } else if (version == 10) {
      // An HTTP/1.0 client expects a close unless told otherwise; in 1.1 staying open is the
      // default and needs no field.
      out.set(http::field::connection, "keep-alive");
    }
  };
  const bool bodyAllowed = wire::BodyAllowed(status);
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
    // Copies pointers and lengths, not bytes: head, headText and the response must stay in place
    // until RunOp returns.
    std::vector<asio::const_buffer> pieces(asio::buffer_sequence_begin(headBuffers),
                                           asio::buffer_sequence_end(headBuffers));
    for (std::string_view piece : response.Pieces())
      pieces.emplace_back(piece.data(), piece.size());
    return RunOp(writeDeadline_, nullptr, [&](auto handler) {
      asio::async_write(socket_, pieces, wire::AsMuchAsFits, std::move(handler));
    });
  }
  http::response<http::string_body> out;
  fillHeader(out);
  if (bodyAllowed) {
    out.content_length(responseBytes);
    // A HEAD answer declares the length without the bytes: for a 1200-byte body it says
    // Content-Length 1200 and ends after the header.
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
  // A deadline of its own, because when reading the head fails writeDeadline_ has not been set for
  // this request. These answers end ServeOne before Account, so they reach neither trace nor
  // metrics.
  auto deadline = After(Clock::now(), server_.options_.writeTimeout);
  auto ec = RunOp(deadline, nullptr,
                  [&](auto handler) { http::async_write(socket_, out, std::move(handler)); });
  lingerOnClose_ = !ec;
}

// Closing a socket with unread bytes can make TCP send a reset, which may destroy the answer
// before the client has read it. So only the sending side is shut, and what still arrives is read
// and thrown away.
void Server::Connection::LingerAndClose() {
  // Being idle again lets a Kick cut the lingering short.
  SetState(kIdle);
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    char scratch[4096];
    // Fixed once for the whole loop, so a client that keeps sending cannot extend it. The end of
    // the client's stream or any other error also ends the loop.
    const Deadline until = Clock::now() + wire::kLingerTime;
    std::size_t n = 0;
    while (!RunOp(until, &n, [&](auto handler) {
      socket_.async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
  }
  CloseSocket();
}

}  // namespace tessaline::rest
