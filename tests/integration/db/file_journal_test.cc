// The file journal and the tier clean-up against the real MariaDB.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "src/db/journal_texts.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;

// Rows that the driver delivers unreadable: in the rows of statements whose
// text holds `statement`, a row whose first cell is one of `ids` arrives
// with that cell NULL. A real server never sends a NULL id where the
// statement's condition compares that id, so this one fault is injected.
struct UnreadableRows {
  std::string statement;
  std::set<std::string> ids;
};

class UnreadableDriverRows final : public DriverRows {
 public:
  UnreadableDriverRows(std::unique_ptr<DriverRows> inner, const UnreadableRows& fault)
      : inner_(std::move(inner)), fault_(fault) {}
  const std::vector<std::string>& Columns() const override { return inner_->Columns(); }
  Result<bool> Next() override {
    auto more = inner_->Next();
    if (!more.ok() || !*more) return more;
    row_ = inner_->Row();
    if (const auto* id = std::get_if<std::string>(&row_.at(0)); id && fault_.ids.contains(*id)) {
      row_[0] = Value();
    }
    return more;
  }
  const std::vector<Value>& Row() const override { return row_; }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<DriverRows> inner_;
  const UnreadableRows& fault_;
  std::vector<Value> row_;
};

class UnreadableDriverStmt final : public DriverStmt {
 public:
  UnreadableDriverStmt(std::unique_ptr<DriverStmt> inner, const UnreadableRows* fault)
      : inner_(std::move(inner)), fault_(fault) {}
  Result<ExecResult> Exec(const Args& args) override { return inner_->Exec(args); }
  Result<std::unique_ptr<DriverRows>> Query(const Args& args) override {
    return Wrap(inner_->Query(args));
  }
  Result<std::unique_ptr<DriverRows>> QueryKeptOnServer(const Args& args) override {
    return Wrap(inner_->QueryKeptOnServer(args));
  }

 private:
  Result<std::unique_ptr<DriverRows>> Wrap(Result<std::unique_ptr<DriverRows>> rows) {
    if (!rows.ok() || fault_ == nullptr) return rows;
    return std::unique_ptr<DriverRows>(
        std::make_unique<UnreadableDriverRows>(std::move(*rows), *fault_));
  }
  std::unique_ptr<DriverStmt> inner_;
  const UnreadableRows* fault_;  // null: rows pass unchanged
};

class UnreadableDriverConn final : public DriverConn {
 public:
  UnreadableDriverConn(std::unique_ptr<DriverConn> inner, const UnreadableRows& fault)
      : inner_(std::move(inner)), fault_(fault) {}
  Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view sql) override {
    auto stmt = inner_->Prepare(sql);
    if (!stmt.ok()) return stmt;
    const bool faulty = sql.find(fault_.statement) != std::string_view::npos;
    return std::unique_ptr<DriverStmt>(
        std::make_unique<UnreadableDriverStmt>(std::move(*stmt), faulty ? &fault_ : nullptr));
  }
  Result<ExecResult> ExecText(std::string_view sql) override { return inner_->ExecText(sql); }
  Status Begin() override { return inner_->Begin(); }
  Status Commit() override { return inner_->Commit(); }
  Status Rollback() override { return inner_->Rollback(); }
  Status Ping() override { return inner_->Ping(); }
  bool Broken() const override { return inner_->Broken(); }
  void Cancel() override { inner_->Cancel(); }

 private:
  std::unique_ptr<DriverConn> inner_;
  const UnreadableRows& fault_;
};

class UnreadableConnector final : public Connector {
 public:
  UnreadableConnector(std::unique_ptr<Connector> inner, const UnreadableRows& fault)
      : inner_(std::move(inner)), fault_(fault) {}
  Result<std::unique_ptr<DriverConn>> Connect() const override {
    auto conn = inner_->Connect();
    if (!conn.ok()) return conn;
    return std::unique_ptr<DriverConn>(
        std::make_unique<UnreadableDriverConn>(std::move(*conn), fault_));
  }

 private:
  std::unique_ptr<Connector> inner_;
  const UnreadableRows& fault_;
};

// The log lines whose message starts with one of `prefixes`, as the index
// of the prefix each starts with.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {
    clog::SetSinkForTesting([this](std::string_view line) {
      for (std::size_t i = 0; i < prefixes_.size(); ++i) {
        if (line.find("msg=\"" + prefixes_[i]) == std::string_view::npos) continue;
        std::lock_guard lock(mu_);
        seen_.push_back(i);
      }
    });
  }
  ~LogCapture() { clog::ResetForTesting(); }
  std::vector<std::size_t> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::vector<std::string> prefixes_;
  std::mutex mu_;
  std::vector<std::size_t> seen_;
};

