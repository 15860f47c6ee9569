// The chunk and object journals: which object holds each stored chunk, where
// each object lives, how it is encrypted and how many live references it has.
//
// Transactions: an operation that opens its own transaction holds it in a
// Tx, which rolls back when it is left uncommitted on any path out; the
// operations ending in withTx run inside the caller's transaction and never
// commit or roll back.

#include <fmt/format.h>

#include <algorithm>

#include "src/db/journal.h"
#include "src/db/journal_texts.h"
#include "src/db/schema.h"
#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using journal::InTx;
using journal::InTxRetried;
using journal::PreparedRow;
using journal::QueryCursor;
using journal::RefusedByConflict;
using journal::RetryOnConflict;
using journal::StateRef;
using journal::TxTexts;
using journal::WithState;
using platform::New;
using platform::Ok;

// Writes the count it is given, whatever the row holds, unlike DecrementUseCount, which works from
// the stored value. The caller must have worked out the new total.
constexpr std::string_view kUseCountUpdate =
    "UPDATE core_object_journal SET usecount = ? WHERE objectid = ?";
constexpr std::string_view kObjectIdOfChunk =
    "SELECT objectid FROM core_chunk_journal where chunkid = ?";
constexpr std::string_view kObjectDetails =
    "SELECT objectid, target, bucket, size FROM core_object_journal WHERE objectid = ?";
// The same content counts as the same object only within one source, target and bucket; a matching
// hash elsewhere is not found.
constexpr std::string_view kObjectByChecksum =
    "SELECT objectid, usecount FROM core_object_journal WHERE source = ? AND target = ? AND "
    "bucket = ? AND hash = ?";
constexpr std::string_view kUseCountOfChunk =
    "SELECT core_object_journal.usecount FROM core_chunk_journal INNER JOIN core_object_journal "
    "ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";
// Yields one row per chunk, not per object: an object with count 0 and three chunk rows comes back
// three times with the same object id. An object without a chunk row does not appear.
constexpr std::string_view kUnusedChunks =
    "SELECT core_chunk_journal.chunkid,core_chunk_journal.objectid FROM core_chunk_journal INNER "
    "JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_object_journal.usecount=0";
// There is no condition on the use count, so live and released chunks of the tier both come back.
constexpr std::string_view kChunksOfTier =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal "
    "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid "
    "WHERE core_object_journal.source = ?";
constexpr std::string_view kObjectsOfTier =
    "SELECT objectid FROM core_object_journal WHERE source = ?";

// Tier-wide deletes work in batches of this many rows.
constexpr std::int64_t kForceDeleteBatch = 20000;

// Statements on core_object_journal, reached through state->kept by these members.
const struct : KeptTable {
  Kept lookup{this, "SELECT target,bucket FROM core_object_journal WHERE objectid = ?",
              "Prepared statement for querying from object journal failed {1}"};
  // The insert of the upload path.
  Kept insert{this, sqltext::kObjectInsert, KeptWhen::kOnFirstUse};
  // Once per object of a tier clean-up.
  Kept remove{this, "DELETE from core_object_journal  where objectid = ? ",
              "Prepared statement for deleting from object journal failed {1}"};
  // The sweep's delete of one released object: an object whose use count
  // rose again stays.
  Kept removeUnused{this, "DELETE FROM core_object_journal WHERE objectid = ? AND usecount = 0",
                    KeptWhen::kOnFirstUse};
} kObjects{};

constexpr std::string_view kChunkToObjectFailure =
    " Prepared statement for querying from chunk and object journal failed, {1}";
// The two lookups differ in one column: the one with the time has it between usecount and size.
// Their Scan calls read by position and cannot be exchanged.
const struct : KeptTable {
  Kept toObject{this,
                "SELECT core_object_journal.objectid, core_object_journal.target, "
                "core_object_journal.bucket, core_object_journal.enckey, "
                "core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal "
                "INNER JOIN core_object_journal ON "
                "core_chunk_journal.objectid=core_object_journal.objectid WHERE "
                "core_chunk_journal.chunkid = ?",
                kChunkToObjectFailure};
  Kept toObjectWithTime{this, sqltext::ChunkToObjectWithTime, kChunkToObjectFailure};
  // The insert of the upload path.
  Kept insert{this, sqltext::kChunkInsert, KeptWhen::kOnFirstUse};
} kChunks{};

