/*
 * Runs transactions, keyed deletes, cursors and single-row reads against a database state, turning
 * their failures into log lines and errors for the caller. A retried transaction passes through
 * RetryOnConflict, which calls InTx anew, asks RetryAfter about the error, and then either counts
 * and sleeps or gives up. That decision rests on error numbers found in the message texts of the
 * error and its causes. Apart from the metric counters and a per-thread random generator, the
 * functions keep no state between calls.
 */
#include "src/db/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

#include "src/platform/metrics.h"

namespace tessaline::db::journal {

namespace clog = platform::clog;
namespace codes = platform::codes;

// The level is tested before formatting, so a disabled line costs no formatting. The finished text
// is then logged as an argument of "{}", because braces inside a driver's message would otherwise
// be read as placeholders.
void LogText::Write(const ErrorT& err, const ErrorT& returned, std::source_location where) const {
  if (format.empty() || !clog::Enabled(level)) return;
  std::string text = fmt::format(fmt::runtime(format), err, subject, returned);
  clog::LogFields log(module, operation, where);
  // Panic and fatal are written as errors, and trace as debug.
  switch (level) {
    case clog::Level::kPanic:
    case clog::Level::kFatal:
    case clog::Level::kError:
      log.Errorf("{}", text);
      break;
    case clog::Level::kWarning:
      log.Warnf("{}", text);
      break;
    case clog::Level::kInfo:
      log.Infof("{}", text);
      break;
    case clog::Level::kDebug:
    case clog::Level::kTrace:
      log.Debugf("{}", text);
      break;
  }
}

Status InTx(const StateRef& state, const TxTexts& texts, const std::function<Status(Tx&)>& steps,
            std::source_location where) {
  auto tx = state->db.Begin(state);
  if (!tx.ok()) {
    ErrorT out = texts.beginError ? texts.beginError->Wrap(tx.error()) : tx.error();
    texts.begin.Write(tx.error(), out, where);
    return out;
  }
  // The rollback's own result is dropped so that the caller sees the error that stopped the steps.
  if (Status s = steps(*tx); !s.ok()) {
    (void)tx->Rollback();
    return s;
  }
  if (Status s = tx->Commit(); !s.ok()) {
    ErrorT out = texts.commitError ? texts.commitError->Wrap(s.error()) : s.error();
    texts.commit.Write(s.error(), out, where);
    return out;
  }
  return platform::Ok();
}

namespace {

// The driver's text of a server error: "Error <number> (<state>): ...".
bool HasErrorNumber(const ErrorT& err, std::string_view number) {
  // The " (" after the number keeps a longer number from matching: "1213" gives "Error 1213 (",
  // which "Error 12130 (" does not start with. Only plain errors are compared by message; causes
  // are searched recursively.
  const std::string prefix = fmt::format("Error {} (", number);
  if (err.IsPlain() && err.Message().compare(0, prefix.size(), prefix) == 0) return true;
  for (const ErrorT& cause : err.OrigErrs()) {
    if (HasErrorNumber(cause, number)) return true;
  }
  return false;
}

// Client and server numbers that leave a commit's outcome unknown: the
// answer was lost, or the server went away in between.
constexpr std::string_view kLostNumbers[] = {"2006", "2013", "2055", "1927", "1053", "1152",
                                             "1153", "1158", "1159", "1160", "1161"};

constexpr std::string_view kDeadlockNumber = "1213";  // ER_LOCK_DEADLOCK

}  // namespace

// A lost-connection number anywhere in the error tree outweighs the deadlock number: an error with
// causes 1213 and 2013 answers false, since the commit may have taken effect.
bool RefusedByConflict(const ErrorT& err) {
  if (!HasErrorNumber(err, kDeadlockNumber)) return false;
  for (std::string_view lost : kLostNumbers) {
    if (HasErrorNumber(err, lost)) return false;
  }
  return true;
}

// With 4 attempts allowed, a conflict after attempt 3 runs again and one after attempt 4 does not.
bool RetryAfter(const ErrorT& err, int attemptsMade, const ConflictRetry& policy) {
  return attemptsMade < policy.attempts && RefusedByConflict(err);
}

// With base 10 and cap 200, attempts 1, 2 and 3 give 10, 20 and 40 ms; attempt 6 reaches 320 and
// is cut to 200. Doubling stops at the cap, so a high attempt count does not keep growing the
// value. A unit of 0.5 after attempt 3 gives 40 * 0.75 = 30 ms.
std::chrono::milliseconds RetryPause(int attemptsMade, const ConflictRetry& policy, double unit) {
  std::chrono::milliseconds full = policy.base;
  for (int i = 1; i < attemptsMade && full < policy.cap; ++i) full *= 2;
  full = std::min(full, policy.cap);
  unit = std::clamp(unit, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(full.count()) * (0.5 + unit / 2)));
}

