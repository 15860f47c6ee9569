#pragma once
// The connection pool under the database handle, and the statements kept on
// its connections.
//
// Limits: at most maxOpen connections exist at once (callers wait for one to
// come back when all are out), at most maxIdle wait unused, and none is used
// after maxLifetime since it was opened. A connection whose driver reported it
// broken is closed when it comes back instead of going idle.
//
// Kept statements: a KeptStmt is a statement text registered once with the
// pool. Each connection prepares it the first time it runs it and keeps the
// prepared statement for as long as the connection lives, so a hot path costs
// one execute per call and never a prepare.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/db/conn_settings.h"
#include "src/db/driver.h"

namespace tessaline::db {

// Counters for tests and benchmarks.
struct PoolStats {
  int open = 0;
  int idle = 0;
  std::uint64_t connects = 0;  // connections ever opened
  std::uint64_t prepares = 0;  // statements prepared on the server, kept or not
};

class Pool;

// One open connection with the kept statements prepared on it.
class PooledConn {
 public:
  PooledConn(std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point opened)
      : conn_(std::move(conn)), opened_(opened) {}

  DriverConn& conn() { return *conn_; }
  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  friend class Pool;
  friend class ConnLease;
  std::unique_ptr<DriverConn> conn_;
  std::chrono::steady_clock::time_point opened_;
  std::unordered_map<std::uint64_t, std::unique_ptr<DriverStmt>> kept_;
};

// Exclusive use of one pooled connection; gives it back when destroyed.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(std::shared_ptr<Pool> pool, std::unique_ptr<PooledConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ConnLease(ConnLease&&) noexcept = default;
  ConnLease& operator=(ConnLease&& other) noexcept;
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease() { Release(); }

  explicit operator bool() const { return conn_ != nullptr; }
  DriverConn& conn() { return conn_->conn(); }
  Pool& pool() { return *pool_; }
  // Prepares a statement for this call only; counted in the pool's stats.
  Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql);
  // The kept statement `id` on this connection, prepared now if it is not yet.
  Result<DriverStmt*> Kept(std::uint64_t id, const std::string& sql);
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<PooledConn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Create(std::unique_ptr<Connector> connector, PoolLimits limits);
  ~Pool();

  // A connection: an idle one if any is still fresh, else a new one when
  // fewer than maxOpen exist, else the next one given back.
  Result<ConnLease> Acquire();
  // Closes the idle connections and refuses new acquisitions; connections in
  // use are closed as they come back.
  void Close();
  PoolStats Stats() const;
  const PoolLimits& limits() const { return limits_; }

  // A fresh identity for a kept statement.
  static std::uint64_t NextStatementId();

 private:
  friend class ConnLease;
  Pool(std::unique_ptr<Connector> connector, PoolLimits limits)
      : connector_(std::move(connector)), limits_(limits) {}
  void Release(std::unique_ptr<PooledConn> conn);
  void CountPrepare();
  bool Expired(const PooledConn& c, std::chrono::steady_clock::time_point now) const;

  std::unique_ptr<Connector> connector_;
  PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<PooledConn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::uint64_t connects_ = 0;
  std::uint64_t prepares_ = 0;
};

}  // namespace tessaline::db
