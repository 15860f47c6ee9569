/*
 * Connects to SQL Server through ODBC and turns handles, diagnostics and C buffers into the driver
 * interface's results and values. A connector opens connections; a connection runs plain text at
 * once or prepares statements, which bind arguments, execute and yield rows fetched one by one.
 * Rows point at their statement's handle and the handle at its connection, so the one pointed at
 * must live longer. Prepare, execute and fetch calls register their handle on the connection,
 * where Cancel can interrupt them from another thread. A diagnostic of SQLSTATE class 08 marks the
 * connection broken, and nothing here clears that mark.
 */
#include "src/db/odbc_driver.h"

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "src/db/freetds_conf.h"

namespace tessaline::db {
namespace {

// SQL_NO_DATA is not a success here, so callers for which it is a normal outcome test for it
// separately.
bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle as one text, and whether one of them
// says the connection is gone (SQLSTATE class 08).
struct Diag {
  std::string text;
  bool connectionLost = false;
};

Diag ReadDiag(SQLSMALLINT type, SQLHANDLE handle) {
  Diag d;
  // Records are numbered from 1, and the loop ends at the first number without one. A message
  // longer than 1023 bytes comes back cut with SQL_SUCCESS_WITH_INFO and still counts.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc =
        SQLGetDiagRec(type, handle, i, state, &native, message, sizeof(message), &length);
    if (!Succeeded(rc)) break;
    if (!d.text.empty()) d.text += "; ";
    d.text +=
        fmt::format("{}: {}", reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
    if (std::strncmp(reinterpret_cast<char*>(state), "08", 2) == 0) d.connectionLost = true;
  }
  if (d.text.empty()) d.text = "unknown ODBC error";
  return d;
}

// The one ODBC environment of the process.
SQLHENV Environment() {
  // A function-local static is initialised once even when several threads open their first
  // connection together; the handle then stays for the life of the process.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

SQL_TIMESTAMP_STRUCT ToTimestamp(TimePoint tp) {
  using namespace std::chrono;
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch
  // becomes 1969-12-31 and 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{tp - day};
  SQL_TIMESTAMP_STRUCT t{};
  t.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  t.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
  t.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
  t.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
  // DATETIME keeps milliseconds.
  t.fraction = static_cast<SQLUINTEGER>(hms.subseconds().count() / 1000 * 1000000);
  return t;
}

// The fraction field counts nanoseconds. ToTimestamp turns 123456 microseconds into 123000000, and
// this returns 123000, so a round trip drops what lies below the millisecond.
TimePoint FromTimestamp(const SQL_TIMESTAMP_STRUCT& t) {
  using namespace std::chrono;
  year_month_day ymd{year{t.year}, month{t.month}, day{t.day}};
  return TimePoint{sys_days{ymd}} + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
         microseconds{t.fraction / 1000};
}

class ODBCConn;

// A statement handle, with the bindings of its current execution.
class ODBCStmtHandle {
 public:
  ODBCStmtHandle(ODBCConn* conn, SQLHSTMT h) : conn_(conn), h_(h) {}
  ~ODBCStmtHandle();
  SQLHSTMT get() const { return h_; }
  ODBCConn* conn() const { return conn_; }

  // Binds the arguments; the storage lives until the next Bind.
  platform::Status Bind(const Args& args);
  // Moves to the first result that has columns; false when there is none.
  Result<bool> SkipToResultSet();
  // Must run before another call on the same handle, which would replace the diagnostics it reads.
  ErrorT Error();

 private:
  // Storage for one bound argument. The driver keeps the addresses given to SQLBindParameter and
  // reads them at SQLExecute, so numbers and timestamps are copied here, while strings and bytes
  // are read from the caller's Args.
  struct Param {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN indicator = 0;
  };
  ODBCConn* conn_;
  SQLHSTMT h_;
  std::vector<Param> params_;
};

class ODBCRows final : public DriverRows {
 public:
  explicit ODBCRows(ODBCStmtHandle* stmt) : stmt_(stmt) {}
  ~ODBCRows() override { (void)Close(); }

  platform::Status Describe();
  const std::vector<std::string>& Columns() const override { return names_; }
  Result<bool> Next() override;
  const std::vector<Value>& Row() const override { return row_; }
  platform::Status Close() override;

 private:
  enum class Kind { kInt, kDouble, kTime, kBinary, kText };
  Result<Value> ReadCell(SQLUSMALLINT col, Kind kind);

  // Not owned. The statement's next execution uses the same handle, so these rows must be closed
  // before it.
  ODBCStmtHandle* stmt_;
  std::vector<std::string> names_;
  std::vector<Kind> kinds_;
  std::vector<Value> row_;
  bool done_ = false;
  bool closed_ = false;
};

class ODBCStmt final : public DriverStmt {
 public:
  explicit ODBCStmt(std::unique_ptr<ODBCStmtHandle> h) : h_(std::move(h)) {}
  Result<ExecResult> Exec(const Args& args) override;
  Result<std::unique_ptr<DriverRows>> Query(const Args& args) override;
  // SQL Server waits for a slow reader of a result without ending the
  // statement, so the streamed rows serve.
  Result<std::unique_ptr<DriverRows>> QueryKeptOnServer(const Args& args) override {
    return Query(args);
  }

 private:
  std::unique_ptr<ODBCStmtHandle> h_;
};

class ODBCConn final : public DriverConn {
 public:
  ODBCConn() = default;
  ~ODBCConn() override {
    // An Open that failed halfway leaves a handle that was never connected, so the two steps have
    // conditions of their own. A connected handle must be disconnected before it can be freed.
    if (dbc_ != SQL_NULL_HDBC) {
      if (connected_) SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
  }

  platform::Status Open(const ODBCOptions& o) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &dbc_))) {
      return ErrorT::Plain("cannot allocate an ODBC connection handle");
    }
    // The login timeout and the FreeTDS configuration both have to be in place before
    // SQLDriverConnect, which is the call that uses them.
    if (o.loginTimeoutSeconds > 0) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(o.loginTimeoutSeconds)),
                        0);
    }
    if (!o.freetdsConf.empty()) {
      if (platform::Status s = UseFreeTDSConf(o.freetdsConf); !s.ok()) return s;
    }
    SQLSMALLINT outLength = 0;
    SQLRETURN rc = SQLDriverConnect(
        dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(o.connectionString.c_str())),
        SQL_NTS, nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    if (!Succeeded(rc)) return ConnError();
    connected_ = true;
    return platform::Ok();
  }

  Result<std::unique_ptr<ODBCStmtHandle>> NewHandle() {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) return ConnError();
    return std::make_unique<ODBCStmtHandle>(this, h);
  }

  Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql) override {
    auto h = NewHandle();
    if (!h.ok()) return h.error();
    // Declared after the handle and so destroyed before it: active_ is cleared before a failing
    // return frees the statement, and Cancel cannot reach a freed handle. ExecText relies on the
    // same order.
    Active guard(this, (*h)->get());
    SQLRETURN rc =
        SQLPrepare((*h)->get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                   static_cast<SQLINTEGER>(sql.size()));
    if (!Succeeded(rc)) return (*h)->Error();
    return std::unique_ptr<DriverStmt>(new ODBCStmt(std::move(*h)));
  }

  Result<ExecResult> ExecText(std::string_view sql) override {
    auto h = NewHandle();
    if (!h.ok()) return h.error();
    Active guard(this, (*h)->get());
    SQLRETURN rc =
        SQLExecDirect((*h)->get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                      static_cast<SQLINTEGER>(sql.size()));
    // ODBC 3 returns SQL_NO_DATA for an update or delete that matched no row, so it is a success
    // with nothing affected.
    if (!Succeeded(rc) && rc != SQL_NO_DATA) return (*h)->Error();
    ExecResult r;
    SQLLEN count = 0;
    // A driver gives -1 when it does not know the count, which leaves rowsAffected as it was. The
    // count is that of the first result: a batch that updates 3 rows and then 5 reports 3.
    if (rc != SQL_NO_DATA && Succeeded(SQLRowCount((*h)->get(), &count)) && count > 0) {
      r.rowsAffected = count;
    }
    // Later results of a batch may carry errors of their own.
    for (;;) {
      SQLRETURN more = SQLMoreResults((*h)->get());
      if (more == SQL_NO_DATA) break;
      if (!Succeeded(more)) return (*h)->Error();
    }
    return r;
  }

  platform::Status Begin() override {
    // ODBC has no call that starts a transaction: with autocommit off the next statement opens
    // one, and it lasts until End.
    if (!Succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      return ConnError();
    }
    return platform::Ok();
  }
  platform::Status Commit() override { return End(SQL_COMMIT); }
  platform::Status Rollback() override { return End(SQL_ROLLBACK); }
  platform::Status Ping() override {
    auto r = ExecText("SELECT 1");
    if (!r.ok()) return r.error();
    return platform::Ok();
  }
  bool Broken() const override { return broken_.load(); }
  void Cancel() override {
    // Set also when no statement is active, so a cancelled connection counts as broken either way.
    // Holding activeMu_ during SQLCancel keeps Active from clearing active_, and thus the owner
    // from freeing the handle, until the call is back.
    broken_ = true;
    std::lock_guard lock(activeMu_);
    if (active_ != SQL_NULL_HSTMT) SQLCancel(active_);
  }

  ErrorT ConnError() {
    Diag d = ReadDiag(SQL_HANDLE_DBC, dbc_);
    if (d.connectionLost) broken_ = true;
    return ErrorT::Plain(d.text);
  }
  void MarkBroken() { broken_ = true; }

  // Marks the statement that a blocked call runs on, for Cancel.
  class Active {
   public:
    Active(ODBCConn* c, SQLHSTMT h) : c_(c) {
      std::lock_guard lock(c_->activeMu_);
      c_->active_ = h;
    }
    // Guards do not nest: this writes null, not the previous handle, so a guard opened inside
    // another would put the rest of the outer call out of Cancel's reach.
    ~Active() {
      std::lock_guard lock(c_->activeMu_);
      c_->active_ = SQL_NULL_HSTMT;
    }

   private:
    ODBCConn* c_;
  };

 private:
  // Turns autocommit on again whether or not the completion succeeded. If that fails, the mode of
  // later statements is uncertain, so the connection is marked broken. The error of the completion
  // wins over the one from the switch.
  platform::Status End(SQLSMALLINT completion) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, completion);
    platform::Status result = platform::Ok();
    if (!Succeeded(rc)) result = ConnError();
    if (!Succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
      broken_ = true;
      if (result.ok()) result = ConnError();
    }
    return result;
  }

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  std::atomic<bool> broken_{false};
  std::mutex activeMu_;
  SQLHSTMT active_ = SQL_NULL_HSTMT;
};