// As a default argument, the position is taken at the call; a helper that logs for its own caller,
// such as ChunkRetrievalError, passes its position on explicitly.
clog::LogFields Log(std::string_view module, std::string_view operation,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(module, operation, where);
}

}  // namespace

// These references give the tables above, whose types are unnamed and local, a name of the base
// type outside the anonymous namespace. The code here uses kObjects and kChunks, whose members it
// needs as indexes.
const KeptTable& kObjectKept = kObjects;
const KeptTable& kChunkKept = kChunks;

namespace sqltext {

// Both texts return the chunk's time in UTC. On SQL Server the current offset of the server is
// added: at UTC+2, GETDATE is 7200 seconds ahead of GETUTCDATE, the difference is -7200, and a
// stored 14:00 becomes 12:00. MySQL converts from the session's time zone instead. The column
// order must stay the same in both, since one Scan reads either.
std::string_view ChunkToObjectWithTime(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT core_object_journal.objectid, core_object_journal.target, "
           "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
           "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), "
           "CAST(core_chunk_journal.time "
           "as datetime)), core_object_journal.size FROM core_chunk_journal INNER JOIN "
           "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
           "core_chunk_journal.chunkid = ?";
  }
  return "SELECT core_object_journal.objectid, core_object_journal.target, "
         "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
         "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), "
         "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
         "core_chunk_journal.objectid=core_object_journal.objectid WHERE "
         "core_chunk_journal.chunkid = ?";
}

// The chunk id leads through the join to the object whose count drops, as the count is kept per
// object and not per chunk. A chunk without a row changes nothing and raises no error.
std::string_view DecrementUseCount(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER "
           "JOIN core_chunk_journal CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?";
  }
  return "UPDATE core_object_journal INNER JOIN core_chunk_journal ON "
         "core_chunk_journal.objectid=core_object_journal.objectid SET "
         "core_object_journal.usecount = core_object_journal.usecount - 1 WHERE "
         "core_chunk_journal.chunkid = ?";
}

// A plain read may answer from an older row version while another transaction is writing the row.
// Both hints make the read take a shared lock, so it waits for that transaction and sees how it
// ended.
std::string_view ChunkRowLocked(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT objectid FROM core_chunk_journal WITH (READCOMMITTEDLOCK) WHERE chunkid = ?";
  }
  return "SELECT objectid FROM core_chunk_journal WHERE chunkid = ? LOCK IN SHARE MODE";
}

// SQL Server takes the row limit at the front, in parentheses because it is a parameter, and MySQL
// takes it at the end. The placeholders therefore change places, and ForceDeleteArgs must change
// together with these texts.
std::string_view ForceDeleteObjects(DatastoreType t) {
  if (t == DatastoreMSSQL) return "DELETE TOP(?) FROM core_object_journal WHERE source = ?";
  return "DELETE FROM core_object_journal WHERE source = ? LIMIT ?";
}

// For tier 7 and a limit of 20000 this binds (20000, 7) on SQL Server and (7, 20000) on MySQL.
// Both are integers, so a wrong order would not be refused but would delete by the wrong tier.
Args ForceDeleteArgs(DatastoreType t, std::uint32_t tier, std::int64_t limit) {
  if (t == DatastoreMSSQL) return MakeArgs(limit, tier);
  return MakeArgs(tier, limit);
}

// For n = 3 the list reads "(?,?,?)". n must be at least 1, because an empty IN list is not valid
// SQL on either server; ExistingObjectIDs keeps to this by never asking for an empty part.
std::string ObjectIDsIn(std::size_t n) {
  std::string sql = "SELECT objectid FROM core_object_journal WHERE objectid IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return sql;
}

}  // namespace sqltext

// ---- recording ----

namespace {

// The transaction texts of the two recording operations.
TxTexts RecordingTexts() {
  // Only a failing commit gets a text of its own, with the error as {0}; the other steps keep the
  // defaults of TxTexts.
  TxTexts t;
  t.commit = {clog::mod::kData, clog::op::kCreate,
              "Commiting a transaction for adding into object and chunk journal failed, Err: "
              "{0}\n"};
  return t;
}

}  // namespace

