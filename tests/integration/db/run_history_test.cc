// The run history and the integrity run history against the real MariaDB.

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// 2024-03-01 10:00:00 UTC, a whole second. Expected texts are offsets from it: kTen + 5h reads
// "2024-03-01 15:00:00".
const TimePoint kTen = TimePoint{sys_days{std::chrono::year{2024} / 3 / 1}} + 10h;

// Each test starts with two tiers: tier 1 of "fs1" and tier 2 of "fs2", which encrypts. Runs are
// built in memory with Run, written with Add, and then checked in two ways: through the layer's
// own lookups, and through Cell or Scalar, which read the stored text directly so that a mistake
// shared by write and read cannot hide.
class RunHistoryTest : public MariaDBTest {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so the state is
  // tested here. Without the early return the inserts below would run with no database behind
  // them.
  void SetUp() override {
    MariaDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedTier();  // tier 1 of agent "fs1"
    Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-2', 'fs2', 'h2', 'f2')");
    // The tests name this tier by the literal 2, so it has to be inserted after the one SeedTier
    // makes. It has its own bucket and encryption set, which lets the target lookup tell the two
    // tiers apart.
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, policyid, nextrun) VALUES ('agent-2', 'v', 's', 1, "
        "'bkt2', 'r1', 1, 1, '2024-03-01 10:00:00')");  // tier 2 of agent "fs2", encrypting
  }
  // Builds the struct and touches no table, so a test can change fields before Add. Instance 1 is
  // the base for later increments, and the zero end time marks a run that has not ended.
  DbRunHistory Run(TierIDT tier, std::string status = "running") {
    DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = kTen;
    r.EndTime = kZeroTime;
    r.Status = std::move(status);
    r.TriggerSource = "schedule";
    r.PolicyID = 1;
    return r;
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed insert
  // therefore gives 0, which is no valid run ID, and the test carries on to fail at its next
  // lookup.
  RunIDT Add(const DbRunHistory& r) {
    auto added = db_.AddToRunHistoryJournal(r);
    EXPECT_TRUE(added.ok()) << added.error().Error();
    return added.ok() ? added->ID : 0;
  }
  // A placeholder cannot stand for a column name, so the column is joined into the text and the ID
  // alone is bound. A NULL cell comes back as the text "NULL".
  std::string Cell(const std::string& column, RunIDT id) {
    return Scalar("SELECT " + column + " FROM policy_runhistory WHERE id = ?", MakeArgs(id));
  }
};