// Writes files, chunks and objects, reads them back in pages and removes them again, one file or a
// whole tier at a time. The fixture sets up two tiers whose ids 1 and 2 the tests use as
// constants. Chunk stores a chunk with its object and File then names such chunks; this order is
// needed because a file row with an unknown chunk is refused. The tests call db_ and compare its
// answers with rows read by plain SQL. Removing a tier takes two steps: first the journals are
// cleaned and the freed objects handed over, then a transaction deletes the run history and the
// tier.
class FileJournalTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, not this one. Without
    // the check the seeding would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must come before the insert below, which names no id: the seeded tier has to be number 1 and
    // the inserted one number 2.
    SeedTier();  // tier 1: agent "fs1", volume "vol1"
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol2', 'sec2', 1, 'bkt2', "
        "'r1', 1, '2024-03-01 10:00:00')");  // tier 2
  }
  // A stored chunk of `tier` with its object; answers the chunk id.
  std::string Chunk(std::uint32_t tier, const std::string& hash = "h") {
    // Both ids are random, so each call stores one chunk in an object of its own, even when the
    // hash repeats. The bucket follows the tier, which lets the clean-up test tell the objects of
    // the two tiers apart.
    UUID chunk = UUID::Random();
    Status s = db_.AddtoObjectandChunkJournal(chunk, UUID::Random(), tier, 1,
                                              tier == 1 ? "bkt" : "bkt2", 4, hash, 0);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
    // answers a string cannot do. The same holds in File.
    EXPECT_TRUE(s.ok()) << s.error().Error();
    return chunk.String();
  }
  // A file of `tier` below root naming `chunks` at offsets 0, 10, 20...
  std::string File(std::uint32_t tier, const std::vector<std::string>& chunks,
                   bool withMetadata = true) {
    UUID id = UUID::Random();
    // The tier is recorded only in the metadata row. Without that row the file exists just as
    // chunk rows that belong to no known file, and `tier` has no effect.
    if (withMetadata) {
      EXPECT_TRUE(db_.AddtoMetadataJournal(id.String(), tier, "root", "f", true, "{}").ok());
    }
    std::vector<FileChunkInfo> list;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      list.push_back({chunks[i], static_cast<std::int64_t>(i * 10)});
    }
    Status s = db_.AddtoFileJournal(id, list);
    EXPECT_TRUE(s.ok()) << s.error().Error();
    return id.String();
  }
  // Sorted by offset, so the answer can be compared directly with a list that was written at
  // rising offsets.
  std::vector<std::string> ChunksOf(const std::string& file) {
    return Column("SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkoffset",
                  MakeArgs(file));
  }
  // `n` stored chunks (ids c-000001...) and one file "paged" naming all of
  // them; bulk statements keep this quick.
  void ManyChunks(int n) {
    // The sequence tables seq_1_to_N supply the numbers 1 to N. Padding to six digits makes text
    // order equal number order: c-000999 sorts before c-001000, while c-999 would sort after
    // c-1000.
    Exec(fmt::format(
        "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
        "usecount) SELECT CONCAT('o-', LPAD(seq, 6, '0')), 1, 1, 'bkt', 1, 'h', 0, 1 FROM "
        "seq_1_to_{}",
        n));
    // Chunk c-000007 lies in object o-000007, and so on, one object for each chunk. The chunks
    // have to be in before the file rows below can name them.
    Exec(fmt::format(
        "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('c-', LPAD(seq, 6, "
        "'0')), CONCAT('o-', LPAD(seq, 6, '0')) FROM seq_1_to_{}",
        n));
    // Written in reverse id order so that the pages' order is the query's.
    Exec(
        fmt::format("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT 'paged', "
                    "CONCAT('c-', LPAD({} + 1 - seq, 6, '0')), seq FROM seq_1_to_{}",
                    n, n));
  }
};

