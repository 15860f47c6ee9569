// The metadata journal and the file-status monitor against the real MariaDB.

#include <gtest/gtest.h>

#include <set>

#include "src/db/metadata_info.h"
#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;
using std::chrono::hours;
using std::chrono::minutes;

// Sets up two tiers of one agent, so that a call limited to one tier can be shown to leave the
// other's rows alone. Tier ids 3 and 99 are never created and serve as unknown ones.
class MetadataTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function; without this
    // line the seeding would run with no database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedTier();  // tier 1: agent "fs1" on host "h1", volume "vol1"
    // Refers to the agent, account and policy that SeedTier has just written, so it has to come
    // second; that order also gives this tier the id 2.
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol2', 'sec2', 1, 'bkt2', "
        "'r1', 1, '2024-03-01 10:00:00')");  // tier 2
  }
  // Stores the metadata text as given, malformed or not, which lets a test plant text that a later
  // read must refuse.
  void Entry(const std::string& id, std::uint32_t tier, const std::string& parent,
             const std::string& name, bool isFile, const std::string& metadata = "{}") {
    Status s = db_.AddtoMetadataJournal(id, tier, parent, name, isFile, metadata);
    ASSERT_TRUE(s.ok()) << s.error().Error();
  }
};

TEST_F(MetadataTest, WriteReadAndRewriteAnEntry) {
  Entry("f1", 1, "root", "a.txt", true, R"({"size":12,"tags":["x"],"owner":{"uid":7}})");
  MetadataInfo info;
  info.FileID = "f1";
  ASSERT_TRUE(db_.RetrievefromMetadataJournal(info).ok());
  EXPECT_EQ(info.Source, 1u);
  EXPECT_EQ(info.ParentID, "root");
  EXPECT_EQ(info.Name, "a.txt");
  EXPECT_TRUE(info.Isfile);
  EXPECT_EQ(info.Metadata["size"], 12);
  EXPECT_EQ(info.Metadata["owner"]["uid"], 7);
  // Looks at the stored column itself, since a read through the handle could hide a wrong value
  // that its own write produced.
  EXPECT_EQ(Scalar("SELECT isfile FROM core_metadata_journal"), "1");

  ASSERT_TRUE(db_.UpdateMetadataJournal("f1", 2, "d1", "b.txt", false, R"({"k":"v"})").ok());
  // Reuses the filled `info` on purpose: each field must be overwritten, and the old "size",
  // "tags" and "owner" keys must be gone and not merged with "k".
  ASSERT_TRUE(db_.RetrievefromMetadataJournal(info).ok());
  EXPECT_EQ(info.Source, 2u);
  EXPECT_EQ(info.ParentID, "d1");
  EXPECT_EQ(info.Name, "b.txt");
  EXPECT_FALSE(info.Isfile);
  EXPECT_EQ(info.Metadata, nlohmann::json({{"k", "v"}}));
  // An unknown id rewrites nothing and succeeds.
  EXPECT_TRUE(db_.UpdateMetadataJournal("nobody", 1, "root", "n", true, "{}").ok());
  // Still one row, so the update of the unknown id did not insert an entry either.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_metadata_journal"), "1");

  // A second entry with the same id, and an unknown tier, are refused.
  Status dup = db_.AddtoMetadataJournal("f1", 1, "root", "again", true, "{}");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(codes::ErrDBAccessFailed));
  // rfind with start position 0 can match only at index 0, which makes this a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(dup.error().Message().rfind("New entry insertion into metadata journal failed, ", 0),
            0u);
  EXPECT_FALSE(db_.AddtoMetadataJournal("f2", 99, "root", "x", true, "{}").ok());
  // Takes the existing id "f1": an update that matches no row succeeds, as above, and would not
  // put the tier to the test.
  Status badUpdate = db_.UpdateMetadataJournal("f1", 99, "root", "x", true, "{}");
  ASSERT_FALSE(badUpdate.ok());
  EXPECT_EQ(badUpdate.error().Message().rfind("Updation into metadata journal failed, ", 0), 0u);
}