TEST_F(RunHistoryTest, NewRunsAndTheirLookups) {
  DbRunHistory r = Run(1);
  // The extra 750 ms must be dropped both in the returned record and in the column: 10:00:00.750
  // becomes 10:00:00.
  r.StartTime = kTen + 750ms;
  r.ErrorDetails = "none";
  r.FilesMigrated = 3;
  r.DataSize = 300;
  r.EstimatedSpace = 9;
  auto added = db_.AddToRunHistoryJournal(r);
  ASSERT_TRUE(added.ok()) << added.error().Error();
  EXPECT_GT(added->ID, 0u);
  EXPECT_EQ(added->StartTime, kTen);
  EXPECT_EQ(Cell("starttime", added->ID), "2024-03-01 10:00:00");
  EXPECT_EQ(Cell("lastupdatedtime", added->ID), "2024-03-01 10:00:00");
  EXPECT_EQ(Cell("policyid", added->ID), "1");
  // A run of no policy is written without one.
  DbRunHistory noPolicy = Run(1, "completed");
  // Policy ID 0 stands for no policy and has to reach the table as NULL, not as the number 0.
  noPolicy.PolicyID = 0;
  EXPECT_EQ(Cell("policyid", Add(noPolicy)), "NULL");

  // Reads the first run back by its ID and compares the fields set above, so a column bound or
  // scanned in the wrong position shows up as a swapped value.
  auto found = db_.FindByRunIDInRunHistory(added->ID);
  ASSERT_TRUE(found.ok()) << found.error().Error();
  EXPECT_EQ(found->ClTierID, 1u);
  EXPECT_EQ(found->StartTime, kTen);
  EXPECT_EQ(found->LastUpdateTime, kTen);
  EXPECT_EQ(found->Status, "running");
  EXPECT_EQ(found->ErrorDetails, "none");
  EXPECT_EQ(found->TriggerSource, "schedule");
  EXPECT_EQ(found->FilesMigrated, 3u);
  EXPECT_EQ(found->DataSize, 300u);
  EXPECT_EQ(found->EstimatedSpace, 9u);
  // An end time written as NULL reads as the zero time.
  Exec("UPDATE policy_runhistory SET endtime = NULL, stopsource = NULL WHERE id = ?",
       MakeArgs(added->ID));
  EXPECT_EQ(db_.FindByRunIDInRunHistory(added->ID)->EndTime, kZeroTime);

  // The error has two layers: the outer message is general, and the first original error carries
  // the run ID that was asked for.
  auto unknown = db_.FindByRunIDInRunHistory(999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrUnknownRunInfo));
  EXPECT_EQ(unknown.error().Message(), "Queried run details not found in HLX");
  EXPECT_EQ(unknown.error().OrigErrs()[0].Error(), "No rows found with run ID: 999");

  // Tier 1 now holds a running run and the completed one without a policy. The lookup must pick by
  // status, as the completed run is the newer of the two.
  auto running = db_.FindRunningJobInRunHistory(1);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->ID, added->ID);
  EXPECT_EQ(running->EstimatedSpace, 0u) << "the tier lookups leave the estimates out";
  // A missing stopped run is reported with the same code as a missing running one, so callers that
  // need to tell them apart have to use the message.
  auto noStopped = db_.FindStoppedJobInRunHistory(1);
  ASSERT_FALSE(noStopped.ok());
  EXPECT_TRUE(noStopped.error().Is(codes::ErrNoRunningJobs));
  EXPECT_EQ(noStopped.error().Message(), "No stopped jobs found for tier");
  EXPECT_EQ(noStopped.error().OrigErrs()[0].Error(), "No stopped jobs found for tier ID: 1");
  // Tier 2 has no runs yet, so this has to come before the stopped run is added below.
  auto noRunning = db_.FindRunningJobInRunHistory(2);
  ASSERT_FALSE(noRunning.ok());
  EXPECT_EQ(noRunning.error().Message(), "No running jobs found for cloud tier");
  RunIDT stopped = Add(Run(2, "stopped"));
  EXPECT_EQ(db_.FindStoppedJobInRunHistory(2)->ID, stopped);

  // The newest completed run that was no recall estimate.
  EXPECT_EQ(db_.FindLastCompletedJobInRunHistory(2)->ID, 0u);
  // Until here tier 2 has just a stopped run, and the lookup answers with ID 0 and no error,
  // unlike the running and stopped lookups. Of the three completed runs added now, the recall
  // estimate is the newest, yet c2 must be returned.
  RunIDT c1 = Add(Run(2, "completed"));
  RunIDT c2 = Add(Run(2, "completed"));
  DbRunHistory estimate = Run(2, "completed");
  estimate.EstimateForRecall = 1;
  Add(estimate);
  EXPECT_GT(c2, c1);
  EXPECT_EQ(db_.FindLastCompletedJobInRunHistory(2)->ID, c2);

  // The run's tier, account, container and encryption.
  auto target = db_.GetSourceAndTargetDetails(stopped);
  // The run row holds only the tier. Account, bucket and encryption belong to that tier, so the
  // run of tier 2 gives "bkt2" and true, while the run of tier 1 gives false.
  ASSERT_TRUE(target.ok()) << target.error().Error();
  EXPECT_EQ(target->TierID, 2u);
  EXPECT_EQ(target->CloudAccountID, 1u);
  EXPECT_EQ(target->Container, "bkt2");
  EXPECT_TRUE(target->Encrypted);
  EXPECT_FALSE(db_.GetSourceAndTargetDetails(added->ID)->Encrypted);
  // Here the run ID is in the outer message itself, not in an original error as with the lookup by
  // run ID.
  auto noTarget = db_.GetSourceAndTargetDetails(999);
  ASSERT_FALSE(noTarget.ok());
  EXPECT_TRUE(noTarget.error().Is(codes::ErrUnknownRunInfo));
  EXPECT_EQ(noTarget.error().Message(),
            "No rows found with runid: 999 while querying for source and target");
}

