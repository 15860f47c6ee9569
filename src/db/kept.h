#pragma once
// The statements a journal keeps prepared for the life of a generation.
//
// A journal declares them beside its code, in one table for each schema step
// that prepares some; an entry holds the text and the message of a refused
// prepare:
//
//   const struct : KeptTable {
//     Kept insert{this, "INSERT INTO policy_agents ...",
//                 "Error preparing statement for inserting to agents table, query: {}"};
//   } kKept{};
//
// runs one as `state->kept[kKept.insert].Exec(...)`, and names the table in
// schema.h for the step that creates what its statements read. That step
// prepares the entries in order (KeepAll); the generation drops them all
// with its pool.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/db/conn_settings.h"
#include "src/db/sql.h"

namespace tessaline::db {

// The text of a kept statement: one for both dialects, or one per dialect.
class KeptText {
 public:
  KeptText(const char* both) : both_(both) {}
  KeptText(std::string_view both) : both_(both) {}
  KeptText(std::string both) : both_(std::move(both)) {}
  template <class F>
  requires std::is_invocable_v<const F&, DatastoreType> KeptText(F forDialect)
      : forDialect_([f = std::move(forDialect)](DatastoreType t) { return std::string(f(t)); }) {}

  std::string For(DatastoreType t) const { return forDialect_ ? forDialect_(t) : both_; }

 private:
  std::string both_;
  std::function<std::string(DatastoreType)> forDialect_;
};

// When a kept statement is first prepared.
enum class KeptWhen {
  // By its schema step, so that a text the server refuses fails Init.
  kAtInit,
  // On its first use on each connection (a statement of the upload path,
  // or one that only some operations run).
  kOnFirstUse,
};

class KeptTable;

// One kept statement of a journal. Entries are members of their table and
// are prepared in the order they are declared.
class Kept {
 public:
  // `failure` is the message of ErrInitDBFailed when the server refuses the
  // text: "{}" (or "{0}") stands for the text, "{1}" for the server's error.
  Kept(KeptTable* table, KeptText sql, std::string_view failure);
  Kept(KeptTable* table, KeptText sql, KeptWhen when);
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  const KeptText& sql() const { return sql_; }
  std::string_view failure() const { return failure_; }
  KeptWhen when() const { return when_; }
  // Where a generation keeps this statement (KeptStatements).
  std::size_t slot() const { return slot_; }

 private:
  KeptText sql_;
  std::string_view failure_;
  KeptWhen when_ = KeptWhen::kAtInit;
  std::size_t slot_;
};

// The kept statements of one journal that one schema step prepares.
class KeptTable {
 public:
  KeptTable() = default;
  KeptTable(const KeptTable&) = delete;
  KeptTable& operator=(const KeptTable&) = delete;

  const std::vector<const Kept*>& entries() const { return entries_; }

 private:
  friend class Kept;
  std::vector<const Kept*> entries_;
};

// A generation's kept statements, by declaration.
class KeptStatements {
 public:
  // Every declared statement once Init has succeeded: each table is handed
  // to a step. An empty one (a table no step prepared) cannot run.
  const KeptStmt& operator[](const Kept& k) const;
  void Set(const Kept& k, KeptStmt stmt);

 private:
  std::vector<KeptStmt> slots_;
};

}  // namespace tessaline::db