TEST_F(MetadataTest, MetadataThatIsNotAJsonObjectFailsTheRead) {
  // Three valid JSON values that are not objects, then text that is not JSON, then empty text. The
  // write accepts them all; the read is what refuses them.
  const char* texts[] = {"[1,2]", "\"text\"", "12", "not json", ""};
  for (const char* text : texts) {
    // Each round reuses the id "f1", and a second entry with the same id would be refused.
    Exec("DELETE FROM core_metadata_journal");
    Entry("f1", 1, "root", "a", true, text);
    MetadataInfo info;
    info.FileID = "f1";
    Status s = db_.RetrievefromMetadataJournal(info);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed)) << text;
    EXPECT_EQ(s.error().Message().rfind("Metadata journal retrieval error, ", 0), 0u) << text;
    ASSERT_EQ(s.error().OrigErrs().size(), 1u) << text;
    EXPECT_TRUE(s.error().OrigErrs()[0].Is(codes::ErrUnmarshallingFailed)) << text;
  }
  MetadataInfo missing;
  missing.FileID = "nobody";
  Status s = db_.RetrievefromMetadataJournal(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed));
  // An unknown id carries the same outer code as unreadable metadata; only the wrapped error tells
  // the two apart.
  EXPECT_TRUE(IsNoRows(s.error().OrigErrs()[0]));
}

