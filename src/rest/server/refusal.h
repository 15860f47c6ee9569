#pragma once
// A connection over the cap: answered 503 at once, given a moment to read
// the answer while what it still sends is dropped, and closed; all of it on
// the accepting thread, bounded by the linger time. Clients learn at once
// that the service is full instead of waiting in the listen backlog until
// their own time-out, and a flood costs a socket and a small buffer per
// refused connection for half a second.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "src/rest/server.h"

namespace tessaline::rest {

// The whole answer to a refused connection: status, fields and busyBody,
// written once when the server is made and sent as it is.
std::string BusyAnswer(const ServerOptions& options);

class Server::Refusal : public std::enable_shared_from_this<Server::Refusal> {
 public:
  Refusal(Server& server, boost::asio::ip::tcp::socket socket);

  // Writes the answer and starts the linger; the server counts the refusal
  // as lingering until it has closed.
  void Start();

 private:
  // Reads and drops what the client still sends, until it closes or the
  // linger ends.
  void Drop();
  // Once: closes the socket, and resumes accepting if the server paused it
  // for too many lingering refusals.
  void Close();

  Server& server_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::array<char, 1024> scratch_{};
  bool closed_ = false;
};

}  // namespace tessaline::rest
