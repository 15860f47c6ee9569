// The core sequence of the schema step: object, chunk, file (with the file
// status monitor) and metadata journals, in this order, each referring to the
// one before. Each step ends by preparing the statements its journal keeps.

#include <fmt/format.h>

#include "src/db/journal_texts.h"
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

// First of the core steps, yet it depends on the engine tables: source refers to policy_tiers and
// target to policy_cloudaccounts, so the create is refused while those are absent. It creates,
// then migrates or indexes, and prepares last, so that the statements meet the final layout.
Status initObjectJournal(DBState& s) {
  auto policy = [] { return clog::LogFields(clog::mod::kPolicy, clog::op::kInit); };
  if (Status r = Run(s, schema::CreateObjectJournal(s.dbType)); !r.ok()) {
    policy().Debugf("Init Object journal failed, {}\n", r.error());
    return New(codes::ErrInitDBFailed, "Init Object journal failed", r.error());
  }
  // MySQL declares its indexes inside CREATE TABLE and needs only the use count statement here.
  // MSSQL skips that statement and gets its indexes one by one instead.
  if (!IsMSSQL(s)) {
    if (Status r = Run(s, schema::kAlterObjectUseCount); !r.ok()) {
      policy().Debugf("Alter Object journal failed, {}\n", r.error());
      return New(codes::ErrInitDBFailed, "Alter Object journal failed", r.error());
    }
  } else if (Status r = RunAll(s, schema::ObjectIndexes()); !r.ok()) {
    policy().Debugf("Init Object journal failed, {}\n", r.error());
    return New(codes::ErrInitDBFailed, "Init Object journal failed", r.error());
  }
  auto lookup = s.db.Keep("SELECT target,bucket FROM core_object_journal WHERE objectid = ?");
  if (!lookup.ok()) {
    policy().Debugf("Prepared statement for querying from object journal failed {}\n",
                    lookup.error());
    return New(
        codes::ErrInitDBFailed,
        "Prepared statement for querying from object journal failed " + lookup.error().Error(),
        lookup.error());
  }
  s.kept.objectLookup = std::move(*lookup);
  // KeepLazily hands back no result to check, so a problem with this text does not fail the step,
  // unlike the lookup and the delete, which go through Keep.
  s.kept.objectInsert = s.db.KeepLazily(std::string(sqltext::kObjectInsert));
  auto remove = s.db.Keep(std::string(sqltext::kObjectDelete));
  if (!remove.ok()) {
    policy().Debugf("Prepared statement for deleting from object journal failed {}\n",
                    remove.error());
    return New(
        codes::ErrInitDBFailed,
        "Prepared statement for deleting from object journal failed " + remove.error().Error(),
        remove.error());
  }
  s.kept.objectDelete = std::move(*remove);
  s.kept.unusedObjectDelete = s.db.KeepLazily(std::string(sqltext::kUnusedObjectDelete));
  return Ok();
}

// Has to follow the object step, because objectid refers to core_object_journal. If the second
// lookup is refused, the step fails with chunkToObject already set and chunkInsert untouched.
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
  // The trigger is defined on core_chunk_journal, so it can only be put in place once the table
  // exists.
  if (IsMSSQL(s)) ReplaceTriggerIgnoringFailure(s, schema::ChunkJournalTimeTrigger());
  const std::string texts[] = {
      "SELECT core_object_journal.objectid, core_object_journal.target, "
      "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
      "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
      "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
      "= ?",
      std::string(sqltext::ChunkToObjectWithTime(s.dbType)),
  };
  // Texts and slots are paired by index: 0 is the plain lookup, 1 the one whose text depends on
  // the server type. A further lookup needs an entry in both arrays and a larger loop bound.
  KeptStmt* slots[] = {&s.kept.chunkToObject, &s.kept.chunkToObjectWithTime};
  for (std::size_t i = 0; i < 2; ++i) {
    auto stmt = s.db.Keep(texts[i]);
    if (!stmt.ok()) {
      std::string message =
          fmt::format(" Prepared statement for querying from chunk and object journal failed, {}",
                      stmt.error());
      data().Errorf("{}", message);
      return New(codes::ErrInitDBFailed, message, stmt.error());
    }
    *slots[i] = std::move(*stmt);
  }
  s.kept.chunkInsert = s.db.KeepLazily(std::string(sqltext::kChunkInsert));
  return Ok();
}

