#pragma once
// A plain-HTTP/1.1 server on Boost.Beast with one thread per connection.
//
// A new connection gets its thread once its first request head has arrived:
// until then the accepting thread reads it, so that clients that connect
// and send nothing, or send their heads a byte at a time, cost a socket and
// a buffer each but no thread.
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
// Framing. A request whose Transfer-Encoding is anything but "chunked" alone
// (another coding, "chunked" twice or not last, or any Transfer-Encoding in
// HTTP/1.0) is answered 400, or 501 for a coding before "chunked", and the
// connection closes: a body whose end cannot be told must not be served on
// a kept connection. The parser already refuses Transfer-Encoding together
// with Content-Length. What the server buffers is bounded: the head by
// maxHeaderBytes, a chunk-size line with its extensions by kMaxChunkLine,
// the trailers by maxHeaderBytes, and the read buffer as a whole by
// maxHeaderBytes plus one read; past a bound the handler's body read fails
// (its answer, 400 for this service's handlers, goes out with
// "Connection: close") and the connection closes.
//
// A body the handler leaves unread is not waited for: the answer goes out at
// once with "Connection: close", unless the rest of the body has arrived
// already (it is then dropped and the connection kept). A client sending a
// body nobody reads cannot hold the connection past the short linger of
// the close.
//
// Shutdown stops accepting, closes the connections that are between requests,
// and waits until the requests in progress have been answered (without a
// limit unless shutdownGrace says otherwise); those connections then close
// instead of waiting for another request.
//
// maxConnections caps the connections served at once, and with them the
// threads and buffers they cost. A connection over the cap gets no thread:
// the accepting thread answers it 503 (busyBody) at once, stops reading what
// the client still sends after a short linger, and closes it. Clients learn
// at once that the service is full instead of waiting in the listen backlog
// until their own time-out, and a flood costs a socket and a small buffer per
// refused connection for half a second.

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
#include "src/rest/server/eviction.h"

namespace tessaline::rest {

// The longest chunk-size line of a chunked body, extensions included and the
// line's end not counted; a longer one fails the body. Real clients send a
// size and rarely an extension of a few bytes.
inline constexpr std::size_t kMaxChunkLine = 4096;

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
  // The most connections served at once; 0 sets no limit.
  std::size_t maxConnections = 0;
  // At the cap, a new connection takes the place of a waiting one: one that
  // has sent part of a request head and not the rest for longer than
  // stalledHeadEviction, or nothing of its next request for longer than
  // idleEviction; of those, the one longest past its grace. Clients that
  // open connections and send their heads a byte at a time (or nothing)
  // cannot keep others out. A connection whose request is being handled or
  // answered is never taken, and one whose bytes are waiting is judged once
  // it has read them.
  // A head arrives whole in the packets right after its first byte, so a
  // short grace is ample for a real client; a longer one left every place
  // young during the bursts of a slow-head attack, and new connections were
  // refused. A client may connect well before it writes (a busy one with
  // many transfers), so a connection with nothing received gets longer.
  std::chrono::milliseconds stalledHeadEviction{50};
  std::chrono::milliseconds idleEviction{250};
  // A handler waiting for body bytes is stalled too, and may be taken at
  // the cap, when the body falls behind minBodyRate (bytes a second): every
  // byte received buys 1/minBodyRate s, the body starts with slowBodyGrace
  // of time (counted from the end of its head, or from the "100 Continue"),
  // and no more than slowBodyWindow of it can be saved up. A client must
  // keep minBodyRate on average and may pause for slowBodyWindow at most; of
  // the stalled connections, the one longest out of time goes first. Only a
  // wait for the client counts: while the handler does other work, or while
  // bytes wait unread, the connection is not stalled. The taken handler's
  // read fails and its answer is lost with the connection.
  // The body follows its head in the packets right after it, and a real
  // agent on loopback or a LAN sends a 4 MiB chunk at tens of MB/s, well
  // within a second: the grace covers a retransmitted first segment (the
  // kernel waits 200 ms at least), the window a few in a row, and a client
  // slower than 16 KiB/s could not finish a chunk within the read time-out
  // anyway. A client dripping a byte every few seconds is out of time once
  // the grace has passed. The grace is short because a place taken by a
  // newly opened dripping connection is out of reach for that long:
  // attackers that reopen each closed connection at once (thousands a
  // second) keep most places young at this grace, and only one as short as
  // a head's lets new clients in among them; a lost first segment of a real
  // client's body would then cost it its place at the cap.
  // 0 disables the rule.
  std::uint64_t minBodyRate = 16 << 10;
  std::chrono::milliseconds slowBodyGrace{250};
  std::chrono::milliseconds slowBodyWindow{2000};
  // The answer to a connection over the cap, sent with status 503.
  std::string busyBody = "503 Service Unavailable: too many connections\n";
  std::string busyContentType = "text/plain; charset=utf-8";
  // How long Shutdown waits for the requests in progress before it closes
  // their connections; 0 waits without a limit.
  std::chrono::milliseconds shutdownGrace{0};
  // The name of the connection threads (at most 15 characters).
  std::string threadName = "http-conn";
  // Where answered requests are recorded, or null.
  RequestTrace* trace = nullptr;
  // Whether answered requests count in the process's metrics (the REST
  // server's do; the diagnostics listener's do not).
  bool metrics = false;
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
  // Connections refused over maxConnections since the start.
  std::uint64_t RefusedConnections() const { return refused_.load(); }
  // Connections closed at the cap to make room: stalled before a request,
  // in a head, or in a body that arrives too slowly.
  std::uint64_t EvictedConnections() const { return evicted_.load(); }

