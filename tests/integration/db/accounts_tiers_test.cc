// The cloud-accounts and tiers journals against the real MariaDB.

#include <gtest/gtest.h>

#include "src/db/null_time.h"
#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;
using std::chrono::sys_days;

// Drives the cloud-account and tier operations of db_ against a live server and checks results,
// error codes and messages. Account and TiersTest::Tier build complete sample records, which a
// test adjusts before storing them. The transactional forms take a transaction from db_.Begin()
// and need a Commit before lookups outside it see the change. Rows are read back through the
// layer's lookups, or with Exec and Scalar where raw column values have to be set or seen. Tier
// tests start from seeded rows, so their literal ids and list sizes count on them.
AddCloudAccountRequest Account(std::string name) {
  AddCloudAccountRequest r;
  r.Name = std::move(name);
  r.Type = "AWSS3";
  r.URI = "https://s3.local";
  r.Region = "us-east-1";
  r.StorageAccountName = "";
  r.SecKeyID = "AKIA";
  // The length is passed because the key holds a zero byte: 1 + 6 + 1 + 3 = 11. Built from the
  // literal alone, the string would stop after the 7 bytes before the zero.
  r.SecKey = std::string("\x01sealed\x00key", 11);
  r.ServiceAccountInfo = std::string("\x00svc", 4);
  r.ProjectID = "proj";
  return r;
}

class CloudAccountTest : public MariaDBTest {};

TEST_F(CloudAccountTest, AddFindListAndDelete) {
  auto added = db_.AddToCloudAccount(Account("first"));
  ASSERT_TRUE(added.ok()) << added.error().Error();
  auto found = db_.FindByIDInCloudAccountJournal(added->ID);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Name, "first");
  // Account("") rebuilds the same binary values whatever the name is, so these comparisons cover
  // the bytes after the embedded zero too.
  EXPECT_EQ(found->SecKey, Account("").SecKey);
  EXPECT_EQ(found->ServiceAccountInfo, Account("").ServiceAccountInfo);
  EXPECT_EQ(found->ProjectID, "proj");
  // Names compare with the column's collation: letter case does not matter.
  auto byName = db_.FindByNameInCloudAccountJournal("FIRST");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->ID, added->ID);

  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  auto second = db_.AddToCloudAccountWithTx(*tx, Account("second"));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(tx->Commit().ok());
  // Newest first: the creation times are set apart explicitly.
  Exec("UPDATE policy_cloudaccounts SET createtime = '2020-01-01 00:00:00' WHERE name = 'second'");
  auto all = db_.GetAllInCloudAccountJournal();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // createtime counts whole seconds, so two quick inserts could tie. With 'second' moved back to
  // 2020 the order is fixed and 'first', stored just now, leads.
  EXPECT_EQ((*all)[0].Name, "first");
  EXPECT_EQ((*all)[1].Name, "second");

  ASSERT_TRUE(db_.DeleteFromCloudAccountJournal(second->ID).ok());
  // Deleting is not idempotent: the second call finds no row and reports the account as unknown.
  // Delete says "Requested" where the lookup below says "Queried", under the same code.
  Status gone = db_.DeleteFromCloudAccountJournal(second->ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(codes::ErrUnknownClAccount));
  EXPECT_EQ(gone.error().Message(), "Requested cloud account not found in HLX");
  auto missing = db_.FindByIDInCloudAccountJournal(second->ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownClAccount));
  EXPECT_EQ(missing.error().Message(), "Queried cloud account not found in HLX");
  ASSERT_EQ(missing.error().OrigErrs().size(), 1u);
  EXPECT_EQ(missing.error().OrigErrs()[0].Error(),
            "No rows found with cloud account ID: " + std::to_string(second->ID));
  Exec("DELETE FROM policy_cloudaccounts");
  // An empty table is a successful listing with no entries, unlike the lookup of one id, which
  // fails when nothing matches.
  auto empty = db_.GetAllInCloudAccountJournal();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The unique name compares without case, so "Dup" collides with "dup". The error quotes the stored