// Both rows are written in one transaction, so a chunk is never recorded without its object, nor a
// new object without the chunk that uses it. The object goes first because the chunk row refers to
// it. A failure in either step is returned from the body, which leaves the transaction uncommitted
// and so undoes the other step.
Status SqlDB::AddtoObjectandChunkJournal(const UUID& chunkID, const UUID& objectID,
                                         std::uint32_t source, std::uint32_t target,
                                         std::string_view bucket, std::int64_t size,
                                         std::string_view hash, std::int64_t keyID) const {
  return WithState(*this, [&](const StateRef& state) {
    // The ids are new and nothing was applied when a conflict refused it.
    return InTxRetried("Recording a chunk", state, RecordingTexts(), [&](Tx& tx) -> Status {
      if (Status s =
              AddtoObjectJournalwithTx(tx, objectID, source, target, bucket, size, hash, keyID);
          !s.ok()) {
        Log(clog::mod::kData, clog::op::kCreate)
            .Errorf("Adding an entry with objectid: {} to object journal failed, Err: {}\n",
                    objectID.String(), s.error());
        return s;
      }
      if (Status s = AddtoChunkJournalwithTx(tx, chunkID, objectID); !s.ok()) {
        Log(clog::mod::kData, clog::op::kCreate)
            .Errorf("Adding an entry with chunkid: {} to chunk journal failed, Err: {}\n",
                    chunkID.String(), s.error());
        return s;
      }
      return Ok();
    });
  });
}

Status SqlDB::AddtoObjectJournalwithTx(Tx& tx, const UUID& objectID, std::uint32_t source,
                                       std::uint32_t target, std::string_view bucket,
                                       std::int64_t size, std::string_view hash,
                                       std::int64_t keyID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // The final 1 is the use count the object starts with: the chunk recorded along with it is its
    // one reference. The kept statement is run through tx so that the insert belongs to the
    // caller's transaction.
    auto r = tx.ExecKept(state->kept[kObjects.insert],
                         MakeArgs(objectID.String(), source, target, bucket, size, hash, keyID, 1));
    if (!r.ok()) {
      Log(clog::mod::kPolicy, clog::op::kCreate)
          .Errorf("Inserting an entry with objectid: {} to object journal failed, {}\n",
                  objectID.String(), r.error());
      return New(codes::ErrDBAccessFailed, "Init Object journal failed", r.error());
    }
    return Ok();
  });
}

// A failure has its own code, ErrAddingChunkFailed, so a caller can tell it from a failed object
// insert, which gives ErrDBAccessFailed. The deduplication path uses this too, to add a further
// chunk to an object that is already stored.
Status SqlDB::AddtoChunkJournalwithTx(Tx& tx, const UUID& chunkID, const UUID& objectID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto r =
        tx.ExecKept(state->kept[kChunks.insert], MakeArgs(chunkID.String(), objectID.String()));
    if (!r.ok()) {
      std::string message =
          fmt::format("Inserting an entry with chunkid: {} to chunk journal failed, {}",
                      chunkID.String(), r.error());
      Log(clog::mod::kData, clog::op::kCreate).Errorf("{}", message);
      return New(codes::ErrAddingChunkFailed, message, r.error());
    }
    Log(clog::mod::kData, clog::op::kCreate)
        .Debugf("Inserting an entry with chunkid: {} to chunk journal succeeded\n",
                chunkID.String());
    return Ok();
  });
}

// Lets a caller find out whether the same content is already stored. No match is a normal answer
// and not an error: the result is ok, with NotFound set and a use count of 0, so NotFound must be
// checked before ObjectID is used.
Result<ObjectByChecksum> SqlDB::RetrieveObjectInfoByCheckSum(std::uint32_t source,
                                                             std::uint32_t target,
                                                             std::string_view bucket,
                                                             std::string_view hash) const {
  return WithState(*this, [&](const StateRef& state) -> Result<ObjectByChecksum> {
    std::string objectID;
    ObjectByChecksum out;
    Status s = state->db.QueryRow(kObjectByChecksum, MakeArgs(source, target, bucket, hash))
                   .Scan(objectID, out.UseCount);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        out.NotFound = true;
        out.UseCount = 0;
        return out;
      }
      ErrorT err = New(codes::ErrDBAccessFailed,
                       "Error fetching objectId for checksum: " + std::string(hash), s.error());
      Log(clog::mod::kData, clog::op::kRead).Errorf("{}", err);
      return err;
    }
    out.ObjectID = UUID::ParseOrNil(objectID);
    return out;
  });
}