 private:
  // The parts, each in its own file under server/: a connection served on
  // its own thread (connection.h), a new connection before its first request
  // head (arrival.h), and a connection refused over the cap (refusal.h).
  class Connection;
  friend class Connection;

  class Arrival;
  friend class Arrival;

  class Refusal;

  // Binds the opened acceptor to `endpoint` and listens; closes the
  // acceptor again on failure, so that the next endpoint can be tried.
  boost::system::error_code BindAndListen(const boost::asio::ip::tcp::endpoint& endpoint);
  void StartAccept();
  // After a failed accept: accepts again after a growing pause.
  void RetryAccept(const boost::system::error_code& ec);
  // An accepted connection: read by the accepting thread until its head is
  // whole, or refused at the cap when no waiting connection can make room.
  void Admit(const std::shared_ptr<Arrival>& arrival);
  // On the accepting thread, at shutdown: no more accepts, and the arrivals
  // close.
  void CloseListener();
  // Answers a connection over the cap on the accepting thread and closes it.
  void Refuse(boost::asio::ip::tcp::socket accepted);
  // At the cap: closes the waiting connection longest past its grace (see
  // stalledHeadEviction and minBodyRate); false when there is none.
  bool EvictStalledLocked();
  // On the accepting thread: the arrival's socket and bytes go to a
  // connection thread of their own.
  void HandOver(const std::shared_ptr<Arrival>& arrival);
  void StartConnectionLocked(const std::shared_ptr<Connection>& connection);
  // On the accepting thread: the arrival is forgotten and closed.
  void DropArrival(std::uint64_t id);
  void DropArrivalLocked(std::uint64_t id);
  void ConnectionEnded(std::uint64_t id);
  std::vector<std::thread> TakeFinishedLocked();

  const ServerOptions options_;
  const Handler handler_;
  const std::string busyAnswer_;  // the whole 503 answer to a refused connection
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> closing_{false};

  boost::asio::io_context acceptIoc_;
  boost::asio::ip::tcp::acceptor acceptor_{acceptIoc_};
  boost::asio::steady_timer acceptRetry_{acceptIoc_};
  std::chrono::milliseconds acceptBackoff_{0};
  // Touched on the accepting thread only: refusals still lingering, whether
  // accepting waits for one of them to close, and when the last summary of
  // refusals was logged.
  std::size_t lingering_ = 0;
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  std::uint64_t refusedSinceLog_ = 0;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> evicted_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::uint64_t nextId_ = 0;
  // Connections before their first whole request head; the accepting
  // thread alone adds and removes them.
  std::map<std::uint64_t, std::shared_ptr<Arrival>> arrivals_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace tessaline::rest