void CountConflict(std::string_view operation, bool retried) {
  static const platform::metrics::CounterFamily conflicts(
      "tessaline_db_conflicts_total",
      "Transactions the database refused as a deadlock or a certification conflict, by "
      "operation: run again, or given up after the last attempt.");
  conflicts
      .With({{"operation", std::string(operation)}, {"outcome", retried ? "retried" : "given_up"}})
      .Inc();
}

void GiveUp(std::string_view operation, const ErrorT& err, int attemptsMade) {
  CountConflict(operation, false);
  clog::LogFields(clog::mod::kData, clog::op::kModify, err)
      .Warnf("{} was refused by a conflict {} times; given up", operation, attemptsMade);
}

void RetryWait(std::string_view operation, const ErrorT& err, int attemptsMade,
               const ConflictRetry& policy) {
  // One generator per thread, seeded on first use, because the engine may not be shared between
  // threads without a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  const std::chrono::milliseconds pause = RetryPause(attemptsMade, policy, unit);
  clog::LogFields(clog::mod::kData, clog::op::kModify, err)
      .Infof("{} was refused by a conflict (attempt {} of {}); running it again in {} ms",
             operation, attemptsMade, policy.attempts, pause.count());
  std::this_thread::sleep_for(pause);
}

// The steps run from the beginning on every attempt, so whatever they change outside the
// transaction must bear repeating.
Status InTxRetried(std::string_view operation, const StateRef& state, const TxTexts& texts,
                   const std::function<Status(Tx&)>& steps, std::source_location where) {
  return RetryOnConflict(operation, [&] { return InTx(state, texts, steps, where); });
}

Status DeleteOrNotFound(const Result<ExecResult>& changed, const DeleteTexts& texts,
                        const std::function<bool()>& missing, std::source_location where) {
  clog::LogFields log(texts.module, texts.operation, where);
  // Without anyRows, a statement that changed two rows is not a success either and goes on to the
  // lookup.
  if (changed.ok() && (texts.anyRows ? changed->rowsAffected >= 1 : changed->rowsAffected == 1)) {
    log.Debugf("{}", texts.done);
    return platform::Ok();
  }
  std::vector<ErrorT> causes;
  // Without execFailed the error is only kept as a cause here, and the lookup still decides which
  // failure is answered.
  if (!changed.ok()) {
    causes.push_back(changed.error());
    if (texts.execFailed) {
      ErrorT out(codes::ErrDBAccessFailed, texts.failedMessage, causes);
      texts.execFailed->Write(changed.error(), out, where);
      return out;
    }
  }
  if (missing()) {
    log.Debugf("{}", texts.missing);
    return ErrorT(texts.missingCode, texts.missingMessage, std::move(causes));
  }
  log.Warnf("{}", texts.failed);
  return ErrorT(codes::ErrDBAccessFailed, texts.failedMessage, std::move(causes));
}

// Only a pass of zero rows ends the loop, not a short one: passes of 500, 120 and 0 make three
// calls to `counted`, the last with 0. Rows counted before a failing pass have already been
// reported.
Status DeleteInBatches(const std::function<Result<ExecResult>()>& pass,
                       const std::function<void(std::int64_t)>& counted) {
  for (;;) {
    auto r = pass();
    if (!r.ok()) return r.error();
    counted(r->rowsAffected);
    if (r->rowsAffected == 0) return platform::Ok();
  }
}

Result<Rows> QueryCursor(const SqlDB& database, std::string_view sql, const Args& args,
                         std::string_view caller, std::string_view message, CursorRows kind,
                         std::source_location where) {
  // An uninitialised database returns from WithState before the lambda runs, so that failure is
  // not logged here.
  return WithState(database, [&](const StateRef& state) -> Result<Rows> {
    auto rows = kind == CursorRows::kKeptOnServer ? state->db.QueryKeptOnServer(sql, args)
                                                  : state->db.Query(sql, args);
    if (!rows.ok()) {
      clog::LogFields(clog::mod::kData, clog::op::kRead, where).Debugf("{}: {}", caller, message);
      return platform::New(codes::ErrDBAccessFailed, std::string(message), rows.error());
    }
    return rows;
  });
}

Status PreparedRowImpl(const StateRef& state, std::string_view sql, const Args& args,
                       const std::function<Status(const Row&)>& scan, std::source_location where) {
  auto stmt = state->db.Prepare(sql);
  if (!stmt.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit, where)
        .Errorf("Error while preparing statement  {}\n", stmt.error());
    return stmt.error();
  }
  // The row is scanned while the statement is still in scope, and `scan` gives the only status
  // checked after preparing.
  Status s = scan(stmt->QueryRow(args));
  if (!s.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit, where)
        .Errorf("Error while executing query: {}\n", s.error());
  }
  return s;
}

}  // namespace tessaline::db::journal
