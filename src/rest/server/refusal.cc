/*
 * Answers a refused connection with a ready-made 503 and closes it after a short linger. Refuse
 * counts and logs, then hands the socket to a Refusal, which writes the answer, shuts down its
 * sending side and reads until an error or the timer leads to Close. Close gives the lingering
 * place back and may restart accepting.
 */
#include "src/rest/server/refusal.h"

#include <boost/asio/write.hpp>

#include "src/platform/log.h"
#include "src/rest/server/arrival.h"
#include "src/rest/server/wire.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace clog = platform::clog;
using tcp = asio::ip::tcp;

// How often the refusals over the connection cap are summed up in a line:
// a flood must not flood the log too.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

}  // namespace

std::string BusyAnswer(const ServerOptions& options) {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + options.busyContentType +
         "\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: " +
         std::to_string(options.busyBody.size()) + "\r\nConnection: close\r\n\r\n" +
         options.busyBody;
}

void Server::Refuse(tcp::socket accepted) {
  refused_.fetch_add(1);
  ++refusedSinceLog_;
  const auto now = wire::Clock::now();
  // No timer flushes the count, so refusals inside the period wait for the first one after it:
  // with a line at 0 s and 40 refusals by 9 s, one at 12 s logs 41.
  if (now - lastRefusalLog_ >= kRefusalLogPeriod) {
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Warnf("http: {} connections refused over the cap of {} connections", refusedSinceLog_,
               options_.maxConnections);
    lastRefusalLog_ = now;
    refusedSinceLog_ = 0;
  }
  std::make_shared<Refusal>(*this, std::move(accepted))->Start();
}

Server::Refusal::Refusal(Server& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

void Server::Refusal::Start() {
  ++server_.lingering_;
  timer_.expires_after(wire::kLingerTime);
  // The handlers' shared pointers keep the object alive once Refuse returns. A cancelled wait
  // arrives with an error and must not close.
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Close();
  });
  // The buffer only points at the server's string, which must stay in place and unchanged until
  // the write ends.
  const std::string& answer = server_.busyAnswer_;
  asio::async_write(socket_, asio::buffer(answer.data(), answer.size()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->Close();
                      beast::error_code ignored;
                      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                      self->Drop();
                    });
}

void Server::Refusal::Drop() {
  socket_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Drop();
                          });
}

void Server::Refusal::Close() {
  // The timer, the write and the read can all end here; the early return keeps `lingering_` from
  // being decremented twice for one Start.
  if (!CloseOnce(closed_, timer_, socket_)) return;
  --server_.lingering_;
  if (server_.acceptPaused_ && !server_.closing_.load()) {
    server_.acceptPaused_ = false;
    server_.StartAccept();
  }
}

}  // namespace tessaline::rest
