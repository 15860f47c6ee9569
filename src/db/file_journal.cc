// The file journal: the chunk list of every tiered file, paging through file
// and chunk ids, and the clean-up of everything a file or a whole tier left
// behind (metadata, monitor entries, file rows, then the objects and chunks
// that no file names any more).

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
using journal::StateRef;
using journal::TxTexts;
using journal::WithState;
using platform::New;
using platform::Ok;

constexpr std::string_view kInsert =
    "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
constexpr std::string_view kHashOfChunk =
    "SELECT core_object_journal.hash FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
constexpr std::string_view kChunksByOffset =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal WHERE "
    "core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM core_file_journal";
constexpr std::string_view kFilesOfChunk =
    "SELECT core_file_journal.fileid FROM core_file_journal INNER JOIN core_chunk_journal ON "
    "core_file_journal.chunkid=core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid = ?";
// Rows of a clean-up page.
constexpr std::size_t kCleanUpPage = 1000;
// Ids of a page that a caller asks for by offset.
constexpr std::size_t kIDPage = 1000;
constexpr std::string_view kMoveObject =
    "UPDATE core_object_journal SET source = ? WHERE objectid = ?";

// Above this many chunks a file's insert is prepared once for the list.
constexpr std::size_t kPreparedInsertAbove = 5;

const struct : KeptTable {
  Kept chunks{this, "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?",
              "Prepared statement for retrieving from file journal failed, {1}"};
  Kept time{this, sqltext::FileTime,
            " Prepared statement for querying from file journal failed, {1}"};
  // Once per file of a tier clean-up.
  Kept remove{this, "DELETE FROM core_file_journal WHERE fileid = ?",
              "Prepared statement for deleting from file journal failed"};
} kFiles{};

const struct : KeptTable {
  // The files that name a chunk, with the tier of each (none: a file without
  // metadata).
  Kept chunkOwners{this,
                   "SELECT core_file_journal.fileid, core_metadata_journal.source FROM "
                   "core_file_journal LEFT JOIN core_metadata_journal ON "
                   "core_metadata_journal.fileid=core_file_journal.fileid WHERE "
                   "core_file_journal.chunkid = ?",
                   "Prepared statement for querying the files of a chunk failed"};
} kFilesWithMetadata{};

// The default argument is evaluated at the call, so the log line names the place that logs and not
// this helper.
clog::LogFields Log(std::string_view module, std::string_view op,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(module, op, where);
}
clog::LogFields Data(std::string_view op = clog::op::kInit,
                     std::source_location where = std::source_location::current()) {
  // The location is passed on explicitly; left to the default, every line would name this helper
  // as its origin.
  return clog::LogFields(clog::mod::kData, op, where);
}

// The transaction texts of the clean-up's per-file transactions.
TxTexts CleanUpTexts(std::string_view fileID) {
  TxTexts t;
  // This is the failure of opening the transaction, when none of the per-file deletes has run yet.
  t.beginError = {codes::ErrDBAccessFailed, "Failed to create transaction."};
  // The placeholders are numbered because the file id comes first in the sentence but second in
  // the values: {0} is the error and {1} is the id given below.
  t.commit = {clog::mod::kData, clog::op::kDelete,
              "Commiting a transaction for deleting fileid: {1} failed, Err: {0}\n",
              std::string(fileID)};
  t.commitError = {codes::ErrDBAccessFailed, "Failed to commit transaction."};
  return t;
}

// A page of ids of a statement whose last placeholder is the offset,
// prepared for the call and closed after it.
Result<std::vector<std::string>> Page(const StateRef& state, std::string_view sql, Args args,
                                      int offset) {
  args.push_back(ToValue(offset));
  auto stmt = state->db.Prepare(sql);
  if (!stmt.ok()) {
    Data().Errorf("Error while preparing statement  {}\n", stmt.error());
    return stmt.error();
  }
  auto queryFailed = [](const ErrorT& err) {
    Data().Errorf("Error while quering metadata journal  {}\n", err);
    return err;
  };
  auto rows = stmt->Query(args);
  if (!rows.ok()) return queryFailed(rows.error());
  std::vector<std::string> ids;
  while (rows->Next()) {
    std::string id;
    if (Status s = rows->Scan(id); !s.ok()) return queryFailed(s.error());
    ids.push_back(std::move(id));
  }
  if (Status s = rows->Err(); !s.ok()) return queryFailed(s.error());
  return ids;
}

