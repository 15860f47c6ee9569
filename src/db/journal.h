#pragma once
// The shapes every journal repeats, written once (internal to the layer):
//
//   WithState        the current generation, or the "not initialised" error;
//   InTx             begin, the steps, commit, and a rollback on every other
//                    way out, each failure of the transaction itself reported
//                    with the texts the caller gives;
//   DeleteOrNotFound a statement that should have changed a row, and when it
//                    did not, a lookup that tells "no such row" from "failed".
//
// Log texts are formats of this layer, never outside input: "{0}" stands for
// the error that occurred, "{1}" for the subject (an id) that the caller
// passes as data, and "{2}" for the error handed back.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db::journal {

using StateRef = std::shared_ptr<const DBState>;

// Runs `body` on the current generation; before Init (or after Fini) the
// result is the handle's ErrDBAccessFailed "The database is not initialised".
template <class F>
auto WithState(const SqlDB& database, F&& body) -> std::invoke_result_t<F, const StateRef&> {
  auto state = database.State();
  if (!state.ok()) return state.error();
  return std::forward<F>(body)(*state);
}

// One log line of a failure.
struct LogText {
  LogText() = default;
  LogText(std::string_view module, std::string_view operation, std::string_view format,
          std::string subject = {}, platform::clog::Level level = platform::clog::Level::kError)
      : module(module),
        operation(operation),
        format(format),
        subject(std::move(subject)),
        level(level) {}

  std::string_view module;
  std::string_view operation;
  // Empty: nothing is logged.
  std::string_view format;
  // The value of "{1}".
  std::string subject;
  platform::clog::Level level = platform::clog::Level::kError;

  void Write(const ErrorT& err, const ErrorT& returned,
             std::source_location where = std::source_location::current()) const;
};

// The error handed back instead of the one that occurred, which becomes its
// cause.
struct Coded {
  std::string_view code;
  std::string message;
  ErrorT Wrap(const ErrorT& cause) const { return platform::New(code, message, cause); }
};

// How a transaction's own failures are reported; the steps report theirs.
struct TxTexts {
  LogText begin{platform::clog::mod::kData, platform::clog::op::kInit,
                "Creating a transaction failed, {0}\n"};
  // Absent: the driver's error is returned as it is.
  std::optional<Coded> beginError;
  LogText commit{};
  std::optional<Coded> commitError;
};

// Begins a transaction on the generation, runs `steps` in it and commits.
// When the steps fail their error is returned as it is and the transaction
// is rolled back; a failed begin or commit is logged and returned as `texts`
// say.
Status InTx(const StateRef& state, const TxTexts& texts, const std::function<Status(Tx&)>& steps,
            std::source_location where = std::source_location::current());

// ---- transactions refused by a conflict ----
//
// A Galera cluster certifies a transaction when it commits: when a node has
// already committed a conflicting one, the commit (or, for a transaction the
// replication applier aborted, its next statement) is refused with
// ER_LOCK_DEADLOCK, "WSREP detected deadlock/conflict", and nothing of it was
// applied; InnoDB answers the same for a local deadlock. Such a transaction
// may run again from its start. A transaction whose commit got no answer (a
// lost connection) may have been applied and is never run again: its caller
// settles what happened.

// The bound of the attempts, and the pause before the next one: `base`
// doubled per attempt, up to `cap`, then a random share of it between a half
// and the whole, so that the instances that collided do not collide again.
struct ConflictRetry {
  int attempts = 4;
  std::chrono::milliseconds base{10};
  std::chrono::milliseconds cap{200};
};

// Whether `err` says the server refused the transaction as a deadlock or a
// certification conflict, and no part of it says the connection was lost.
bool RefusedByConflict(const ErrorT& err);
// Whether the transaction that ended with `err` after `attemptsMade`
// attempts (1 after the first) runs again.
bool RetryAfter(const ErrorT& err, int attemptsMade, const ConflictRetry& policy);
// The pause before attempt `attemptsMade` + 1; `unit` in [0, 1) is the
// random draw (tests pass fixed ones).
std::chrono::milliseconds RetryPause(int attemptsMade, const ConflictRetry& policy, double unit);