ODBCStmtHandle::~ODBCStmtHandle() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }

ErrorT ODBCStmtHandle::Error() {
  Diag d = ReadDiag(SQL_HANDLE_STMT, h_);
  if (d.connectionLost) conn_->MarkBroken();
  return ErrorT::Plain(d.text);
}

platform::Status ODBCStmtHandle::Bind(const Args& args) {
  SQLFreeStmt(h_, SQL_RESET_PARAMS);
  // All slots are made at once: a vector growing inside the loop would move them and leave the
  // driver with stale addresses.
  params_.assign(args.size(), Param{});
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    Param& p = params_[i];
    auto n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (std::holds_alternative<std::monostate>(v)) {
      // The indicator alone tells the driver that the value is NULL, so there is no buffer and the
      // character type is nominal.
      p.indicator = SQL_NULL_DATA;
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                            &p.indicator);
    } else if (auto* s = std::get_if<std::int64_t>(&v)) {
      p.i = *s;
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.i, 0,
                            nullptr);
    } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
      p.u = *u;
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &p.u, 0,
                            nullptr);
    } else if (auto* d = std::get_if<double>(&v)) {
      p.d = *d;
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &p.d, 0,
                            nullptr);
    } else if (auto* text = std::get_if<std::string>(&v)) {
      p.indicator = static_cast<SQLLEN>(text->size());
      // An empty string is declared with size 1, as a size of 0 is not valid, while the indicator
      // still says 0 bytes. The size is the byte count, never less than the number of characters:
      // 4000 bytes go as SQL_WVARCHAR, 4001 as SQL_WLONGVARCHAR.
      SQLULEN size = std::max<SQLULEN>(text->size(), 1);
      rc = SQLBindParameter(
          h_, n, SQL_PARAM_INPUT, SQL_C_CHAR, size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size,
          0, const_cast<char*>(text->data()), static_cast<SQLLEN>(text->size()), &p.indicator);
    } else if (auto* bytes = std::get_if<Bytes>(&v)) {
      p.indicator = static_cast<SQLLEN>(bytes->data.size());
      SQLULEN size = std::max<SQLULEN>(bytes->data.size(), 1);
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_BINARY,
                            size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, size, 0,
                            const_cast<char*>(bytes->data.data()),
                            static_cast<SQLLEN>(bytes->data.size()), &p.indicator);
    } else {
      // Size 23 and scale 3 describe yyyy-mm-dd hh:mm:ss.fff, which is 23 characters with the
      // three digits of fraction that ToTimestamp keeps.
      p.ts = ToTimestamp(std::get<TimePoint>(v));
      rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                            &p.ts, sizeof(p.ts), nullptr);
    }
    if (!Succeeded(rc)) return Error();
  }
  return platform::Ok();
}