// The order is create, replace the foreign key, rename the column, index, create the monitor
// table, prepare. Errors from the create, the key replacement, the monitor table and the
// fileChunks statement go back as the database reported them; the index and the other statement
// failures carry ErrInitDBFailed.
Status initFileJournal(DBState& s) {
  auto data = [] { return clog::LogFields(clog::mod::kData, clog::op::kInit); };
  if (Status r = Run(s, schema::CreateFileJournal(s.dbType)); !r.ok()) {
    data().Errorf("Init File journal failed, {}\n", r.error());
    return r;
  }
  // A cascading foreign key of older versions would let a chunk row go while
  // a file still names it: replace it with a plain one.
  std::string constraint;
  // There are three outcomes: a name means a cascading key has to be replaced, no rows is the
  // normal case on a current layout, and any other error stops the step, because the layout is
  // then unknown.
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
    // The plain key refuses the delete of a chunk row that a file row still names. It thereby also
    // holds back the delete of the object behind that chunk, since that delete cascades to the
    // chunk row.
    if (Status r = Run(s, schema::kAddFileForeignKey); !r.ok()) {
      data().Errorf("Alter File journal add failed, {}\n", r.error());
      return r;
    }
  }
  // A table made by CreateFileJournal has no offset column, and a migrated one has lost it, so
  // failure is the usual result and is only logged. The rename must come before the fileChunks
  // statement below, which reads chunkoffset.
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
  // The monitor table has no foreign key and could be created at any point, as long as it exists
  // before monitorDelete is prepared below.
  if (Status r = Run(s, schema::CreateFileStatusMonitor(s.dbType)); !r.ok()) {
    clog::LogFields(clog::mod::kMdata, clog::op::kInit)
        .Errorf("Init File Monitors failed, {}\n", r.error());
    return r;
  }
  auto chunks = s.db.Keep("SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?");
  if (!chunks.ok()) {
    data().Errorf("Prepared statement for retrieving from file journal failed, {}\n",
                  chunks.error());
    return chunks.error();
  }
  s.kept.fileChunks = std::move(*chunks);
  auto time = s.db.Keep(std::string(sqltext::FileTime(s.dbType)));
  if (!time.ok()) {
    std::string message =
        fmt::format(" Prepared statement for querying from file journal failed, {}", time.error());
    data().Errorf("{}", message);
    return New(codes::ErrInitDBFailed, message, time.error());
  }
  s.kept.fileTime = std::move(*time);
  // KeepAll fills the slots in list order, so a refused monitorDelete leaves fileDelete already
  // set. These failure texts contain no "{}", so the statement text does not appear in the
  // message.
  if (Status r = KeepAll(s, {{&KeptStatements::fileDelete, std::string(sqltext::kFileDelete),
                              "Prepared statement for deleting from file journal failed"},
                             {&KeptStatements::monitorDelete, std::string(sqltext::kMonitorDelete),
                              "Prepared statement for deleting from file monitor failed"}});
      !r.ok()) {
    data().Errorf("{}", r.error());
    return r;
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
  // Adds isSHVProcessed to tables that predate it. On a table just created the guard finds the
  // column and nothing changes.
  if (Status r = Run(s, schema::AlterMetadataJournal(s.dbType)); !r.ok()) {
    data(r.error()).Errorf("Metadata journal Initialization failed");
    return New(codes::ErrInitDBFailed, "Error altering core_metadata_journal", r.error());
  }
  if (IsMSSQL(s)) ReplaceTriggerIgnoringFailure(s, schema::MetadataJournalTimeTrigger());
  // The two writers bind in different orders: the insert takes fileid first and then source,
  // parentid, name, isfile and metadata, while the update takes those five first and fileid last.
  // Neither names isSHVProcessed or time, so a new row gets the column defaults for both.
  Status kept = KeepAll(
      s, {{&KeptStatements::metadataInsert,
           "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           "Prepared statement for inserting into metadata journal failed"},
          {&KeptStatements::metadataRead,
           "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE "
           "fileid = ?",
           "Prepared statement for querying from metadata journal failed"},
          {&KeptStatements::metadataUpdate,
           "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? "
           "WHERE fileid=?",
           "Prepared statement for updating into metadata journal failed"},
          {&KeptStatements::metadataNameCheck,
           "SELECT name FROM core_metadata_journal WHERE fileid = ?",
           "Prepared statement for checking fileid from metadata journal failed"},
          {&KeptStatements::metadataDelete, std::string(sqltext::kMetadataDelete),
           "Prepared statement for deleting from metadata journal failed"},
          {&KeptStatements::chunkOwners, std::string(sqltext::kChunkOwners),
           "Prepared statement for querying the files of a chunk failed"}});
  if (!kept.ok()) {
    data(kept.error()).Errorf("Metadata journal Initialization failed");
    return kept;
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

// Puts an empty KeptStmt into the seventeen slots that the four steps fill, the lazily kept ones
// included. A statement added to a step needs a line here as well, or its slot still holds the old
// handle after this call.
void finiCoreJournals(DBState& s) {
  // Object, chunk, file and metadata: their statements go with the pool.
  s.kept.objectLookup = KeptStmt();
  s.kept.objectInsert = KeptStmt();
  s.kept.chunkInsert = KeptStmt();
  s.kept.chunkToObject = KeptStmt();
  s.kept.chunkToObjectWithTime = KeptStmt();
  s.kept.fileChunks = KeptStmt();
  s.kept.fileTime = KeptStmt();
  s.kept.metadataInsert = KeptStmt();
  s.kept.metadataRead = KeptStmt();
  s.kept.metadataUpdate = KeptStmt();
  s.kept.metadataNameCheck = KeptStmt();
  s.kept.objectDelete = KeptStmt();
  s.kept.unusedObjectDelete = KeptStmt();
  s.kept.fileDelete = KeptStmt();
  s.kept.monitorDelete = KeptStmt();
  s.kept.metadataDelete = KeptStmt();
  s.kept.chunkOwners = KeptStmt();
}

}  // namespace tessaline::db
