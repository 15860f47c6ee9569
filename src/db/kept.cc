/*
 * Gives declared statements a process-wide slot number and enters them in their table; KeepAll
 * later turns a table into statements held by one generation. The slot links the two: Set stores
 * at it and operator[] reads there. A declaration must therefore be constructed before KeepAll
 * walks its table.
 */
#include "src/db/kept.h"

#include <fmt/format.h>

#include "src/db/schema.h"
#include "src/platform/error_codes.h"

namespace tessaline::db {
namespace {

// Every declaration takes the next slot as its journal's table is built,
// before main.
std::size_t NextSlot() {
  static std::size_t next = 0;
  return next++;
}

}  // namespace

Kept::Kept(KeptTable* table, KeptText sql, std::string_view failure)
    : sql_(std::move(sql)), failure_(failure), slot_(NextSlot()) {
  table->entries_.push_back(this);
}

Kept::Kept(KeptTable* table, KeptText sql, KeptWhen when)
    : sql_(std::move(sql)), when_(when), slot_(NextSlot()) {
  table->entries_.push_back(this);
}

const KeptStmt& KeptStatements::operator[](const Kept& k) const {
  static const KeptStmt kNone;
  return k.slot() < slots_.size() ? slots_[k.slot()] : kNone;
}

void KeptStatements::Set(const Kept& k, KeptStmt stmt) {
  // Slots run across all tables, so storing slot 7 first grows the vector to 8 and leaves 0 to 6
  // empty.
  if (k.slot() >= slots_.size()) slots_.resize(k.slot() + 1);
  slots_[k.slot()] = std::move(stmt);
}

Status KeepAll(DBState& s, const KeptTable& table) {
  for (const Kept* k : table.entries()) {
    std::string sql = k->sql().For(s.dbType);
    if (k->when() == KeptWhen::kOnFirstUse) {
      s.kept.Set(*k, s.db.KeepLazily(std::move(sql)));
      continue;
    }
    // Not moved, since the failure message below still needs the text.
    auto stmt = s.db.Keep(sql);
    if (!stmt.ok()) {
      return platform::New(platform::codes::ErrInitDBFailed,
                           fmt::format(fmt::runtime(k->failure()), sql, stmt.error()),
                           stmt.error());
    }
    s.kept.Set(*k, std::move(*stmt));
  }
  return platform::Ok();
}

}  // namespace tessaline::db