TEST_F(FileJournalTest, WritingAChunkListIsAllOrNothing) {
  struct Case {
    const char* name;
    int chunks;
    // The chunks before this index are good ones, so in the cases of three and six there are 1 and
    // 3 valid entries ahead of the failing one. They would stay behind if the write were not
    // undone as a whole.
    int bad;  // index of a chunk that does not exist, or -1
  };
  const Case cases[] = {
      {"no chunk", 0, -1},
      {"one chunk, no transaction", 1, -1},
      {"three chunks", 3, -1},
      {"six chunks, prepared once", 6, -1},
      {"one unknown chunk", 1, 0},
      {"second of three unknown", 3, 1},
      {"fourth of six unknown", 6, 3},
  };
  for (const auto& c : cases) {
    std::vector<FileChunkInfo> list;
    for (int i = 0; i < c.chunks; ++i) {
      // A random id that was never stored breaks the foreign key on the chunk. The offsets rise
      // with i, so ChunksOf gives the rows back in list order.
      list.push_back({i == c.bad ? UUID::Random().String() : Chunk(1), i * 100});
    }
    UUID file = UUID::Random();
    Status s = db_.AddtoFileJournal(file, list);
    std::vector<std::string> stored = ChunksOf(file.String());
    if (c.bad < 0) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Error();
      ASSERT_EQ(stored.size(), list.size()) << c.name;
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(stored[i], list[i].ChunkID);
      auto back = db_.RetrievefromFileJournal(file.String());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->size(), list.size()) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_NE(s.error().Error().find("foreign key"), std::string::npos) << c.name;
      EXPECT_TRUE(stored.empty()) << c.name << ": no row of the file stays";
    }
  }
}

