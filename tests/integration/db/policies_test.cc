// The policies journal against the real MariaDB.

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;

// Builds an active policy (status 1). A master of 0 makes it a master itself; another id makes it
// a version of that policy. The description is built from p.PolicyName because name has been moved
// from by then, so "gold" gives "about gold".
DbPolicy Policy(std::string name, PolicyIDT master = 0, std::uint16_t version = 1) {
  DbPolicy p;
  p.PolicyName = std::move(name);
  p.PolicyDesc = "about " + p.PolicyName;
  p.Version = version;
  p.PolicyRules = R"({"groups":[]})";
  p.MasterID = master;
  p.Status = 1;
  return p;
}

class PoliciesTest : public MariaDBTest {
 protected:
  // Adds through the journal and gives back the new id, or 0 when the insert failed. The check has
  // to be the non-fatal EXPECT, since a gtest ASSERT cannot be used in a function that returns a
  // value; the calling test therefore runs on after a failure.
  PolicyIDT Add(const DbPolicy& p) {
    auto added = db_.AddToPoliciesJournal(p);
    EXPECT_TRUE(added.ok()) << added.error().Error();
    return added.ok() ? added->PolicyID : 0;
  }
  // Reads the column by plain SQL instead of a journal lookup, so that a wrong lookup cannot hide
  // a wrong write. The value comes back as text, which is why the expected statuses are strings
  // such as "3".
  std::string StatusOf(PolicyIDT id) {
    return Scalar("SELECT status FROM policy_policies WHERE id = ?", MakeArgs(id));
  }
};

TEST_F(PoliciesTest, AddFindListCountAndUniqueName) {
  auto added = db_.AddToPoliciesJournal(Policy("gold"));
  ASSERT_TRUE(added.ok()) << added.error().Error();
  EXPECT_GT(added->PolicyID, 0u);
  EXPECT_EQ(added->PolicyName, "gold");
  PolicyIDT silver = Add(Policy("silver"));
  // Holds because no other insert, not even a refused one, comes between the two.
  EXPECT_EQ(silver, added->PolicyID + 1);

  auto byID = db_.FindByPolicyIDInPoliciesJournal(added->PolicyID);
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(byID->PolicyName, "gold");
  EXPECT_EQ(byID->PolicyDesc, "about gold");
  EXPECT_EQ(byID->Version, 1);
  EXPECT_EQ(byID->PolicyRules, R"({"groups":[]})");
  EXPECT_EQ(byID->Status, 1);
  auto byName = db_.FindByPolicyNameInPoliciesJournal("silver");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->PolicyID, silver);
  EXPECT_EQ(byName->Status, 0) << "the name lookup reads neither master id nor status";

  // Newest first; the creation times are set apart explicitly.
  Exec("UPDATE policy_policies SET createtime = '2020-01-01 00:00:00' WHERE name = 'gold'");
  // Silver keeps the time of its insertion, so gold, moved back to 2020, has to come second
  // although it has the smaller id.
  auto all = db_.GetAllFromPoliciesJournal();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].PolicyName, "silver");
  EXPECT_EQ((*all)[1].PolicyName, "gold");
  EXPECT_EQ(*db_.GetPolicyCount(), 2);

  // True means that the name is still free: an active row holds gold, and no row holds bronze.
  EXPECT_FALSE(*db_.CheckForUniqueName("gold"));
  EXPECT_TRUE(*db_.CheckForUniqueName("bronze"));
  // A deleted policy of the same name does not count.
  ASSERT_TRUE(db_.DeleteFromPolicyListJournal(added->PolicyID).ok());
  // Deleting only marks the row. The name check skips marked rows while the count includes them,
  // so gold is free again and the count stays at 2.
  EXPECT_TRUE(*db_.CheckForUniqueName("gold"));
  EXPECT_EQ(*db_.GetPolicyCount(), 2) << "every status counts";

  auto unknown = db_.FindByPolicyIDInPoliciesJournal(999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrUnknownPolicy));
  EXPECT_EQ(unknown.error().Message(), "Queried policy not found in HLX");
  // The outer error carries a code and a general message; the id that was looked for appears only
  // in the first original error.
  EXPECT_EQ(unknown.error().OrigErrs()[0].Error(), "No rows found with policy ID: 999");
  auto unknownName = db_.FindByPolicyNameInPoliciesJournal("none");
  ASSERT_FALSE(unknownName.ok());
  EXPECT_TRUE(unknownName.error().Is(codes::ErrUnknownPolicy));
  EXPECT_EQ(unknownName.error().OrigErrs()[0].Error(), "No rows found with policy name: none");
}

