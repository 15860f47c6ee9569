/*
 * Carries a new connection from its accept to the end of its first request head through a chain of
 * asynchronous reads. Start arms the deadline and begins the first read; OnRead feeds each piece
 * to Parse, then reads again or calls HandOver, which comes back through MoveTo. Whichever way an
 * arrival ends, closed_ is set, and handlers that complete later see it and do nothing. Those
 * handlers hold a shared pointer, so the object outlives its entry in the server's map.
 */
#include "src/rest/server/arrival.h"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "src/rest/server/connection.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

bool CloseOnce(bool& closed, asio::steady_timer& timer, tcp::socket& socket) {
  if (closed) return false;
  closed = true;
  timer.cancel();
  beast::error_code ignored;
  socket.close(ignored);
  return true;
}

// The initializer of parser_ reads server_.options_, so server_ must stay declared before it.
Server::Arrival::Arrival(Server& server, std::uint64_t id)
    : server_(server),
      id_(id),
      socket_(server.acceptIoc_),
      timer_(server.acceptIoc_),
      buffer_(wire::ReadBufferLimit(server.options_)) {}

void Server::Arrival::Start() {
  accepted_ = wire::Clock::now();
  since_ = std::chrono::system_clock::now();
  beast::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : wire::EndpointText(peer);
  // Answers leave as they are written. A short segment (a small answer,
  // the tail of a long one, a "100 Continue") would otherwise wait until
  // the client acknowledged what went before, which a client on a kept
  // connection delays by up to 40 ms.
  socket_.set_option(tcp::no_delay(true), ec);
  if (const wire::Deadline until = wire::After(accepted_, server_.options_.readTimeout)) {
    timer_.expires_at(*until);
    timer_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
      // DropArrival takes mu_, which Start's caller holds; that works because the handler runs
      // later from the io_context, never inside async_wait.
      if (!waitEc && !self->closed_) self->server_.DropArrival(self->id_);
    });
  }
  Read();
}

std::optional<Stall> Server::Arrival::Stalled() const {
  if (closed_) return std::nullopt;
  beast::error_code ec;
  if (socket_.available(ec) > 0) return std::nullopt;
  // since_ is the accept time until the first byte and that byte's time afterwards. Later bytes do
  // not renew it, so dripping a head does not extend the grace.
  return Stall{since_, inHead_ ? Waiting::kHead : Waiting::kRequest};
}

bool Server::Arrival::MoveTo(Connection& connection) {
  // Only the flag is set and the socket stays open, as the connection takes it over. Passing
  // accepted_ on keeps the read time-out counting from the accept.
  closed_ = true;
  timer_.cancel();
  return connection.Adopt(socket_, std::move(remote_), std::move(parser_), head_,
                          std::move(buffer_), accepted_);
}

void Server::Arrival::Read() {
  // read_size keeps the request within the buffer's maximum, past which prepare would throw.
  socket_.async_read_some(
      buffer_.prepare(beast::read_size(buffer_, wire::kHeadRead)),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void Server::Arrival::OnRead(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (ec) return server_.DropArrival(id_);
  buffer_.commit(n);
  if (!inHead_) {
    // The lock covers just these two fields and is released before HandOver or DropArrival takes
    // it again.
    std::lock_guard lock(server_.mu_);
    inHead_ = true;
    since_ = std::chrono::system_clock::now();
  }
  if (Parse()) return server_.HandOver(shared_from_this());
  Read();
}

bool Server::Arrival::Parse() {
  beast::error_code ec;
  try {
    // put returns how many bytes it used; the rest stay in the buffer for the next call or for the
    // connection.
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

}  // namespace tessaline::rest