TEST_F(FileJournalTest, ReadingAFile) {
  std::string a = Chunk(1, "hash-a");
  std::string b = Chunk(1, "hash-b");
  std::string c = Chunk(1, "hash-c");
  UUID file = UUID::Random();
  // Written out of offset order.
  ASSERT_TRUE(db_.AddtoFileJournal(file, {{b, 20}, {a, 0}, {c, 40}}).ok());

  // Written as b, a, c, the rows must come back by offset as a (0), b (20), c (40). The hashes
  // were given when the chunks were stored, not with the file, so the answer has to bring both
  // together.
  auto info = db_.GetChunkInfoForFile(file.String());
  ASSERT_TRUE(info.ok()) << info.error().Error();
  ASSERT_EQ(info->size(), 3u);
  EXPECT_EQ((*info)[0].ChunkID, a);
  EXPECT_EQ((*info)[0].Offset, 0);
  EXPECT_EQ((*info)[0].Hash, "hash-a");
  EXPECT_EQ((*info)[1].Hash, "hash-b");
  EXPECT_EQ((*info)[2].Offset, 40);
  EXPECT_TRUE(db_.GetChunkInfoForFile("nobody")->empty());

  auto chunks = db_.RetrievefromFileJournal(file.String());
  ASSERT_TRUE(chunks.ok());
  // Compared through a map because no order is expected from this call, unlike
  // GetChunkInfoForFile, which is checked by position.
  std::map<std::string, std::int64_t> offsets;
  for (const auto& ch : *chunks) offsets[ch.ChunkID] = ch.Offset;
  EXPECT_EQ(offsets, (std::map<std::string, std::int64_t>{{a, 0}, {b, 20}, {c, 40}}));
  EXPECT_TRUE(db_.RetrievefromFileJournal("nobody")->empty());

  // All rows get one fixed time, so the expected text is known whichever row it is read from.
  Exec("UPDATE core_file_journal SET time = '2024-03-01 10:00:00'");
  EXPECT_EQ(*db_.RetrieveFileTimestamp(file.String()), "2024-03-01 10:00:00");
  // An unknown file gives an empty text here, whereas RetrieveFileDetails below answers the same
  // question with an error.
  EXPECT_EQ(*db_.RetrieveFileTimestamp("nobody"), "");

  // The details: the same time text and the number of the file's rows; a
  // file without rows has none to give.
  auto details = db_.RetrieveFileDetails(file.String());
  ASSERT_TRUE(details.ok()) << details.error().Error();
  EXPECT_EQ(details->Time, "2024-03-01 10:00:00");
  EXPECT_EQ(details->Chunks, 3);
  auto unknown = db_.RetrieveFileDetails("nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrDBAccessFailed));
  EXPECT_TRUE(unknown.error().Message().starts_with("File retrieval error "));
  // The code alone says only that database access failed. The kept cause lets a caller tell a file
  // without rows from a real failure.
  ASSERT_EQ(unknown.error().OrigErrs().size(), 1u);
  EXPECT_TRUE(IsNoRows(unknown.error().OrigErrs()[0]));

  // Rows are counted, not files: the one file with three chunks gives 3.
  EXPECT_EQ(*db_.GetCountFromFileJournal(), 3u);
  // The file has no metadata row, only chunk rows, and is found through one of its chunks.
  auto files = db_.GetDanglingFilesFromFileJournal(b);
  ASSERT_TRUE(files.ok());
  std::vector<std::string> ids;
  while (files->Next()) {
    std::string id;
    ASSERT_TRUE(files->Scan(id).ok());
    ids.push_back(id);
  }
  EXPECT_EQ(ids, std::vector<std::string>{file.String()});
}

// Pages of 1000 ids across the block boundary: every id once, in id order.
TEST_F(FileJournalTest, PagingAcrossTheBlockBoundary) {
  // One below, exactly at and one above the page size.
  for (int n : {999, 1000, 1001}) {
    // The rounds reuse the same ids and the file name "paged", so rows left from the round before
    // would mix into the pages.
    Exec("DELETE FROM core_file_journal");
    Exec("DELETE FROM core_metadata_journal");
    Exec("DELETE FROM core_object_journal");
    ManyChunks(n);
    // The ids are again written backwards: with n = 999 the first row is m-000999. All rows have
    // source 1 and the same parent, so they serve both the parent and the tier listing. The
    // doubled braces become '{}' after formatting.
    Exec(fmt::format(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "SELECT CONCAT('m-', LPAD({} + 1 - seq, 6, '0')), 1, 'parent', 'n', 1, '{{}}' FROM "
        "seq_1_to_{}",
        n, n));
    // Brings the three listing calls into one shape, so that the same loop and the same
    // expectations apply to each.
    struct Lister {
      const char* name;
      std::function<Result<std::vector<std::string>>(int)> page;
      std::string prefix;
    };
    const Lister listers[] = {
        {"chunks of a file", [&](int o) { return db_.GetChunkIDs("paged", o); }, "c-"},
        {"children of a parent", [&](int o) { return db_.GetChildrenFileIds("parent", o); }, "m-"},
        {"files of a tier",
         [&](int o) { return db_.GetFileIdsAssociateWithTier("fs1", "vol1", o); }, "m-"},
    };
    for (const auto& l : listers) {
      std::vector<std::string> all;
      std::vector<std::size_t> sizes;
      // The offset counts rows and must move by exactly one page size, or rows would be skipped or
      // repeated. A page with fewer than 1000 ids is the last. A full page cannot tell whether
      // more follow, so 1000 ids need a second, empty page.
      for (int offset = 0;; offset += 1000) {
        auto page = l.page(offset);
        ASSERT_TRUE(page.ok()) << l.name << ": " << page.error().Error();
        sizes.push_back(page->size());
        all.insert(all.end(), page->begin(), page->end());
        if (page->size() < 1000) break;
      }
      // This gives {999} for 999, {1000, 0} for 1000 and {1000, 1} for 1001. For 999 the short
      // first page already ends the loop, so the second entry is taken off.
      std::vector<std::size_t> want = {n == 999 ? 999u : 1000u, n == 1001 ? 1u : 0u};
      if (n == 999) want.pop_back();
      EXPECT_EQ(sizes, want) << l.name << " " << n;
      ASSERT_EQ(all.size(), static_cast<std::size_t>(n)) << l.name << " " << n;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(all[i], fmt::format("{}{:06}", l.prefix, i + 1)) << l.name << " " << n;
      }
    }
  }
  // Offset 1000 of a parent with 1500 children: the last 500.
  Exec("DELETE FROM core_metadata_journal");
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('k-', LPAD(seq, 6, '0')), 1, 'big', 'n', 1, '{}' FROM seq_1_to_1500");
  auto rest = db_.GetChildrenFileIds("big", 1000);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 500u);
  EXPECT_EQ(rest->front(), "k-001001");
  // No file belongs to the tier of vol2 at this point, and "nobody" matches no tier. Both are
  // empty lists, not errors.
  EXPECT_TRUE(db_.GetFileIdsAssociateWithTier("fs1", "vol2", 0)->empty());
  EXPECT_TRUE(db_.GetFileIdsAssociateWithTier("nobody", "vol1", 0)->empty());
}