// spelling and id, which the caller did not supply, and keeps the server's own error as its cause.
TEST_F(CloudAccountTest, DuplicateNameIsReportedWithTheStoredAccount) {
  auto first = db_.AddToCloudAccount(Account("dup"));
  ASSERT_TRUE(first.ok());
  auto again = db_.AddToCloudAccount(Account("Dup"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(codes::ErrDuplicateClAccount));
  EXPECT_EQ(again.error().Message(),
            "Cloud account already added to HLX, Name: \"dup\", ID: " + std::to_string(first->ID));
  ASSERT_EQ(again.error().OrigErrs().size(), 1u);
  EXPECT_NE(again.error().OrigErrs()[0].Error().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_cloudaccounts"), "1");
  // Refused for another reason (a name too long for its column).
  auto refused = db_.AddToCloudAccount(Account(std::string(65, 'n')));
  ASSERT_FALSE(refused.ok());
  // The name column holds 64 characters and the name has 65. This is no duplicate, so the general
  // access error comes back, and its message has no id because no stored account is involved.
  EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(refused.error().Message(),
            "Error adding Cloud account to HLX, Name: \"" + std::string(65, 'n') + "\"");
}

// Modify writes the fields whose ChangeRequired flag is set and leaves the others as stored. The
// cases run from no flag to two flags, unchanged values, an unknown id, the transactional form and
// a clashing name.
TEST_F(CloudAccountTest, ModifyFollowsItsFlags) {
  auto added = db_.AddToCloudAccount(Account("m"));
  ASSERT_TRUE(added.ok());
  // No flag: nothing runs, even for an id that does not exist.
  EXPECT_TRUE(db_.ModifyInCloudAccount(999, ModifyCloudAccountRequestT{}).ok());

  ModifyCloudAccountRequestT req;
  req.URIChangeRequired = true;
  req.URI = "https://other";
  req.SecKeyChangeRequired = true;
  req.SecKey = std::string("\x00new", 4);
  ASSERT_TRUE(db_.ModifyInCloudAccount(added->ID, req).ok());
  auto after = db_.FindByIDInCloudAccountJournal(added->ID);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->URI, "https://other");
  EXPECT_EQ(after->SecKey, std::string("\x00new", 4));
  EXPECT_EQ(after->Region, "us-east-1");

  // The same values again change no row: MariaDB counts changed rows.
  Status same = db_.ModifyInCloudAccount(added->ID, req);
  ASSERT_FALSE(same.ok());
  // The id exists, so zero changed rows are reported as a failed update. Repeating a successful
  // modify therefore gives an error, which callers must not take for a missing account; an unknown
  // id, tried next, has its own code and no underlying error.
  EXPECT_TRUE(same.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(same.error().Message(),
            "Error updating cloud account in HLX, ID: " + std::to_string(added->ID));
  ASSERT_EQ(same.error().OrigErrs().size(), 1u);
  EXPECT_EQ(same.error().OrigErrs()[0].Error(), "No rows effected");

  Status missing = db_.ModifyInCloudAccount(999, req);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownClAccount));
  EXPECT_EQ(missing.error().Message(),
            "Requested cloud account not found in HLX, cloud account ID: 999");
  EXPECT_TRUE(missing.error().OrigErrs().empty());

  // The transactional form writes the service file and project too, and
  // is undone with its transaction.
  ModifyCloudAccountRequestT svc;
  svc.ServiceFileChangeRequired = true;
  svc.ServiceAccountInfo = "gcs-key";
  svc.ProjectIDChangeRequired = true;
  svc.ProjectID = "p2";
  {
    // The transaction is still uncommitted when the block ends, and its destruction rolls the
    // update back, so the project read below must be "proj".
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.ModifyInCloudAccountWithTx(*tx, added->ID, svc).ok());
  }
  EXPECT_EQ(db_.FindByIDInCloudAccountJournal(added->ID)->ProjectID, "proj");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.ModifyInCloudAccountWithTx(*tx, added->ID, svc).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto svcAfter = db_.FindByIDInCloudAccountJournal(added->ID);
  EXPECT_EQ(svcAfter->ServiceAccountInfo, "gcs-key");
  EXPECT_EQ(svcAfter->ProjectID, "p2");
  // A name taken by another account: the update fails and changes nothing.
  ASSERT_TRUE(db_.AddToCloudAccount(Account("other")).ok());
  ModifyCloudAccountRequestT rename;
  rename.NameChangeRequired = true;
  rename.Name = "other";
  EXPECT_FALSE(db_.ModifyInCloudAccount(added->ID, rename).ok());
  EXPECT_EQ(db_.FindByIDInCloudAccountJournal(added->ID)->Name, "m");
}