// Where the next clean-up page starts: after the last id read, past the
// rows after it that could not be read. Nothing handled those rows, so they
// are still there and would otherwise open the next page again.
struct PageStart {
  std::string after;
  std::int64_t unreadable = 0;
};

// The rows of a clean-up page in order, each read or with why it was not.
template <class T>
using CleanUpPage = std::vector<Result<T>>;

template <class T, class ScanRow>
Result<CleanUpPage<T>> ReadCleanUpPage(Rows& rows, ScanRow scan) {
  CleanUpPage<T> page;
  while (rows.Next()) {
    T value{};
    if (Status s = scan(rows, value); !s.ok()) {
      page.emplace_back(s.error());
    } else {
      page.emplace_back(std::move(value));
    }
  }
  if (Status s = rows.Err(); !s.ok()) return s.error();
  return page;
}

// Hands every row of the pages `fetch` reads to `handle`, in order, read or
// not; a failure of `handle` ends the walk with it. A page counts every row
// it holds, so that one row that cannot be read does not make a full page
// look like the last one.
template <class T>
Status WalkCleanUpPages(const std::function<Result<CleanUpPage<T>>(const PageStart&)>& fetch,
                        const std::function<const std::string&(const T&)>& idOf,
                        const std::function<Status(const Result<T>&)>& handle) {
  PageStart start;
  for (;;) {
    auto page = fetch(start);
    if (!page.ok()) return page.error();
    for (const Result<T>& row : *page) {
      if (row.ok()) {
        start.after = idOf(*row);
        start.unreadable = 0;
      } else {
        ++start.unreadable;
      }
      if (Status s = handle(row); !s.ok()) return s;
    }
    if (page->size() < kCleanUpPage) return Ok();
  }
}

}  // namespace

const KeptTable& kFileKept = kFiles;
const KeptTable& kFileMetadataKept = kFilesWithMetadata;

namespace sqltext {

std::string_view FileTime(DatastoreType t) {
  // Style 121 makes SQL Server write the time as yyyy-mm-dd hh:mi:ss.mmm text, so ReadFileTimes
  // scans a string for this dialect and a time value for the other.
  if (t == DatastoreMSSQL) {
    return "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
  }
  return "SELECT time FROM core_file_journal  WHERE fileid = ?";
}

// Both dialects page in id order: without an order the server may hand out
// pages that overlap or leave ids out.
std::string_view ChunkIDsPage(DatastoreType t) {
  constexpr std::string_view kOrdered =
      "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC";
  // The MySQL text has always ended in a blank.
  static const std::string mysql = MySQLPage(kOrdered, kIDPage) + " ";
  static const std::string mssql = MSSQLPage(kOrdered, kIDPage);
  return t == DatastoreMSSQL ? mssql : mysql;
}

std::string_view ChildrenPage(DatastoreType t) {
  static const PagedText text(
      "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC", kIDPage);
  return text.For(t);
}

std::string_view FilesOfTierPage(DatastoreType t) {
  static const PagedText text(
      "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
      "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON "
      "policy_tiers.agentid=policy_agents.id WHERE policy_tiers.primaryvolume=? AND "
      "policy_agents.name=?  ORDER BY core_metadata_journal.fileid ASC",
      kIDPage);
  return text.For(t);
}

std::string_view CleanUpFilesPage(DatastoreType t) {
  static const PagedText text(
      "SELECT fileid FROM core_metadata_journal WHERE source = ? AND fileid > ? ORDER BY fileid "
      "ASC",
      kCleanUpPage);
  return text.For(t);
}

// The tier's objects with their chunks (none for an object whose chunk row
// is missing) and where they are stored.
std::string_view CleanUpObjectsPage(DatastoreType t) {
  static const PagedText text(
      "SELECT core_chunk_journal.chunkid, core_object_journal.objectid, "
      "core_object_journal.target, core_object_journal.bucket FROM core_object_journal LEFT JOIN "
      "core_chunk_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
      "core_object_journal.source = ? AND core_object_journal.objectid > ? ORDER BY "
      "core_object_journal.objectid ASC",
      kCleanUpPage);
  return text.For(t);
}

}  // namespace sqltext

