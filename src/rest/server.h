#pragma once
// A plain-HTTP/1.1 server on Boost.Beast with one thread per connection.
//
// Each connection thread owns its own io_context and drives the socket with
// asynchronous operations that it runs to completion itself, so that every
// read and write carries a deadline (Beast's synchronous calls take none):
//   - the first request of a connection must arrive whole, body included,
//     within the read time-out counted from the accept; a later request within
//     the read time-out counted from its first byte;
//   - between two requests the connection may stay silent for the idle time-out;
//   - the response must be written within the write time-out counted from the
//     end of the request headers.
// A passed deadline cancels the operation: a handler reading the body gets an
// "i/o timeout" error and may still answer within the write time-out; a
// response that misses the write deadline loses its connection. A zero
// duration means no limit.
//
// Shutdown stops accepting, closes the connections that are between requests,
// and waits (without a limit) until the requests in progress have been
// answered; those connections then close instead of waiting for another
// request.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/result.h"
#include "src/rest/http.h"
#include "src/rest/request_trace.h"

namespace tessaline::rest {

struct ServerOptions {
  // "" listens on all interfaces (IPv6 and IPv4 where the host has both).
  std::string address;
  // A port number; "0" picks a free one (see Server::Port).
  std::string port = "8080";
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // The request line and the header fields together.
  std::uint32_t maxHeaderBytes = 1 << 20;
  // The name of the connection threads (at most 15 characters).
  std::string threadName = "http-conn";
  // Where answered requests are recorded, or null.
  RequestTrace* trace = nullptr;
};

// A connection as the diagnostics pages show it.
struct ConnectionInfo {
  std::uint64_t id = 0;
  std::string remote;
  std::string state;    // "idle", "reading", "handling", "writing"
  std::string request;  // method and redacted URI of the request in progress
  std::chrono::system_clock::time_point since;  // when the state began
  std::uint64_t requests = 0;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails with the reason ("listen tcp :8080: ...").
  platform::Status Listen();
  // Accepts and serves until Shutdown; always returns an error: "server
  // closed" after Shutdown, else the reason the listener failed.
  platform::Status Serve();
  platform::Status ListenAndServe();

  // Graceful stop; safe to call from any thread, and more than once.
  void Shutdown();

  // The bound port, once Listen has succeeded.
  std::uint16_t Port() const { return port_.load(); }
  std::vector<ConnectionInfo> Connections() const;

 private:
  class Connection;
  friend class Connection;

  void StartAccept();
  void ConnectionEnded(std::uint64_t id);
  std::vector<std::thread> TakeFinishedLocked();

  const ServerOptions options_;
  const Handler handler_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> closing_{false};

  boost::asio::io_context acceptIoc_;
  boost::asio::ip::tcp::acceptor acceptor_{acceptIoc_};
  boost::asio::steady_timer acceptRetry_{acceptIoc_};
  std::chrono::milliseconds acceptBackoff_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace tessaline::rest