// Use by data and use by tiers are separate questions: a stored object answers the first, a tier
// naming the account the second. Seeded account 1 starts with a tier but no object, while "unused"
// has neither.
TEST_F(CloudAccountTest, UseByDataAndByTiers) {
  SeedTier();
  auto unused = db_.AddToCloudAccount(Account("unused"));
  ASSERT_TRUE(unused.ok());
  EXPECT_FALSE(*db_.IsCloudAccountInUseByData(unused->ID));
  EXPECT_FALSE(*db_.IsCloudAccountUsedByTiers(unused->ID));
  EXPECT_TRUE(*db_.IsCloudAccountUsedByTiers(1));
  EXPECT_FALSE(*db_.IsCloudAccountInUseByData(1));
  ASSERT_TRUE(
      db_.AddtoObjectandChunkJournal(UUID::Random(), UUID::Random(), 1, 1, "bkt", 1, "h", 0).ok());
  EXPECT_TRUE(*db_.IsCloudAccountInUseByData(1));
  EXPECT_TRUE(*db_.IsPolicyUsedByTiers(1));
  EXPECT_FALSE(*db_.IsPolicyUsedByTiers(2));
  // An account still in use cannot be deleted.
  Status inUse = db_.DeleteFromCloudAccountJournal(1);
  // Foreign keys from tiers and objects restrict the delete. The row exists, so the code is the
  // general access error and not ErrUnknownClAccount.
  ASSERT_FALSE(inUse.ok());
  EXPECT_TRUE(inUse.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(inUse.error().Message(), "Error occurred during DB access for delete");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_cloudaccounts WHERE id = 1"), "1");
}

// Gives tier tests a database that already holds tier 1, so full lists have one row more than a
// test adds. Tier builds a record that fits the seeded agent, account and policy; Add stores it in
// a transaction of its own.
class TiersTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to stop as well; otherwise SeedTier would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedTier();
  }
  DbTier Tier(std::string volume, std::string shadow = "") {
    DbTier t;
    t.AgentID = "agent-1";
    t.PrimaryVolume = std::move(volume);
    t.SecondaryVolume = "sec";
    t.CloudAccountID = 1;
    // volume has been moved from by now, so the bucket name is built from the stored field: "vol2"
    // gives "bucket-vol2".
    t.CloudStorageResrcName = "bucket-" + t.PrimaryVolume;
    t.Region = "r1";
    t.Encryption = 1;
    t.Active = 1;
    t.PolicyID = 1;
    t.Schedule = "daily";
    t.NextRun = TimePoint{sys_days{std::chrono::year{2024} / 3 / 1}} + std::chrono::hours{10};
    t.ShadowVolume = std::move(shadow);
    return t;
  }
  // Returns the new id, or 0 on failure, which AUTO_INCREMENT does not hand out. The checks are
  // EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  TierIDT Add(const DbTier& t) {
    auto tx = db_.Begin();
    EXPECT_TRUE(tx.ok());
    auto added = db_.AddToTiersWithTx(*tx, t);
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().Error());
    EXPECT_TRUE(tx->Commit().ok());
    return added.ok() ? added->ID : 0;
  }
};

