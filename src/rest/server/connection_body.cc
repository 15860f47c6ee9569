// The body of a connection's current request as its handler reads it, and
// the clock that tells a body arriving too slowly.

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "src/rest/server/connection.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace

Server::Connection::Body::Body(Connection& c, bool expectContinue)
    : c_(c), expectContinue_(expectContinue) {
  if (!Done() && !expectContinue_) c_.StartBodyClock();
}

platform::Result<std::size_t> Server::Connection::Body::Read(char* dst, std::size_t size) {
  if (error_) return *error_;
  if (Done() || size == 0) return std::size_t{0};
  if (expectContinue_ && !continued_) {
    if (auto ec = SendContinue()) return Fail(ec);
  }
  auto got = remaining_ ? ReadFramed(dst, size) : ReadChunked(dst, size);
  if (got.ok()) {
    received_ += *got;
    c_.BodyArrived(*got);
  }
  return got;
}

beast::error_code Server::Connection::Body::SendContinue() {
  continued_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto ec = c_.RunOp(c_.writeDeadline_, nullptr, [&](auto handler) {
    asio::async_write(c_.socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      std::move(handler));
  });
  // The client sends the body once it has read this: its time starts now.
  if (!ec) c_.StartBodyClock();
  return ec;
}

bool Server::Connection::Body::SkipBuffered() {
  if (!remaining_) return SkipBufferedChunks();
  if (c_.buffer_.size() < *remaining_) return false;
  c_.buffer_.consume(static_cast<std::size_t>(*remaining_));
  *remaining_ = 0;
  return true;
}

bool Server::Connection::Body::SkipBufferedChunks() {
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

// A body of known length bypasses the parser: what the header read already
// buffered is handed over first, then the socket reads straight into the
// caller's memory, with no copy through the parser's buffer.
platform::Result<std::size_t> Server::Connection::Body::ReadFramed(char* dst, std::size_t size) {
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

// A chunked body goes through the parser, fed a socket read at a time (as
// Beast's own read does), so that a line of the framing that does not end is
// caught at its bound instead of growing the buffer.
platform::Result<std::size_t> Server::Connection::Body::ReadChunked(char* dst, std::size_t size) {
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
    const std::size_t room = beast::read_size(c_.buffer_, wire::kBodyRead);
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

// A read cut short by an eviction tells the handler why.
platform::ErrorT Server::Connection::Body::Fail(const beast::error_code& ec) {
  return Fail(c_.evicted_.load() ? platform::ErrorT::Plain("http: request body too slow")
                                 : wire::BodyError(ec));
}

platform::ErrorT Server::Connection::Body::Fail(platform::ErrorT error) {
  error_ = std::move(error);
  return *error_;
}

// The parser's field store holds at most 64 KiB per trailer field.
std::size_t Server::Connection::Parse(beast::error_code& ec) {
  std::size_t used = 0;
  try {
    used = parser_->put(buffer_.data(), ec);
  } catch (const std::length_error&) {
    ec = asio::error::message_size;
  }
  buffer_.consume(used);
  return used;
}

// Past the end of a chunk's data (its CRLF) the parser waits for a
// chunk-size line, or, once the last chunk's line has ended, for the end of
// the trailers.
std::optional<platform::ErrorT> Server::Connection::FramingPastBound() const {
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

void Server::Connection::StartBodyClock() {
  std::lock_guard lock(infoMu_);
  bodyDue_ = std::chrono::system_clock::now() + server_.options_.slowBodyGrace;
}

void Server::Connection::BodyArrived(std::size_t bytes) {
  const std::uint64_t rate = server_.options_.minBodyRate;
  if (rate == 0 || bytes == 0) return;
  const auto now = std::chrono::system_clock::now();
  const auto bought = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  std::lock_guard lock(infoMu_);
  bodyDue_ = std::min(std::max(bodyDue_, now) + bought, now + server_.options_.slowBodyWindow);
}

bool Server::Connection::BodyOutOfTime() const {
  if (state_.load() != kHandling || !awaitingBody_.load() || server_.options_.minBodyRate == 0) {
    return false;
  }
  std::lock_guard lock(infoMu_);
  return std::chrono::system_clock::now() > bodyDue_;
}

}  // namespace tessaline::rest
