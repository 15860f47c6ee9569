#include "src/db/mysql_driver.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace tessaline::db {
namespace {

// Rows per fetch of a cursor kept on the server: one round trip per batch,
// and a batch's worth of rows in the client's memory at a time.
constexpr unsigned long kKeptRowsPerFetch = 1000;

// The library must be initialised once before threads use it.
void InitLibraryOnce() {
  static std::once_flag once;
  // Library initialisation is not thread-safe by itself; call_once makes a second thread wait
  // until the first has finished it.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client and server error numbers after which the connection cannot be used
// again: it is lost, killed, or its protocol state is unknown.
bool IsConnectionFatal(unsigned int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SSL_CONNECTION_ERROR:
    case CR_UNKNOWN_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NET_PACKETS_OUT_OF_ORDER:
      return true;
    // Errors of a single statement, such as a duplicate key or a syntax error, leave the session
    // usable, so the connection is not given up for them.
    default:
      return false;
  }
}

// Null parts are replaced, since formatting a null char pointer is not allowed; HY000 is the
// general-error SQLSTATE. A duplicate key reads "Error 1062 (23000): Duplicate entry ...".
std::string ErrorText(unsigned int code, const char* sqlstate, const char* message) {
  return fmt::format("Error {} ({}): {}", code, sqlstate != nullptr ? sqlstate : "HY000",
                     message != nullptr ? message : "");
}

// Columns of these types are fetched into one 64-bit buffer, the library widening the narrower
// ones. BIT and the decimal types are not listed and so arrive as bytes.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsTimeType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_NEWDATE:
      return true;
    default:
      return false;
  }
}

// The server's text form of a date or time value, as the text protocol would
// send it: the column's fraction digits, or all six when the column does not
// fix them and the value has a fraction.
std::string FormatTime(const MYSQL_TIME& t, enum_field_types type, unsigned int decimals) {
  std::string out;
  if (type == MYSQL_TYPE_TIME) {
    // Hours of a TIME value can pass 23, so days are folded back into them: day 1, hour 10 prints
    // as 34.
    out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute,
                      t.second);
  } else if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    // A date has no time part, so it returns before the fraction is considered.
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  } else {
    out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
  }
  unsigned int digits = 0;
  // A fixed digit count is honoured even for a zero fraction: with three decimals a whole second
  // still ends in ".000".
  if (decimals >= 1 && decimals <= 6) {
    digits = decimals;
  } else if (decimals > 6 && t.second_part != 0) {
    digits = 6;
  }
  if (digits > 0) {
    // Padding to six places comes first, because second_part counts microseconds: 45 must become
    // "000045", not "45". The digits are then cut, not rounded, so 120000 with three decimals
    // gives ".120".
    std::string frac = fmt::format("{:06}", t.second_part);
    out += '.';
    out += frac.substr(0, digits);
  }
  return out;
}

MYSQL_TIME ToMySQLTime(TimePoint tp) {
  using namespace std::chrono;
  // floor, not a cast that truncates toward zero, keeps the time of day non-negative before 1970:
  // one second before the epoch becomes 1969-12-31 plus 23:59:59, where truncation would give
  // 1970-01-01 minus one second.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{tp - day};
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<unsigned>(hms.hours().count());
  t.minute = static_cast<unsigned>(hms.minutes().count());
  t.second = static_cast<unsigned>(hms.seconds().count());
  t.second_part = static_cast<unsigned long>(hms.subseconds().count());
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

class MySQLConn;

// Input bindings of one execution; the buffers point into the arguments and
// into the scalar copies kept here.
class ParamBinds {
 public:
  // The vectors get their full size before the loop and are not resized afterwards, because the
  // binds hold addresses of their elements. Text and bytes are not copied, so the arguments must
  // outlive the execution.
  explicit ParamBinds(const Args& args)
      : binds_(args.size()), ints_(args.size()), times_(args.size()), lengths_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      // A zeroed bind leaves its optional pointers null, so the library falls back to its own
      // defaults for them.
      std::memset(&b, 0, sizeof(b));
      const Value& v = args[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* s = std::get_if<std::int64_t>(&v)) {
        ints_[i].i = *s;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i].i;
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        ints_[i].u = *u;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i].u;
        // Without this flag the server would read the same 64 bits as signed, and
        // 18446744073709551615 would arrive as -1.
        b.is_unsigned = 1;
      } else if (auto* d = std::get_if<double>(&v)) {
        ints_[i].d = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &ints_[i].d;
      } else if (auto* text = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // The bind structure has no const buffer type; for parameters the library only reads from
        // it.
        b.buffer = const_cast<char*>(text->data());
        // The explicit length lets text contain zero bytes, as nothing depends on a terminator.
        lengths_[i] = text->size();
        b.buffer_length = text->size();
        b.length = &lengths_[i];
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(bytes->data.data());
        lengths_[i] = bytes->data.size();
        b.buffer_length = bytes->data.size();
        b.length = &lengths_[i];
      } else if (auto* tp = std::get_if<TimePoint>(&v)) {
        times_[i] = ToMySQLTime(*tp);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times_[i];
      }
    }
  }
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  // One slot per argument is enough, since an argument holds just one of these types at a time.
  union Scalar {
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Scalar> ints_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lengths_;
};