// ---- writing and reading a file's chunks ----

Status SqlDB::AddtoFileJournal(const UUID& fileID, const std::vector<FileChunkInfo>& chunks) const {
  // One chunk is inserted by a single statement, which needs no transaction to be all or nothing.
  // Several chunks share one transaction, so that a file does not end up with part of its list. An
  // empty list goes through the transaction without inserting anything.
  return WithState(*this, [&](const StateRef& state) -> Status {
    std::string file = fileID.String();
    // All three insert paths report through this, so that a failure is logged the same way and
    // comes back as a plain status.
    auto inserted = [&](const Result<ExecResult>& r) -> Status {
      if (r.ok()) return Ok();
      Data().Errorf("One of the new entry insertion into core_file_journal failed, {}\n",
                    r.error());
      return r.error();
    };
    if (chunks.size() == 1) {
      return inserted(state->db.Exec(kInsert, MakeArgs(file, chunks[0].ChunkID, chunks[0].Offset)));
    }
    return InTx(state, TxTexts{}, [&](Tx& tx) -> Status {
      // Five chunks send the insert text five times; six prepare it once and execute it six times.
      // Both branches write the same rows.
      if (chunks.size() > kPreparedInsertAbove) {
        auto stmt = tx.Prepare(kInsert);
        if (!stmt.ok()) {
          Data().Errorf("Creating a prepared statement failed, {}\n", stmt.error());
          return stmt.error();
        }
        for (const auto& c : chunks) {
          // Returning the error ends the list here and hands it to InTx in place of Ok, so the
          // remaining chunks are not tried.
          if (Status s = inserted(stmt->Exec(MakeArgs(file, c.ChunkID, c.Offset))); !s.ok()) {
            return s;
          }
        }
        return Ok();
      }
      for (const auto& c : chunks) {
        if (Status s = inserted(tx.Exec(kInsert, MakeArgs(file, c.ChunkID, c.Offset))); !s.ok()) {
          return s;
        }
      }
      return Ok();
    });
  });
}

Result<std::vector<FileChunkInfo>> SqlDB::RetrievefromFileJournal(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<FileChunkInfo>> {
    auto rows = state->kept[kFiles.chunks].Query(MakeArgs(fileID));
    if (!rows.ok()) {
      Data().Errorf("Retrieving chunkids from file journal for fileid: {} resulted in error, {}\n",
                    fileID, rows.error());
      return rows.error();
    }
    std::vector<FileChunkInfo> out;
    while (rows->Next()) {
      FileChunkInfo c;
      if (Status s = rows->Scan(c.ChunkID, c.Offset); !s.ok()) {
        Data().Errorf("Scanning chunkids from file journal for fileid: {} resulted in error, {}\n",
                      fileID, s.error());
        return s.error();
      }
      out.push_back(std::move(c));
    }
    if (Status s = rows->Err(); !s.ok()) {
      Data().Errorf(
          "Scanning chunkids from file journal for fileid: {} resulted in error, {}\n during final "
          "step",
          fileID, s.error());
      return s.error();
    }
    return out;
  });
}