TEST_F(TiersTest, AddAndFind) {
  DbTier t = Tier("vol2");
  TierIDT id = Add(t);
  ASSERT_NE(id, 0u);
  auto found = db_.FindByIDInTiersJournal(id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->PrimaryVolume, "vol2");
  EXPECT_EQ(found->CloudStorageResrcName, "bucket-vol2");
  EXPECT_EQ(found->Encryption, 1);
  EXPECT_EQ(found->Schedule, "daily");
  EXPECT_EQ(found->NextRun, t.NextRun);
  EXPECT_EQ(found->NextStopRun, kZeroTime);  // written as the zero time, read back as it
  // Reads the column as text, past the layer's own time conversion, so a shift made both on write
  // and on read would still show.
  EXPECT_EQ(Scalar("SELECT nextrun FROM policy_tiers WHERE id = ?", MakeArgs(id)),
            "2024-03-01 10:00:00");
  auto byPair = db_.FindByTierInTiersJournal("agent-1", "vol2");
  ASSERT_TRUE(byPair.ok());
  EXPECT_EQ(byPair->ID, id);
  EXPECT_EQ(byPair->NextRun, kZeroTime);  // not read by this lookup

  // The lambda runs at once and its transaction ends, uncommitted, on return, so the failed insert
  // holds no locks during the following steps. The pair "agent-1" and "vol2" is stored already and
  // must be unique.
  auto dup = [&] {
    auto tx = db_.Begin();
    return db_.AddToTiersWithTx(*tx, t);
  }();
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(codes::ErrDuplicateClTier));
  EXPECT_EQ(dup.error().Message(),
            "Tier exists with same agent:volume pair, Agent: \"agent-1\", PRI: vol2");
  DbTier orphan = Tier("vol3");
  orphan.PolicyID = 77;
  auto refused = [&] {
    auto tx = db_.Begin();
    return db_.AddToTiersWithTx(*tx, orphan);
  }();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(refused.error().Message(),
            "Error adding tier to ORV, Agent: \"agent-1\", PRI: vol3, SEC: sec");

  auto missing = db_.FindByIDInTiersJournal(999);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownClTier));
  EXPECT_EQ(missing.error().Message(), "Queried tier not found in ORV");
  EXPECT_TRUE(db_.FindByTierInTiersJournal("agent-1", "nope").error().Is(codes::ErrUnknownClTier));

  auto minimal = db_.GetMinimalTiersJournalInfo();
  ASSERT_TRUE(minimal.ok());
  // These are the seeded tier and "vol2": neither refused insert left a row. An account without
  // tiers, asked for below, gives an empty list and no error.
  ASSERT_EQ(minimal->size(), 2u);
  auto ofAccount = db_.FindByCloudIDInTiersJournal(1);
  ASSERT_TRUE(ofAccount.ok());
  EXPECT_EQ(ofAccount->size(), 2u);
  auto none = db_.FindByCloudIDInTiersJournal(42);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(TiersTest, ViewsAndTheirLists) {
  TierIDT cloud = Add(Tier("vol2"));
  TierIDT shv = Add(Tier("vol3", "shadow"));
  // The three tiers now cover three states of the shadow volume: NULL on tier 1, none named for
  // vol2, "shadow" on vol3. In SQL, comparing NULL with = or <> is never true, so a filter on the
  // value drops tier 1 from both lists.
  Exec("UPDATE policy_tiers SET shadowvolume = NULL WHERE id = 1");
  Exec("UPDATE policy_tiers SET createtime = '2020-01-01' WHERE id = ?", MakeArgs(cloud));
  auto view = db_.FindByIDInTiersView(shv);
  ASSERT_TRUE(view.ok());
  // The view carries names where the tier row holds ids. Its pair lookup below likewise takes the
  // agent's name "fs1", where FindByTierInTiersJournal takes the id "agent-1".
  EXPECT_EQ(view->AgentName, "fs1");
  EXPECT_EQ(view->TargetName, "acct");
  EXPECT_EQ(view->PolicyName, "p");
  EXPECT_EQ(view->ShadowVol, "shadow");
  auto byName = db_.FindByTierNameInTiersView("fs1", "vol2");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->ID, cloud);
  EXPECT_TRUE(db_.FindByIDInTiersView(999).error().Is(codes::ErrUnknownClTier));

  auto ids = [](const Result<std::vector<DbTierView>>& list) {
    std::vector<TierIDT> out;
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& v : *list) out.push_back(v.ID);
    }
    return out;
  };
  // Newest first; the tier whose shadow volume has no value is in neither
  // the cloud nor the shadow-volume list.
  EXPECT_EQ(ids(db_.GetAllInTiersView()).back(), cloud);
  // For order, the last position alone is checked: vol2 was moved back to 2020, whereas the other
  // two may share a creation second and come in either order.
  EXPECT_EQ(ids(db_.GetAllInTiersView()).size(), 3u);
  EXPECT_EQ(ids(db_.GetCloudInTiersView()), std::vector<TierIDT>{cloud});
  EXPECT_EQ(ids(db_.GetSHVInTiersView()), std::vector<TierIDT>{shv});
  auto shvList = db_.GetSHVInTiersView();
  EXPECT_EQ(shvList->front().ShadowVol, "shadow");
  EXPECT_EQ(shvList->front().SecondaryVolume, "");
}