TEST_F(RunHistoryTest, PagesOfTheHistory) {
  // Runs 1..30: every third one is tier 2's, the others tier 1's.
  std::vector<RunIDT> ofTier1, all;
  // i % 3 == 2 holds for i = 2, 5, ... 29, so tier 2 gets 10 runs and tier 1 gets 20. The IDs are
  // kept in insertion order because the expected pages are cut from these vectors; they are not
  // assumed to start at 1.
  for (int i = 0; i < 30; ++i) {
    TierIDT tier = i % 3 == 2 ? 2 : 1;
    RunIDT id = Add(Run(tier, "completed"));
    all.push_back(id);
    if (tier == 1) ofTier1.push_back(id);
  }
  struct Case {
    const char* name;
    TierIDT tier;
    // The run to continue from, itself left out of the page. 0 starts at the oldest run when
    // ascending and at the newest when descending.
    RunIDT run;
    bool ascending;
    std::uint16_t count;
    std::vector<RunIDT> want;
    // True when no matching run lies beyond the page in the direction of travel.
    bool end;
  };
  // Cuts n IDs starting at index from, then reverses the cut if asked, so a descending page is
  // named by its oldest entry: slice(all, 25, 5, true) gives all[29] down to all[25]. from + n
  // must not pass the end of the vector, as nothing checks it.
  auto slice = [](const std::vector<RunIDT>& v, std::size_t from, std::size_t n, bool reverse) {
    std::vector<RunIDT> out(v.begin() + from, v.begin() + from + n);
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
  };
  // The end flag is the delicate part. Below tier 1's 11th run exactly 10 runs remain and 10 are
  // asked for, so a full page must still report the end; below the 15th there are 14, so 4 remain
  // and it must not. With count 0 the page is empty, and the flag tells whether there was anything
  // to read: false for tier 1, true for tier 3, which has no runs.
  const Case cases[] = {
      {"all, ascending", 0, 0, true, 10, slice(all, 0, 10, false), false},
      {"all, descending", 0, 0, false, 5, slice(all, 25, 5, true), false},
      {"all after run 25", 0, all[24], true, 10, slice(all, 25, 5, false), true},
      {"all before run 3", 0, all[2], false, 10, slice(all, 0, 2, true), true},
      {"tier 1, newest first", 1, 0, false, 100, slice(ofTier1, 0, 20, true), true},
      {"tier 1 below its 15th run, 10", 1, ofTier1[14], false, 10, slice(ofTier1, 4, 10, true),
       false},
      {"tier 1 below its 11th run, exactly the rest", 1, ofTier1[10], false, 10,
       slice(ofTier1, 0, 10, true), true},
      {"tier 2 after its 2nd run", 2, all[5], true, 3, {all[8], all[11], all[14]}, false},
      {"count 0 with rows", 1, 0, true, 0, {}, false},
      {"count 0 without rows", 3, 0, true, 0, {}, true},
      {"unknown tier", 3, 0, false, 10, {}, true},
  };
  // Comparing whole ID vectors checks the content and the order together. The case name is added
  // to each message, since a failing line alone would not say which row of the table it was.
  for (const auto& c : cases) {
    auto page = db_.GetPartlyFromRunHistory(c.tier, c.run, c.ascending, c.count);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Error();
    std::vector<RunIDT> got;
    for (const auto& r : page->Runs) got.push_back(r.ID);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(page->EndReached, c.end) << c.name;
  }
  // The table above compares IDs alone, so one row is checked here for its other columns.
  auto first = db_.GetPartlyFromRunHistory(1, 0, true, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Runs[0].StartTime, kTen);
  EXPECT_EQ(first->Runs[0].Status, "completed");
}