namespace {

// Every row of the kept file-time statement: the last row's time text and
// the number of rows. A failed query is ErrDBAccessFailed "File retrieval
// error ..."; a failed row is the driver's error.
Result<SqlDB::FileDetails> ReadFileTimes(const StateRef& state, std::string_view fileID) {
  auto rows = state->kept[kFiles.time].Query(MakeArgs(fileID));
  if (!rows.ok()) {
    ErrorT err = New(codes::ErrDBAccessFailed, fmt::format("File retrieval error {}", rows.error()),
                     rows.error());
    Data(clog::op::kRead).Errorf("{}", err);
    return err;
  }
  SqlDB::FileDetails details;
  while (rows->Next()) {
    // SQL Server hands the time over as text already; MariaDB as a time,
    // written back in the server's date-time form.
    Status s = platform::Ok();
    if (state->dbType == DatastoreMSSQL) {
      s = rows->Scan(details.Time);
    } else {
      NullTime t;
      s = rows->Scan(t);
      details.Time = t.Valid ? FormatDBTime(t.Time) : "";
    }
    if (!s.ok()) {
      Data(clog::op::kRead)
          .Errorf("Scanning timestamp from file journal for fileid: {} resulted in error, {}\n",
                  fileID, s.error());
      return s.error();
    }
    ++details.Chunks;
  }
  if (Status s = rows->Err(); !s.ok()) {
    Data(clog::op::kRead)
        .Errorf(
            "Scanning timestamp from file journal for fileid: {} resulted in error, {}\n during "
            "final step",
            fileID, s.error());
    return s.error();
  }
  return details;
}

}  // namespace

// A file without rows is no error here: the call succeeds with the time text of untouched details.
// RetrieveFileDetails is the variant that turns a missing file into a failure.
Result<std::string> SqlDB::RetrieveFileTimestamp(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::string> {
    auto details = ReadFileTimes(state, fileID);
    if (!details.ok()) return details.error();
    Data(clog::op::kRead).Infof("Time: {}", details->Time);
    return std::move(details->Time);
  });
}

Result<SqlDB::FileDetails> SqlDB::RetrieveFileDetails(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<FileDetails> {
    auto details = ReadFileTimes(state, fileID);
    if (details.ok() && details->Chunks > 0) return details;
    // A file without rows has no details; every failure reads as one.
    ErrorT cause = details.ok() ? NoRowsError() : details.error();
    // A failed query was already worded and coded by ReadFileTimes and goes back as it is. A
    // driver error from a row, or the lack of rows, has no such wording yet and gets it below.
    // Wrapping everything would repeat the "File retrieval error" text.
    if (cause.Is(codes::ErrDBAccessFailed)) return cause;
    return New(codes::ErrDBAccessFailed, fmt::format("File retrieval error {}", cause), cause);
  });
}

Result<std::vector<ChunkInfo>> SqlDB::GetChunkInfoForFile(std::string_view fileID) const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<ChunkInfo>> {
    // Every failure of this method is coded ErrDBAccessFailed and logged once, here, with the
    // driver's error kept as its cause.
    auto fail = [](std::string message, const ErrorT& cause) {
      ErrorT err = New(codes::ErrDBAccessFailed, std::move(message), cause);
      Log(clog::mod::kPolicy, clog::op::kRead).Errorf("{}", err);
      return err;
    };
    // The hash lookup runs once for each chunk, so it is prepared once before the loop. A file
    // with 200 chunks costs one list query and 200 lookups.
    auto hash = state->db.Prepare(kHashOfChunk);
    if (!hash.ok()) {
      return fail(fmt::format("Creating a prepared statement failed, {}", hash.error()),
                  hash.error());
    }
    auto rows = state->db.Query(kChunksByOffset, MakeArgs(fileID));
    if (!rows.ok()) {
      return fail(fmt::format("Failed to query the Chunk and Offset information for file with "
                              "ID: ,{} {}",
                              fileID, rows.error()),
                  rows.error());
    }
    std::vector<ChunkInfo> out;
    while (rows->Next()) {
      ChunkInfo c;
      if (Status s = rows->Scan(c.ChunkID, c.Offset); !s.ok()) {
        return fail(fmt::format("chunk info retrieval error {}", s.error()), s.error());
      }
      // This lookup runs while the chunk rows are still being read, so the database handle has to
      // serve two statements at once. A hash that cannot be read fails the whole call: callers do
      // not get a list with that chunk missing or its hash left blank.
      if (Status s = hash->QueryRow(MakeArgs(c.ChunkID)).Scan(c.Hash); !s.ok()) {
        return fail(fmt::format("chunk Hash info retrieval error {}", s.error()), s.error());
      }
      out.push_back(std::move(c));
    }
    if (Status s = rows->Err(); !s.ok()) {
      return fail(fmt::format("chunk info retrieval error {}", s.error()), s.error());
    }
    return out;
  });
}