TEST_F(FileJournalTest, DeletingOneFileFromAllJournals) {
  struct Case {
    const char* name;
    bool metadata;
    bool chunks;
    bool metadataLeft, rowsLeft, watchLeft;
  };
  // The watch goes with the metadata and not with the chunk rows: watchLeft equals metadataLeft in
  // all four cases.
  const Case cases[] = {
      {"everything", true, true, false, false, false},
      {"rows only", false, true, true, false, true},
      {"metadata only", true, false, false, true, false},
      {"neither: an empty transaction", false, false, true, true, true},
  };
  // Cut to whole seconds, so there is no fraction that could be rounded when it is stored.
  const TimePoint later = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
      std::chrono::hours(1));
  for (const auto& c : cases) {
    std::string chunk = Chunk(1);
    std::string file = File(1, {chunk});
    ASSERT_TRUE(db_.WatchFileForModify(file, later).ok());
    std::vector<FileChunkInfo> list;
    // An empty list means that the chunk rows stay, not that all of them go: "metadata only"
    // expects its row to be left.
    if (c.chunks) list.push_back({chunk, 0});
    Status s = db_.DeletefromAllJournals(file, list, c.metadata);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Error();
    EXPECT_EQ(*db_.CheckFileId(file), c.metadataLeft) << c.name;
    EXPECT_EQ(!ChunksOf(file).empty(), c.rowsLeft) << c.name;
    EXPECT_EQ(db_.CheckforTTLFileID(file)->Watched, c.watchLeft) << c.name;
    // Use counts are not changed here.
    EXPECT_EQ(db_.RetrieveObjectfromChunk(*UUID::Parse(chunk))->UseCount, 1) << c.name;
  }
}

// Every row of a database that names a tier or one of its files.
struct TierRows {
  std::string tiers, metadata, files, monitor, objects, runs;
};