// The lookups differ in how they report an unknown id: CheckFileId succeeds with false, the name
// and parent lookups return the no-rows error directly, and the others fail with a message of
// their own. Callers depend on these differences.
TEST_F(MetadataTest, LookupsByFileID) {
  Entry("d1", 1, "root", "dir", false);
  Entry("f1", 1, "d1", "a.txt", true);
  EXPECT_TRUE(db_.CheckFileIDfromMetadataJournal("f1").ok());
  Status missing = db_.CheckFileIDfromMetadataJournal("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(missing.error().Message(), "Fileid nobody not found");

  EXPECT_TRUE(*db_.CheckFileId("f1"));
  EXPECT_FALSE(*db_.CheckFileId("nobody"));
  EXPECT_EQ(*db_.GetNameByID("f1"), "a.txt");
  auto noName = db_.GetNameByID("nobody");
  ASSERT_FALSE(noName.ok());
  EXPECT_TRUE(IsNoRows(noName.error()));
  EXPECT_EQ(*db_.GetParentId("f1"), std::vector<std::string>{"d1"});
  auto noParent = db_.GetParentId("nobody");
  ASSERT_FALSE(noParent.ok());
  EXPECT_TRUE(IsNoRows(noParent.error()));

  EXPECT_EQ(*db_.GetVolFromFileID("f1"), "vol1");
  // The result is the agent's host "h1", not its name "fs1"; the volume above is the primary
  // volume of the entry's tier.
  EXPECT_EQ(*db_.GetAgentFromFileID("f1"), "h1");
  auto noVolume = db_.GetVolFromFileID("nobody");
  ASSERT_FALSE(noVolume.ok());
  EXPECT_EQ(noVolume.error().Message(),
            "Error occurred while querying for volume name from fileID");
  auto noAgent = db_.GetAgentFromFileID("nobody");
  ASSERT_FALSE(noAgent.ok());
  EXPECT_EQ(noAgent.error().Message(), "Error occurred while querying for agent name from fileID");

  ASSERT_TRUE(db_.UpdateMetadataShv("f1", "root", "moved.txt").ok());
  EXPECT_EQ(*db_.GetNameByID("f1"), "moved.txt");
  EXPECT_EQ(*db_.GetParentId("f1"), std::vector<std::string>{"root"});
}

TEST_F(MetadataTest, PathOfAFile) {
  // root <- A <- B <- C <- f, and g directly below root.
  Entry("a", 1, "root", "A", false);
  Entry("b", 1, "a", "B", false);
  Entry("c", 1, "b", "C", false);
  Entry("f", 1, "c", "f", true);
  Entry("g", 1, "root", "g", true);
  // "lost" names a parent that has no entry, while "x" and "y" are each other's parent, so the
  // walk up from "z" enters a loop and never meets root.
  Entry("lost", 1, "gone", "lost", true);
  Entry("x", 1, "y", "X", false);
  Entry("y", 1, "x", "Y", false);
  Entry("z", 1, "x", "z", true);

  auto deep = db_.GetFileInfo("f");
  ASSERT_TRUE(deep.ok()) << deep.error().Error();
  // Going up from "f" passes C, B and A before root. The directory just below root becomes Top,
  // the ones between it and the file fill Dirs from the top down, and an empty string closes the
  // list.
  EXPECT_EQ(deep->Top, "A");
  EXPECT_EQ(deep->Name, "f");
  EXPECT_EQ(deep->Dirs, (std::vector<std::string>{"B", "C", ""}));

  auto top = db_.GetFileInfo("g");
  ASSERT_TRUE(top.ok());
  // With no directory in between, the file is its own Top and Dirs holds just the closing empty
  // string.
  EXPECT_EQ(top->Top, "g");
  EXPECT_EQ(top->Name, "g");
  EXPECT_EQ(top->Dirs, std::vector<std::string>{""});

  // A missing entry, a missing parent, a parent chain that loops.
  for (const char* id : {"nobody", "lost", "z"}) {
    // The looping chain has to end in an error as well; a walk that only stopped at root would
    // never return.
    auto failed = db_.GetFileInfo(id);
    ASSERT_FALSE(failed.ok()) << id;
    EXPECT_TRUE(failed.error().Is(codes::ErrDBAccessFailed)) << id;
    EXPECT_EQ(failed.error().Message(), "Unknown error accessing DB") << id;
  }
}

TEST_F(MetadataTest, TierUseCursorAndBatchDeletes) {
  Entry("d1", 1, "root", "dir", false);
  // A directory entry alone does not put a tier in use; it takes a file.
  EXPECT_FALSE(*db_.IsSourceInUse(1)) << "directories only";
  for (int i = 0; i < 5; ++i) Entry("f" + std::to_string(i), 1, "d1", "n", true);
  Entry("other", 2, "root", "o", true);
  EXPECT_TRUE(*db_.IsSourceInUse(1));
  EXPECT_TRUE(*db_.IsSourceInUse(2));
  EXPECT_FALSE(*db_.IsSourceInUse(3));

  auto rows = db_.GetFileIDsFromMetaDataJournalByTierID(1);
  ASSERT_TRUE(rows.ok());
  std::set<std::string> ids;
  while (rows->Next()) {
    std::string id;
    ASSERT_TRUE(rows->Scan(id).ok());
    ids.insert(id);
  }
  // Unlike the in-use check, this listing includes the directory "d1"; the entry of tier 2 stays
  // out.
  EXPECT_EQ(ids, (std::set<std::string>{"d1", "f0", "f1", "f2", "f3", "f4"}));

  // Watched files of tier 1 leave the monitor in batches of 2.
  const TimePoint later = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + hours(1));
  for (const char* id : {"f0", "f1", "f2", "other"}) {
    ASSERT_TRUE(db_.WatchFileForModify(id, later).ok());
  }
  // The batch size comes before the tier id. Three watched files of tier 1 need more than one
  // batch (2, then 1), so a delete that stopped after the first would leave a row for the next
  // check to find.
  ASSERT_TRUE(db_.DeletefromFileStatusMonitor(2, 1).ok());
  EXPECT_EQ(Column("SELECT fileid FROM file_status_monitor"), std::vector<std::string>{"other"});

  // One entry in a transaction, then the rest of the tier in batches of 2.
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db_.DeletefromMetadataJournalwithTx("f4", *tx).ok());
  // After "f4" is gone, five entries of tier 1 remain, directory included, and go as 2, 2 and 1.
  // Both deletes take effect with the one Commit below.
  ASSERT_TRUE(db_.DeletefromMetadataJournalForTierIDwithTxandLimit(*tx, 2, 1).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Column("SELECT fileid FROM core_metadata_journal"), std::vector<std::string>{"other"});
}

