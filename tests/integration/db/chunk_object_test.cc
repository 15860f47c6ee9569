// The chunk and object journals against the real MariaDB, with the rows
// checked behind the layer's back after every failure.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "src/db/null_time.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;
namespace clog = platform::clog;

// These tests drive the journal calls on db_ and then check the result twice, through the returned
// values and through direct SQL that bypasses the layer. Record writes one object and one chunk
// with a use count of 1, and most tests start from that state before they look up, lower, refuse
// or delete. Tests that need malformed rows, extreme counts or tens of thousands of rows insert
// them directly with Exec. On the failure paths the error code and message are checked first, then
// the rows, to show that a failed call left nothing half done.
class ChunkObjectTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // An object insert for an unknown tier is refused, so the tier that Record names must exist
    // before any test body runs.
    SeedTier();
  }
  // Records a new object for a fresh chunk; returns {chunk, object}.
  std::pair<UUID, UUID> Record(std::int64_t size = 100, std::int64_t key = 0,
                               std::string hash = "aGFzaA==") {
    UUID chunk = UUID::Random();
    UUID object = UUID::Random();
    // EXPECT is used because a gtest ASSERT cannot return from a function that yields a value.
    // After a failure the ids still come back, although no rows stand behind them.
    Status s = db_.AddtoObjectandChunkJournal(chunk, object, 1, 1, "bkt", size, hash, key);
    EXPECT_TRUE(s.ok()) << s.error().Error();
    return {chunk, object};
  }
  // Reads the count by direct SQL and returns it as text, which is why callers compare with
  // strings such as "-1".
  std::string UseCount(const UUID& object) {
    return Scalar("SELECT usecount FROM core_object_journal WHERE objectid = ?",
                  MakeArgs(object.String()));
  }
};

TEST_F(ChunkObjectTest, RecordedChunkIsFoundThroughEveryLookup) {
  // The negative key shows that the sign survives the round trip. The hash is distinctive because
  // the checksum lookup at the end searches by it.
  auto [chunk, object] = Record(4194304, -77, "bWQ1");
  auto got = db_.RetrieveObjectfromChunk(chunk);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->ObjectID, object);
  EXPECT_EQ(got->Target, 1u);
  EXPECT_EQ(got->Bucket, "bkt");
  EXPECT_EQ(got->KeyID, -77);
  EXPECT_EQ(got->UseCount, 1);
  EXPECT_EQ(got->Size, 4194304u);

  auto timed = db_.RetrieveObjectfromChunkWithTimestamp(chunk);
  ASSERT_TRUE(timed.ok()) << timed.error().Error();
  EXPECT_EQ(timed->ObjectID, object);
  auto when = ParseDBTime(timed->ChunkTime);
  ASSERT_TRUE(when.ok()) << timed->ChunkTime;
  // The reference time is the server's own UTC clock, so a wrong clock on the test host does not
  // matter.
  auto serverNow = ParseDBTime(Scalar("SELECT UTC_TIMESTAMP()"));
  ASSERT_TRUE(serverNow.ok());
  // The tolerance holds in both directions. A chunk time stored in a local zone two hours from UTC
  // would be 120 minutes off and fail here.
  EXPECT_LE(std::chrono::abs(*serverNow - *when), std::chrono::minutes(5));

  auto id = db_.GetObjectIdForChunkId(chunk.String());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, object.String());
  auto id2 = db_.GetObjectID(chunk.String());
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(*id2, object.String());
  auto detail = db_.GetObjectDetails(object.String());
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail->ObjectID, object.String());
  EXPECT_EQ(detail->CloudStorageResrc, "bkt");
  EXPECT_EQ(detail->Size, 4194304);
  auto loc = db_.GetObjectfromJournal(object);
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->Target, 1u);
  EXPECT_EQ(loc->Bucket, "bkt");
  auto byHash = db_.RetrieveObjectInfoByCheckSum(1, 1, "bkt", "bWQ1");
  ASSERT_TRUE(byHash.ok());
  EXPECT_FALSE(byHash->NotFound);
  EXPECT_EQ(byHash->ObjectID, object);
  EXPECT_EQ(byHash->UseCount, 1);
}

