// The core sequence of the schema step: object, chunk, file (with the file
// status monitor) and metadata journals, in this order, each referring to the
// one before. Each step ends by preparing the statements its journal keeps.

#include <fmt/format.h>

#include <initializer_list>

#include "src/db/schema.h"
#include "src/db/schema_statements.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::New;
using platform::Ok;

bool IsMSSQL(const DBState& s) { return s.dbType == DatastoreMSSQL; }

// Executes one statement for its effect: the result of Exec is dropped and only its error is
// passed on, unwrapped, so the caller decides whether to wrap, log or ignore it.
Status Run(const DBState& s, std::string_view sql) {
  auto r = s.db.Exec(sql);
  if (!r.ok()) return r.error();
  return Ok();
}

// MSSQL index statements of one table: in order, stopping at the first
// failure.
Status RunAll(const DBState& s, const std::vector<std::string>& statements) {
  // An empty list counts as success. Indexes created before a failing one stay in place, and since
  // each statement first looks for its index, a repeated start skips those and goes on with the
  // rest.
  for (const auto& sql : statements) {
    if (Status r = Run(s, sql); !r.ok()) return r;
  }
  return Ok();
}

// MSSQL needs these triggers to move the time column on updates, where the MySQL tables use ON
// UPDATE CURRENT_TIMESTAMP. The create runs only after a successful drop, and neither error
// reaches the caller, so the step goes on even if the table ends up without its trigger.
void ReplaceTriggerIgnoringFailure(const DBState& s, const schema::Trigger& t) {
  if (Run(s, t.drop).ok()) (void)Run(s, t.create);
}

// The catalog query that finds a cascading foreign key left on the file
// journal by older versions. MySQL's INFORMATION_SCHEMA spans every database
// of the server, so there the query is held to the current database: a
// constraint of another database's table must not be dropped here.
std::string CascadeConstraintQuery(DatastoreType t) {
  // The base text has to end inside its WHERE clause and to call its tables ref and tab, because
  // the MySQL condition is appended with a leading "and" and uses both aliases.
  std::string sql(schema::kFileCascadeConstraintQuery);
  if (t == DatastoreMySQL) {
    sql += " and ref.CONSTRAINT_SCHEMA=DATABASE() and tab.TABLE_SCHEMA=DATABASE()";
  }
  return sql;
}

}  // namespace

Status initObjectJournal(DBState& s) {
  auto policy = [] { return clog::LogFields(clog::mod::kPolicy, clog::op::kInit); };
  if (Status r = Run(s, schema::CreateObjectJournal(s.dbType)); !r.ok()) {
    policy().Debugf("Init Object journal failed, {}\n", r.error());
    return New(codes::ErrInitDBFailed, "Init Object journal failed", r.error());
  }
  if (!IsMSSQL(s)) {
    if (Status r = Run(s, schema::kAlterObjectUseCount); !r.ok()) {
      policy().Debugf("Alter Object journal failed, {}\n", r.error());
      return New(codes::ErrInitDBFailed, "Alter Object journal failed", r.error());
    }
  } else if (Status r = RunAll(s, schema::ObjectIndexes()); !r.ok()) {
    policy().Debugf("Init Object journal failed, {}\n", r.error());
    return New(codes::ErrInitDBFailed, "Init Object journal failed", r.error());
  }
  if (Status r = KeepAll(s, kObjectKept); !r.ok()) {
    policy().Debugf("{}\n", r.error().Message());
    return r;
  }
  return Ok();
}

Status initChunkJournal(DBState& s) {
  auto data = [] { return clog::LogFields(clog::mod::kData, clog::op::kInit); };
  std::string create = schema::CreateChunkJournal(s.dbType);
  if (Status r = Run(s, create); !r.ok()) {
    data().Errorf("Init Chunk journal failed, {}\n", r.error());
    return New(
        codes::ErrInitDBFailed,
        fmt::format("Error preparing statement for inserting to chunk table, query: {}", create),
        r.error());
  }
  if (IsMSSQL(s)) ReplaceTriggerIgnoringFailure(s, schema::ChunkJournalTimeTrigger());
  if (Status r = KeepAll(s, kChunkKept); !r.ok()) {
    data().Errorf("{}", r.error().Message());
    return r;
  }
  return Ok();
}