// ---- pages and counts ----

Result<std::vector<std::string>> SqlDB::GetChunkIDs(std::string_view fileID, int offset) const {
  return WithState(*this, [&](const StateRef& state) {
    return Page(state, sqltext::ChunkIDsPage(state->dbType), MakeArgs(fileID), offset);
  });
}

Result<std::vector<std::string>> SqlDB::GetChildrenFileIds(std::string_view parentID,
                                                           int offset) const {
  return WithState(*this, [&](const StateRef& state) {
    Data(clog::op::kRead).Debugf("Querying database for parent id  {} \n", parentID);
    return Page(state, sqltext::ChildrenPage(state->dbType), MakeArgs(parentID), offset);
  });
}

Result<std::vector<std::string>> SqlDB::GetFileIdsAssociateWithTier(std::string_view agentName,
                                                                    std::string_view primaryVolume,
                                                                    int offset) const {
  return WithState(*this, [&](const StateRef& state) {
    return Page(state, sqltext::FilesOfTierPage(state->dbType), MakeArgs(primaryVolume, agentName),
                offset);
  });
}

Result<std::uint64_t> SqlDB::GetCountFromFileJournal() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    // This counts rows and not files: a file of three chunks adds 3.
    if (Status s = state->db.QueryRow(kCount).Scan(count); !s.ok()) return s.error();
    return count;
  });
}

Result<Rows> SqlDB::GetDanglingFilesFromFileJournal(std::string_view chunkID) const {
  // The rows are each file entry that names the chunk, whether or not the file still has metadata,
  // and a file that names it at two offsets appears twice. The caller receives the open cursor and
  // reads it itself.
  return journal::QueryCursor(*this, kFilesOfChunk, MakeArgs(chunkID),
                              "GetDanglingFilesFromFileJournal",
                              "Error occurred while querying for dangling files");
}

// ---- deleting one file ----

Status SqlDB::DeletefromFileJournalwithTx(std::string_view fileID, Tx& tx) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Kept: a tier clean-up runs it once per file.
    auto r = tx.ExecKept(state->kept[kFiles.remove], MakeArgs(fileID));
    if (!r.ok()) {
      Data(clog::op::kDelete)
          .Errorf("Deleting an entry with fileid: {} from file journal failed, {}\n", fileID,
                  r.error());
      return r.error();
    }
    return Ok();
  });
}

Status SqlDB::DeletefromAllJournals(std::string_view fileID,
                                    const std::vector<FileChunkInfo>& chunks,
                                    bool deleteMetadata) const {
  // Metadata and file rows go in one transaction, so that one does not outlive the other when a
  // step fails. With deleteMetadata false the metadata and the monitor entry stay, and only the
  // chunk rows are candidates.
  return WithState(*this, [&](const StateRef& state) {
    Data(clog::op::kDelete).Debugf("Deleting from all journals for file id {}\n", fileID);
    TxTexts texts;
    // Only the text for a failed commit is set; the other transaction texts keep their defaults.
    texts.commit = {clog::mod::kData, clog::op::kDelete,
                    "Commiting a transaction for deleting fileid: {1} failed, Err: {0}\n",
                    std::string(fileID)};
    return InTx(state, texts, [&](Tx& tx) -> Status {
      if (deleteMetadata) {
        Data(clog::op::kDelete).Debugf("Deleting from meta data journal for file id {}\n", fileID);
        if (Status s = DeletefromMetadataJournalwithTx(fileID, tx); !s.ok()) {
          Data(clog::op::kDelete)
              .Errorf("Deleting from metadata journal for fileid: {} failed, Err: {}\n", fileID,
                      s.error());
          return s;
        }
        // A monitor entry that cannot be removed is logged and no more. Unlike the two journal
        // deletes, it does not stop the file from being deleted.
        if (Status s = UnWatchFileForModify(fileID); !s.ok()) {
          Data(clog::op::kDelete)
              .Errorf("Deleting from file status monitor journal for fileid: {} failed, Err: {}\n",
                      fileID, s.error());
        }
      }
      // The list is only tested for emptiness: use counts are lowered by
      // the chunk journal's own operations.
      if (!chunks.empty()) {
        Data(clog::op::kDelete).Debugf("Deleting from file journal for file id {}\n", fileID);
        if (Status s = DeletefromFileJournalwithTx(fileID, tx); !s.ok()) {
          Data(clog::op::kDelete)
              .Errorf("Deleting from file journal for fileid: {} failed, Err: {}\n", fileID,
                      s.error());
          return s;
        }
      }
      return Ok();
    });
  });
}