// useCount is the new total and not a step: to add a third chunk to an object with count 2, the
// caller passes 3. Count and chunk row change together or not at all.
Status SqlDB::UpdateObjectAndChunkJournalOnDeDup(const UUID& objectID, const UUID& chunkID,
                                                 std::int64_t useCount) const {
  return WithState(*this, [&](const StateRef& state) {
    // Run once, unlike the recording of a new object. The count was worked out before the
    // transaction began, and after a conflict the row may hold another value, so repeating the
    // same write could undo someone else's change.
    return InTx(state, RecordingTexts(), [&](Tx& tx) -> Status {
      if (Status s = UpdateUsageCountOnObjectWithTx(tx, objectID, useCount); !s.ok()) {
        Log(clog::mod::kData, clog::op::kCreate)
            .Errorf("Adding an entry with objectid: {} to object journal failed, Err: {}\n",
                    objectID.String(), s.error());
        return s;
      }
      if (Status s = AddtoChunkJournalwithTx(tx, chunkID, objectID); !s.ok()) {
        Log(clog::mod::kData, clog::op::kCreate)
            .Errorf("Adding an entry with chunkid: {} to chunk journal failed, Err: {}\n",
                    chunkID.String(), s.error());
        return s;
      }
      return Ok();
    });
  });
}

Status SqlDB::UpdateUsageCountOnObject(const UUID& objectID, std::int64_t useCount) const {
  return WithState(*this, [&](const StateRef& state) {
    return InTx(state, TxTexts{},
                [&](Tx& tx) { return UpdateUsageCountOnObjectWithTx(tx, objectID, useCount); });
  });
}

// Needs no state of its own, since the transaction carries the connection. An object id without a
// row still gives Ok, because the number of rows changed is not looked at.
Status SqlDB::UpdateUsageCountOnObjectWithTx(Tx& tx, const UUID& objectID,
                                             std::int64_t useCount) const {
  auto r = tx.Exec(kUseCountUpdate, MakeArgs(useCount, objectID.String()));
  if (!r.ok()) {
    Log(clog::mod::kPolicy, clog::op::kCreate)
        .Errorf("Inserting an entry with objectid: {} to object journal failed, {}\n",
                objectID.String(), r.error());
    return New(codes::ErrDBAccessFailed, "Init Object journal failed", r.error());
  }
  return Ok();
}

// ---- lookups ----

namespace {

// The object id of a chunk-to-object row, which must be a UUID.
Result<UUID> ParseObjectID(const std::string& text) {
  auto parsed = UUID::Parse(text);
  if (!parsed.ok()) {
    return New(codes::ErrUnmarshallingFailed, "json unmarshalling error", parsed.error());
  }
  return *parsed;
}

// A chunk that has no row and a database that fails both end here with ErrDBAccessFailed; the
// difference is kept only in the cause. The position defaults to the lookup that called, and is
// handed on so that the log names that lookup.
ErrorT ChunkRetrievalError(const ErrorT& cause,
                           std::source_location where = std::source_location::current()) {
  ErrorT err = New(codes::ErrDBAccessFailed, fmt::format("chunk retrieval error {}", cause), cause);
  Log(clog::mod::kData, clog::op::kRead, where).Errorf("{}", err);
  return err;
}

}  // namespace

// Returns the object even when its use count is 0, with only a debug line, so a released chunk can
// still be located until its row is removed. RetrieveObjectfromChunkWithTimestamp refuses the same
// chunk.
Result<ChunkObject> SqlDB::RetrieveObjectfromChunk(const UUID& chunkID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<ChunkObject> {
    std::string objectID;
    ChunkObject out;
    Status s = state->kept[kChunks.toObject]
                   .QueryRow(MakeArgs(chunkID.String()))
                   .Scan(objectID, out.Target, out.Bucket, out.KeyID, out.UseCount, out.Size);
    if (!s.ok()) return ChunkRetrievalError(s.error());
    if (out.UseCount <= 0) {
      Log(clog::mod::kData, clog::op::kRead)
          .Debugf("Use count is 0. Should be only when doing a admin recall. {}", chunkID.String());
    }
    auto parsed = ParseObjectID(objectID);
    if (!parsed.ok()) return parsed.error();
    out.ObjectID = *parsed;
    return out;
  });
}

