#pragma once
// Statements, cursors and transactions over the connection pool, in the shape
// the journals use them:
//
//   DB db(pool);
//   Row row = db.QueryRow("SELECT objectid FROM core_chunk_journal where chunkid = ?",
//                         MakeArgs(chunkId));
//   std::string objectId;
//   if (Status s = row.Scan(objectId); !s.ok()) ...
//
//   auto tx = db.Begin();          // rolls back when destroyed uncommitted
//   tx->Exec(insertSql, MakeArgs(...));
//   tx->Commit();
//
// A Rows cursor holds its connection (or borrows its transaction's) until it
// is closed or destroyed. A Row is read at once and holds nothing.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/db/driver.h"
#include "src/db/pool.h"
#include "src/db/scan.h"

namespace tessaline::db {

namespace detail {

// Scans a row's cells into the destinations, in order.
template <class... T>
Status ScanRow(const std::vector<std::string>& columns, const std::vector<Value>& cells,
               T&... dest) {
  if (cells.size() != sizeof...(T)) {
    return ErrorT::Plain(fmt::format("sql: expected {} destination arguments in Scan, not {}",
                                     cells.size(), sizeof...(T)));
  }
  Status result = platform::Ok();
  std::size_t i = 0;
  auto one = [&](auto& d) {
    if (result.ok()) {
      Status s = ScanInto(cells[i], d);
      if (!s.ok()) {
        result =
            ErrorT::Plain(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i,
                                      i < columns.size() ? columns[i] : "", s.error().Error()));
      }
    }
    ++i;
  };
  (one(dest), ...);
  return result;
}

// Cancels a connection's blocked call once a deadline passes.
class Watchdog {
 public:
  Watchdog(DriverConn* conn, std::chrono::steady_clock::duration limit);
  ~Watchdog();
  bool Fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace detail

// The error text of a call cut short by its deadline.
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() { (void)Close(); }

  // Moves to the next row; false at the end or after an error (see Err).
  bool Next();
  template <class... T>
  Status Scan(T&... dest) const {
    if (rows_ == nullptr) return ErrorT::Plain("sql: Rows are closed");
    return detail::ScanRow(rows_->Columns(), rows_->Row(), dest...);
  }
  // The error that ended the iteration early, if any.
  Status Err() const;
  // Gives the connection back (or frees the transaction's). Idempotent.
  Status Close();

  // A cursor over `rows`, keeping what it needs alive.
  static Rows Make(std::shared_ptr<ConnLease> lease, std::unique_ptr<DriverStmt> owned,
                   std::unique_ptr<DriverRows> rows) {
    Rows r;
    r.lease_ = std::move(lease);
    r.owned_ = std::move(owned);
    r.rows_ = std::move(rows);
    return r;
  }

 private:
  friend class DB;
  friend class Tx;
  friend class TxStmt;
  friend class KeptStmt;
  friend class Row;
  // Destruction runs bottom-up: the watchdog stops first, then the cursor,
  // the statement and last the connection.
  std::shared_ptr<ConnLease> lease_;
  std::unique_ptr<DriverStmt> owned_;
  std::unique_ptr<DriverRows> rows_;
  std::unique_ptr<detail::Watchdog> watchdog_;
  std::optional<ErrorT> err_;
};

// The first row of a query, or why there is none.
class Row {
 public:
  explicit Row(ErrorT err) : err_(std::move(err)) {}
  Row(std::vector<std::string> columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  // Fails with the query's error, or with the no-rows error (IsNoRows).
  template <class... T>
  Status Scan(T&... dest) const {
    if (err_) return *err_;
    return detail::ScanRow(columns_, cells_, dest...);
  }
  const std::optional<ErrorT>& err() const { return err_; }

  // Reads the first row of a cursor and closes it.
  static Row From(Result<Rows> rows);

 private:
  std::optional<ErrorT> err_;
  std::vector<std::string> columns_;
  std::vector<Value> cells_;
};

class Tx;

// A statement registered with a pool and kept prepared on every connection
// that has run it (see pool.h). Copies share the registration.
class KeptStmt {
 public:
  KeptStmt() = default;
  KeptStmt(std::shared_ptr<Pool> pool, std::string sql)
      : pool_(std::move(pool)), id_(Pool::NextStatementId()), sql_(std::move(sql)) {}

  explicit operator bool() const { return pool_ != nullptr; }
  const std::string& sql() const { return sql_; }
  std::uint64_t id() const { return id_; }