TEST_F(RunHistoryTest, PartialUpdatesFollowTheirFlags) {
  RunIDT id = Add(Run(1));
  // No flag: nothing runs, not even on a handle without a database.
  SqlDB uninitialised;
  EXPECT_TRUE(uninitialised.ModifyInRunHistory(id, ModifyRunInfoRequestT{}).ok());

  // Status is a value and replaces the old one; DeletedFileCountDelta is added to the stored
  // count. Applying the same request twice tells them apart: the status stays "stopped" while the
  // count goes from 0 to 4 to 8.
  ModifyRunInfoRequestT some;
  some.StatusChangeRequired = true;
  some.Status = "stopped";
  some.DeletedFileCountChangeRequired = true;
  some.DeletedFileCountDelta = 4;
  ASSERT_TRUE(db_.ModifyInRunHistory(id, some).ok());
  ASSERT_TRUE(db_.ModifyInRunHistory(id, some).ok());
  EXPECT_EQ(Cell("status", id), "stopped");
  EXPECT_EQ(Cell("filesdeleted", id), "8");
  // An update that matches no row counts as success, so callers cannot use the result to learn
  // whether the run exists.
  EXPECT_TRUE(db_.ModifyInRunHistory(999, some).ok()) << "an unknown run changes nothing";

  // Sets every flag this test knows, to prove that the fields can be combined in one statement
  // without mixing up their arguments. The numbers differ from field to field so that a swap would
  // be seen.
  ModifyRunInfoRequestT all;
  all.InstanceChangeRequired = true;
  all.InstanceDelta = 2;
  all.EndTimeChangeRequired = true;
  all.EndTime = kTen + 1h;
  all.LastUpdatedTimeChangeRequired = true;
  all.LastUpdatedTime = kTen + 2h;
  all.StatusChangeRequired = true;
  all.Status = "completed";
  all.ErrorDetailsChangeRequired = true;
  all.ErrorDetails = "ok";
  all.MigratedFileCountChangeRequired = true;
  all.MigratedFileCountDelta = 5;
  all.MigratedDataSizeChangeRequired = true;
  all.DataSizeDelta = 500;
  all.DeletedFileCountChangeRequired = true;
  all.DeletedFileCountDelta = 1;
  all.DeletedDataSizeChangeRequired = true;
  all.DeletedDataSizeDelta = 100;
  all.StopSourceChangeRequired = true;
  all.StopSource = "user";
  all.EstimatedSpaceChangeRequired = true;
  all.EstimatedSpace = 77;
  all.EstimateForRecallChangeRequired = true;
  all.EstimateForRecall = 1;
  {
    // The transaction leaves this block without a commit, and its destructor undoes the update.
    // The status read after it must still be the one from before.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.ModifyInRunHistorywithTx(*tx, id, all).ok());
  }  // rolled back
  EXPECT_EQ(Cell("status", id), "stopped");
  // The same request again, now committed. Its deltas must count once: Instance is 1 + 2 = 3,
  // where a leaked first attempt would give 5, and FilesDeleted is 8 + 1 = 9.
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db_.ModifyInRunHistorywithTx(*tx, id, all).ok());
  ASSERT_TRUE(tx->Commit().ok());
  auto r = db_.FindByRunIDInRunHistory(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Instance, 3u);
  EXPECT_EQ(r->EndTime, kTen + 1h);
  EXPECT_EQ(r->LastUpdateTime, kTen + 2h);
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->ErrorDetails, "ok");
  EXPECT_EQ(r->FilesMigrated, 5u);
  EXPECT_EQ(r->DataSize, 500u);
  EXPECT_EQ(r->FilesDeleted, 9u);
  EXPECT_EQ(r->DataSizeDeleted, 100u);
  EXPECT_EQ(r->StopSource, "user");
  EXPECT_EQ(r->EstimatedSpace, 77u);
  EXPECT_EQ(r->EstimateForRecall, 1);

  // The database rejects a status of 33 characters. The refusal has to surface as an access error
  // naming the run, not be cut short and stored.
  ModifyRunInfoRequestT refused;
  refused.StatusChangeRequired = true;
  refused.Status = std::string(33, 's');
  Status s = db_.ModifyInRunHistory(id, refused);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(s.error().Message(),
            "Error updating run history table in HLX, runID: " + std::to_string(id));
}