TEST_F(ChunkObjectTest, UnknownIdentifiers) {
  UUID nobody = UUID::Random();
  auto got = db_.RetrieveObjectfromChunk(nobody);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(codes::ErrDBAccessFailed));
  // rfind with position 0 can only match at the start, so this is a prefix test and leaves the
  // rest of the message open.
  EXPECT_EQ(got.error().Message().rfind("chunk retrieval error", 0), 0u);
  auto id = db_.GetObjectIdForChunkId(nobody.String());
  ASSERT_FALSE(id.ok());
  // This lookup lets the no-rows condition reach the caller, whereas RetrieveObjectfromChunk above
  // reports the same miss as a database access failure.
  EXPECT_TRUE(IsNoRows(id.error()));
  EXPECT_FALSE(db_.GetObjectID(nobody.String()).ok());
  EXPECT_FALSE(db_.GetObjectDetails(nobody.String()).ok());
  auto loc = db_.GetObjectfromJournal(nobody);
  ASSERT_FALSE(loc.ok());
  EXPECT_TRUE(IsNoRows(loc.error()));
  // A checksum miss is an ordinary answer and not an error: the call succeeds and the caller must
  // look at NotFound.
  auto byHash = db_.RetrieveObjectInfoByCheckSum(1, 1, "bkt", "none");
  ASSERT_TRUE(byHash.ok());
  EXPECT_TRUE(byHash->NotFound);
  EXPECT_EQ(byHash->UseCount, 0);
  // Removing or lowering what does not exist succeeds and changes nothing.
  auto [chunk, object] = Record();
  EXPECT_TRUE(db_.DeletefromObjectandChunkJournal(nobody, UUID::Random()).ok());
  EXPECT_TRUE(db_.DeletefromChunkJournal({Chunk{nobody.String()}}).ok());
  EXPECT_EQ(UseCount(object), "1");
}

TEST_F(ChunkObjectTest, ObjectIdThatIsNotAUUID) {
  // The row is written by direct SQL because the layer's insert takes a UUID and could not produce
  // this text.
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) VALUES ('not-a-uuid', 1, 1, 'bkt', 1, 'h', 0, 1)");
  UUID chunk = UUID::Random();
  Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, 'not-a-uuid')",
       MakeArgs(chunk.String()));
  auto got = db_.RetrieveObjectfromChunk(chunk);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(codes::ErrUnmarshallingFailed));
  EXPECT_EQ(got.error().Message(), "json unmarshalling error");
  // The checksum lookup accepts the same row and hands back a nil id, so ok() alone does not tell
  // a caller that the id is usable.
  auto byHash = db_.RetrieveObjectInfoByCheckSum(1, 1, "bkt", "h");
  ASSERT_TRUE(byHash.ok());
  EXPECT_TRUE(byHash->ObjectID.IsNil());
}

TEST_F(ChunkObjectTest, ChunkInsertFailureLeavesNoObject) {
  auto [chunk, object] = Record();
  // The same chunk id again: the object insert succeeds, the chunk insert
  // fails, and the object row goes with the rollback.
  UUID second = UUID::Random();
  Status s = db_.AddtoObjectandChunkJournal(chunk, second, 1, 1, "bkt", 5, "x", 0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrAddingChunkFailed));
  // 1062 is the server's duplicate-key error. Only the start of the message is fixed, up to and
  // including that number.
  EXPECT_EQ(s.error().Message().rfind("Inserting an entry with chunkid: " + chunk.String() +
                                          " to chunk journal failed, Error 1062",
                                      0),
            0u)
      << s.error().Message();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?",
                   MakeArgs(second.String())),
            "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal"), "1");
  // An object insert that fails (unknown tier) leaves nothing either.
  Status badTier =
      db_.AddtoObjectandChunkJournal(UUID::Random(), UUID::Random(), 99, 1, "bkt", 5, "x", 0);
  ASSERT_FALSE(badTier.ok());
  EXPECT_TRUE(badTier.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(badTier.error().Message(), "Init Object journal failed");
  // The one remaining row belongs to the first Record, so neither failed call added a chunk.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "1");
}