Result<ChunkObjectWithTime> SqlDB::RetrieveObjectfromChunkWithTimestamp(const UUID& chunkID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<ChunkObjectWithTime> {
    std::string objectID;
    ChunkObjectWithTime out;
    Status s = state->kept[kChunks.toObjectWithTime]
                   .QueryRow(MakeArgs(chunkID.String()))
                   .Scan(objectID, out.Target, out.Bucket, out.KeyID, out.UseCount, out.ChunkTime,
                         out.Size);
    if (!s.ok()) return ChunkRetrievalError(s.error());
    // A released chunk counts as deleted here although its row is still present, and
    // ErrNoSuchEntry sets it apart from a failed query.
    if (out.UseCount <= 0) return New(codes::ErrNoSuchEntry, "Deleted Chunk");
    auto parsed = ParseObjectID(objectID);
    if (!parsed.ok()) return parsed.error();
    out.ObjectID = *parsed;
    return out;
  });
}

// The database error is returned unwrapped, so a caller can still recognise a chunk without a row
// by IsNoRows.
Result<std::string> SqlDB::GetObjectIdForChunkId(std::string_view chunkID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    std::string objectID;
    Status s = state->db.QueryRow(kObjectIdOfChunk, MakeArgs(chunkID)).Scan(objectID);
    if (!s.ok()) return s.error();
    return objectID;
  });
}

// Three outcomes: true for a row, false for none, and an error when the question could not be
// answered, which must not be taken for false. The locking read makes the answer wait for a
// transaction that is just recording the chunk.
Result<bool> SqlDB::ChunkRecorded(const UUID& chunkID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::string objectID;
    Status s =
        state->db.QueryRow(sqltext::ChunkRowLocked(state->dbType), MakeArgs(chunkID.String()))
            .Scan(objectID);
    if (s.ok()) return true;
    if (IsNoRows(s.error())) return false;
    return s.error();
  });
}

// Asks the same question as GetObjectIdForChunkId, but through PreparedRow. Here too the error
// goes back as it came.
Result<std::string> SqlDB::GetObjectID(std::string_view chunkID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    std::string objectID;
    if (Status s = PreparedRow(state, kObjectIdOfChunk, MakeArgs(chunkID), objectID); !s.ok()) {
      return s.error();
    }
    return objectID;
  });
}

// The output fields are passed in the column order of kObjectDetails and must be changed together
// with it.
Result<ObjectDetail> SqlDB::GetObjectDetails(std::string_view objectID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<ObjectDetail> {
    ObjectDetail d;
    if (Status s = PreparedRow(state, kObjectDetails, MakeArgs(objectID), d.ObjectID, d.Target,
                               d.CloudStorageResrc, d.Size);
        !s.ok()) {
      return s.error();
    }
    return d;
  });
}

Result<ObjectLocation> SqlDB::GetObjectfromJournal(const UUID& objectID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<ObjectLocation> {
    ObjectLocation loc;
    Status s = state->kept[kObjects.lookup]
                   .QueryRow(MakeArgs(objectID.String()))
                   .Scan(loc.Target, loc.Bucket);
    if (!s.ok()) {
      // Logged at debug level only and returned unwrapped: an object without a row also comes this
      // way, and the caller decides whether that is a failure.
      Log(clog::mod::kData, clog::op::kRead)
          .Debugf(
              "{}: Getting target and cloudStorageResrc detials from core_object_journal failed "
              "{}",
              "GetObjectfromJournel", s.error());
      return s.error();
    }
    return loc;
  });
}

// ---- lowering use counts ----