// After removing tier 1 no row names it or its files; the objects no file
// names any more are gone and handed over once each, after their rows; the
// chunks that a file of tier 2 names stay.
TEST_F(FileJournalTest, RemovingAWholeTier) {
  struct Case {
    const char* name;
    std::uint32_t sharedOwner;  // the tier whose object holds the shared chunk
  };
  // In the first case the shared object carries the removed tier as its source and must pass to
  // tier 2. In the second it already belongs to tier 2 and must be left alone. The end state is
  // the same for both.
  const Case cases[] = {{"shared chunk stored by the removed tier", 1},
                        {"shared chunk stored by the other tier", 2}};
  const TimePoint later = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
      std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last check counts all objects in the table, so nothing of the case before may remain.
    for (const char* t : {"core_file_journal", "file_status_monitor", "core_metadata_journal",
                          "core_object_journal", "policy_runhistory"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    // Tier 1: two files of three chunks, one sharing a chunk with tier 2; a
    // directory; a file row without metadata naming one of tier 1's chunks;
    // an object no file names; watched files and runs.
    std::vector<std::string> own = {Chunk(1), Chunk(1), Chunk(1), Chunk(1), Chunk(1)};
    std::string shared = Chunk(c.sharedOwner);
    std::string orphan = Chunk(1);
    std::string other = Chunk(2);
    std::string f1 = File(1, {own[0], own[1], own[2]});
    // The shared chunk sits between two chunks of tier 1's own, so the clean-up has to decide for
    // each chunk and not for the file as a whole.
    std::string f2 = File(1, {own[3], shared, own[4]});
    ASSERT_TRUE(
        db_.AddtoMetadataJournal(UUID::Random().String(), 1, "root", "d", false, "{}").ok());
    // own[4] is now named by f2 and by this file, which no metadata row leads to. Its object
    // becomes free only if these rows are removed too, and it must still be handed over just once.
    std::string dangling = File(1, {own[4]}, /*withMetadata=*/false);
    std::string g = File(2, {other, shared});
    ASSERT_TRUE(db_.WatchFileForModify(f1, later).ok());
    ASSERT_TRUE(db_.WatchFileForModify(g, later).ok());
    Exec(
        "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, status, "
        "datasize) VALUES (1, NOW(), NOW(), 'completed', 0), (2, NOW(), NOW(), 'completed', 0)");

    // Six objects are due: the five own ones and the orphan. The shared one is left out because g
    // still names it.
    std::set<std::string> expected(own.begin(), own.end());
    expected.insert(orphan);
    std::vector<std::string> handed;
    std::size_t handedBeforeRowsWent = 0;
    // The callback queries the database itself, so the order is checked at the moment of each
    // handover. If the stored data went first and deleting the row then failed, a row would be
    // left that names a missing object.
    Status s = db_.ForceDeleteFromAllJournals(1, [&](const RemovedObject& o) {
      handed.push_back(o.ChunkID);
      EXPECT_EQ(o.Target, 1u);
      EXPECT_EQ(o.Bucket, "bkt");
      if (Scalar("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?",
                 MakeArgs(o.ObjectID)) != "0") {
        ++handedBeforeRowsWent;
      }
    });
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(handedBeforeRowsWent, 0u) << "rows first, then the store";
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), expected);
    // The set comparison above hides repeats; a chunk handed over twice shows only in the size, 7
    // instead of 6.
    EXPECT_EQ(handed.size(), expected.size()) << "each once";

    {
      // Run history and tier row go in one transaction, the history first, so a failure cannot
      // leave the tier half removed. The journals have been cleaned before this.
      auto tx = db_.Begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(db_.DeletefromRunHistoryForTierIDwithTx(*tx, 1).ok());
      Status gone = db_.DeleteFromTiersWithTx(*tx, 1);
      ASSERT_TRUE(gone.ok()) << gone.error().Error();
      ASSERT_TRUE(tx->Commit().ok());
    }
    // No row names tier 1 or its files.
    for (const char* q : {"SELECT COUNT(*) FROM policy_tiers WHERE id = 1",
                          "SELECT COUNT(*) FROM core_metadata_journal WHERE source = 1",
                          "SELECT COUNT(*) FROM core_object_journal WHERE source = 1",
                          "SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = 1"}) {
      EXPECT_EQ(Scalar(q), "0") << q;
    }
    for (const auto& f : {f1, f2, dangling}) {
      EXPECT_TRUE(ChunksOf(f).empty()) << f;
      EXPECT_FALSE(*db_.CheckFileId(f)) << f;
      EXPECT_FALSE(db_.CheckforTTLFileID(f)->Watched) << f;
    }
    // The chunk rows must have gone together with their objects, the orphan's included.
    for (const auto& chunk : expected) {
      EXPECT_EQ(
          Scalar("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", MakeArgs(chunk)),
          "0");
    }
    // Tier 2 keeps its file, its chunks (the shared one included) and its
    // watch; the shared object now belongs to tier 2.
    EXPECT_EQ(ChunksOf(g), (std::vector<std::string>{other, shared}));
    EXPECT_TRUE(*db_.CheckFileId(g));
    EXPECT_TRUE(db_.CheckforTTLFileID(g)->Watched);
    // The object is looked up through the chunk, as its random id was not kept when Chunk stored
    // it.
    auto sharedObject = db_.RetrieveObjectfromChunk(*UUID::Parse(shared));
    ASSERT_TRUE(sharedObject.ok());
    EXPECT_EQ(Scalar("SELECT source FROM core_object_journal WHERE objectid = ?",
                     MakeArgs(sharedObject->ObjectID.String())),
              "2");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = 2"), "1");
    // Eight objects were stored and six handed over; the two left are those of `other` and
    // `shared`.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal"), "2");

    // Put tier 1 back for the next case.
    Exec(
        "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES (1, 'agent-1', 'vol1', 'sec1', 1, 'bkt', "
        "'r1', 1, '2024-03-01 10:00:00')");
  }
}

// The clean-up reads files and objects in pages of 1000: a tier of 1001
// files with 2 chunks each spans two pages of files and three of objects.
TEST_F(FileJournalTest, RemovingATierAcrossPages) {
  // (seq + 1) DIV 2 puts 1 and 2 into file 1, and 2001 and 2002 into file 1001. The random ids are
  // fixed in a helper table first, because the inserts below must all use the same ones.
  Exec(
      "CREATE TABLE bench_chunks (n INT PRIMARY KEY, chunkid VARCHAR(36), objectid VARCHAR(36), "
      "fileid VARCHAR(36)) SELECT seq AS n, UUID() AS chunkid, UUID() AS objectid, "
      "CONCAT('file-', LPAD((seq + 1) DIV 2, 6, '0')) AS fileid FROM seq_1_to_2002");
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) SELECT objectid, 1, 1, 'bkt', 1, 'h', 0, 1 FROM bench_chunks");
  Exec(
      "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT chunkid, objectid FROM "
      "bench_chunks");
  // DISTINCT reduces the 2002 chunk lines to one metadata row for each of the 1001 files.
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT DISTINCT fileid, 1, 'root', 'f', 1, '{}' FROM bench_chunks");
  // n % 2 gives the two chunks of a file different offsets, 1 and 0.
  Exec(
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT fileid, chunkid, n % 2 "
      "FROM bench_chunks");
  Exec("DROP TABLE bench_chunks");
  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM core_metadata_journal"), "1001");

  // Deleting while paging is the delicate part: if the offset moved on by 1000 after 1000 rows had
  // gone, the next 1000 would be skipped. The number handed over and the empty tables below would
  // both show it.
  std::set<std::string> handed;
  Status s =
      db_.ForceDeleteFromAllJournals(1, [&](const RemovedObject& o) { handed.insert(o.ObjectID); });
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(handed.size(), 2002u);
  for (const char* t : {"core_metadata_journal", "core_file_journal", "core_chunk_journal",
                        "core_object_journal"}) {
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + t), "0") << t;
  }
}