TEST_F(RunHistoryTest, UpdatesBuiltOnThePartialUpdate) {
  RunIDT id = Add(Run(1));
  // "running" keeps the end time; "stopped" sets it, with the stop source.
  ASSERT_TRUE(db_.UpdateJobStatusInRunHistory(id, "running", "d1", kTen + 1h, "").ok());
  // The passed time goes to the last update alone while the status is "running"; the same holds
  // for "Yet to Start" below. Both rest on the status text, so a changed spelling would change
  // which columns are written.
  EXPECT_EQ(db_.FindByRunIDInRunHistory(id)->EndTime, kZeroTime);
  EXPECT_EQ(Cell("lastupdatedtime", id), "2024-03-01 11:00:00");
  EXPECT_EQ(Cell("errordetails", id), "d1");
  ASSERT_TRUE(db_.UpdateJobStatusInRunHistory(id, "Yet to Start", "", kTen + 2h, "").ok());
  EXPECT_EQ(db_.FindByRunIDInRunHistory(id)->EndTime, kZeroTime);
  // Unlike the two calls before, this status ends the run: the passed time becomes the end time as
  // well, 10:00 + 3h.
  ASSERT_TRUE(db_.UpdateJobStatusInRunHistory(id, "stopped", "by user", kTen + 3h, "ui").ok());
  EXPECT_EQ(db_.FindByRunIDInRunHistory(id)->EndTime, kTen + 3h);
  EXPECT_EQ(Cell("stopsource", id), "ui");
  ASSERT_TRUE(db_.UpdateJobStatusInRunHistory(id, "stopped", "again", kTen + 4h, "").ok());
  EXPECT_EQ(Cell("stopsource", id), "ui") << "an empty stop source is left alone";

  // The 900 ms are dropped, not rounded up: 15:00:00.900 is stored as 15:00:00.
  ASSERT_TRUE(db_.UpdateJobFailureInRunHistory(id, "failed", "disk", kTen + 5h + 900ms).ok());
  EXPECT_EQ(Cell("status", id), "failed");
  EXPECT_EQ(Cell("lastupdatedtime", id), "2024-03-01 15:00:00");

  // The last two arguments are the estimated space and the recall flag. They are written on
  // completion even when zero, and a second completion replaces them: 0 becomes 42.
  ASSERT_TRUE(db_.CompleteJobInRunHistory(id, kTen + 6h, 0, 0).ok());
  EXPECT_EQ(Cell("status", id), "completed");
  EXPECT_EQ(Cell("endtime", id), "2024-03-01 16:00:00");
  EXPECT_EQ(Cell("estimatedspace", id), "0");
  ASSERT_TRUE(db_.CompleteJobInRunHistory(id, kTen + 7h, 42, 1).ok());
  EXPECT_EQ(Cell("estimatedspace", id), "42");
  EXPECT_EQ(Cell("estimateforrecall", id), "1");

  // Instance goes from 1 to 2. This call takes no time argument and stamps the clock's present
  // time, so the 17:00:00 left by the second completion must be gone.
  ASSERT_TRUE(db_.IncrementInstanceInRunHistory(id).ok());
  EXPECT_EQ(Cell("instance", id), "2");
  EXPECT_NE(Cell("lastupdatedtime", id), "2024-03-01 17:00:00") << "now";

  // The flag picks the pair of counters: true adds to the migrated files and size, false to the
  // deleted ones. Either amount may be zero without holding back the other: 3 + 0 files, 30 + 5
  // bytes, then 2 deleted files with no size.
  ASSERT_TRUE(db_.UpdateFileCountDataSizeInRunHistory(id, 3, 30, true).ok());
  ASSERT_TRUE(db_.UpdateFileCountDataSizeInRunHistory(id, 0, 5, true).ok());
  ASSERT_TRUE(db_.UpdateFileCountDataSizeInRunHistory(id, 2, 0, false).ok());
  EXPECT_EQ(Cell("filesmigrated", id), "3");
  EXPECT_EQ(Cell("datasize", id), "35");
  EXPECT_EQ(Cell("filesdeleted", id), "2");
  EXPECT_EQ(Cell("datasizedeleted", id), "0");
}

