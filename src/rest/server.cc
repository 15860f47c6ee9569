// The server itself: the listener, the accepting thread that admits, refuses
// or makes room for new connections, the bookkeeping of connection threads,
// and the graceful stop. The connections, arrivals and refusals it keeps are
// in server/.

#include "src/rest/server.h"

#include <pthread.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "src/platform/log.h"
#include "src/rest/server/arrival.h"
#include "src/rest/server/connection.h"
#include "src/rest/server/refusal.h"

namespace tessaline::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace clog = platform::clog;
using tcp = asio::ip::tcp;

// Refused connections lingering at once; at this many the server stops
// accepting until one has closed, so further connections wait in the listen
// backlog for their answer.
constexpr std::size_t kMaxLingeringRefusals = 1024;

// The endpoints to try in order for an address and port; "" listens on all
// interfaces, IPv6 first (taking IPv4 too where the host has both).
platform::Result<std::vector<tcp::endpoint>> ListenEndpoints(const std::string& address,
                                                             const std::string& portText) {
  // The length and digit checks come first because std::stoul throws on text without digits and on
  // overflow, and would accept "+80". "65536" passes both checks and fails the range.
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535) {
    return platform::ErrorT::Plain("unknown port");
  }
  const auto number = static_cast<unsigned short>(port);
  if (address.empty())
    return std::vector{tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  beast::error_code ec;
  auto parsed = asio::ip::make_address(address, ec);
  if (ec) return platform::ErrorT::Plain("bad address: " + ec.message());
  return std::vector{tcp::endpoint(parsed, number)};
}

}  // namespace

// busyAnswer_ is built from the member options_, since the parameter has been moved from by then;
// options_ must stay declared before it.
Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      busyAnswer_(BusyAnswer(options_)) {}

Server::~Server() { Shutdown(); }

platform::Status Server::Listen() {
  auto fail = [&](const std::string& reason) {
    return platform::ErrorT::Plain("listen tcp " + options_.address + ":" + options_.port + ": " +
                                   reason);
  };
  auto candidates = ListenEndpoints(options_.address, options_.port);
  if (!candidates.ok()) return fail(candidates.error().Message());
  beast::error_code ec;
  for (const auto& endpoint : *candidates) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;  // no IPv6 on this host: try the next
    ec = BindAndListen(endpoint);
    if (!ec) {
      port_.store(acceptor_.local_endpoint().port());
      return platform::Ok();
    }
    // After a failed bind, only a missing address family is worth another candidate. Any other
    // failure, such as a port in use, ends the loop, so "" does not quietly fall back to IPv4 and
    // the message keeps the real reason.
    if (ec != asio::error::address_family_not_supported) break;
  }
  return fail(ec.message());
}

beast::error_code Server::BindAndListen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  if (endpoint.protocol() == tcp::v6() && options_.address.empty()) {
    // This has to be set before the bind, as it decides whether the IPv6 socket takes IPv4
    // connections too.
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

platform::Status Server::ListenAndServe() {
  if (auto status = Listen(); !status.ok()) return status;
  return Serve();
}

platform::Status Server::Serve() {
  {
    // Shutdown sets closing_ before it takes mu_, so either this check sees it, or Shutdown finds
    // serving_ true and waits for run() to return.
    std::lock_guard lock(mu_);
    if (closing_.load()) return platform::ErrorT::Plain("server closed");
    if (!acceptor_.is_open()) return platform::ErrorT::Plain("server is not listening");
    serving_ = true;
  }
  StartAccept();
  // Runs the accept, timer and arrival handlers on the calling thread, which makes it the
  // accepting thread. It returns when no operation is pending, so CloseListener has to end the
  // accept, the retry timer and the arrivals.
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
    // Ids start at 1 and grow with each accept begun, and a connection keeps the id of its
    // arrival. The lock is taken here, so callers must not hold mu_.
    arrival = std::make_shared<Arrival>(*this, ++nextId_);
  }
  acceptor_.async_accept(arrival->Socket(), [this, arrival](beast::error_code ec) {
    if (!ec) return Admit(arrival);
    if (closing_.load() || !acceptor_.is_open()) return;
    RetryAccept(ec);
  });
}