// Checks how a refused insert is reported, which depends on whether a policy of that name is
// already stored, and then the insert inside a caller's transaction.
TEST_F(PoliciesTest, AddFailuresAndTheTransactionalForm) {
  PolicyIDT gold = Add(Policy("gold"));
  // Refused with a known name: a duplicate, the refusal as cause.
  DbPolicy tooLong = Policy("gold");
  // The length of the rules gets this insert refused, not the name: rows may share a name, as the
  // versions of a policy do. Because gold is already stored, the failure is reported as a
  // duplicate with the id of the stored row.
  tooLong.PolicyRules = std::string(4097, 'r');
  auto dup = db_.AddToPoliciesJournal(tooLong);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(codes::ErrDuplicatePolicy));
  EXPECT_EQ(dup.error().Message(),
            "Policy already added to HLX, Policy Name: \"gold\", ID: " + std::to_string(gold));
  ASSERT_EQ(dup.error().OrigErrs().size(), 1u);
  // Refused with an unknown name.
  auto refused = db_.AddToPoliciesJournal(Policy(std::string(65, 'n')));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(refused.error().Message(),
            "Error adding policy to HLX, Policy Name: \"" + std::string(65, 'n') + "\"");

  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto inTx = db_.AddToPoliciesJournalTx(Policy("draft"), &*tx);
    ASSERT_TRUE(inTx.ok()) << inTx.error().Error();
    // The id is known before the commit. The check asks only for a larger one, since the refused
    // inserts above may have used up ids.
    EXPECT_GT(inTx->PolicyID, gold);
  }  // rolled back
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_policies WHERE name = 'draft'"), "0");
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db_.AddToPoliciesJournalTx(Policy("draft"), &*tx).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_policies WHERE name = 'draft'"), "1");
  // Without a transaction the kept insert runs.
  EXPECT_TRUE(db_.AddToPoliciesJournalTx(Policy("plain"), nullptr).ok());
}

// Deleting marks the policy, every policy of its master and the master;
// deleting a master marks its versions.
TEST_F(PoliciesTest, DeletingAPolicyThatHasVersions) {
  struct Case {
    const char* name;
    int deleted;                        // index into the ids below
    std::vector<std::string> statuses;  // master, v2, v3, other, other's v2
  };
  const Case cases[] = {
      {"a version", 1, {"3", "3", "3", "1", "1"}},
      {"the last version", 2, {"3", "3", "3", "1", "1"}},
      // The master's own master id is 0; its versions go with it.
      {"the master", 0, {"3", "3", "3", "1", "1"}},
      {"another master", 3, {"1", "1", "1", "3", "3"}},
      {"the other master's version", 4, {"1", "1", "1", "3", "3"}},
  };
  // Each case starts from an empty table with two families: master p with versions 2 and 3, and
  // master q with version 2. The ids differ from case to case, so cases name a policy by its
  // index.
  for (const auto& c : cases) {
    Exec("DELETE FROM policy_policies");
    PolicyIDT master = Add(Policy("p"));
    // A braced list is evaluated from left to right, so the rows are inserted in the order of the
    // statuses. The last entry is filled in afterwards because it needs the id of q from ids[3].
    PolicyIDT ids[] = {master, Add(Policy("p", master, 2)), Add(Policy("p", master, 3)),
                       Add(Policy("q")), 0};
    ids[4] = Add(Policy("q", ids[3], 2));
    ASSERT_TRUE(db_.DeleteFromPolicyListJournal(ids[c.deleted]).ok()) << c.name;
    std::vector<std::string> got;
    // Both masters have master id 0. Deleting p must therefore not take in every row that shares
    // its master id, or q would be marked too; the case "the master" expects q to stay at 1.
    for (PolicyIDT id : ids) got.push_back(StatusOf(id));
    EXPECT_EQ(got, c.statuses) << c.name;
    // Marked rows leave the listing but can still be found, with status 3.
    auto listed = db_.GetAllFromPoliciesJournal();
    ASSERT_TRUE(listed.ok());
    // The listing must hold just the rows still at status 1: two when family p was deleted, three
    // when family q was.
    std::size_t active = std::count(c.statuses.begin(), c.statuses.end(), "1");
    EXPECT_EQ(listed->size(), active) << c.name;
    auto found = db_.FindByPolicyIDInPoliciesJournal(ids[c.deleted]);
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(found->Status, 3) << c.name;
  }
  // Master 7 example: every policy with master id 7 and policy 7 go.
  Exec("DELETE FROM policy_policies");
  Exec(
      "INSERT INTO policy_policies (id, name, version, rules, masterid, status) VALUES (7, 'm', "
      "1, '{}', 0, 1), (8, 'm', 2, '{}', 7, 1), (9, 'm', 3, '{}', 7, 1), (10, 'x', 1, '{}', 0, "
      "1)");
  // Policy 9 points to master 7, so 7, 8 and 9 are marked. Policy 10 is a master of its own and
  // stays active.
  ASSERT_TRUE(db_.DeleteFromPolicyListJournal(9).ok());
  EXPECT_EQ(Column("SELECT status FROM policy_policies ORDER BY id"),
            (std::vector<std::string>{"3", "3", "3", "1"}));

  Status unknown = db_.DeleteFromPolicyListJournal(999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrUnknownPolicy));
  EXPECT_EQ(unknown.error().Message(), "Requested policy not found in HLX");
  // Marking a policy that is marked already changes no row.
  Status again = db_.DeleteFromPolicyListJournal(9);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(again.error().Message(), "Error occurred during DB access for delete");
}