TEST_F(RunHistoryTest, BulkFailureCountsAndDeletes) {
  // One running run in each tier and one completed run. The bulk failure spans tiers, so a and b
  // must change, and c must keep its status.
  RunIDT a = Add(Run(1));
  RunIDT b = Add(Run(2));
  RunIDT c = Add(Run(2, "completed"));
  ASSERT_TRUE(db_.FailAllRunningJobsInRunHistory().ok());
  EXPECT_EQ(Cell("status", a), "failed");
  EXPECT_EQ(Cell("errordetails", b), "Failed due to HLX crash/stop");
  EXPECT_EQ(Cell("status", c), "completed");
  EXPECT_TRUE(db_.FailAllRunningJobsInRunHistory().ok()) << "nothing running";

  // Counted before another run is added below, so these are a, b and c. Runs failed in bulk stay
  // in the history.
  EXPECT_EQ(*db_.GetCountInRHist(), 3);
  EXPECT_TRUE(*db_.CheckForPolicyIDInRHist(1));
  EXPECT_FALSE(*db_.CheckForPolicyIDInRHist(2));
  // The two failed runs no longer count as running. A run refers to its account through its tier,
  // so the new run of tier 1 raises the count for account 1 and leaves account 2 at zero.
  EXPECT_EQ(*db_.CountRunningHistoryStatusFroAccountid(1), 0);
  Add(Run(1));
  EXPECT_EQ(*db_.CountRunningHistoryStatusFroAccountid(1), 1);
  EXPECT_EQ(*db_.CountRunningHistoryStatusFroAccountid(2), 0);

  // Whether the newest run of the tier migrated files.
  EXPECT_FALSE(*db_.IsRunHistoryExistsForTierAndFilesMigrated(3)) << "no runs";
  // Tier 2's newest run is c, with b older. Files migrated by b alone must not turn the answer to
  // true; setting the count on c does. A tier without runs answers false and is no error.
  EXPECT_FALSE(*db_.IsRunHistoryExistsForTierAndFilesMigrated(2));
  Exec("UPDATE policy_runhistory SET filesmigrated = 5 WHERE id = ?", MakeArgs(b));
  EXPECT_FALSE(*db_.IsRunHistoryExistsForTierAndFilesMigrated(2)) << "an older run migrated";
  Exec("UPDATE policy_runhistory SET filesmigrated = 7 WHERE id = ?", MakeArgs(c));
  EXPECT_TRUE(*db_.IsRunHistoryExistsForTierAndFilesMigrated(2));

  // Removes b and c. What stays is tier 1's two runs: a and the one added for the account count,
  // so the delete is bound to its tier.
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db_.DeletefromRunHistoryForTierIDwithTx(*tx, 2).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = 2"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = 1"), "2");
}