// ---- removing a whole tier ----

namespace {

// One file of the tier in its own transaction: its metadata, its monitor
// entry (outside the transaction, whatever the outcome) and its rows.
Status DeleteFileOfTier(const SqlDB& database, const StateRef& state, const std::string& fileID) {
  Data(clog::op::kRead).Debugf("Scanning for fileid {}\n", fileID);
  return InTx(state, CleanUpTexts(fileID), [&](Tx& tx) -> Status {
    if (Status s = database.DeletefromMetadataJournalwithTx(fileID, tx); !s.ok()) {
      std::string text = fmt::format(
          "Deleting from metadata journal failed for file id {}, err: {}", fileID, s.error());
      Data(clog::op::kDelete).Warnf("{}", text);
      return New(codes::ErrDBAccessFailed, text, s.error());
    }
    Data(clog::op::kDelete).Debugf("Deleted from meta data {}\n", fileID);
    (void)database.UnWatchFileForModify(fileID);
    Data(clog::op::kDelete).Debugf("Deleted from file monitor if existed {}\n", fileID);
    if (Status s = database.DeletefromFileJournalwithTx(fileID, tx); !s.ok()) {
      std::string text = fmt::format("Deleting from file journal failed, err: {}", s.error());
      Data(clog::op::kDelete).Warnf("{}", text);
      return New(codes::ErrDBAccessFailed, text, s.error());
    }
    Data(clog::op::kDelete).Debugf("Deleted from file journal {}\n", fileID);
    return Ok();
  });
}

}  // namespace

Status SqlDB::ForceDeleteFromAllJournals(std::uint32_t tier,
                                         const RemovedObjectSink& removed) const {
  // Files go first, because the object step asks which files still name a chunk. Its failure does
  // not stop that step: OwnersOfChunk also treats files of this tier as dangling, so objects can
  // still be cleaned up while some metadata is left.
  Status files = ForceDeleteFromMetaDataAndFileJournals(tier);
  if (!files.ok()) {
    Data(clog::op::kRead)
        .Errorf("Force delete from meta data and file journal failed with error {}", files.error());
  }
  Status objects = DeleteDanglingFiles(tier, removed);
  // When both steps fail the caller gets this error, and the one from the files is found only in
  // the log.
  if (!objects.ok()) {
    Data(clog::op::kRead)
        .Errorf("Delete dangling files failed for tierid {} failed, Err: {}", tier,
                objects.error());
    return objects;
  }
  // Metadata or files that could not be removed are a failure of the whole
  // clean-up even when every object went.
  return files;
}