namespace {

// Lowers the use count of each chunk's object by one, in the transaction,
// through one statement prepared for the batch; stops at the first failure.
template <class Chunks>
Status DecrementEach(Tx& tx, DatastoreType t, const Chunks& chunks) {
  // A template because the callers pass lists of two types, of which only ChunkID is used. An
  // empty list still prepares the statement and then returns Ok.
  auto stmt = tx.Prepare(sqltext::DecrementUseCount(t));
  if (!stmt.ok()) {
    std::string message = fmt::format(
        "Creating a prepared statement for Decreasing use count in chunk failed, {}", stmt.error());
    Log(clog::mod::kData, clog::op::kModify).Errorf("{}", message);
    return New(codes::ErrDBAccessFailed, message, stmt.error());
  }
  for (const auto& c : chunks) {
    // Run once per chunk so that chunks sharing an object each count: with a count of 3 and two of
    // its chunks in the list, the object ends at 1. One joined update naming both chunks would
    // change the object's row only once and leave 2.
    auto r = stmt->Exec(MakeArgs(c.ChunkID));
    if (!r.ok()) {
      std::string message =
          fmt::format("Decreasing usecount for chunkid : {} in chunk journal failed, {}\n",
                      c.ChunkID, r.error());
      Log(clog::mod::kData, clog::op::kModify).Errorf("{}", message);
      return New(codes::ErrDBAccessFailed, message, r.error());
    }
  }
  return Ok();
}

}  // namespace

// When a chunk fails, the ones before it are already lowered inside the transaction, so the caller
// must roll back and not commit after an error.
Status SqlDB::DecreaseUseCountinChunkJournalwithTx(const std::vector<FileChunkInfo>& chunks,
                                                   Tx& tx) const {
  return WithState(*this,
                   [&](const StateRef& state) { return DecrementEach(tx, state->dbType, chunks); });
}

// Removes no row, whatever the name suggests: it lowers the use counts of the objects behind the
// chunks. Rows whose count reaches 0 are then found by GetUnUsedChunksfromJournal and removed by
// DeleteUnusedObjectandChunkJournal.
Status SqlDB::DeletefromChunkJournal(const std::vector<Chunk>& chunks) const {
  return WithState(*this, [&](const StateRef& state) {
    // Tells a failed commit from a failed statement once the transaction is over. It is true when
    // the body got through all chunks, after which only the commit was left to fail.
    bool committing = false;
    // Each count drops by one relative to what it holds, so a transaction
    // refused by a conflict (not applied) can run again.
    Status done = InTxRetried("Decreasing use counts", state, TxTexts{}, [&](Tx& tx) {
      Status s = DecrementEach(tx, state->dbType, chunks);
      // Assigned on each run of the body and not only set, so a repeated attempt that fails in a
      // statement clears the value of the attempt before.
      committing = s.ok();
      return s;
    });
    // A failed statement is rolled back and a conflict is known not to have been applied, so in
    // both cases the counts are unchanged. What is left is a commit whose answer is missing.
    if (!done.ok() && committing && !RefusedByConflict(done.error())) {
      // The server may have committed before the answer was lost, so the
      // counts may have dropped although this fails: a caller that simply
      // retries would count twice. What the database holds now is logged
      // chunk by chunk so that the outcome can be reconciled.
      Log(clog::mod::kData, clog::op::kModify)
          .Errorf("Committing the use-count decrease of {} chunks failed, outcome unknown, Err: {}",
                  chunks.size(), done.error());
      std::size_t found = 0;
      for (const auto& [chunkID, useCount] : UseCountsOfChunks(chunks)) {
        ++found;
        Log(clog::mod::kData, clog::op::kModify)
            .Warnf("After an unknown commit chunk {} has use count {}", chunkID, useCount);
      }
      // Chunks whose count could not be read are absent from the list: with 5 chunks and 3 counts
      // found, the log reports 2.
      if (found < chunks.size()) {
        Log(clog::mod::kData, clog::op::kModify)
            .Warnf("After an unknown commit the use counts of {} chunks could not be read",
                   chunks.size() - found);
      }
    }
    return done;
  });
}

// Best effort, for the log after an unknown commit. A chunk that has no row or cannot be read is
// left out, and without a state the list is empty, so the caller must compare sizes. It reads
// outside the failed transaction and therefore sees what the database really holds.
std::vector<std::pair<std::string, std::int64_t>> SqlDB::UseCountsOfChunks(
    const std::vector<Chunk>& chunks) const {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  auto state = State();
  if (!state.ok()) return counts;
  for (const auto& c : chunks) {
    std::int64_t useCount = 0;
    if ((*state)->db.QueryRow(kUseCountOfChunk, MakeArgs(c.ChunkID)).Scan(useCount).ok()) {
      counts.emplace_back(c.ChunkID, useCount);
    }
  }
  return counts;
}

