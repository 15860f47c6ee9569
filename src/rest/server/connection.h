#pragma once
// A connection served on a thread of its own, from its first whole request
// head to its close, and the body of its current request as the handler
// reads it. The connection owns its io_context and runs every asynchronous
// operation to completion itself, so that each read and write has a deadline
// (Beast's synchronous calls take none).
// The request steps are in connection.cc, the body's reads and its clock in
// connection_body.cc.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "src/platform/result.h"
#include "src/rest/http.h"
#include "src/rest/server.h"
#include "src/rest/server/eviction.h"
#include "src/rest/server/wire.h"

namespace tessaline::rest {

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server& server, std::uint64_t id) : server_(server), id_(id) {}

  std::uint64_t Id() const { return id_; }

  // Takes over a socket accepted at `accepted` from `remote` (on another
  // io_context) whose first request head has been read: the parser that read
  // it, what it made of the head, and the bytes read past it. False (the
  // socket closed) on failure.
  bool Adopt(boost::asio::ip::tcp::socket& from, std::string remote,
             std::unique_ptr<wire::RequestParser> parser, boost::beast::error_code head,
             boost::beast::flat_buffer bytes, wire::Clock::time_point accepted);

  // The thread body: serves requests until the connection ends.
  void Run();

  // From any thread: closes the connection if no request is in progress (the
  // check runs on the connection's own thread).
  void Kick();
  // From any thread: closes the connection whatever it is doing; the
  // operation in progress fails and the thread ends the connection.
  void Abort();

  // How long the connection may wait before it can be evicted, and since
  // when it waits: for its next request (nothing of it received yet) or for
  // the rest of a request head; nothing while a request is handled or
  // answered, or once it has been evicted.
  // A connection whose thread has not begun to serve it is never stalled:
  // under load the thread may start late, and the request is waiting.
  // A handler waiting for body bytes is judged by the body's rate (see
  // minBodyRate): since is when the body ran out of time.
  std::optional<Stall> Stalled() const;

  // From the accepting thread, once: closes the connection if it is still
  // before a request, or its handler still waits for a body out of time.
  // Bytes already waiting unread mean the connection's thread is late (a
  // busy machine), not necessarily the client: the decision waits until the
  // thread has read them. A head that is then still incomplete is closed; a
  // request that began is served, and the connection may be chosen again
  // once it waits for its next one. (Left marked, a connection kept once
  // would hold its place until its head timed out, out of reach of every
  // later eviction: under a slow-head attack those places added up.)
  void Evict();

  ConnectionInfo Info() const;

 private:
  enum State : int { kIdle = 0, kReading, kHandling, kWriting };
  static const char* StateName(int state);

  // The body of the current request, read through the parser.
  class Body : public BodySource {
   public:
    Body(Connection& c, bool expectContinue);

    platform::Result<std::size_t> Read(char* dst, std::size_t size) override;

    bool Failed() const { return error_.has_value(); }
    // Body bytes read so far.
    std::size_t Received() const { return received_; }
    // The client waits for "100 Continue" before it sends the body.
    bool WaitingForContinue() const { return expectContinue_ && !continued_; }
    bool Done() const { return remaining_ ? *remaining_ == 0 : c_.parser_->is_done(); }

    // Drops the rest of a body the handler left unread when all of it is
    // buffered already; false (nothing more read from the socket) when it
    // is not, or when what is buffered is malformed.
    bool SkipBuffered();

   private:
    // Writes "100 Continue" the first time the handler asks for the body.
    boost::beast::error_code SendContinue();
    platform::Result<std::size_t> ReadFramed(char* dst, std::size_t size);
    platform::Result<std::size_t> ReadChunked(char* dst, std::size_t size);
    bool SkipBufferedChunks();
    platform::ErrorT Fail(const boost::beast::error_code& ec);
    platform::ErrorT Fail(platform::ErrorT error);

    Connection& c_;
    const bool expectContinue_;
    bool continued_ = false;
    // Set for a body whose length the header gives (none counts as 0).
    std::optional<std::uint64_t> remaining_ = wire::FramedLength(*c_.parser_);
    std::size_t received_ = 0;
    std::optional<platform::ErrorT> error_;
  };

  // Starts one asynchronous operation and runs this connection's io_context
  // until it completes. If `deadline` passes first the operation is cancelled
  // and fails with beast::error::timeout; the socket stays open, so that an
  // answer can still be written after a read has timed out.
  template <class Start>
  boost::beast::error_code RunOp(const wire::Deadline& deadline, std::size_t* bytes, Start&& start);
  // Sets the timer to `deadline` unless it is set to it already: the many
  // reads of one body share one deadline, and so one timer. A wait that
  // fires for a deadline no longer set is ignored (its generation is old).
  void Arm(const wire::Deadline& deadline);
  // Feeds the buffered bytes to the parser and drops what it used.
  std::size_t Parse(boost::beast::error_code& ec);
  // While the parser wants more of a chunked body's framing: a failure when
  // the line it waits for is past its bound.
  std::optional<platform::ErrorT> FramingPastBound() const;
  // One read of body bytes from the socket, within the read deadline; the
  // connection counts as waiting for its client meanwhile.
  template <class Start>
  boost::beast::error_code AwaitBody(Start&& start, std::size_t& bytes);

  // The body's time (see minBodyRate): it starts with the grace, and each
  // byte buys 1/minBodyRate s, no more than the window ahead of now.
  void StartBodyClock();
  void BodyArrived(std::size_t bytes);
  // On the connection's thread: the handler waits for a body out of time.
  bool BodyOutOfTime() const;

  // Runs on the connection's thread: see Evict.
  static void EvictWhenRead(const std::weak_ptr<Connection>& weak);
  void CloseSocket();

  // Serves one request; true to wait for another on this connection.
  bool ServeOne(bool first);
  // The steps of one request, in order. Each false (or nullopt) ends the
  // connection; the answers of the server itself are written on the way.
  bool AwaitRequest(bool first);
  std::optional<Target> ReadRequestHead(wire::Clock::time_point start);
  // The head: the adopted one, or one read within the read deadline.
  boost::beast::error_code ReadHead();
  // Answers a head the server refuses (no Host in HTTP/1.1, a framing it
  // cannot tell); false once it has.
  bool CheckHead();
  bool Handle(BufferedResponse& response, Request& request);
  // Whether the connection can serve another request once the handler is
  // done with the body: not when the handler left some of it unread, unless
  // all of that is buffered already.
  bool FinishBody(Body& body, bool keepAlive);
  // Records an answered request in the trace and the metrics, as set; an
  // answer that did not go out counts with status 0.
  void Account(const Request& request, std::size_t requestBytes, int status,
               std::size_t responseBytes, bool sent,
               std::chrono::system_clock::time_point wallStart, wire::Clock::time_point start);
  boost::beast::error_code WriteAnswer(BufferedResponse& response, const std::string& method,
                                       bool keepAlive, unsigned version);
  // An answer of the server itself (a malformed request); the connection
  // closes after it.
  void WriteAndClose(int status, std::string_view text);
  void LingerAndClose();
  void SetState(State state, std::string request = {});

  Server& server_;
  const std::uint64_t id_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::asio::steady_timer timer_{ioc_};
  wire::Deadline armed_;
  std::uint64_t timerGeneration_ = 0;
  bool deadlineHit_ = false;
  boost::beast::flat_buffer buffer_;  // bounded by the arrival's (see ReadBufferLimit)
  std::unique_ptr<wire::RequestParser> parser_;
  // What the parser made of an adopted first head, until it is served.
  std::optional<boost::beast::error_code> adoptedHead_;
  wire::Clock::time_point accepted_ = wire::Clock::now();
  wire::Deadline readDeadline_;
  wire::Deadline writeDeadline_;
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