TEST_F(ChunkObjectTest, UseCountsGoDownWithoutLowerBound) {
  auto [chunk, object] = Record();
  // Despite its name the call lowers the object's use count; the object row is still there to be
  // read afterwards.
  ASSERT_TRUE(db_.DeletefromChunkJournal({Chunk{chunk.String()}}).ok());
  EXPECT_EQ(UseCount(object), "0");
  // At 0 the sweep sees it, and the time variant calls the chunk deleted
  // while the plain lookup still returns it.
  auto unused = [&] {
    std::vector<std::string> ids;
    auto rows = db_.GetUnUsedChunksfromJournal();
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return ids;
    while (rows->Next()) {
      std::string c, o;
      EXPECT_TRUE(rows->Scan(c, o).ok());
      ids.push_back(c + "/" + o);
    }
    return ids;
  };
  EXPECT_EQ(unused(), std::vector<std::string>{chunk.String() + "/" + object.String()});
  auto timed = db_.RetrieveObjectfromChunkWithTimestamp(chunk);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(codes::ErrNoSuchEntry));
  EXPECT_EQ(timed.error().Message(), "Deleted Chunk");
  auto plain = db_.RetrieveObjectfromChunk(chunk);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->UseCount, 0);

  ASSERT_TRUE(db_.DeletefromChunkJournal({Chunk{chunk.String()}}).ok());
  EXPECT_EQ(UseCount(object), "-1");
  // The sweep picks a count of exactly 0, so an object that has dropped to -1 no longer appears in
  // it.
  EXPECT_TRUE(unused().empty());

  // The value is set and not added: from -1, adding 7 would give 6, but the count becomes 7.
  ASSERT_TRUE(db_.UpdateUsageCountOnObject(object, 7).ok());
  EXPECT_EQ(UseCount(object), "7");
}

// The sweep's cursor is one the server keeps and hands over in fetches, so
// that a pass that spends a store request on each row is not broken off by
// the server's write time-out (a streamed result makes no fetch).
TEST_F(ChunkObjectTest, UnusedChunksComeFromACursorKeptOnTheServer) {
  InitOptions options = TestOptions(database_);
  // With a single connection the status query further down runs in the same session as the cursor.
  // With more, it could land on another session, whose counter says nothing about this sweep.
  options.limits.maxOpen = 1;
  SqlDB single;
  ASSERT_TRUE(single.Init(peer_->Params(), options).ok());
  std::vector<Chunk> released;
  for (int i = 0; i < 3; ++i) released.push_back({Record().first.String()});
  ASSERT_TRUE(single.DeletefromChunkJournal(released).ok());

  auto rows = single.GetUnUsedChunksfromJournal();
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  int read = 0;
  while (rows->Next()) ++read;
  // Next returns false at the end of the rows and also on an error, so Err has to tell the two
  // apart.
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(read, 3);
  (void)rows->Close();
  std::int64_t fetches = 0;
  // The cursor must be closed by now, because it occupies the only connection this query could
  // use. The counter belongs to the session, so fetches made by other connections do not count.
  Status s = (*single.State())
                 ->db
                 .QueryRow(
                     "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                     "VARIABLE_NAME = 'COM_STMT_FETCH'")
                 .Scan(fetches);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  // Only the presence of a fetch matters; how many there are depends on how many rows each one
  // carries.
  EXPECT_GE(fetches, 1);
  single.Fini();
}

TEST_F(ChunkObjectTest, FailingThirdDecrementLeavesTheBatchUnchanged) {
  std::vector<std::pair<UUID, UUID>> recorded = {Record(), Record(), Record(), Record()};
  // The third object's count cannot go lower: its decrement fails.
  Exec("UPDATE core_object_journal SET usecount = -2147483648 WHERE objectid = ?",
       MakeArgs(recorded[2].second.String()));
  std::vector<Chunk> batch;
  for (const auto& r : recorded) batch.push_back(Chunk{r.first.String()});
  Status s = db_.DeletefromChunkJournal(batch);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed));
  // The message names the third chunk, so the first two decrements had already run when the batch
  // failed.
  EXPECT_EQ(s.error().Message().rfind("Decreasing usecount for chunkid : " + batch[2].ChunkID +
                                          " in chunk journal failed, ",
                                      0),
            0u)
      << s.error().Message();
  // Sorting by count makes the result independent of the random ids. The three counts of 1 show
  // that the first two decrements were undone; had they been kept, two of them would read 0.
  EXPECT_EQ(Column("SELECT usecount FROM core_object_journal ORDER BY usecount"),
            (std::vector<std::string>{"-2147483648", "1", "1", "1"}));

  // The same inside a caller's transaction: the caller decides.
  std::vector<FileChunkInfo> two = {{batch[0].ChunkID, 0}, {batch[1].ChunkID, 4194304}};
  {
    // The transaction belongs to the test here, and the decrement call neither commits nor rolls
    // it back. The braces end its life before the next one begins.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.DecreaseUseCountinChunkJournalwithTx(two, *tx).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(UseCount(recorded[0].second), "1");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.DecreaseUseCountinChunkJournalwithTx(two, *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  // From 1, one committed decrement gives 0. If the earlier rollback had not taken effect, this
  // would read -1.
  EXPECT_EQ(UseCount(recorded[0].second), "0");
  EXPECT_EQ(UseCount(recorded[1].second), "0");
  EXPECT_EQ(UseCount(recorded[3].second), "1");
}