Status initFileJournal(DBState& s) {
  auto data = [] { return clog::LogFields(clog::mod::kData, clog::op::kInit); };
  if (Status r = Run(s, schema::CreateFileJournal(s.dbType)); !r.ok()) {
    data().Errorf("Init File journal failed, {}\n", r.error());
    return r;
  }
  // A cascading foreign key of older versions would let a chunk row go while
  // a file still names it: replace it with a plain one.
  std::string constraint;
  Status found = s.db.QueryRow(CascadeConstraintQuery(s.dbType)).Scan(constraint);
  if (!found.ok() && !IsNoRows(found.error())) {
    data().Errorf("Alter File journal failed to find constraint to drop, {}\n", found.error());
    return found;
  }
  if (found.ok()) {
    data().Debugf("Constraint to drop be dropped {}\n", constraint);
    if (Status r = Run(s, schema::DropFileConstraint(s.dbType, constraint)); !r.ok()) {
      data().Errorf("Alter File journal drop failed, {}\n", r.error());
      return r;
    }
    if (Status r = Run(s, schema::kAddFileForeignKey); !r.ok()) {
      data().Errorf("Alter File journal add failed, {}\n", r.error());
      return r;
    }
  }
  if (Status r = Run(s, schema::RenameFileOffset(s.dbType)); !r.ok()) {
    data().Debugf(
        "Alter File journal offset chunk failed, maybe column has been already altered, "
        "{}\n",
        r.error());
  }
  if (IsMSSQL(s)) {
    if (Status r = RunAll(s, schema::FileIndexes()); !r.ok()) {
      data().Debugf("Init File journal failed, {}\n", r.error());
      return New(codes::ErrInitDBFailed, "Init File journal failed", r.error());
    }
  }
  if (Status r = Run(s, schema::CreateFileStatusMonitor(s.dbType)); !r.ok()) {
    clog::LogFields(clog::mod::kMdata, clog::op::kInit)
        .Errorf("Init File Monitors failed, {}\n", r.error());
    return r;
  }
  for (const KeptTable* table : {&kFileKept, &kMonitorKept}) {
    if (Status r = KeepAll(s, *table); !r.ok()) {
      data().Errorf("{}", r.error());
      return r;
    }
  }
  return Ok();
}

Status initMetadataJournal(DBState& s) {
  auto data = [](const ErrorT& err) {
    return clog::LogFields(clog::mod::kData, clog::op::kInit, err);
  };
  if (Status r = Run(s, schema::CreateMetadataJournal(s.dbType)); !r.ok()) {
    data(r.error()).Errorf("Metadata journal Initialization failed");
    return New(codes::ErrInitDBFailed, "Init Metadata journal failed", r.error());
  }
  if (Status r = Run(s, schema::AlterMetadataJournal(s.dbType)); !r.ok()) {
    data(r.error()).Errorf("Metadata journal Initialization failed");
    return New(codes::ErrInitDBFailed, "Error altering core_metadata_journal", r.error());
  }
  if (IsMSSQL(s)) ReplaceTriggerIgnoringFailure(s, schema::MetadataJournalTimeTrigger());
  for (const KeptTable* table : {&kMetadataKept, &kFileMetadataKept}) {
    if (Status r = KeepAll(s, *table); !r.ok()) {
      data(r.error()).Errorf("Metadata journal Initialization failed");
      return r;
    }
  }
  return Ok();
}

// Expects the engine tables to exist already. It stops at the first failing step and returns that
// step's status as it is; tables created and slots filled by earlier steps remain.
Status initCoreJournals(DBState& s) {
  auto database = [] { return clog::LogFields(clog::mod::kDatabase, clog::op::kInit); };
  struct Step {
    Status (*run)(DBState&);
    std::string_view name;
  };
  // The order follows the foreign keys: chunk refers to object, and file refers to chunk. The name
  // is used for the log lines only.
  constexpr Step steps[] = {{initObjectJournal, "Object"},
                            {initChunkJournal, "Chunk"},
                            {initFileJournal, "File"},
                            {initMetadataJournal, "Metadata"}};
  for (const auto& step : steps) {
    if (Status r = step.run(s); !r.ok()) {
      database().Errorf("Init {} journal failed, {}\n", step.name, r.error());
      return r;
    }
    database().Debugf("Init {} journal succeeded\n", step.name);
  }
  return Ok();
}

}  // namespace tessaline::db