// ---- removing ----

Status SqlDB::DeletefromObjectandChunkJournal(const UUID& chunkID, const UUID& objectID) const {
  return WithState(*this, [&](const StateRef& state) {
    // Stays false when no transaction could be started; the message below, which speaks of a
    // failed delete, is then left out and the error is only returned.
    bool begun = false;
    Status s = InTxRetried("Deleting an object", state, TxTexts{}, [&](Tx& tx) {
      begun = true;
      // The delete goes by object id alone and whatever the use count is; chunkID serves only the
      // log text.
      return DeletefromObjectJournalwithTx(tx, objectID);
    });
    if (!s.ok() && begun) {
      Log(clog::mod::kData, clog::op::kDelete)
          .Errorf(
              "Deleting an entry with objectid: {} from object journal and {} from chunk journal "
              "failed, Err: {}\n",
              objectID.String(), chunkID.String(), s.error());
    }
    return s;
  });
}

// The condition on the count is part of the delete itself, so no reference can be added between a
// check and the removal. True means that this call removed the row. False is no failure: the
// object is in use again or already gone, as happens when several chunks of one released object
// are swept in turn.
Result<bool> SqlDB::DeleteUnusedObjectandChunkJournal(const UUID& chunkID,
                                                      const UUID& objectID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    // Kept: the sweep runs it once per released object. One statement in
    // its own transaction: refused by a conflict, it removed nothing.
    auto r = RetryOnConflict("Deleting an unused object", [&] {
      return state->kept[kObjects.removeUnused].Exec(MakeArgs(objectID.String()));
    });
    if (!r.ok()) {
      Log(clog::mod::kData, clog::op::kDelete)
          .Errorf(
              "Deleting an entry with objectid: {} from object journal and {} from chunk journal "
              "failed, Err: {}\n",
              objectID.String(), chunkID.String(), r.error());
      return New(codes::ErrDBAccessFailed, "Deleting an entry from Object journal failed",
                 r.error());
    }
    return r->rowsAffected > 0;
  });
}

// Does not look at the use count, unlike the sweep's delete, so the caller must know that the
// object may go. An object without a row gives Ok.
Status SqlDB::DeletefromObjectJournalwithTx(Tx& tx, const UUID& objectID) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Kept: a tier clean-up runs it once per object.
    auto r = tx.ExecKept(state->kept[kObjects.remove], MakeArgs(objectID.String()));
    if (!r.ok()) {
      Log(clog::mod::kPolicy, clog::op::kDelete)
          .Errorf("Deleting an entry with objectid: {} from object journal failed, {}\n",
                  objectID.String(), r.error());
      return New(codes::ErrDBAccessFailed, "Deleting an entry from Object journal failed",
                 r.error());
    }
    return Ok();
  });
}

// ---- cursors ----

// The sweep spends a store request and three statements on each row, over
// as many rows as were released since its last pass: the server keeps the
// rows, so that the cursor lasts the whole pass.
Result<Rows> SqlDB::GetUnUsedChunksfromJournal() const {
  return QueryCursor(*this, kUnusedChunks, {}, "GetDeletedChunksfromJournal",
                     "Error occurred while querying for deleted chunks",
                     journal::CursorRows::kKeptOnServer);
}

// An object shared by several chunks comes back once for each of them, so a caller that acts on
// objects must expect repeats.
Result<Rows> SqlDB::GetChunksAndObjectsByTierID(std::uint32_t tier) const {
  return QueryCursor(*this, kChunksOfTier, MakeArgs(tier), "GetChunksAndObjectsByTierID",
                     "Error occurred while querying for chunks by tier id");
}

// Reads the object journal alone, so an object row comes back once however many chunks share it,
// and objects without a chunk row are included.
Result<Rows> SqlDB::GetObjectsByTierID(std::uint32_t tier) const {
  return QueryCursor(*this, kObjectsOfTier, MakeArgs(tier), "GetObjectsByTierID",
                     "Error occurred while querying for objects per tier");
}

// ---- which objects are recorded ----

namespace {

// Ids per lookup: well below the 2100 parameters SQL Server binds at most.
constexpr std::size_t kIDsPerLookup = 1000;

}  // namespace