TEST_F(FileJournalTest, CleanUpOfAnEmptyOrUnknownTier) {
  // Tier 1 exists but has no files, and 99 does not exist at all; having nothing to remove counts
  // as success. The calls also show that the handover callback may be left out.
  EXPECT_TRUE(db_.ForceDeleteFromAllJournals(1).ok());
  EXPECT_TRUE(db_.ForceDeleteFromAllJournals(99).ok());
  EXPECT_TRUE(db_.ForceDeleteFromMetaDataAndFileJournals(99).ok());
  EXPECT_TRUE(db_.DeleteDanglingFiles(99).ok());
}

// The tier clean-up reads every file of its pages: a row that cannot be read
// is left where it is and counted in its page, so the pages after it are
// still read, and its failure is the result only when it is the very last
// row. The rows are made unreadable by the driver between the layer and the
// server.
TEST_F(FileJournalTest, CleanUpOfFilesGoesOnPastRowsThatCannotBeRead) {
  UnreadableRows fault;
  fault.statement = sqltext::CleanUpFilesPage(DatastoreMySQL);
  db_.Fini();
  InitOptions options = TestOptions(database_);
  options.wrapConnector = [&](std::unique_ptr<Connector> inner) -> std::unique_ptr<Connector> {
    return std::make_unique<UnreadableConnector>(std::move(inner), fault);
  };
  ASSERT_TRUE(db_.Init(peer_->Params(), options).ok());

  auto id = [](int n) { return fmt::format("m-{:06}", n); };
  struct Case {
    const char* name;
    int files;
    std::vector<int> unreadable;  // positions in id order, from 1
  };
  std::vector<int> secondPage;
  for (int n = 1001; n <= 2000; ++n) secondPage.push_back(n);
  const Case cases[] = {
      {"one in the middle of a full page", 1500, {500}},
      {"the last row of a full page", 1500, {1000}},
      {"the first row of the second page", 1500, {1001}},
      {"a whole page, then one more file", 2001, secondPage},
      {"the very last row", 1001, {1001}},
      {"the last row of the only page", 10, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM core_metadata_journal");
    Exec(fmt::format(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "SELECT CONCAT('m-', LPAD(seq, 6, '0')), 1, 'root', 'f', 1, '{{}}' FROM seq_1_to_{}",
        c.files));
    // A file of the other tier, which stays whatever happens.
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('other', 2, 'root', 'g', 1, '{}')");
    fault.ids.clear();
    std::set<std::string> left = {"other"};
    for (int n : c.unreadable) {
      fault.ids.insert(id(n));
      left.insert(id(n));
    }

    LogCapture log({"No fileid retrieved from database, Err: "});
    Status s = db_.ForceDeleteFromMetaDataAndFileJournals(1);
    const bool lastUnreadable = c.unreadable.back() == c.files;
    if (lastUnreadable) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().Error().find("converting NULL to string"), std::string::npos)
          << s.error().Error();
    } else {
      EXPECT_TRUE(s.ok()) << s.error().Error();
    }
    EXPECT_EQ(log.Seen().size(), c.unreadable.size()) << "one line per row not read";
    auto rows = Column("SELECT fileid FROM core_metadata_journal ORDER BY fileid");
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), left);
  }
}