TEST_F(ChunkObjectTest, ConcurrentDecrementsAreNotLost) {
  auto [chunk, object] = Record();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // The init-capture gives each thread its own copy of the id, and it is needed because C++17
    // does not let a lambda capture a structured binding by reference.
    threads.emplace_back([&, chunk = chunk] {
      for (int i = 0; i < 10; ++i) {
        // Failures are tallied in an atomic and checked after the join, which keeps the assertions
        // on the main thread.
        if (!db_.DeletefromChunkJournal({Chunk{chunk.String()}}).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with ten decrements each make 60, and 1 - 60 = -59. A decrement that read the
  // count and wrote it back separately could lose some and end higher.
  EXPECT_EQ(UseCount(object), "-59");
}

TEST_F(ChunkObjectTest, SecondChunkOnAnObjectIsRefusedAndRolledBack) {
  auto [chunk, object] = Record();
  Status s = db_.UpdateObjectAndChunkJournalOnDeDup(object, UUID::Random(), 2);
  ASSERT_FALSE(s.ok());
  // The code shows that it is the chunk insert that was refused. The unchanged count and the
  // single chunk row then show that nothing of the call remained.
  EXPECT_TRUE(s.error().Is(codes::ErrAddingChunkFailed));
  EXPECT_EQ(UseCount(object), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "1");
}

TEST_F(ChunkObjectTest, RemovingAnObjectTakesItsChunkUnlessAFileNamesIt) {
  auto [chunk, object] = Record();
  auto [kept, keptObject] = Record();
  // This file row refers to the kept chunk and is what blocks its removal below.
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f', ?, 0)",
       MakeArgs(kept.String()));
  ASSERT_TRUE(db_.DeletefromObjectandChunkJournal(chunk, object).ok());
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", MakeArgs(chunk.String())),
      "0");
  Status s = db_.DeletefromObjectandChunkJournal(kept, keptObject);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed));
  // The error speaks of the object journal although the obstacle is the file row, because removing
  // the object would take its chunk along.
  EXPECT_EQ(s.error().Message(), "Deleting an entry from Object journal failed");
  // One row in each journal is the kept pair: the first pair was removed, and the refused removal
  // changed nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "1");
}