TEST_F(RunHistoryTest, LatestRunOfEachTierByStatus) {
  // An older run in another status, there to be passed over: tier 1 counts as running because of
  // the next run.
  Add(Run(1, "completed"));
  RunIDT latest1 = Add(Run(1, "running"));
  RunIDT latest2 = Add(Run(2, "stopped"));
  // A third tier of agent fs1 whose latest run failed.
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'v3', 's', 1, 'b3', 'r1', 1, "
      "'2024-03-01 10:00:00')");
  // Tier 3 has an older running run behind its failed one. If the status filter were applied
  // before picking the newest run, this older run would wrongly be listed.
  Add(Run(3, "running"));
  Add(Run(3, "failed"));

  // The order is newest run first, status second. Tier 3's newest run is "failed", so it drops out
  // and tier 1 alone is left. The agent is given by its name "fs1", not its ID "agent-1".
  auto ofAgent = db_.GetCloudTiersListForAgentWithStatus("fs1", {"running", "stopped"});
  ASSERT_TRUE(ofAgent.ok()) << ofAgent.Err.error().Error();
  EXPECT_EQ(ofAgent.Value, (std::vector<DbRunIDTierIDPair>{{latest1, 1}}));
  auto ofOther = db_.GetCloudTiersListForAgentWithStatus("fs2", {"running", "stopped"});
  ASSERT_TRUE(ofOther.ok());
  EXPECT_EQ(ofOther.Value, (std::vector<DbRunIDTierIDPair>{{latest2, 2}}));
  // Tier 1 does have a completed run, but a newer one has replaced it, so the list is empty.
  EXPECT_TRUE(db_.GetCloudTiersListForAgentWithStatus("fs1", {"completed"}).Value.empty());

  auto all = db_.GetCloudTiersListWithStatus({"running", "stopped", "failed"});
  ASSERT_TRUE(all.ok()) << all.Err.error().Error();
  auto& tiers = all.Value;
  // Fatal on purpose: the checks below index the list up to 2.
  ASSERT_EQ(tiers.size(), 3u);
  // The listing's order is not part of what is tested, so it is sorted by tier first; index 0, 1
  // and 2 are then tiers 1, 2 and 3.
  std::sort(tiers.begin(), tiers.end(),
            [](const auto& x, const auto& y) { return x.TierID < y.TierID; });
  EXPECT_EQ(tiers[0].AgentName, "fs1");
  EXPECT_EQ(tiers[0].RunInfo.ID, latest1);
  EXPECT_EQ(tiers[0].RunInfo.Instance, 1u);
  EXPECT_EQ(tiers[0].RunInfo.Status, "running");
  EXPECT_EQ(tiers[1].AgentName, "fs2");
  EXPECT_EQ(tiers[2].RunInfo.Status, "failed");

  // An empty status list is refused as invalid input in both listings; it neither means "any
  // status" nor gives an empty result.
  for (auto empty : {db_.GetCloudTiersListWithStatus({}).ok(),
                     db_.GetCloudTiersListForAgentWithStatus("fs1", {}).ok()}) {
    EXPECT_FALSE(empty);
  }
  EXPECT_TRUE(db_.GetCloudTiersListWithStatus({}).Err.error().Is(codes::ErrInvalidInput));
}