// The same for the tier's objects: an object row that cannot be read (its
// bucket made NULL-able and cleared behind the layer's back) is skipped and
// stays, and every object after it is still removed and handed over.
TEST_F(FileJournalTest, CleanUpOfObjectsGoesOnPastRowsThatCannotBeRead) {
  Exec("ALTER TABLE core_object_journal MODIFY bucket VARCHAR(64) NULL");
  struct Case {
    const char* name;
    int objects;
    std::vector<int> unreadable;  // positions in id order, from 1
  };
  std::vector<int> secondPage;
  for (int n = 1001; n <= 2000; ++n) secondPage.push_back(n);
  const Case cases[] = {
      {"one in the middle of a full page", 1200, {500}},
      {"the last row of a full page", 1200, {1000}},
      {"a whole page, then one more object", 2001, secondPage},
      {"the very last row", 1001, {1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM core_chunk_journal");
    Exec("DELETE FROM core_object_journal");
    Exec(fmt::format(
        "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
        "usecount) SELECT UUID(), 1, 1, 'bkt', 1, 'h', 0, 1 FROM seq_1_to_{}",
        c.objects));
    Exec(
        "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT UUID(), objectid FROM "
        "core_object_journal");
    std::vector<std::string> ids = Column(
        "SELECT objectid FROM core_object_journal ORDER BY "
        "objectid");
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.objects));
    std::set<std::string> left;
    for (int n : c.unreadable) {
      left.insert(ids[n - 1]);
      Exec("UPDATE core_object_journal SET bucket = NULL WHERE objectid = ?", MakeArgs(ids[n - 1]));
    }

    std::set<std::string> handed;
    Status s =
        db_.DeleteDanglingFiles(1, [&](const RemovedObject& o) { handed.insert(o.ObjectID); });
    EXPECT_TRUE(s.ok()) << s.error().Error();
    auto rows = Column("SELECT objectid FROM core_object_journal");
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), left);
    EXPECT_EQ(handed.size() + left.size(), ids.size());
    for (const auto& o : left) EXPECT_FALSE(handed.contains(o)) << o;
  }
}

// A page read or a parent lookup logs a statement the server refuses as a
// failure to prepare, and a statement that fails while it runs as a failed
// query. Each table is replaced behind the layer's back: renamed away (no
// statement on it can be prepared), or by a view whose id column is a
// subquery of more than one row (prepared, then failing when run).
TEST_F(FileJournalTest, PageReadsTellAFailedPrepareFromAFailedQuery) {
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('m-1', 1, 'parent', 'f', 1, '{}'), ('m-2', 1, 'parent', 'g', 1, '{}')");
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) VALUES ('o-1', 1, 1, 'bkt', 1, 'h', 0, 1)");
  Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c-1', 'o-1')");
  Exec(
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('m-1', 'c-1', 0), "
      "('m-2', 'c-1', 0)");
  struct Reader {
    const char* name;
    const char* table;
    std::function<Status()> read;
  };
  auto status = [](const auto& r) { return r.ok() ? Status() : Status(r.error()); };
  const Reader readers[] = {
      {"chunks of a file", "core_file_journal", [&] { return status(db_.GetChunkIDs("m-1", 0)); }},
      {"children of a parent", "core_metadata_journal",
       [&] { return status(db_.GetChildrenFileIds("parent", 0)); }},
      {"files of a tier", "core_metadata_journal",
       [&] { return status(db_.GetFileIdsAssociateWithTier("fs1", "vol1", 0)); }},
      {"parents of a file", "core_metadata_journal",
       [&] { return status(db_.GetParentId("m-1")); }},
  };
  // The columns of each table the readers use, the id column a subquery.
  const std::map<std::string, std::string> views = {
      {"core_file_journal",
       "SELECT (SELECT s.chunkid FROM saved s) AS chunkid, t.fileid AS fileid FROM saved t"},
      {"core_metadata_journal",
       "SELECT (SELECT s.fileid FROM saved s) AS fileid, t.parentid AS parentid, t.source AS "
       "source FROM saved t"},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string table = r.table;
    Exec("RENAME TABLE " + table + " TO saved");
    {
      LogCapture log(
          {"Error while preparing statement  ", "Error while quering metadata journal  "});
      EXPECT_FALSE(r.read().ok());
      EXPECT_EQ(log.Seen(), std::vector<std::size_t>{0}) << "a statement that cannot be prepared";
    }
    Exec("CREATE VIEW " + table + " AS " + views.at(table));
    {
      LogCapture log(
          {"Error while preparing statement  ", "Error while quering metadata journal  "});
      Status s = r.read();
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().Error().find("Subquery returns more than 1 row"), std::string::npos)
          << s.error().Error();
      EXPECT_EQ(log.Seen(), std::vector<std::size_t>{1}) << "a query that fails as it runs";
    }
    Exec("DROP VIEW " + table);
    Exec("RENAME TABLE saved TO " + table);
    EXPECT_TRUE(r.read().ok()) << "the table back";
  }
}

}  // namespace
}  // namespace tessaline::db::testing