// Checks that a request writes only the columns whose flag is set, and how requests that change no
// row are told apart.
TEST_F(PoliciesTest, PartialModificationFollowsItsFlags) {
  PolicyIDT id = Add(Policy("p"));
  // No flag: nothing runs, not even on a handle without a database.
  SqlDB uninitialised;
  EXPECT_TRUE(uninitialised.ModifyInPolicyListJournal(id, ModifyPolicyRequestT{}, nullptr).ok());
  // Without a flag even an unknown id succeeds, because the id is not looked up. The same id with
  // a flag set fails further down.
  EXPECT_TRUE(db_.ModifyInPolicyListJournal(999, ModifyPolicyRequestT{}, nullptr).ok());

  struct Case {
    const char* name;
    ModifyPolicyRequestT req;
    std::vector<std::string> row;  // name, description, rules, status
  };
  ModifyPolicyRequestT rules;
  rules.RulesChangeRequired = true;
  rules.Rules = R"({"r":1})";
  rules.Version = 9;  // never written
  ModifyPolicyRequestT nameStatus;
  nameStatus.NameChangeRequired = true;
  nameStatus.Name = "renamed";
  nameStatus.StatusChageRequired = true;
  nameStatus.Status = 2;
  ModifyPolicyRequestT description;
  description.DescriptionChangeRequired = true;
  description.Description = "new words";
  const Case cases[] = {
      {"rules", rules, {"p", "about p", R"({"r":1})", "1"}},
      {"name and status", nameStatus, {"renamed", "about p", R"({"groups":[]})", "2"}},
      {"description", description, {"p", "new words", R"({"groups":[]})", "1"}},
  };
  for (const auto& c : cases) {
    // Puts the row back before each case, so that a column without a flag must show its reset
    // value. No WHERE is needed, as the test has added a single policy.
    Exec(
        "UPDATE policy_policies SET name = 'p', description = 'about p', rules = ?, status = 1, "
        "version = 1",
        MakeArgs(R"({"groups":[]})"));
    Status s = db_.ModifyInPolicyListJournal(id, c.req, nullptr);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Error();
    std::vector<std::string> row = {
        Scalar("SELECT name FROM policy_policies WHERE id = ?", MakeArgs(id)),
        Scalar("SELECT description FROM policy_policies WHERE id = ?", MakeArgs(id)),
        Scalar("SELECT rules FROM policy_policies WHERE id = ?", MakeArgs(id)), StatusOf(id)};
    EXPECT_EQ(row, c.row) << c.name;
    EXPECT_EQ(Scalar("SELECT version FROM policy_policies"), "1") << c.name;
  }

  Status missing = db_.ModifyInPolicyListJournal(999, rules, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownPolicy));
  EXPECT_EQ(missing.error().Message(), "Requested policy not found in HLX, Policy ID: 999");
  EXPECT_TRUE(missing.error().OrigErrs().empty());
  // The values already stored change no row on MariaDB.
  Status same = db_.ModifyInPolicyListJournal(id, description, nullptr);
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(same.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(same.error().Message(),
            "Error updating policy in HLX, Policy ID: " + std::to_string(id));
  EXPECT_EQ(same.error().OrigErrs()[0].Error(), "No rows effected");
  // A refused statement.
  ModifyPolicyRequestT tooLong;
  tooLong.NameChangeRequired = true;
  tooLong.Name = std::string(65, 'n');
  Status refused = db_.ModifyInPolicyListJournal(id, tooLong, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));

  // In a transaction: undone with it.
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    // The transaction ends without a commit, so the name must still be "p", as the last case of
    // the loop left it, and not "renamed".
    ASSERT_TRUE(db_.ModifyInPolicyListJournal(id, nameStatus, &*tx).ok());
  }
  EXPECT_EQ(Scalar("SELECT name FROM policy_policies"), "p");
}