Status SqlDB::ForceDeleteFromMetaDataAndFileJournals(std::uint32_t tier) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto fetch = [&](const PageStart& start) -> Result<CleanUpPage<std::string>> {
      auto rows = state->db.Query(sqltext::CleanUpFilesPage(state->dbType),
                                  MakeArgs(tier, start.after, start.unreadable));
      if (!rows.ok()) {
        ErrorT err = New(codes::ErrDBAccessFailed,
                         fmt::format("Getting file details from meta data journal with tierid {} "
                                     "failed, Err: {}",
                                     tier, rows.error()),
                         rows.error());
        Data(clog::op::kRead).Errorf("{}", err);
        return err;
      }
      auto page = ReadCleanUpPage<std::string>(
          *rows, [](const Rows& r, std::string& fileID) { return r.Scan(fileID); });
      if (!page.ok()) {
        Data(clog::op::kRead).Errorf("No fileid retrieved from database, Err: {}\n", page.error());
      }
      return page;
    };
    // The outcome of the last row: a row that cannot be read is skipped, and
    // its failure stands only when no row follows it.
    Status last = Ok();
    Status walked = WalkCleanUpPages<std::string>(
        fetch, [](const std::string& id) -> const std::string& { return id; },
        [&](const Result<std::string>& row) -> Status {
          if (!row.ok()) {
            Data(clog::op::kRead)
                .Errorf("No fileid retrieved from database, Err: {}\n", row.error());
            last = row.error();
            return Ok();
          }
          last = DeleteFileOfTier(*this, state, *row);
          return last;
        });
    if (!walked.ok()) return walked;
    return last;
  });
}