// A forward-only cursor over one execution. It owns the metadata but only borrows the connection
// and the statement. Bind must run once before the first Next, and Row holds the values of the
// latest successful Next until the following call overwrites them.
class MySQLRows final : public DriverRows {
 public:
  // `keptOnServer`: the statement's rows come from a cursor that the server
  // keeps (closed by a reset instead of reading what is left).
  MySQLRows(MySQLConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, bool keptOnServer);
  // The destructor drops the error of closing; a caller who needs it must call Close first.
  ~MySQLRows() override { (void)Close(); }

  Status Bind();
  const std::vector<std::string>& Columns() const override { return names_; }
  Result<bool> Next() override;
  const std::vector<Value>& Row() const override { return row_; }
  Status Close() override;

 private:
  enum class Kind { kInt, kUInt, kDouble, kTime, kBytes };
  // The landing place of one column. The library writes here during a fetch through addresses
  // stored in the binds, so the cells must not move once bound.
  struct Cell {
    Kind kind = Kind::kBytes;
    // The column's own type, kept because the time types share one buffer format and differ again
    // when formatted as text.
    enum_field_types type = MYSQL_TYPE_NULL;
    unsigned int decimals = 0;
    // Holds signed and unsigned integers alike; kind tells how to read the bits.
    std::int64_t i = 0;
    double d = 0;
    MYSQL_TIME time{};
    std::string buffer;
    // The full length of the value as the library reports it, which can exceed the buffer when the
    // fetch was truncated.
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };
  void PointBind(std::size_t i);
  ErrorT StmtError();

  MySQLConn* conn_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  bool keptOnServer_;
  std::vector<std::string> names_;
  std::vector<Cell> cells_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Value> row_;
  // Set when there is nothing more to fetch, at the end or after a failed fetch, so that Close
  // does not try to read on.
  bool done_ = false;
  bool closed_ = false;
};

// Owns the prepared statement handle and closes it on destruction. The connection is borrowed for
// error reporting and must outlive it.
class MySQLStmt final : public DriverStmt {
 public:
  MySQLStmt(MySQLConn* conn, MYSQL_STMT* stmt) : conn_(conn), stmt_(stmt) {}
  ~MySQLStmt() override { mysql_stmt_close(stmt_); }

  Result<ExecResult> Exec(const Args& args) override;
  Result<std::unique_ptr<DriverRows>> Query(const Args& args) override;
  Result<std::unique_ptr<DriverRows>> QueryKeptOnServer(const Args& args) override;

 private:
  Status Execute(const Args& args);
  Result<std::unique_ptr<DriverRows>> Open(const Args& args, bool keptOnServer);
  ErrorT StmtError();

  MySQLConn* conn_;
  MYSQL_STMT* stmt_;
};