// Counts the retries and the attempts given up, for /metrics.
void CountConflict(std::string_view operation, bool retried);
// Counts and logs a transaction still refused after its last attempt.
void GiveUp(std::string_view operation, const ErrorT& err, int attemptsMade);
// Logs the conflict and sleeps RetryPause with a fresh draw.
void RetryWait(std::string_view operation, const ErrorT& err, int attemptsMade,
               const ConflictRetry& policy);

// Runs `attempt` until it succeeds, fails otherwise than by a conflict, or
// the attempts are spent; answers its last outcome. `operation` names it in
// the log and the metrics.
template <class F>
auto RetryOnConflict(std::string_view operation, F&& attempt, const ConflictRetry& policy = {})
    -> std::invoke_result_t<F&> {
  for (int made = 1;; ++made) {
    auto outcome = attempt();
    if (outcome.ok()) return outcome;
    const ErrorT& err = outcome.error();
    if (!RetryAfter(err, made, policy)) {
      if (RefusedByConflict(err)) GiveUp(operation, err, made);
      return outcome;
    }
    CountConflict(operation, true);
    RetryWait(operation, err, made, policy);
  }
}

// InTx, run again from its begin while RetryOnConflict allows.
Status InTxRetried(std::string_view operation, const StateRef& state, const TxTexts& texts,
                   const std::function<Status(Tx&)>& steps,
                   std::source_location where = std::source_location::current());

// The texts of a statement that should have changed a row of a keyed table.
struct DeleteTexts {
  std::string_view module = platform::clog::mod::kPolicy;
  std::string_view operation = platform::clog::op::kDelete;
  // Debug after the change.
  std::string done;
  // When set, a failed statement is reported at once with this line and
  // `failedMessage` (the driver's error as cause); otherwise it goes to the
  // lookup like a statement that changed nothing.
  std::optional<LogText> execFailed;
  // At least one changed row is success; otherwise exactly one.
  bool anyRows = false;
  // Debug when the lookup finds no row; the error has `missingCode` and
  // `missingMessage`.
  std::string missing;
  std::string_view missingCode;
  std::string missingMessage;
  // Warning when the row exists but nothing changed; ErrDBAccessFailed with
  // `failedMessage`.
  std::string failed;
  std::string failedMessage = "Error occurred during DB access for delete";
};

// `changed` is the statement's outcome; `missing` looks the row up and says
// whether it does not exist. The statement's error, if any, is the cause of
// either failure.
Status DeleteOrNotFound(const Result<ExecResult>& changed, const DeleteTexts& texts,
                        const std::function<bool()>& missing,
                        std::source_location where = std::source_location::current());

// Where a cursor's rows wait to be read (see DB::QueryKeptOnServer).
enum class CursorRows { kStreamed, kKeptOnServer };

// A cursor of the journals: a failure is logged at debug under DATA / READ
// as "<caller>: <message>" and answered as ErrDBAccessFailed <message> with
// the driver's error as cause.
Result<Rows> QueryCursor(const SqlDB& database, std::string_view sql, const Args& args,
                         std::string_view caller, std::string_view message,
                         CursorRows rows = CursorRows::kStreamed,
                         std::source_location where = std::source_location::current());

// One row of a statement prepared for this call and closed after it. A
// failure is logged under DATA / INIT ("Error while preparing statement"
// or "Error while executing query") and answered as the driver's error.
Status PreparedRowImpl(const StateRef& state, std::string_view sql, const Args& args,
                       const std::function<Status(const Row&)>& scan, std::source_location where);
template <class... T>
Status PreparedRow(const StateRef& state, std::string_view sql, const Args& args, T&... dest) {
  return PreparedRowImpl(
      state, sql, args, [&](const Row& row) { return row.Scan(dest...); },
      std::source_location::current());
}

// Repeats a bounded delete until a pass deletes nothing, telling `counted`
// each pass's count; the first failure is answered as it is.
Status DeleteInBatches(const std::function<Result<ExecResult>()>& pass,
                       const std::function<void(std::int64_t)>& counted);

// A lookup for DeleteOrNotFound: true when `found` failed with `code`.
template <class T>
bool FailedWith(const Result<T>& found, std::string_view code) {
  return !found.ok() && found.error().Is(code);
}

}  // namespace tessaline::db::journal