TEST_F(TiersTest, StatusListWithAndWithoutRuns) {
  TierIDT second = Add(Tier("vol2"));
  // The runs get ids 1 and 2, both for vol2, while tier 1 has none. The older run carries error
  // text and the later one NULL, shown as "None", so an "x" in the result would come from the
  // wrong run.
  Exec(
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, status, "
      "errordetails, filesmigrated, datasize, estimatedspace, estimateforrecall) VALUES (?, "
      "'2024-03-01 10:00:00', '2024-03-01 11:00:00', 'Running', 'x', 5, 10, 3, 1), (?, "
      "'2024-03-02 10:00:00', '2024-03-02 11:00:00', 'Completed', NULL, 7, 20, 4, 0)",
      MakeArgs(second, second));
  auto list = db_.GetAllInTiersStatusView();
  ASSERT_TRUE(list.ok()) << list.error().Error();
  ASSERT_EQ(list->size(), 2u);
  const DbTierStatusView* idle = nullptr;
  const DbTierStatusView* ran = nullptr;
  // Chooses which pointer to set by id: the seeded tier 1 has no runs, the other has two. Both
  // pointers refer into list, which must stay alive and unchanged.
  for (const auto& v : *list) (v.ID == 1 ? idle : ran) = &v;
  ASSERT_TRUE(idle && ran);
  // A tier without runs still gets a row, with defaults for the run data: id 0, "Yet to Start",
  // "None" and the zero time.
  EXPECT_EQ(idle->LastRunID, 0u);
  EXPECT_EQ(idle->LastRunStatus, "Yet to Start");
  EXPECT_EQ(idle->LastErrorDetails, "None");
  EXPECT_EQ(idle->StartTime, kZeroTime);
  EXPECT_EQ(idle->FilesMigrated, 0u);
  EXPECT_EQ(idle->AgentName, "fs1");
  EXPECT_EQ(ran->LastRunID, 2u);
  EXPECT_EQ(ran->LastRunStatus, "Completed");
  EXPECT_EQ(ran->LastErrorDetails, "None");
  EXPECT_EQ(FormatDBTime(ran->StartTime), "2024-03-02 10:00:00");
  EXPECT_EQ(ran->FilesMigrated, 7u);
  EXPECT_EQ(ran->DataSize, 20u);
  EXPECT_EQ(ran->EstimatedSpace, 4u);
}