class MySQLConn final : public DriverConn {
 public:
  explicit MySQLConn(MYSQL* mysql) : mysql_(mysql) {}
  ~MySQLConn() override { mysql_close(mysql_); }

  Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql) override {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) return ConnError();
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      // The error must be read before the handle is closed, as the message lives inside it.
      ErrorT err = ErrorFromStmt(stmt);
      mysql_stmt_close(stmt);
      return err;
    }
    return std::unique_ptr<DriverStmt>(new MySQLStmt(this, stmt));
  }

  Result<ExecResult> ExecText(std::string_view sql) override {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return ConnError();
    ExecResult r;
    // Statements without a result set report their counts; a result set is
    // read and dropped.
    MYSQL_RES* res = mysql_store_result(mysql_);
    // A null result is ambiguous: it means either a statement without a result set or a failure to
    // read one. The field count tells them apart, since it is nonzero when columns were expected.
    if (res != nullptr) {
      mysql_free_result(res);
    } else if (mysql_field_count(mysql_) != 0) {
      return ConnError();
    } else {
      r.rowsAffected = static_cast<std::int64_t>(mysql_affected_rows(mysql_));
      r.lastInsertId = static_cast<std::int64_t>(mysql_insert_id(mysql_));
    }
    return r;
  }

  // The transaction commands go as plain text through ExecText, whose counts are discarded.
  Status Begin() override { return Simple("START TRANSACTION"); }
  Status Commit() override { return Simple("COMMIT"); }
  Status Rollback() override { return Simple("ROLLBACK"); }
  Status Ping() override {
    if (mysql_ping(mysql_) != 0) return ConnError();
    return platform::Ok();
  }
  bool Broken() const override { return broken_.load(); }
  void Cancel() override {
    // The flag is set before the abort, so that a call failing because of it already finds the
    // connection marked broken. mariadb_cancel only makes further reads and writes fail; the
    // handle is still released by the destructor.
    broken_ = true;
    mariadb_cancel(mysql_);
  }

  // Reads the last error stored in the handle, so it has to be called before another library call
  // replaces it. A failure with code 0 also marks the connection broken, because its cause and the
  // protocol state are then unknown.
  ErrorT ConnError() {
    unsigned int code = mysql_errno(mysql_);
    if (IsConnectionFatal(code) || code == 0) broken_ = true;
    return ErrorT::Plain(ErrorText(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
  }
  // Statement errors are kept in the statement handle, not the connection's, but a fatal one still
  // condemns the whole connection.
  ErrorT ErrorFromStmt(MYSQL_STMT* stmt) {
    unsigned int code = mysql_stmt_errno(stmt);
    if (IsConnectionFatal(code) || code == 0) broken_ = true;
    return ErrorT::Plain(ErrorText(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
  }

 private:
  Status Simple(std::string_view sql) {
    auto r = ExecText(sql);
    if (!r.ok()) return r.error();
    return platform::Ok();
  }

  MYSQL* mysql_;
  // Atomic so that Cancel and Broken can run on another thread than the one waiting in a query.
  // Once true it stays true.
  std::atomic<bool> broken_{false};
};

ErrorT MySQLStmt::StmtError() { return conn_->ErrorFromStmt(stmt_); }

Status MySQLStmt::Execute(const Args& args) {
  unsigned long want = mysql_stmt_param_count(stmt_);
  // The library reads as many binds as the statement has markers, so a shorter array would be read
  // past its end. The check comes before anything is sent: two markers and one argument give "sql:
  // expected 2 arguments, got 1" and leave the connection usable.
  if (want != args.size()) {
    return ErrorT::Plain(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  // Must live until the execution returns, because the bound buffers are read while the request is
  // built. A later execution with arguments binds afresh.
  ParamBinds binds(args);
  if (!args.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return StmtError();
  if (mysql_stmt_execute(stmt_) != 0) return StmtError();
  return platform::Ok();
}

Result<ExecResult> MySQLStmt::Exec(const Args& args) {
  Status s = Execute(args);
  if (!s.ok()) return s.error();
  ExecResult r;
  // The counts are taken right after execution, before storing a result set can replace them.
  r.rowsAffected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
  r.lastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt_));
  if (mysql_stmt_field_count(stmt_) != 0) {
    // A statement with a result set run for its effect: drop the rows.
    if (mysql_stmt_store_result(stmt_) != 0) return StmtError();
    mysql_stmt_free_result(stmt_);
  }
  return r;
}

// Streams the result: unread rows occupy the connection until the cursor is read to its end or
// closed.
Result<std::unique_ptr<DriverRows>> MySQLStmt::Query(const Args& args) { return Open(args, false); }

// A read-only cursor: at execution the server stores the whole result, then
// hands it over kKeptRowsPerFetch rows per fetch. A streamed result instead
// sits in the server's writes to the connection, and the server gives up a
// write that waits longer than net_write_timeout (60 s by default): a reader
// that spends a store round trip on each of many rows has its cursor broken
// off after about a minute.
Result<std::unique_ptr<DriverRows>> MySQLStmt::QueryKeptOnServer(const Args& args) {
  const unsigned long type = CURSOR_TYPE_READ_ONLY;
  const unsigned long rows = kKeptRowsPerFetch;
  // The attributes have to be in place before execution, as the cursor type is sent along with the
  // execute request.
  if (mysql_stmt_attr_set(stmt_, STMT_ATTR_CURSOR_TYPE, &type) != 0 ||
      mysql_stmt_attr_set(stmt_, STMT_ATTR_PREFETCH_ROWS, &rows) != 0) {
    return StmtError();
  }
  return Open(args, true);
}

Result<std::unique_ptr<DriverRows>> MySQLStmt::Open(const Args& args, bool keptOnServer) {
  Status s = Execute(args);
  if (!s.ok()) return s.error();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) {
    if (mysql_stmt_errno(stmt_) != 0) return StmtError();
    // No result set: an empty cursor without columns.
  }
  // From here the rows object owns the metadata. If Bind fails, its destructor runs Close, which
  // also clears what the execution left pending.
  auto rows = std::make_unique<MySQLRows>(conn_, stmt_, meta, keptOnServer);
  Status bound = rows->Bind();
  if (!bound.ok()) return bound.error();
  return std::unique_ptr<DriverRows>(std::move(rows));
}

MySQLRows::MySQLRows(MySQLConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, bool keptOnServer)
    : conn_(conn), stmt_(stmt), meta_(meta), keptOnServer_(keptOnServer) {}

ErrorT MySQLRows::StmtError() { return conn_->ErrorFromStmt(stmt_); }

// Rebuilds the bind of one column from its cell. It must be called again whenever the cell's
// buffer is resized, since both the address and the capacity may have changed.
void MySQLRows::PointBind(std::size_t i) {
  Cell& c = cells_[i];
  MYSQL_BIND& b = binds_[i];
  std::memset(&b, 0, sizeof(b));
  b.is_null = &c.isNull;
  b.error = &c.error;
  b.length = &c.length;
  switch (c.kind) {
    case Kind::kInt:
    case Kind::kUInt:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      // Both integer kinds share the buffer; this flag makes the library convert for the right
      // sign.
      b.is_unsigned = c.kind == Kind::kUInt;
      break;
    case Kind::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case Kind::kTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      break;
    case Kind::kBytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buffer.data();
      b.buffer_length = c.buffer.size();
      break;
  }
}

Status MySQLRows::Bind() {
  // A statement without a result set has nothing to bind, and marking it done makes Next return
  // false without a fetch.
  if (meta_ == nullptr) {
    done_ = true;
    return platform::Ok();
  }
  unsigned int n = mysql_num_fields(meta_);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  names_.reserve(n);
  // The final sizes are set before PointBind takes any address; growing cells_ inside the loop
  // would leave earlier binds pointing at freed memory.
  cells_.resize(n);
  binds_.resize(n);
  row_.resize(n);
  for (unsigned int i = 0; i < n; ++i) {
    names_.emplace_back(fields[i].name != nullptr ? fields[i].name : "");
    Cell& c = cells_[i];
    c.type = fields[i].type;
    c.decimals = fields[i].decimals;
    if (IsIntegerType(c.type)) {
      c.kind = (fields[i].flags & UNSIGNED_FLAG) != 0 ? Kind::kUInt : Kind::kInt;
    } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
      c.kind = Kind::kDouble;
    } else if (IsTimeType(c.type)) {
      c.kind = Kind::kTime;
    } else {
      // Decimals land here too, which keeps their exact digits where a double could round them.
      c.kind = Kind::kBytes;
      // Only a starting size; Next enlarges it when a longer value turns up.
      c.buffer.resize(256);
    }
    PointBind(i);
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return StmtError();
  return platform::Ok();
}

Result<bool> MySQLRows::Next() {
  if (done_ || closed_) return false;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    return StmtError();
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    // A text or binary cell longer than its buffer: grow the buffer, read the
    // cell again, and keep the larger buffer for the rows that follow.
    bool rebound = false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      Cell& c = cells_[i];
      // Other kinds have fixed-size buffers that cannot grow, and a null cell has no data. For a
      // 300-byte text in a 256-byte buffer, length is 300, so the buffer grows to 300 and the cell
      // is read again from offset 0.
      if (c.kind != Kind::kBytes || c.isNull || c.length <= c.buffer.size()) continue;
      c.buffer.resize(c.length);
      PointBind(i);
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned int>(i), 0) != 0) {
        done_ = true;
        return StmtError();
      }
      rebound = true;
    }
    // The library works on its own copy of the binds, so it has to be given the new addresses;
    // otherwise the next fetch would write into the old, freed buffers.
    if (rebound && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return StmtError();
  }
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (c.isNull) {
      row_[i] = Value();
      continue;
    }
    switch (c.kind) {
      case Kind::kInt:
        row_[i] = Value(c.i);
        break;
      case Kind::kUInt:
        // Restores the unsigned reading of the shared bits: all ones become 18446744073709551615
        // instead of -1.
        row_[i] = Value(static_cast<std::uint64_t>(c.i));
        break;
      case Kind::kDouble:
        row_[i] = Value(c.d);
        break;
      case Kind::kTime:
        row_[i] = Value(FormatTime(c.time, c.type, c.decimals));
        break;
      case Kind::kBytes:
        row_[i] =
            Value(std::string(c.buffer.data(), std::min<std::size_t>(c.length, c.buffer.size())));
        break;
    }
  }
  return true;
}