template <class Start>
boost::beast::error_code Server::Connection::RunOp(const wire::Deadline& deadline,
                                                   std::size_t* bytes, Start&& start) {
  if (deadline && wire::Clock::now() >= *deadline) return boost::beast::error::timeout;
  Arm(deadline);
  bool done = false;
  boost::beast::error_code result;
  start([&](boost::beast::error_code ec, std::size_t n) {
    result = ec;
    if (bytes != nullptr) *bytes = n;
    done = true;
  });
  ioc_.restart();
  boost::beast::error_code thrown;
  try {
    while (!done && ioc_.run_one() > 0) {
    }
  } catch (const std::length_error&) {
    // The parser's field store holds at most 64 KiB per field.
    thrown = boost::asio::error::message_size;
  } catch (const std::exception&) {
    thrown = boost::asio::error::operation_aborted;
  }
  if (thrown) return thrown;
  if (!done) return boost::asio::error::operation_aborted;
  if (result && deadlineHit_) return boost::beast::error::timeout;
  return result;
}

template <class Start>
boost::beast::error_code Server::Connection::AwaitBody(Start&& start, std::size_t& bytes) {
  awaitingBody_ = true;
  auto ec = RunOp(readDeadline_, &bytes, std::forward<Start>(start));
  awaitingBody_ = false;
  return ec;
}

}  // namespace tessaline::rest