Result<bool> ODBCStmtHandle::SkipToResultSet() {
  for (;;) {
    // A result without columns is a mere row count. For a batch that inserts and then selects, the
    // first pass sees 0 columns and moves on, and the second finds the select.
    SQLSMALLINT cols = 0;
    if (!Succeeded(SQLNumResultCols(h_, &cols))) return Error();
    if (cols > 0) return true;
    SQLRETURN rc = SQLMoreResults(h_);
    if (rc == SQL_NO_DATA) return false;
    if (!Succeeded(rc)) return Error();
  }
}

Result<ExecResult> ODBCStmt::Exec(const Args& args) {
  if (Status s = h_->Bind(args); !s.ok()) return s.error();
  ODBCConn::Active guard(h_->conn(), h_->get());
  SQLRETURN rc = SQLExecute(h_->get());
  if (!Succeeded(rc) && rc != SQL_NO_DATA) return h_->Error();
  ExecResult r;
  SQLLEN count = 0;
  if (rc != SQL_NO_DATA && Succeeded(SQLRowCount(h_->get(), &count)) && count > 0) {
    r.rowsAffected = count;
  }
  // An open cursor would make the next SQLExecute on this handle fail. The parameter bindings stay
  // until Bind resets them.
  SQLFreeStmt(h_->get(), SQL_CLOSE);
  return r;
}