  Result<ExecResult> Exec(const Args& args) const;
  Result<Rows> Query(const Args& args) const;
  Row QueryRow(const Args& args) const;

 private:
  std::shared_ptr<Pool> pool_;
  std::uint64_t id_ = 0;
  std::string sql_;
};

namespace detail {
// The connection of a transaction, shared by the transaction, its statements
// and its cursors; it goes back to the pool when the last of them is gone, so
// a statement that outlives its transaction never touches a connection that
// another caller has taken meanwhile.
struct TxConn {
  ConnLease lease;
  std::shared_ptr<const void> keepAlive;
  bool done = false;
  Status CheckActive() const;
};
}  // namespace detail

// A statement prepared inside a transaction for one operation; closed when
// destroyed.
class TxStmt {
 public:
  TxStmt(std::shared_ptr<detail::TxConn> tx, std::unique_ptr<DriverStmt> stmt, std::string sql = {})
      : tx_(std::move(tx)), stmt_(std::move(stmt)), sql_(std::move(sql)) {}
  Result<ExecResult> Exec(const Args& args);
  Row QueryRow(const Args& args);

 private:
  // Declared first so that the statement is closed before the connection
  // can go back.
  std::shared_ptr<detail::TxConn> tx_;
  std::unique_ptr<DriverStmt> stmt_;
  std::string sql_;  // what its durations are filed under
};

class Tx {
 public:
  Tx(ConnLease lease, std::shared_ptr<const void> keepAlive);
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  // An uncommitted transaction is rolled back.
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  Result<TxStmt> Prepare(std::string_view sql);
  // Runs a kept statement on this transaction's connection.
  Result<ExecResult> ExecKept(const KeptStmt& stmt, const Args& args);
  Row QueryRowKept(const KeptStmt& stmt, const Args& args);

  Status Commit();
  Status Rollback();
  bool done() const { return tx_ == nullptr || tx_->done; }

 private:
  Status Active() const;
  std::shared_ptr<detail::TxConn> tx_;
};

// The pool-level operations.
class DB {
 public:
  DB() = default;
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  explicit operator bool() const { return pool_ != nullptr; }
  Pool& pool() const { return *pool_; }
  const std::shared_ptr<Pool>& sharedPool() const { return pool_; }

  // Without arguments the text is sent as is; with arguments it is prepared,
  // executed once and closed.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) const;
  Result<Rows> Query(std::string_view sql, const Args& args = {}) const;
  // The same over rows that the server keeps and hands over in batches, for
  // a reader that spends long on each row (a store request per row, over a
  // million rows). Streamed rows wait in the server's writes to the
  // connection, and MariaDB breaks the cursor off once a write has waited
  // net_write_timeout (60 s by default). Costs the server a copy of the
  // result at execution.
  Result<Rows> QueryKeptOnServer(std::string_view sql, const Args& args = {}) const;
  // The same as Query, cut short (and the connection dropped) when `limit`
  // passes before the cursor is closed.
  Result<Rows> QueryWithDeadline(std::string_view sql, const Args& args,
                                 std::chrono::steady_clock::duration limit) const;
  Row QueryRow(std::string_view sql, const Args& args = {}) const;
  // `keepAlive` holds whatever must outlive the transaction (the handle's
  // generation).
  Result<Tx> Begin(std::shared_ptr<const void> keepAlive = nullptr) const;
  Status Ping() const;

  // A statement prepared for one operation on one connection; the
  // connection goes back when the statement is destroyed.
  class Prepared {
   public:
    Result<ExecResult> Exec(const Args& args);
    Row QueryRow(const Args& args);
    // The rows borrow the statement: they are read before it goes.
    Result<Rows> Query(const Args& args);

   private:
    friend class DB;
    std::shared_ptr<ConnLease> lease_;
    std::unique_ptr<DriverStmt> stmt_;
  };
  Result<Prepared> Prepare(std::string_view sql) const;
  // Registers a kept statement without preparing it.
  KeptStmt KeepLazily(std::string sql) const { return KeptStmt(pool_, std::move(sql)); }

  // Registers a kept statement and prepares it once now, so that a text the
  // server rejects fails here and not at its first use.
  Result<KeptStmt> Keep(std::string sql) const;

 private:
  Result<Rows> OpenCursor(std::string_view sql, const Args& args, bool keptOnServer) const;

  std::shared_ptr<Pool> pool_;
};

}  // namespace tessaline::db