// One tier is changed, deactivated and deleted, and the steps build on each other, so their order
// matters. Repeating a change that is already stored is expected to fail, and an unknown id gives
// ErrUnknownClTier once a flag asks for a write.
TEST_F(TiersTest, ModifyDeactivateAndDelete) {
  TierIDT id = Add(Tier("vol2"));
  EXPECT_TRUE(db_.ModifyInTiersJournal(999, ModifyTierRequestT{}).ok());

  // An old modification time makes a rewrite visible: the current time cannot equal a value from
  // 2020, however fast the test runs.
  Exec("UPDATE policy_tiers SET modifytime = '2020-01-01 00:00:00' WHERE id = ?", MakeArgs(id));
  ModifyTierRequestT runTimes;
  runTimes.NextRunChangeRequired = runTimes.NextStopRunChangeRequired = true;
  runTimes.NextRun = TimePoint{sys_days{std::chrono::year{2025} / 1 / 2}};
  runTimes.NextStopRun = runTimes.NextRun + std::chrono::hours{2};
  ASSERT_TRUE(db_.ModifyInTiersJournal(id, runTimes).ok());
  // Run times alone keep the modification time.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', nextrun, nextstoprun, modifytime) FROM policy_tiers "
                   "WHERE id = ?",
                   MakeArgs(id)),
            "2025-01-02 00:00:00|2025-01-02 02:00:00|2020-01-01 00:00:00");
  ModifyTierRequestT schedule;
  schedule.ScheduleChangeRequired = true;
  schedule.Schedule = "weekly";
  ASSERT_TRUE(db_.ModifyInTiersJournal(id, schedule).ok());
  EXPECT_NE(Scalar("SELECT modifytime FROM policy_tiers WHERE id = ?", MakeArgs(id)),
            "2020-01-01 00:00:00");
  Status unchanged = db_.ModifyInTiersJournal(id, schedule);
  ASSERT_FALSE(unchanged.ok());
  EXPECT_EQ(unchanged.error().Message(), "Error updating tier in ORV, ID: " + std::to_string(id));
  EXPECT_EQ(unchanged.error().OrigErrs()[0].Error(), "No rows effected");
  Status missing = db_.ModifyInTiersJournal(999, schedule);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownClTier));
  EXPECT_EQ(missing.error().Message(), "Requested tier not found in ORV, tier ID: 999");
  ModifyTierRequestT badPolicy;
  badPolicy.PolicyChangeRequired = true;
  badPolicy.PolicyID = 77;
  Status refused = db_.ModifyInTiersJournal(id, badPolicy);
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 matches at the start or not at all, so this checks a prefix. Policy 77
  // does not exist; the rest of the server's foreign-key error text is left unchecked.
  EXPECT_EQ(refused.error().Message().rfind("Error updating tier in ORV, tier ID " +
                                                std::to_string(id) + " with error Error 1452",
                                            0),
            0u)
      << refused.error().Message();
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ModifyTierRequestT epoch;
    epoch.EpochChangeRequired = true;
    epoch.Epoch = "e1";
    ASSERT_TRUE(db_.ModifyInTiersWithTx(*tx, id, epoch).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto epochs = db_.GetAllEpochs();
  ASSERT_TRUE(epochs.ok());
  ASSERT_EQ(epochs->size(), 1u);
  EXPECT_EQ((*epochs)[0].AgentName, "fs1");
  EXPECT_EQ((*epochs)[0].Epoch, "e1");

  ASSERT_TRUE(db_.MarkTierDeactive(id).ok());
  // Add stored the tier as active, so the first call changes the row and the second changes none,
  // which counts as an error.
  Status already = db_.MarkTierDeactive(id);
  ASSERT_FALSE(already.ok());
  EXPECT_TRUE(already.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(already.error().Message(),
            "Error updating cloud tier in ORV, ID: " + std::to_string(id));
  EXPECT_TRUE(db_.MarkTierDeactive(999).error().Is(codes::ErrUnknownClTier));

  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.DeleteFromTiersWithTx(*tx, id).ok());
    // A delete that finds no row does not spoil the transaction: the commit below still carries
    // the deletion of id.
    Status gone = db_.DeleteFromTiersWithTx(*tx, 999);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().Is(codes::ErrUnknownClTier));
    EXPECT_EQ(gone.error().Message(), "Requested cloud tier not found in ORV");
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_TRUE(db_.FindByIDInTiersJournal(id).error().Is(codes::ErrUnknownClTier));
  // A tier that still has objects stays.
  ASSERT_TRUE(
      db_.AddtoObjectandChunkJournal(UUID::Random(), UUID::Random(), 1, 1, "bkt", 1, "h", 0).ok());
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  // The object stored above belongs to tier 1, and the foreign key restricts the delete, so the
  // code differs from that of an unknown tier.
  Status inUse = db_.DeleteFromTiersWithTx(*tx, 1);
  ASSERT_FALSE(inUse.ok());
  EXPECT_TRUE(inUse.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(inUse.error().Message(), "Error occurred during DB access for delete");
}

}  // namespace
}  // namespace tessaline::db::testing