Result<std::unique_ptr<DriverRows>> ODBCStmt::Query(const Args& args) {
  if (Status s = h_->Bind(args); !s.ok()) return s.error();
  {
    ODBCConn::Active guard(h_->conn(), h_->get());
    SQLRETURN rc = SQLExecute(h_->get());
    if (!Succeeded(rc) && rc != SQL_NO_DATA) return h_->Error();
  }
  auto rows = std::make_unique<ODBCRows>(h_.get());
  if (Status s = rows->Describe(); !s.ok()) return s.error();
  return std::unique_ptr<DriverRows>(std::move(rows));
}

platform::Status ODBCRows::Describe() {
  auto found = stmt_->SkipToResultSet();
  if (!found.ok()) return found.error();
  if (!*found) {
    done_ = true;
    return platform::Ok();
  }
  SQLSMALLINT cols = 0;
  SQLNumResultCols(stmt_->get(), &cols);
  for (SQLSMALLINT c = 1; c <= cols; ++c) {
    SQLCHAR name[256] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    if (!Succeeded(SQLDescribeCol(stmt_->get(), static_cast<SQLUSMALLINT>(c), name, sizeof(name),
                                  &nameLength, &type, &size, &digits, &nullable))) {
      return stmt_->Error();
    }
    names_.emplace_back(reinterpret_cast<char*>(name));
    switch (type) {
      case SQL_BIT:
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
        kinds_.push_back(Kind::kInt);
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        kinds_.push_back(Kind::kDouble);
        break;
      case SQL_TYPE_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_DATETIME:
        kinds_.push_back(Kind::kTime);
        break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        kinds_.push_back(Kind::kBinary);
        break;
      // Decimals land here too; as text they keep digits that a double could lose.
      default:
        kinds_.push_back(Kind::kText);
        break;
    }
  }
  row_.resize(names_.size());
  return platform::Ok();
}