// The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms, since 1280 is cut to the
// limit. Admit sets the pause back to zero, so the next failure starts at 5 ms again.
void Server::RetryAccept(const beast::error_code& ec) {
  // Out of descriptors or a connection reset before it was accepted: try
  // again after a growing pause rather than spinning.
  acceptBackoff_ = acceptBackoff_.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(acceptBackoff_ * 2, std::chrono::milliseconds(1000));
  clog::LogFields(clog::mod::kRest, clog::op::kHandler)
      .Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), acceptBackoff_.count());
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](beast::error_code waitEc) {
    // A wait that had already expired when CloseListener cancelled the timer still arrives without
    // an error, so closing_ is tested too.
    if (!waitEc && !closing_.load()) StartAccept();
  });
}

void Server::Admit(const std::shared_ptr<Arrival>& arrival) {
  acceptBackoff_ = std::chrono::milliseconds(0);
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    // An accept can complete just before the listener closes. This arrival is not in arrivals_
    // yet, so CloseListener would not find it.
    if (closing_.load()) {
      arrival->Close();
      return;
    }
    // With a cap of 100, 60 connections and 40 arrivals leave no place. The eviction is tested
    // last because it closes something as a side effect and must run only when a place is needed.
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
  // These threads have already been through ConnectionEnded, so little is left to wait for, and
  // mu_ stays free meanwhile. Joining at each accept keeps ended threads from piling up.
  for (auto& thread : finished) thread.join();
  StartAccept();
}

void Server::HandOver(const std::shared_ptr<Arrival>& arrival) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    // Nothing is handed over if the arrival was dropped before. Erasing it under the same lock
    // that adds the connection keeps the cap and Connections() from seeing it twice or not at all.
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
    // The caller's mu_ is held until the thread is in threads_. A connection that ends at once
    // blocks in ConnectionEnded until then, so TakeFinishedLocked can find the thread of each id
    // it reads.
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
  // new one is served beside it, one over the cap. An arrival goes at once,
  // on this thread. Arrivals are listed first: of an arrival and a
  // connection equally overdue, the arrival goes.
  const auto now = std::chrono::system_clock::now();
  // Connections that are not stalled keep an empty entry, so that a position here leads back to
  // the maps. With 3 arrivals and 2 connections, position 4 is offset 1 in connections_, the
  // second connection.
  std::vector<std::optional<Stall>> stalls;
  stalls.reserve(arrivals_.size() + connections_.size());
  for (const auto& [id, arrival] : arrivals_) stalls.push_back(arrival->Stalled());
  for (const auto& [id, connection] : connections_) stalls.push_back(connection->Stalled());
  const auto chosen = ChooseEviction(
      stalls, now, EvictionGraces{options_.idleEviction, options_.stalledHeadEviction});
  if (!chosen) return false;
  if (*chosen < arrivals_.size()) {
    DropArrivalLocked(std::next(arrivals_.begin(), static_cast<std::ptrdiff_t>(*chosen))->first);
  } else {
    const auto offset = static_cast<std::ptrdiff_t>(*chosen - arrivals_.size());
    std::next(connections_.begin(), offset)->second->Evict();
  }
  evicted_.fetch_add(1);
  return true;
}

// Runs on the connection's own thread, which cannot join itself, so it leaves its id in finished_
// for another thread. The notification wakes a waiting Shutdown.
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
    // The acceptor belongs to the accepting thread while Serve runs, so the close is posted there.
    // The wait below releases mu_, which CloseListener and the end of Serve both need.
    asio::post(acceptIoc_, [this] { CloseListener(); });
    cv_.wait(lock, [&] { return !serving_; });
  } else {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  // The accepting thread has left run(), so HandOver adds no more connections and the map can only
  // shrink from here.
  for (auto& [id, connection] : connections_) connection->Kick();
  // A grace of 0 skips the timed wait, leaving the unlimited one below. With 5000 ms, connections
  // left after five seconds are aborted, and the wait below still lets their threads take
  // themselves out of the map.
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

void Server::CloseListener() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  std::lock_guard arrivalsLock(mu_);
  for (auto& [id, arrival] : arrivals_) arrival->Close();
  arrivals_.clear();
}

// Arrivals are read under mu_, connections only after its release; the shared pointers keep alive
// a connection that ends in between.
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
