/*
 * Hands out database connections to one holder at a time and takes them back, with open_ counting
 * the idle ones together with those in use. Acquire wraps a connection in a ConnLease, whose
 * destruction leads to Pool::Release, and that either parks the connection for reuse or closes it,
 * then wakes a waiter. mu_ guards the idle list, the counters and the closed flag; connecting and
 * closing happen outside it, so a slow server does not hold up other callers.
 */
#include "src/db/pool.h"

#include <atomic>
#include <utility>
#include <vector>

namespace tessaline::db {

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first: overwriting conn_ alone would destroy it without
    // lowering open_, and its slot would be lost.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Result<std::unique_ptr<DriverStmt>> ConnLease::Prepare(std::string_view sql) {
  pool_->CountPrepare();
  return conn_->conn().Prepare(sql);
}

Result<DriverStmt*> ConnLease::Kept(std::uint64_t id, const std::string& sql) {
  auto it = conn_->kept_.find(id);
  if (it != conn_->kept_.end()) return it->second.get();
  auto stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  DriverStmt* raw = stmt->get();
  conn_->kept_.emplace(id, std::move(*stmt));
  return raw;
}

void ConnLease::Release() {
  // Moving conn_ out leaves it null, so the destructor does nothing after an explicit Release.
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Create(std::unique_ptr<Connector> connector, PoolLimits limits) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), limits));
}

Pool::~Pool() { Close(); }

std::uint64_t Pool::NextStatementId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

bool Pool::Expired(const PooledConn& c, std::chrono::steady_clock::time_point now) const {
  return limits_.maxLifetime.count() > 0 && now - c.opened() >= limits_.maxLifetime;
}

Result<ConnLease> Pool::Acquire() {
  std::vector<std::unique_ptr<PooledConn>> stale;  // closed outside the lock
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrorT::Plain("sql: database is closed");
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      std::unique_ptr<PooledConn> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now) || c->conn().Broken()) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      lock.unlock();
      stale.clear();
      return ConnLease(shared_from_this(), std::move(c));
    }
    if (open_ < limits_.maxOpen) break;
    returned_.wait(lock);
  }
  // The slot is claimed before the lock is dropped: with maxOpen 150 and open_ at 149, only one of
  // two simultaneous callers goes on to connect. A failed connect gives the slot back and wakes a
  // waiter.
  ++open_;
  ++connects_;
  lock.unlock();
  stale.clear();
  auto conn = connector_->Connect();
  if (!conn.ok()) {
    std::lock_guard relock(mu_);
    --open_;
    returned_.notify_one();
    return conn.error();
  }
  return ConnLease(shared_from_this(), std::make_unique<PooledConn>(
                                           std::move(*conn), std::chrono::steady_clock::now()));
}

void Pool::Release(std::unique_ptr<PooledConn> conn) {
  std::unique_ptr<PooledConn> drop;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (closed_ || conn->conn().Broken() || Expired(*conn, now) ||
        static_cast<int>(idle_.size()) >= limits_.maxIdle) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  returned_.notify_one();
}

void Pool::Close() {
  std::deque<std::unique_ptr<PooledConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  returned_.notify_all();
}

void Pool::CountPrepare() {
  std::lock_guard lock(mu_);
  ++prepares_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), connects_, prepares_};
}

}  // namespace tessaline::db