// A latest run that cannot be read (its id reads as NULL through a view
// replaced behind the layer's back) ends both listings with the rows read
// before it.
TEST_F(RunHistoryTest, LatestRunListingsKeepTheRowsReadBeforeAFailure) {
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'v3', 's', 1, 'b3', 'r1', 1, "
      "'2024-03-01 10:00:00')");  // tier 3 of agent fs1
  RunIDT good1 = Add(Run(1));
  RunIDT good2 = Add(Run(2));
  RunIDT bad = Add(Run(3));
  // NULLIF gives NULL for the one ID in bad and leaves the others as they are. The ordering by ID
  // puts the broken row last, after the good ones. The view here lists every run and not the
  // latest per tier, which makes no difference with one run per tier. The ID is joined into the
  // text since a view definition takes no bound parameters.
  Exec("CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT NULLIF(id, " + std::to_string(bad) +
       ") AS id, instance, cloudtierid, status FROM policy_runhistory ORDER BY "
       "policy_runhistory.id");

  // Agent fs1 owns tiers 1 and 3, so one row is read before the broken one. The result then
  // carries an error and a value at once: callers must check ok() before taking Value for a
  // complete list.
  auto ofAgent = db_.GetCloudTiersListForAgentWithStatus("fs1", {"running"});
  ASSERT_FALSE(ofAgent.ok());
  EXPECT_TRUE(ofAgent.Err.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(ofAgent.Err.error().Message(),
            "Error occurred during scan rows for tiers with agentName: fs1 and status: [running]");
  EXPECT_EQ(ofAgent.Value, (std::vector<DbRunIDTierIDPair>{{good1, 1}}));

  auto all = db_.GetCloudTiersListWithStatus({"running"});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.Err.error().Message(),
            "Error occurred during scan rows for tiers with status: [running]");
  std::vector<RunIDT> read;
  // Both good runs come before the broken one here, as this listing is not limited to an agent.
  for (const auto& t : all.Value) read.push_back(t.RunInfo.ID);
  EXPECT_EQ(read, (std::vector<RunIDT>{good1, good2}));
}

TEST_F(RunHistoryTest, IntegrityRuns) {
  // With nothing running the two lookups differ: the status check answers false, while the time
  // lookup has no value to give and fails.
  EXPECT_FALSE(*db_.CheckRunningHistoryStatusForIntegrity()) << "none running, no error";
  EXPECT_FALSE(db_.GetLastModifiedTimeForIntegrityRunningHistory().ok());
  // Floored to the second because a stored time may lose its fraction. A run added at 12:00:00.7
  // and stored as 12:00:00 would otherwise look earlier than the moment before it.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(db_.AddToIntegrityRunHistoryJournal("Running").ok());
  EXPECT_TRUE(*db_.CheckRunningHistoryStatusForIntegrity());
  auto updated = db_.GetLastModifiedTimeForIntegrityRunningHistory();
  ASSERT_TRUE(updated.ok()) << updated.error().Error();
  EXPECT_GE(*updated, before);
  EXPECT_LE(*updated, std::chrono::system_clock::now());
  // Moves the time far back, so that the next call has to change it. Without this, an update that
  // did nothing would still pass, as the row was written moments ago.
  Exec("UPDATE integrity_runhistory SET lastupdatedtime = '2020-01-01 00:00:00'");
  ASSERT_TRUE(db_.UpdateIntegrityLastUpdateInRunHistory().ok());
  EXPECT_GE(*db_.GetLastModifiedTimeForIntegrityRunningHistory(), before);
  // Refreshing the last update must leave the run open.
  EXPECT_EQ(Scalar("SELECT endtime FROM integrity_runhistory"), "NULL");
  // The stored text is UTC: a known value reads back as that instant.
  Exec("UPDATE integrity_runhistory SET lastupdatedtime = '2024-03-01 10:00:00'");
  auto stored = db_.GetLastModifiedTimeForIntegrityRunningHistory();
  ASSERT_TRUE(stored.ok()) << stored.error().Error();
  EXPECT_EQ(*stored, kTen);

  // Leaving "Running" fills in the end time as well, and the status check, which looks for running
  // runs, turns false again.
  ASSERT_TRUE(db_.UpdateIntegrityStausInRunHistory("Completed").ok());
  EXPECT_EQ(Scalar("SELECT status FROM integrity_runhistory"), "Completed");
  EXPECT_NE(Scalar("SELECT endtime FROM integrity_runhistory"), "NULL");
  EXPECT_FALSE(*db_.CheckRunningHistoryStatusForIntegrity());
}

}  // namespace
}  // namespace tessaline::db::testing