TEST_F(MetadataTest, ShadowVolumeFlag) {
  Entry("d1", 1, "root", "dir", false);
  Entry("f1", 1, "d1", "a", true);
  auto unset = db_.GetIsSHVProcessed("d1");
  ASSERT_TRUE(unset.ok()) << unset.Err.error().Error();
  EXPECT_EQ(unset.Value, 0);
  ASSERT_TRUE(db_.SetIsSHVProcessed("d1").ok());
  EXPECT_EQ(db_.GetIsSHVProcessed("d1").Value, 1);
  // Setting a flag that is already 1 changes no row, and that must not count as a failure; nor
  // must an unknown id, although reading its flag fails.
  EXPECT_TRUE(db_.SetIsSHVProcessed("d1").ok()) << "already set";
  EXPECT_TRUE(db_.SetIsSHVProcessed("nobody").ok());
  // A file has no flag of its own to read, nor has an unknown id: -1 with
  // the driver's no-rows error.
  for (const char* id : {"f1", "nobody"}) {
    auto unread = db_.GetIsSHVProcessed(id);
    ASSERT_FALSE(unread.ok()) << id;
    EXPECT_TRUE(IsNoRows(unread.Err.error())) << id;
    EXPECT_EQ(unread.Value, -1) << id;
  }
}

TEST_F(MetadataTest, WatchingFiles) {
  const TimePoint until = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + hours(1));
  // No journal entry exists for "f1" in this test: a file can be watched without one.
  ASSERT_TRUE(db_.WatchFileForModify("f1", until).ok());
  auto watched = db_.CheckforTTLFileID("f1");
  ASSERT_TRUE(watched.ok());
  EXPECT_TRUE(watched->Watched);
  EXPECT_EQ(watched->Count, 1);
  // Watching a file twice does not move its deadline, it fails; the file has to be unwatched
  // first.
  Status again = db_.WatchFileForModify("f1", until);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(again.error().Message(), "Failed to insert into file monitor");

  ASSERT_TRUE(db_.UnWatchFileForModify("f1").ok());
  EXPECT_FALSE(db_.CheckforTTLFileID("f1")->Watched);
  EXPECT_EQ(db_.CheckforTTLFileID("f1")->Count, 0);
  EXPECT_TRUE(db_.UnWatchFileForModify("f1").ok()) << "not watched";
}

// 120 expired entries handed out 50 at a time, oldest deadline first.
TEST_F(MetadataTest, ExpiredEntriesInPagesOfFifty) {
  // Whole seconds, so that the deadline comparison at the end does not hinge on how many
  // fractional digits the database keeps.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 120; ++i) {
    // Ten entries share each deadline: the file id settles their order.
    TimePoint ttl =
        std::chrono::time_point_cast<std::chrono::microseconds>(now - hours(2) + minutes(i / 10));
    // Zero padding makes the text order of the ids match their numeric order, which the expected
    // first and last ids rely on. The deadlines run from two hours ago to eleven minutes after
    // that, all in the past.
    ASSERT_TRUE(db_.WatchFileForModify(fmt::format("e{:03}", i), ttl).ok());
  }
  // If these were handed out too, the page at offset 100 would hold 25 entries instead of 20, and
  // the one at 120 would not be empty.
  for (int i = 0; i < 5; ++i) {  // not yet expired
    ASSERT_TRUE(db_.WatchFileForModify(
                       fmt::format("live{}", i),
                       std::chrono::time_point_cast<std::chrono::microseconds>(now + hours(1)))
                    .ok());
  }
  struct Case {
    int offset;
    std::size_t size;
    std::string first, last;
  };
  const Case cases[] = {{0, 50, "e000", "e049"},
                        {50, 50, "e050", "e099"},
                        {100, 20, "e100", "e119"},
                        {120, 0, "", ""}};
  for (const auto& c : cases) {
    auto page = db_.GetAllFilesForStatusCheck(c.offset);
    ASSERT_TRUE(page.ok()) << page.error().Error();
    ASSERT_EQ(page->size(), c.size) << c.offset;
    // An offset past the last expired entry gives an empty page, not an error, and front() on an
    // empty vector is undefined.
    if (c.size == 0) continue;
    EXPECT_EQ(page->front().FileId, c.first) << c.offset;
    EXPECT_EQ(page->back().FileId, c.last) << c.offset;
    // Ten entries per deadline tie the offset to the minute: the page at 50 starts with e050,
    // whose deadline is now - 2 h + 5 min.
    EXPECT_EQ(page->front().Ttl, std::chrono::time_point_cast<std::chrono::microseconds>(
                                     now - hours(2) + minutes(c.offset / 10)));
  }
}

}  // namespace
}  // namespace tessaline::db::testing
