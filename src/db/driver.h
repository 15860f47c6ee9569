#pragma once
// The narrow interface between the connection pool and a database client
// library. Two implementations: MariaDB Connector/C (mysql_driver.h) and
// unixODBC with the FreeTDS driver (odbc_driver.h). Nothing above the pool
// sees a driver type.
//
// Threading: one connection, and everything made from it, is used by one
// thread at a time; the pool guarantees that. The one exception is Cancel(),
// which another thread may call while a call on the connection is blocked.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/value.h"
#include "src/platform/result.h"

namespace tessaline::db {

using platform::ErrorT;
using platform::Result;
using platform::Status;

// What a statement that returns no rows reports.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// A forward-only cursor over one result set. It borrows the statement and the
// connection that produced it; both outlive it.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row: true when there is one, false at the end.
  virtual Result<bool> Next() = 0;
  // The cells of the current row, one per column.
  virtual const std::vector<Value>& Row() const = 0;
  // Discards the rows not read, leaving the statement reusable.
  virtual Status Close() = 0;
};

// A statement prepared on the server, reusable until destroyed.
class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  virtual Result<ExecResult> Exec(const Args& args) = 0;
  // Rows that the server writes to the connection as fast as it takes them.
  virtual Result<std::unique_ptr<DriverRows>> Query(const Args& args) = 0;
  // Rows that the server keeps until the reader asks for the next batch, so
  // that the reader may spend as long as it likes on each row (see
  // DB::QueryKeptOnServer).
  virtual Result<std::unique_ptr<DriverRows>> QueryKeptOnServer(const Args& args) = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql) = 0;
  // Runs a statement without arguments as plain text (DDL, transaction
  // control). Result rows, if any, are discarded.
  virtual Result<ExecResult> ExecText(std::string_view sql) = 0;
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  virtual Status Ping() = 0;
  // True once an error showed that the connection itself is unusable (lost,
  // killed, out of sync); the pool then closes it instead of reusing it.
  virtual bool Broken() const = 0;
  // Aborts the call blocked on this connection from another thread; the
  // connection is broken afterwards.
  virtual void Cancel() = 0;
};

// Opens connections with one fixed set of settings.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<DriverConn>> Connect() const = 0;
};

// The error text every "no row" read reports, in both dialects.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
bool IsNoRows(const ErrorT& err);
ErrorT NoRowsError();

}  // namespace tessaline::db
