/*
 * Runs SQL statements on pooled connections, from single statements and cursors to kept statements
 * and transactions. A pool-level call acquires a lease, gets the statement on that connection and
 * runs it; a lease that is still needed for reading rows moves into the returned Rows until Close.
 * A transaction holds one lease in a shared TxConn, which its cursors and prepared statements also
 * reference, and whose done flag tells them that it has ended. Calls wrapped in Measured are timed
 * up to their answer and counted when they fail; errors met later, while rows are read, surface
 * through Rows::Err.
 */
#include "src/db/sql.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/metrics.h"

namespace tessaline::db {
namespace {

constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";

// Failed statements, whatever failed: no connection, the server's refusal, a
// broken connection. "No rows" is an answer, not a failure, and is not counted.
const platform::metrics::Counter& QueryErrors() {
  static const platform::metrics::CounterFamily family("tessaline_db_query_errors_total",
                                                       "Database statements that failed.");
  static const platform::metrics::Counter errors = family.With({});
  return errors;
}

// The operations a statement's duration is filed under: its first keyword,
// so that the label has a handful of values whatever the statements are.
constexpr std::string_view kOperations[] = {"select", "insert", "update", "delete",
                                            "merge",  "call",   "create", "alter"};

// Skips leading blanks and opening parentheses, then takes the run of letters: " (SELECT id" gives
// the word "SELECT" and returns "select". A text that starts with WITH or with a comment mark is
// filed as "other". The returned view points at a constant, not into `sql`, so it may outlive the
// statement text.
std::string_view StatementOperation(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size() && (std::isspace(static_cast<unsigned char>(sql[at])) || sql[at] == '(')) {
    ++at;
  }
  std::size_t end = at;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string_view word = sql.substr(at, end - at);
  for (std::string_view op : kOperations) {
    // The length test must come first: std::equal reads as many characters from `op` as `word`
    // has, so a longer word would run past the keyword's end.
    if (word.size() == op.size() &&
        std::equal(word.begin(), word.end(), op.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return op;
    }
  }
  return "other";
}

// A statement's time until its answer (a query's until its cursor is open;
// reading the rows is the caller's), waiting for a pooled connection
// included. One child per operation, taken once: the request path pays one
// clock read and one observation.
const platform::metrics::Histogram& QueryDuration(std::string_view operation) {
  static const platform::metrics::HistogramFamily family(
      "tessaline_db_query_duration_seconds",
      "Time of database statements until their answer, by the statement's first keyword.",
      platform::metrics::LatencyBuckets());
  // Built once, on first use. The keys are views of constants, so the vector can hold them for the
  // whole process.
  static const auto children = [] {
    std::vector<std::pair<std::string_view, platform::metrics::Histogram>> out;
    for (std::string_view op : kOperations) {
      out.emplace_back(op, family.With({{"operation", std::string(op)}}));
    }
    out.emplace_back("other", family.With({{"operation", "other"}}));
    return out;
  }();
  for (const auto& [op, histogram] : children) {
    if (op == operation) return histogram;
  }
  // The fallback is the last child, so "other" has to stay the final entry added above.
  return children.back().second;
}

template <typename T>
Result<T> CountFailure(Result<T> result) {
  if (!result.ok() && !IsNoRows(result.error())) QueryErrors().Inc();
  return result;
}

// Runs one statement, timing it and counting its failure.
template <typename F>
auto Measured(std::string_view sql, F&& statement) {
  if (!platform::metrics::Enabled()) return CountFailure(statement());
  const auto start = std::chrono::steady_clock::now();
  auto result = statement();
  // Observed before the result is looked at, so failed statements are timed as well.
  QueryDuration(StatementOperation(sql))
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return CountFailure(std::move(result));
}

}  // namespace

// The text is what identifies this error, so it has to be a plain error with exactly kNoRowsText;
// wrapping or rewording it would turn an empty answer into a counted failure.
bool IsNoRows(const ErrorT& err) { return err.IsPlain() && err.Message() == kNoRowsText; }
ErrorT NoRowsError() { return ErrorT::Plain(std::string(kNoRowsText)); }

namespace detail {

// The deadline is fixed before the thread starts, so a slow thread start doesn't lengthen the
// limit. The connection is held by raw pointer and must outlive this object.
Watchdog::Watchdog(DriverConn* conn, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  thread_ = std::thread([this, conn, deadline] {
    std::unique_lock lock(mu_);
    // False means that the deadline passed with stop_ still unset; a spurious wakeup just goes on
    // waiting.
    if (!cv_.wait_until(lock, deadline, [this] { return stop_; })) {
      // Set before Cancel, so a reader who gets the cancelled statement's error can already tell
      // that the deadline caused it. mu_ stays held during Cancel, which makes the destructor wait
      // for it.
      fired_ = true;
      conn->Cancel();
    }
  });
}

// Setting stop_ under the lock keeps the thread from missing it between its test and its sleep.
// After the join no Cancel can reach the connection any more, so it can be handed on.
Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace detail

// ---- Rows and Row ----

bool Rows::Next() {
  // False stands for the end of the rows, a closed cursor or an error, so a caller must ask Err()
  // after the loop. The first error sticks: later calls don't touch the cursor again.
  if (rows_ == nullptr || err_) return false;
  auto more = rows_->Next();
  if (!more.ok()) {
    err_ = (watchdog_ && watchdog_->Fired()) ? ErrorT::Plain(std::string(kDeadlineText))
                                             : more.error();
    return false;
  }
  return *more;
}

Status Rows::Err() const {
  if (err_) return *err_;
  return platform::Ok();
}

// The order matters: the cursor goes before its statement, and the watchdog is joined before the
// lease is dropped, or a late Cancel could hit the connection's next user. A second call finds
// nothing left and returns Ok.
Status Rows::Close() {
  Status result = platform::Ok();
  if (rows_ != nullptr) {
    result = rows_->Close();
    rows_.reset();
  }
  watchdog_.reset();
  owned_.reset();
  lease_.reset();
  return result;
}

// Takes the first row and ignores further ones. No row and no error becomes NoRowsError; a failure
// in Close wins over a row already read.
Row Row::From(Result<Rows> rows) {
  if (!rows.ok()) return Row(rows.error());
  Rows& r = *rows;
  if (!r.Next()) {
    Status err = r.Err();
    (void)r.Close();
    return Row(err.ok() ? NoRowsError() : err.error());
  }
  // Must come before Close, which destroys the cursor that the columns and values are read from.
  Row row(r.rows_->Columns(), r.rows_->Row());
  Status closed = r.Close();
  if (!closed.ok()) return Row(closed.error());
  return row;
}

// ---- pool-level statements ----

Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) const {
  return Measured(sql, [&]() -> Result<ExecResult> {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    // Without arguments the text goes to the connection directly, with no prepare step.
    if (args.empty()) return lease->conn().ExecText(sql);
    auto stmt = lease->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    return (*stmt)->Exec(args);
  });
}

Result<Rows> DB::Query(std::string_view sql, const Args& args) const {
  return OpenCursor(sql, args, false);
}

Result<Rows> DB::QueryKeptOnServer(std::string_view sql, const Args& args) const {
  return OpenCursor(sql, args, true);
}

Result<Rows> DB::OpenCursor(std::string_view sql, const Args& args, bool keptOnServer) const {
  return Measured(sql, [&]() -> Result<Rows> {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    auto stmt = lease->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    auto cursor = keptOnServer ? (*stmt)->QueryKeptOnServer(args) : (*stmt)->Query(args);
    if (!cursor.ok()) return cursor.error();
    Rows rows;
    // The lease moves only once the cursor is open. On the early returns above, the locals are
    // destroyed in reverse order, so the statement goes before its lease.
    rows.lease_ = std::make_shared<ConnLease>(std::move(*lease));
    rows.owned_ = std::move(*stmt);
    rows.rows_ = std::move(*cursor);
    return rows;
  });
}

Result<Rows> DB::QueryWithDeadline(std::string_view sql, const Args& args,
                                   std::chrono::steady_clock::duration limit) const {
  return Measured(sql, [&]() -> Result<Rows> {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    // The limit starts after Acquire, so waiting for a pooled connection isn't counted, while
    // preparing is. Declared after the lease, the watchdog is joined first on a failed return. It
    // keeps the connection's address, so moving the lease below must leave the connection where it
    // is.
    auto watchdog = std::make_unique<detail::Watchdog>(&lease->conn(), limit);
    auto fail = [&](const ErrorT& err) -> ErrorT {
      return watchdog->Fired() ? ErrorT::Plain(std::string(kDeadlineText)) : err;
    };
    auto stmt = lease->Prepare(sql);
    if (!stmt.ok()) return fail(stmt.error());
    auto cursor = (*stmt)->Query(args);
    if (!cursor.ok()) return fail(cursor.error());
    Rows rows;
    rows.lease_ = std::make_shared<ConnLease>(std::move(*lease));
    rows.owned_ = std::move(*stmt);
    rows.rows_ = std::move(*cursor);
    // The watchdog goes along with the rows, so the limit covers reading too: with a limit of 5 s
    // and 2 s spent opening the cursor, 3 s remain for the rows.
    rows.watchdog_ = std::move(watchdog);
    return rows;
  });
}

Row DB::QueryRow(std::string_view sql, const Args& args) const {
  return Row::From(Query(sql, args));
}

Result<Tx> DB::Begin(std::shared_ptr<const void> keepAlive) const {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  Status s = lease->conn().Begin();
  if (!s.ok()) return s.error();
  return Tx(std::move(*lease), std::move(keepAlive));
}

Status DB::Ping() const {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  return lease->conn().Ping();
}

Result<KeptStmt> DB::Keep(std::string sql) const {
  KeptStmt kept(pool_, std::move(sql));
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  // Asked for once right away, so that a statement that can't be prepared fails here and not at
  // its first use. The lease ends with this call; later uses look the statement up by id on
  // whichever connection they get.
  auto stmt = lease->Kept(kept.id(), kept.sql());
  if (!stmt.ok()) return stmt.error();
  return kept;
}

Result<DB::Prepared> DB::Prepare(std::string_view sql) const {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = lease->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  Prepared p;
  // Shared, because cursors opened from this statement hold the same lease and keep the connection
  // out of the pool until they are closed as well.
  p.lease_ = std::make_shared<ConnLease>(std::move(*lease));
  p.stmt_ = std::move(*stmt);
  return p;
}

Result<ExecResult> DB::Prepared::Exec(const Args& args) { return stmt_->Exec(args); }

Row DB::Prepared::QueryRow(const Args& args) {
  auto cursor = stmt_->Query(args);
  if (!cursor.ok()) return Row(cursor.error());
  return Row::From(Rows::Make(lease_, nullptr, std::move(*cursor)));
}

Result<Rows> DB::Prepared::Query(const Args& args) {
  auto cursor = stmt_->Query(args);
  if (!cursor.ok()) return cursor.error();
  // The null stands for the owned statement: it stays with Prepared, and the Rows shares just the
  // lease.
  return Rows::Make(lease_, nullptr, std::move(*cursor));
}

// ---- kept statements ----

Result<ExecResult> KeptStmt::Exec(const Args& args) const {
  return Measured(sql_, [&]() -> Result<ExecResult> {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    auto stmt = lease->Kept(id_, sql_);
    if (!stmt.ok()) return stmt.error();
    return (*stmt)->Exec(args);
  });
}

Result<Rows> KeptStmt::Query(const Args& args) const {
  return Measured(sql_, [&]() -> Result<Rows> {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    auto stmt = lease->Kept(id_, sql_);
    if (!stmt.ok()) return stmt.error();
    auto cursor = (*stmt)->Query(args);
    if (!cursor.ok()) return cursor.error();
    Rows rows;
    // owned_ stays empty, since a kept statement is not the cursor's to free.
    rows.lease_ = std::make_shared<ConnLease>(std::move(*lease));
    rows.rows_ = std::move(*cursor);
    return rows;
  });
}

Row KeptStmt::QueryRow(const Args& args) const { return Row::From(Query(args)); }

// ---- transactions ----

namespace detail {
// A cursor or TxStmt can keep the TxConn alive after Tx has let go of it, so the end of the
// transaction is told by this flag and not by a null pointer.
Status TxConn::CheckActive() const {
  if (done) return ErrorT::Plain(std::string(kTxDone));
  return platform::Ok();
}
}  // namespace detail

Tx::Tx(ConnLease lease, std::shared_ptr<const void> keepAlive)
    : tx_(std::make_shared<detail::TxConn>()) {
  tx_->lease = std::move(lease);
  tx_->keepAlive = std::move(keepAlive);
}

Status Tx::Active() const {
  // tx_ is null after Commit or Rollback, and in a moved-from Tx.
  if (tx_ == nullptr) return ErrorT::Plain(std::string(kTxDone));
  return tx_->CheckActive();
}

Tx::~Tx() {
  // A transaction left without Commit is rolled back here; the outcome can't be reported from a
  // destructor.
  if (tx_ != nullptr && !tx_->done) (void)Rollback();
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  return Measured(sql, [&]() -> Result<ExecResult> {
    if (Status s = Active(); !s.ok()) return s.error();
    if (args.empty()) return tx_->lease.conn().ExecText(sql);
    auto stmt = tx_->lease.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    return (*stmt)->Exec(args);
  });
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  return Measured(sql, [&]() -> Result<Rows> {
    if (Status s = Active(); !s.ok()) return s.error();
    auto stmt = tx_->lease.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    auto cursor = (*stmt)->Query(args);
    if (!cursor.ok()) return cursor.error();
    Rows rows;
    // Points at the lease but shares ownership of the whole TxConn. Closing these rows drops one
    // reference, so the connection stays with the transaction while Tx holds its own.
    rows.lease_ = std::shared_ptr<ConnLease>(tx_, &tx_->lease);
    rows.owned_ = std::move(*stmt);
    rows.rows_ = std::move(*cursor);
    return rows;
  });
}

Row Tx::QueryRow(std::string_view sql, const Args& args) { return Row::From(Query(sql, args)); }

Result<TxStmt> Tx::Prepare(std::string_view sql) {
  if (Status s = Active(); !s.ok()) return s.error();
  auto stmt = tx_->lease.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  // The statement gets its own copy of the text, which its later executions need for timing.
  return TxStmt(tx_, std::move(*stmt), std::string(sql));
}

Result<ExecResult> Tx::ExecKept(const KeptStmt& kept, const Args& args) {
  return Measured(kept.sql(), [&]() -> Result<ExecResult> {
    if (Status s = Active(); !s.ok()) return s.error();
    auto stmt = tx_->lease.Kept(kept.id(), kept.sql());
    if (!stmt.ok()) return stmt.error();
    return (*stmt)->Exec(args);
  });
}

Row Tx::QueryRowKept(const KeptStmt& kept, const Args& args) {
  if (Status s = Active(); !s.ok()) return Row(s.error());
  auto stmt = tx_->lease.Kept(kept.id(), kept.sql());
  if (!stmt.ok()) return Row(stmt.error());
  auto cursor = (*stmt)->Query(args);
  if (!cursor.ok()) return Row(cursor.error());
  Rows rows;
  rows.lease_ = std::shared_ptr<ConnLease>(tx_, &tx_->lease);
  rows.rows_ = std::move(*cursor);
  // Row::From closes the cursor before returning, so none is left open on the transaction's
  // connection.
  return Row::From(std::move(rows));
}

Status Tx::Commit() {
  if (Status s = Active(); !s.ok()) return s;
  // Set before the server is asked, so a failed Commit ends the transaction too: a retry gets
  // kTxDone, and the destructor doesn't roll back again.
  tx_->done = true;
  Status s = tx_->lease.conn().Commit();
  if (!s.ok()) {
    // The server may have kept the transaction open; end it before the
    // connection goes back.
    (void)tx_->lease.conn().Rollback();
  }
  // Drops just this reference; the connection stays leased until the last cursor or TxStmt of the
  // transaction is gone.
  tx_.reset();
  return s;
}

Status Tx::Rollback() {
  // A Rollback after Commit returns the kTxDone error and not Ok, which cleanup code has to
  // expect.
  if (Status s = Active(); !s.ok()) return s;
  tx_->done = true;
  Status s = tx_->lease.conn().Rollback();
  tx_.reset();
  return s;
}

Result<ExecResult> TxStmt::Exec(const Args& args) {
  return Measured(sql_, [&]() -> Result<ExecResult> {
    // After the transaction ends this statement still holds the connection, so the flag is what
    // stops it from running outside the transaction.
    if (Status s = tx_->CheckActive(); !s.ok()) return s.error();
    return stmt_->Exec(args);
  });
}

Row TxStmt::QueryRow(const Args& args) {
  if (Status s = tx_->CheckActive(); !s.ok()) return Row(s.error());
  auto cursor = stmt_->Query(args);
  if (!cursor.ok()) return Row(cursor.error());
  Rows rows;
  rows.lease_ = std::shared_ptr<ConnLease>(tx_, &tx_->lease);
  rows.rows_ = std::move(*cursor);
  return Row::From(std::move(rows));
}

}  // namespace tessaline::db