namespace {

// One object of the tier, with its chunk (none when it has no chunk row).
struct TierObject {
  // Empty when the LEFT JOIN found no chunk row. There is then nothing a file could name, and the
  // ownership check is skipped.
  std::optional<std::string> chunkID;
  std::string objectID;
  // Target and bucket are not used by the clean-up itself. They are read before the row is deleted
  // because the sink needs them afterwards.
  CloudAccountIDT target = 0;
  std::string bucket;
};

// The page of the tier's objects that `start` names.
Result<CleanUpPage<TierObject>> ObjectsPage(const StateRef& state, std::uint32_t tier,
                                            const PageStart& start) {
  auto rows = state->db.Query(sqltext::CleanUpObjectsPage(state->dbType),
                              MakeArgs(tier, start.after, start.unreadable));
  if (!rows.ok()) return rows.error();
  return ReadCleanUpPage<TierObject>(*rows, [](const Rows& r, TierObject& o) {
    return r.Scan(o.chunkID, o.objectID, o.target, o.bucket);
  });
}

// The files that name a chunk: those without metadata or of the tier being
// removed, and the first other tier whose file still names it (0: none).
struct ChunkOwners {
  // Each file is listed once, however many of its offsets use the chunk.
  std::vector<std::string> dangling;
  std::uint32_t otherTier = 0;
};

Result<ChunkOwners> OwnersOfChunk(const StateRef& state, const std::string& chunkID,
                                  std::uint32_t tier) {
  auto rows = state->kept[kFilesWithMetadata.chunkOwners].Query(MakeArgs(chunkID));
  if (!rows.ok()) return rows.error();
  ChunkOwners owners;
  while (rows->Next()) {
    std::string fileID;
    std::optional<std::uint32_t> source;
    if (!rows->Scan(fileID, source).ok()) continue;  // an unreadable row is skipped
    if (source && *source != tier) {
      if (owners.otherTier == 0) owners.otherTier = *source;
      continue;
    }
    if (std::find(owners.dangling.begin(), owners.dangling.end(), fileID) ==
        owners.dangling.end()) {
      owners.dangling.push_back(std::move(fileID));
    }
  }
  if (Status s = rows->Err(); !s.ok()) return s.error();
  return owners;
}

// The clean-up of one object of the tier. A failure that ends the whole
// clean-up is returned; one that only leaves this object is `record`ed.
Status CleanUpObject(const SqlDB& database, const StateRef& state, std::uint32_t tier,
                     const TierObject& o, const SqlDB::RemovedObjectSink& removed,
                     const std::function<void(const Status&)>& record) {
  if (o.chunkID) {
    auto owners = OwnersOfChunk(state, *o.chunkID, tier);
    if (!owners.ok()) {
      Data(clog::op::kRead)
          .Errorf("Error getting files with no metadata from database, Err: {}\n", owners.error());
      // Without the list of owners nobody can tell whether the chunk is still in use, so nothing
      // is deleted and the whole clean-up ends.
      return New(codes::ErrDBAccessFailed, "Error getting files with no metadata from database",
                 owners.error());
    }
    if (owners->otherTier != 0) {
      // A file of another tier still names the chunk: it stays, and its
      // object goes over to that tier so that nothing names this one.
      auto moved = state->db.Exec(kMoveObject, MakeArgs(owners->otherTier, o.objectID));
      if (!moved.ok()) {
        Data(clog::op::kModify)
            .Errorf("Moving object {} to tier {} failed, Err: {}", o.objectID, owners->otherTier,
                    moved.error());
        // The object keeps its old source and the other objects are still handled; the failure
        // surfaces when DeleteDanglingFiles returns.
        record(New(codes::ErrDBAccessFailed, "Moving a shared object to its other tier failed",
                   moved.error()));
      } else {
        Data(clog::op::kModify)
            .Infof("Chunk {} stays: a file of tier {} names it; its object {} moves to it",
                   *o.chunkID, owners->otherTier, o.objectID);
      }
      // The sink is not called on this path, because the object is still in use.
      return Ok();
    }
    for (const auto& fileID : owners->dangling) {
      // InTx reports a transaction that could not be opened and a failure inside one through the
      // same status. The flag tells them apart, since it is set only once the body runs.
      bool begun = false;
      Status s = InTx(state, CleanUpTexts(fileID), [&](Tx& tx) -> Status {
        begun = true;
        if (Status d = database.DeletefromFileJournalwithTx(fileID, tx); !d.ok()) {
          Data(clog::op::kDelete)
              .Warnf("Deleting from file journal failed for fileid {}, err: {}", fileID, d.error());
          return d;
        }
        Data(clog::op::kDelete)
            .Debugf("Commiting a transaction for deleting fileid: {} suceeded\n", fileID);
        return Ok();
      });
      if (!s.ok()) {
        // The body ran, so the delete or its commit failed, and that ends the whole clean-up.
        if (begun) return s;
        // No transaction: the chunk's other files are left, and its object
        // with them.
        record(s);
        break;
      }
    }
  }
  // An object id that is not a UUID would delete nothing while the object
  // was handed over as removed: it is reported instead.
  auto objectID = UUID::Parse(o.objectID);
  if (!objectID.ok()) {
    record(New(codes::ErrDBAccessFailed,
               fmt::format("Object id {} of tier {} is not a UUID", o.objectID, tier),
               objectID.error()));
    // Ok lets the loop go on to the next object, while the recorded error still makes the clean-up
    // as a whole fail.
    return Ok();
  }
  Status gone =
      database.DeletefromObjectandChunkJournal(UUID::ParseOrNil(o.chunkID.value_or("")), *objectID);
  // Success is passed in as well; the recorder ignores it.
  record(gone);
  // The sink hears of an object only after its rows are gone, so it is not told of one that the
  // journal still lists. It may be left unset, and an object without a chunk is reported with an
  // empty chunk id.
  if (gone.ok() && removed) {
    removed(RemovedObject{o.objectID, o.chunkID.value_or(""), o.target, o.bucket});
  }
  return Ok();
}

}  // namespace

Status SqlDB::DeleteDanglingFiles(std::uint32_t tier, const RemovedObjectSink& removed) const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    Status first = Ok();
    auto record = [&](const Status& s) {
      if (first.ok() && !s.ok()) first = s;
    };
    auto fetch = [&](const PageStart& start) -> Result<CleanUpPage<TierObject>> {
      auto page = ObjectsPage(state, tier, start);
      if (!page.ok()) {
        Data(clog::op::kRead)
            .Errorf("Error getting chunks with use count 1 from database, Err: {}\n", page.error());
        return New(codes::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database",
                   page.error());
      }
      return page;
    };
    Status walked = WalkCleanUpPages<TierObject>(
        fetch, [](const TierObject& o) -> const std::string& { return o.objectID; },
        [&](const Result<TierObject>& row) -> Status {
          if (!row.ok()) {
            // Skipped: the object and its rows stay, and the pages go on.
            Data(clog::op::kRead)
                .Warnf("An object of tier {} could not be read and stays, Err: {}", tier,
                       row.error());
            return Ok();
          }
          return CleanUpObject(*this, state, tier, *row, removed, record);
        });
    if (!walked.ok()) return walked;
    return first;
  });
}

}  // namespace tessaline::db