Status MySQLRows::Close() {
  if (closed_) return platform::Ok();
  // Set before the work, so a second call, including the one from the destructor, does nothing and
  // does not free the metadata twice.
  closed_ = true;
  Status result = platform::Ok();
  // A cursor kept on the server is closed there by a reset; nothing of it
  // waits on the connection.
  if (keptOnServer_ && !done_ && mysql_stmt_reset(stmt_) != 0) result = StmtError();
  // Rows left unread of a streamed result must be consumed before the
  // connection takes another command.
  while (!done_ && !keptOnServer_) {
    // The skipped rows are still written into the bound cells, which is why this has to happen
    // while they exist. A truncated row counts as read, and the loop goes on.
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      result = StmtError();
      break;
    }
  }
  done_ = true;
  mysql_stmt_free_result(stmt_);
  if (meta_ != nullptr) mysql_free_result(meta_);
  meta_ = nullptr;
  return result;
}

class MySQLConnector final : public Connector {
 public:
  // Initialising here means the library is ready before any Connect on this object.
  explicit MySQLConnector(MySQLOptions o) : o_(std::move(o)) { InitLibraryOnce(); }

  Result<std::unique_ptr<DriverConn>> Connect() const override {
    if (o_.host.empty()) return ErrorT::Plain("no database address to connect to");
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return ErrorT::Plain("out of memory for a database connection");
    auto conn = std::make_unique<MySQLConn>(m);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (o_.ioTimeoutSeconds > 0) {
      // A read or write that waits this long fails with "Lost connection",
      // which marks the connection broken.
      unsigned int seconds = o_.ioTimeoutSeconds;
      mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
      mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    }
    if (o_.tls) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, o_.caPath.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_CERT, o_.certPath.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_KEY, o_.keyPath.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      if (!o_.tlsVersions.empty())
        mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, o_.tlsVersions.c_str());
    }
    if (mysql_real_connect(m, o_.host.c_str(), o_.user.c_str(), o_.password.c_str(),
                           o_.database.empty() ? nullptr : o_.database.c_str(), o_.port, nullptr,
                           0) == nullptr) {
      return conn->ConnError();
    }
    if (o_.causalReads) {
      // A chunk recorded through one node and read at once through another
      // (the proxy spreads connections) would otherwise not be found yet.
      (void)mysql_query(m, "SET SESSION wsrep_sync_wait = 1");
    }
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  MySQLOptions o_;
};

}  // namespace

// Nothing is contacted here; a wrong address or password shows only when Connect is called.
std::unique_ptr<Connector> NewMySQLConnector(MySQLOptions options) {
  return std::make_unique<MySQLConnector>(std::move(options));
}

}  // namespace tessaline::db