// The ids found are in the form UUID::String gives, so a caller must look them up in that same
// form. Duplicate ids in the input do no harm, since the result is a set, and an empty input
// returns an empty set without a query.
Result<std::set<std::string>> SqlDB::ExistingObjectIDs(std::span<const UUID> ids) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::set<std::string>> {
    std::set<std::string> found;
    // For 2500 ids the parts are 1000, 1000 and 500. The loop condition keeps every part at one id
    // or more, as ObjectIDsIn requires.
    for (std::size_t start = 0; start < ids.size(); start += kIDsPerLookup) {
      const std::span<const UUID> part =
          ids.subspan(start, std::min(kIDsPerLookup, ids.size() - start));
      Args args;
      args.reserve(part.size());
      for (const UUID& id : part) args.push_back(ToValue(id.String()));
      auto rows = state->db.Query(sqltext::ObjectIDsIn(part.size()), args);
      if (!rows.ok()) {
        ErrorT err = New(codes::ErrDBAccessFailed, "Looking up object ids failed", rows.error());
        Log(clog::mod::kData, clog::op::kRead).Errorf("{}", err);
        return err;
      }
      while (rows->Next()) {
        std::string objectID;
        if (Status s = rows->Scan(objectID); !s.ok()) {
          return New(codes::ErrDBAccessFailed, "Looking up object ids failed", s.error());
        }
        // A row written in another letter case names the same object.
        if (auto id = UUID::Parse(objectID); id.ok()) found.insert(id->String());
      }
      // A cursor that broke off looks like one that ended. The ids found so far are dropped in
      // that case, because an incomplete set would make recorded objects look missing.
      if (Status s = rows->Err(); !s.ok()) {
        return New(codes::ErrDBAccessFailed, "Looking up object ids failed", s.error());
      }
    }
    return found;
  });
}

// ---- tier-wide removal ----

Status SqlDB::ForceDeletefromObjectJournalwithTxandLimit(Tx& tx, std::uint32_t tier,
                                                         std::int64_t limit) const {
  // The first callback deletes up to limit rows and the second logs how many went; with 45000 rows
  // and a limit of 20000, three passes are needed to empty the tier. All of them run in the
  // caller's transaction, so batches limit the size of a statement, not of the transaction, and
  // nothing is final before the caller commits.
  return WithState(*this, [&](const StateRef& state) -> Status {
    DatastoreType t = state->dbType;
    std::string_view pass = t == DatastoreMSSQL
                                ? "Deleted {} rows in core_object_journal for forcedelete"
                                : "Deleted {} rows in core_object_journal for force delete";
    return journal::DeleteInBatches(
        [&] {
          return tx.Exec(sqltext::ForceDeleteObjects(t), sqltext::ForceDeleteArgs(t, tier, limit));
        },
        [&](std::int64_t n) {
          // The text is chosen at run time, so fmt cannot check it during compilation and needs
          // fmt::runtime. The finished line is then logged through a plain "{}".
          Log(clog::mod::kPolicy, clog::op::kUpload)
              .Infof("{}", fmt::format(fmt::runtime(pass), n));
        });
  });
}

// Removes the tier's objects whatever their use counts, live ones included. It is all or nothing:
// when a later batch fails, the batches before it are rolled back as well.
Status SqlDB::ForceDeleteFromObjectJournal(std::uint32_t tier) const {
  return WithState(*this, [&](const StateRef& state) {
    TxTexts texts;
    texts.begin = {clog::mod::kData, clog::op::kInit, "{2}"};
    texts.beginError = {codes::ErrDBAccessFailed, "Failed to create transaction."};
    texts.commit = {clog::mod::kData, clog::op::kInit, "{2}"};
    texts.commitError = {codes::ErrDBAccessFailed, "Failed to commit transaction."};
    return InTx(state, texts, [&](Tx& tx) -> Status {
      if (Status s = ForceDeletefromObjectJournalwithTxandLimit(tx, tier, kForceDeleteBatch);
          !s.ok()) {
        ErrorT err = New(codes::ErrDBAccessFailed,
                         "Deleting all marked deleted from object journal failed", s.error());
        Log(clog::mod::kData, clog::op::kInit).Errorf("{}", err);
        return err;
      }
      return Ok();
    });
  });
}

}  // namespace tessaline::db
