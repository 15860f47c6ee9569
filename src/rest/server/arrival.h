#pragma once
// A new connection until its first request head has arrived, read and parsed
// by the accepting thread, so that clients that connect and send nothing, or
// send their heads a byte at a time, cost a socket and a buffer each but no
// thread. Once the head has ended, or failed (a malformed request, a head
// past the limit), the socket, the parser with what it made of the head, and
// the bytes read past it go to a connection thread, which serves or answers
// it as any other request. A head not whole within the read time-out closes
// the connection without an answer, as on a connection thread.
// Everything here runs on the accepting thread; what the diagnostics and the
// eviction read (since_, inHead_, remote_) changes under the server's lock.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/rest/server.h"
#include "src/rest/server/eviction.h"
#include "src/rest/server/wire.h"

namespace tessaline::rest {

// Closes a socket of the accepting thread and cancels its timer, once; false
// when they were closed before. An arrival and a refusal both end this way:
// a pending read or wait may still complete after the close.
bool CloseOnce(bool& closed, boost::asio::steady_timer& timer,
               boost::asio::ip::tcp::socket& socket);

class Server::Arrival : public std::enable_shared_from_this<Server::Arrival> {
 public:
  Arrival(Server& server, std::uint64_t id);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  std::uint64_t Id() const { return id_; }

  // Under the server's lock, once accepted: starts the read time-out and
  // the first read.
  void Start();

  // Under the server's lock. Bytes waiting unread are read next on this
  // thread: such a connection is judged after that.
  std::optional<Stall> Stalled() const;

  // Under the server's lock: the socket closes and its pending read ends.
  void Close() { CloseOnce(closed_, timer_, socket_); }

  // Under the server's lock: the socket, the parser and the bytes go to
  // `connection`.
  bool MoveTo(Connection& connection);

  // Under the server's lock.
  ConnectionInfo Info() const {
    return ConnectionInfo{id_, remote_, inHead_ ? "reading" : "idle", "", since_, 0};
  }

 private:
  // Reads as Beast's own header read does, so that the header limits give
  // the same answers here as on a connection thread.
  void Read();
  void OnRead(boost::beast::error_code ec, std::size_t n);
  // Feeds what has arrived to the parser, as Beast's header read does; true
  // once the head has ended or failed (head_ says which).
  bool Parse();

  Server& server_;
  const std::uint64_t id_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  wire::Clock::time_point accepted_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<wire::RequestParser> parser_ = wire::NewRequestParser(server_.options_);
  boost::beast::error_code head_;
  bool closed_ = false;
  bool inHead_ = false;
  std::chrono::system_clock::time_point since_;
  std::string remote_;
};

}  // namespace tessaline::rest