TEST_F(ChunkObjectTest, CursorsOfATier) {
  // Adds the second tier, which the object recorded with tier 2 below depends on.
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol2', 's', 1, 'b', 'r', 1, "
      "NOW())");
  auto a = Record();
  auto b = Record();
  ASSERT_TRUE(
      db_.AddtoObjectandChunkJournal(UUID::Random(), UUID::Random(), 2, 1, "b", 1, "h", 0).ok());
  // Drains a cursor of one or two text columns into sorted strings. The tests assume no row order
  // from the server, so the expected lists are sorted as well.
  auto collect = [](Result<Rows> rows, int columns) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string x, y;
      EXPECT_TRUE((columns == 2 ? rows->Scan(x, y) : rows->Scan(x)).ok());
      out.push_back(columns == 2 ? x + "/" + y : x);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> pairs = {a.first.String() + "/" + a.second.String(),
                                    b.first.String() + "/" + b.second.String()};
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(collect(db_.GetChunksAndObjectsByTierID(1), 2), pairs);
  std::vector<std::string> objects = {a.second.String(), b.second.String()};
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(collect(db_.GetObjectsByTierID(1), 1), objects);
  EXPECT_EQ(collect(db_.GetObjectsByTierID(2), 1).size(), 1u);
  // A tier without objects yields an open cursor with no rows, not an error.
  EXPECT_TRUE(collect(db_.GetObjectsByTierID(3), 1).empty());
}

TEST_F(ChunkObjectTest, TierIsEmptiedInBatches) {
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol2', 's', 1, 'b', 'r', 1, "
      "NOW())");
  // seq_1_to_45000 is a virtual table of MariaDB's sequence engine, so one statement creates all
  // the rows. Chunk chk-N is then tied to object obj-N.
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) SELECT CONCAT('obj-', seq), 1, 1, 'bkt', 1, 'h', 0, 1 FROM seq_1_to_45000");
  Exec(
      "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('chk-', seq), "
      "CONCAT('obj-', seq) FROM seq_1_to_45000");
  // This row has source 2 but target 1, so its survival shows that the tier is matched against the
  // source column and not the target.
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) VALUES ('other', 2, 1, 'b', 1, 'h', 0, 1)");
  std::mutex mu;
  std::vector<std::string> passes;
  // The batch sizes are visible only in the log, so the sink keeps the matching lines and cuts out
  // the text between msg=" and the next quote. The 5 is the length of msg=" itself.
  clog::SetSinkForTesting([&](std::string_view line) {
    if (line.find("rows in core_object_journal for force delete") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    std::size_t start = line.find("msg=\"") + 5;
    passes.emplace_back(line.substr(start, line.find('"', start) - start));
  });
  Status s = db_.ForceDeleteFromObjectJournal(1);
  // The sink refers to local variables, so it must be removed before an ASSERT can leave the test
  // and end their life.
  clog::ResetForTesting();
  ASSERT_TRUE(s.ok()) << s.error().Error();
  // 45000 rows go as 20000, 20000 and 5000. The loop stops only after a pass that deletes nothing,
  // hence the fourth line with 0.
  EXPECT_EQ(passes,
            (std::vector<std::string>{"Deleted 20000 rows in core_object_journal for force delete",
                                      "Deleted 20000 rows in core_object_journal for force delete",
                                      "Deleted 5000 rows in core_object_journal for force delete",
                                      "Deleted 0 rows in core_object_journal for force delete"}));
  EXPECT_EQ(Column("SELECT objectid FROM core_object_journal"), std::vector<std::string>{"other"});
  // The chunk rows went together with their objects; no separate call removed them.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "0");
}

TEST_F(ChunkObjectTest, TierDeleteFailureRollsBackEveryBatch) {
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) SELECT CONCAT('obj-', seq), 1, 1, 'bkt', 1, 'h', 0, 1 FROM seq_1_to_30000");
  Exec(
      "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('chk-', seq), "
      "CONCAT('obj-', seq) FROM seq_1_to_30000");
  // A file row holds the last chunk: the second batch fails.
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f', 'chk-30000', 0)");
  Status s = db_.ForceDeleteFromObjectJournal(1);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(s.error().Message(), "Deleting all marked deleted from object journal failed");
  // The first batch of 20000 had succeeded, so a commit per batch would leave 10000 rows. The full
  // 30000 show that all batches share one transaction.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal"), "30000");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_chunk_journal"), "30000");
}

}  // namespace
}  // namespace tessaline::db::testing