// A full update writes name, description and rules. The stored version stays 4 although the
// request carries 1, and the returned policy has 0 for version and status instead of the stored
// values.
TEST_F(PoliciesTest, FullUpdate) {
  PolicyIDT id = Add(Policy("p", 0, 4));
  DbPolicy next = Policy("p2");
  next.PolicyDesc = "d2";
  next.PolicyRules = "{}";
  auto updated = db_.UpdateInPolicyListJournal(id, next);
  ASSERT_TRUE(updated.ok()) << updated.error().Error();
  EXPECT_EQ(updated->PolicyID, id);
  EXPECT_EQ(updated->PolicyName, "p2");
  EXPECT_EQ(updated->PolicyDesc, "d2");
  EXPECT_EQ(updated->PolicyRules, "{}");
  EXPECT_EQ(updated->Version, 0);
  EXPECT_EQ(updated->Status, 0);
  EXPECT_EQ(Scalar("SELECT version FROM policy_policies"), "4");
  auto missing = db_.UpdateInPolicyListJournal(999, next);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownPolicy));
}

TEST_F(PoliciesTest, RepointingTiersTheGlobalPolicyAndContainerUse) {
  SeedTier();  // tier 1 of policy 1, container "bkt" of account 1
  PolicyIDT next = Add(Policy("next"));
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    // The first argument is the policy the tiers point to now, not a tier id; in the seeded data
    // both happen to be 1.
    ASSERT_TRUE(db_.UpdatePolicyIDinTier(1, next, *tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(Scalar("SELECT policyid FROM policy_tiers WHERE id = 1"), std::to_string(next));
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    // After the commit above the tier belongs to next, so this call has a tier to repoint and
    // fails on the new id.
    Status refused = db_.UpdatePolicyIDinTier(next, 999, *tx);  // no such policy
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));
    EXPECT_EQ(refused.error().Message(), "Error updating tier from old policyID " +
                                             std::to_string(next) + " to new PolicyID 999 in HLX");
  }

  ASSERT_TRUE(db_.InitGlobalFilesPolicy().ok());
  // Each call inserts a row of its own, so two calls leave two policies of the same name.
  ASSERT_TRUE(db_.InitGlobalFilesPolicy().ok());
  EXPECT_EQ(Column("SELECT description FROM policy_policies WHERE name = '___MASTER_POLICY___'"),
            (std::vector<std::string>{"ALL FILES POLICY", "ALL FILES POLICY"}));
  // Both rows hold the same rules text, so DISTINCT folds them into one value. The status filter
  // keeps out the policy added above, which has status 1.
  EXPECT_EQ(
      Scalar("SELECT DISTINCT rules FROM policy_policies WHERE masterid = 0 AND status = 0"),
      R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.*"},"operator":""}],"operator":""}]})");
  // Status 0: neither is listed (nor would be with status 1: the name is left out).
  Exec("UPDATE policy_policies SET status = 1 WHERE name = '___MASTER_POLICY___'");
  auto listed = db_.GetAllFromPoliciesJournal();
  ASSERT_TRUE(listed.ok());
  for (const auto& p : *listed) EXPECT_NE(p.PolicyName, "___MASTER_POLICY___");

  // Only the account's ID is set for these checks. The container must match on both name and
  // account: "bkt" is found under account 1 but not under account 2.
  DbCloudAccount account;
  account.ID = 1;
  EXPECT_TRUE(*db_.CheckBucketNameExistsRefCloudID(account, "bkt"));
  EXPECT_FALSE(*db_.CheckBucketNameExistsRefCloudID(account, "other"));
  account.ID = 2;
  EXPECT_FALSE(*db_.CheckBucketNameExistsRefCloudID(account, "bkt"));
}

}  // namespace
}  // namespace tessaline::db::testing
