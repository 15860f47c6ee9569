/*
 * Runs the database steps the journals share and turns their failures into errors for the caller,
 * mostly with a log line. InTx and PreparedRowImpl work on a generation the caller already holds,
 * while QueryCursor fetches its own through WithState. DeleteOrNotFound and DeleteInBatches touch
 * no database themselves: they judge outcomes and call back into functions they are given. The
 * `where` arguments are handed on so that log lines can name the place that asked for the work.
 */
#include "src/db/journal.h"

#include <fmt/format.h>

namespace tessaline::db::journal {

namespace clog = platform::clog;
namespace codes = platform::codes;

void LogText::Write(const ErrorT& err, const ErrorT& returned, std::source_location where) const {
  // Checked before formatting, so a default LogText, such as TxTexts::commit, stays silent and
  // costs nothing.
  if (format.empty() || !clog::Enabled(level)) return;
  // The format is known only at run time, so a malformed one throws here instead of failing the
  // build. Braces inside the subject or the errors are printed as they are.
  std::string text = fmt::format(fmt::runtime(format), err, subject, returned);
  clog::LogFields log(module, operation, where);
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
  // The rollback's own result is dropped, so the caller sees why the steps failed.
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

Status DeleteOrNotFound(const Result<ExecResult>& changed, const DeleteTexts& texts,
                        const std::function<bool()>& missing, std::source_location where) {
  clog::LogFields log(texts.module, texts.operation, where);
  // Without `anyRows`, a count of 2 is no success and goes on to the lookup, just as 0 does.
  if (changed.ok() && (texts.anyRows ? changed->rowsAffected >= 1 : changed->rowsAffected == 1)) {
    log.Debugf("{}", texts.done);
    return platform::Ok();
  }
  std::vector<ErrorT> causes;
  if (!changed.ok()) {
    causes.push_back(changed.error());
    if (texts.execFailed) {
      ErrorT out(codes::ErrDBAccessFailed, texts.failedMessage, causes);
      texts.execFailed->Write(changed.error(), out, where);
      return out;
    }
  }
  // Asked only after the change did not succeed, so a successful delete costs no second query.
  if (missing()) {
    log.Debugf("{}", texts.missing);
    return ErrorT(texts.missingCode, texts.missingMessage, std::move(causes));
  }
  // Also reached when the lookup itself broke, if `missing` is built on FailedWith and the error
  // has another code.
  log.Warnf("{}", texts.failed);
  return ErrorT(codes::ErrDBAccessFailed, texts.failedMessage, std::move(causes));
}

// Only a count of 0 ends the loop, not a short pass: counts of 1000, 300 and 0 take three passes,
// and `counted` hears the 0 too.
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
  // The statement lives until this function returns, so `scan` must read the row before it comes
  // back.
  Status s = scan(stmt->QueryRow(args));
  if (!s.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit, where)
        .Errorf("Error while executing query: {}\n", s.error());
  }
  return s;
}

}  // namespace tessaline::db::journal