Result<Value> ODBCRows::ReadCell(SQLUSMALLINT col, Kind kind) {
  SQLHSTMT h = stmt_->get();
  SQLLEN indicator = 0;
  switch (kind) {
    case Kind::kInt: {
      std::int64_t v = 0;
      if (!Succeeded(SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof(v), &indicator))) {
        return stmt_->Error();
      }
      return indicator == SQL_NULL_DATA ? Value() : Value(v);
    }
    case Kind::kDouble: {
      double v = 0;
      if (!Succeeded(SQLGetData(h, col, SQL_C_DOUBLE, &v, sizeof(v), &indicator))) {
        return stmt_->Error();
      }
      return indicator == SQL_NULL_DATA ? Value() : Value(v);
    }
    case Kind::kTime: {
      SQL_TIMESTAMP_STRUCT v{};
      if (!Succeeded(SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &v, sizeof(v), &indicator))) {
        return stmt_->Error();
      }
      return indicator == SQL_NULL_DATA ? Value() : Value(FromTimestamp(v));
    }
    case Kind::kBinary:
    case Kind::kText: {
      // Read in pieces until the driver says there is no more; a text piece
      // ends with the terminator the driver adds.
      SQLSMALLINT cType = kind == Kind::kBinary ? SQL_C_BINARY : SQL_C_CHAR;
      std::string out;
      char buf[4096];
      for (;;) {
        SQLRETURN rc = SQLGetData(h, col, cType, buf, sizeof(buf), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!Succeeded(rc)) return stmt_->Error();
        if (indicator == SQL_NULL_DATA) return Value();
        // A text piece holds 4095 bytes and the terminator, a binary one 4096 bytes. The indicator
        // tells what was left before the call: for a text of 10000 bytes it reads 10000, 5905 and
        // 1810, so 4095, 4095 and 1810 bytes are appended, and the last call returns SQL_SUCCESS.
        // SQL_NO_TOTAL means a full buffer with an unknown rest.
        std::size_t room = kind == Kind::kBinary ? sizeof(buf) : sizeof(buf) - 1;
        std::size_t got = (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room)
                              ? room
                              : static_cast<std::size_t>(indicator);
        out.append(buf, got);
        if (rc == SQL_SUCCESS) break;
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

Result<bool> ODBCRows::Next() {
  if (done_ || closed_) return false;
  SQLRETURN rc;
  {
    ODBCConn::Active guard(stmt_->conn(), stmt_->get());
    rc = SQLFetch(stmt_->get());
  }
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (!Succeeded(rc)) {
    done_ = true;
    return stmt_->Error();
  }
  // Cells are read from left to right, since drivers may allow SQLGetData only in ascending column
  // order. row_ is reused, so a reference from Row shows the new values afterwards; after a failed
  // cell it mixes two rows.
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    auto cell = ReadCell(static_cast<SQLUSMALLINT>(i + 1), kinds_[i]);
    if (!cell.ok()) {
      done_ = true;
      return cell.error();
    }
    row_[i] = std::move(*cell);
  }
  return true;
}

platform::Status ODBCRows::Close() {
  if (closed_) return platform::Ok();
  // Makes Close repeatable: the destructor's call after an explicit one returns above without
  // touching a handle that may already serve a new execution.
  closed_ = true;
  done_ = true;
  // Later results of a batch are read off before the cursor closes, so that
  // the driver holds nothing of this execution when the statement runs again.
  while (Succeeded(SQLMoreResults(stmt_->get()))) {
  }
  SQLFreeStmt(stmt_->get(), SQL_CLOSE);
  return platform::Ok();
}

class ODBCConnector final : public Connector {
 public:
  explicit ODBCConnector(ODBCOptions o) : o_(std::move(o)) {}
  Result<std::unique_ptr<DriverConn>> Connect() const override {
    auto conn = std::make_unique<ODBCConn>();
    if (Status s = conn->Open(o_); !s.ok()) return s.error();
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  ODBCOptions o_;
};

}  // namespace

std::unique_ptr<Connector> NewODBCConnector(ODBCOptions options) {
  return std::make_unique<ODBCConnector>(std::move(options));
}

}  // namespace tessaline::db
