// The agents journal against the real MariaDB.

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace codes = platform::codes;

// Runs agent records built by Agent through the agents journal of db_ and checks the stored rows
// with raw queries. Adding is the central operation: a new name inserts a row, while a known name
// refreshes host and capabilities of the stored one and keeps its id. Capabilities are a vector in
// the record and comma-joined text in the column. Deletes are held back by the foreign key from
// tiers to agents, and a listing that breaks off hands back its error together with the agents
// read so far.
DbAgent Agent(std::string id, std::string name, std::string host = "host-1",
              std::vector<std::string> capabilities = {"tiering", "recall"}) {
  DbAgent a;
  a.AgentID = std::move(id);
  a.AgentName = std::move(name);
  a.AgentIsCls = true;
  a.AgentHost = std::move(host);
  a.AgentFdn = "fdn-" + a.AgentName;
  a.AgentCapabilities = std::move(capabilities);
  return a;
}

class AgentsTest : public MariaDBTest {};

TEST_F(AgentsTest, AddFindListAndDelete) {
  auto added = db_.AddToAgentsListJournal(Agent("a-1", "fs1"));
  ASSERT_TRUE(added.ok()) << added.error().Error();
  EXPECT_EQ(added->AgentID, "a-1");
  EXPECT_EQ(Scalar("SELECT capabilities FROM policy_agents WHERE id = 'a-1'"), "tiering,recall");
  EXPECT_EQ(Scalar("SELECT iscluster FROM policy_agents WHERE id = 'a-1'"), "1");

  auto byID = db_.FindByAgentIDInAgentsListJournal("a-1");
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(byID->AgentName, "fs1");
  EXPECT_TRUE(byID->AgentIsCls);
  EXPECT_EQ(byID->AgentHost, "host-1");
  EXPECT_EQ(byID->AgentFdn, "fdn-fs1");
  EXPECT_EQ(byID->AgentCapabilities, (std::vector<std::string>{"tiering", "recall"}));
  auto byName = db_.FindByAgentNameInAgentsListJournal("fs1");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->AgentID, "a-1");

  // No capabilities: an empty column, read back as one empty item.
  DbAgent bare = Agent("a-2", "fs2", "host-2", {});
  bare.AgentIsCls = false;
  ASSERT_TRUE(db_.AddToAgentsListJournal(bare).ok());
  auto bareBack = db_.FindByAgentIDInAgentsListJournal("a-2");
  ASSERT_TRUE(bareBack.ok());
  EXPECT_FALSE(bareBack->AgentIsCls);
  EXPECT_EQ(bareBack->AgentCapabilities, std::vector<std::string>{""});
  // A NULL cluster flag (written by another service) reads as false.
  Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a-3', 'fs3', 'h3', 'f3')");

  auto all = db_.GetAllInAgentsListJournal();
  ASSERT_TRUE(all.ok());
  // This listing returns its items in Value next to a status in Err, unlike the lookups, so a
  // partial list can accompany an error.
  ASSERT_EQ(all.Value.size(), 3u);
  std::vector<std::string> names;
  for (const auto& a : all.Value) names.push_back(a.AgentName);
  // Sorted first, so the check does not depend on the order in which the server returns the rows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fs1", "fs2", "fs3"}));

  ASSERT_TRUE(db_.DeleteFromAgentsListJournal("a-1").ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_agents WHERE id = 'a-1'"), "0");
  // The row is gone, so the repeated delete fails as unknown. The lookups below use the same code
  // and name the searched key in the underlying error.
  Status gone = db_.DeleteFromAgentsListJournal("a-1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(codes::ErrUnknownAgent));
  EXPECT_EQ(gone.error().Message(), "Requested agent not found in HLX");

  auto missing = db_.FindByAgentIDInAgentsListJournal("a-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrUnknownAgent));
  EXPECT_EQ(missing.error().Message(), "Queried agent not found in HLX");
  ASSERT_EQ(missing.error().OrigErrs().size(), 1u);
  EXPECT_EQ(missing.error().OrigErrs()[0].Error(), "No rows found with agentID: a-1");
  auto missingName = db_.FindByAgentNameInAgentsListJournal("nobody");
  ASSERT_FALSE(missingName.ok());
  EXPECT_TRUE(missingName.error().Is(codes::ErrUnknownAgent));
  EXPECT_EQ(missingName.error().OrigErrs()[0].Error(), "No rows found with agent name: nobody");
}

// Adding an agent whose name is known refreshes what changed and succeeds.
TEST_F(AgentsTest, AddingAKnownNameRefreshesHostAndCapabilities) {
  // Describes one repeated add: the record given the second time, then the host and the capability
  // text the stored row must hold afterwards.
  struct Case {
    const char* name;
    DbAgent again;
    std::string host;
    std::string capabilities;
  };
  // Before the second add the row holds "a-1", "fs", "host-1" and "tiering,recall". In "new
  // capabilities" the record brings the same host and a shorter list, so the host stays "host-1"
  // and the column becomes "tiering".
  const Case cases[] = {
      {"new host", Agent("other-id", "fs", "host-2"), "host-2", "tiering,recall"},
      {"new capabilities", Agent("other-id", "fs", "host-1", {"tiering"}), "host-1", "tiering"},
      {"both", Agent("other-id", "fs", "host-3", {"a", "b", "c"}), "host-3", "a,b,c"},
      {"identical", Agent("a-1", "fs"), "host-1", "tiering,recall"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since the unfiltered queries below expect a single row and an earlier
    // case may have altered it.
    Exec("DELETE FROM policy_agents");
    ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-1", "fs")).ok()) << c.name;
    std::string modified = Scalar("SELECT modifytime FROM policy_agents WHERE id = 'a-1'");
    auto again = db_.AddToAgentsListJournal(c.again);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().Error();
    // The given record comes back; the stored id stays.
    EXPECT_EQ(again->AgentID, c.again.AgentID) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_agents"), "1") << c.name;
    EXPECT_EQ(Scalar("SELECT id FROM policy_agents"), "a-1") << c.name;
    EXPECT_EQ(Scalar("SELECT host FROM policy_agents"), c.host) << c.name;
    EXPECT_EQ(Scalar("SELECT capabilities FROM policy_agents"), c.capabilities) << c.name;
    // The std::string makes == compare text and not pointers. An identical record must cause no
    // write, which the unchanged modifytime is there to show.
    if (std::string(c.name) == "identical") {
      EXPECT_EQ(Scalar("SELECT modifytime FROM policy_agents"), modified) << "nothing written";
    }
  }
}

TEST_F(AgentsTest, AddFailures) {
  // A refused insert of an unknown name.
  auto refused = db_.AddToAgentsListJournal(Agent("a-1", std::string(129, 'n')));
  // The name column takes 128 characters and 129 are given. No agent of that name is stored, so
  // there is nothing to refresh and the failed insert is reported.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(refused.error().Message(),
            "Error adding to agents table, Agent: \"" + std::string(129, 'n') + "\"");
  ASSERT_EQ(refused.error().OrigErrs().size(), 1u);

  // A known name whose host refresh fails (too long for its column).
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-1", "fs")).ok());
  // Here "fs" is known, so the add ends in a refresh of the host, where 513 characters exceed the
  // 512 allowed. The code is ErrDBUpdateFailed instead of the ErrDBAccessFailed of a refused
  // insert, and the stored host remains.
  auto failed = db_.AddToAgentsListJournal(Agent("a-2", "fs", std::string(513, 'h')));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(codes::ErrDBUpdateFailed));
  EXPECT_EQ(failed.error().Message(), "Error occurred during updating DB");
  EXPECT_EQ(Scalar("SELECT host FROM policy_agents"), "host-1");
  // Direct updates of an unknown name change nothing and succeed.
  EXPECT_TRUE(db_.UpdateAgentHostInfoInListJournal("nobody", "h").ok());
  EXPECT_TRUE(db_.UpdateAgentCapabilitiesInListJournal("nobody", "x").ok());
  // Takes the joined column text and not a vector; the lookup splits "x,y" into two items.
  ASSERT_TRUE(db_.UpdateAgentCapabilitiesInListJournal("fs", "x,y").ok());
  EXPECT_EQ(db_.FindByAgentNameInAgentsListJournal("fs")->AgentCapabilities,
            (std::vector<std::string>{"x", "y"}));
}

TEST_F(AgentsTest, DeletingAnAgentThatATierNamesFails) {
  SeedTier();  // agent "agent-1" with a tier
  Status inUse = db_.DeleteFromAgentsListJournal("agent-1");
  ASSERT_FALSE(inUse.ok());
  EXPECT_TRUE(inUse.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(inUse.error().Message(), "Error occurred during DB access for delete");
  ASSERT_EQ(inUse.error().OrigErrs().size(), 1u);
  // The server's text is searched for "foreign key" to confirm that the tier's reference, and not
  // some other fault, stopped the delete.
  EXPECT_NE(inUse.error().OrigErrs()[0].Error().find("foreign key"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_agents"), "1");

  // Every agent at once: refused while a tier names one.
  Status all = db_.DeleteAllFromAgentsListJournal();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_agents"), "1");
}

TEST_F(AgentsTest, DeleteAll) {
  // Clearing an empty table succeeds, whereas deleting one absent agent by its id fails.
  EXPECT_TRUE(db_.DeleteAllFromAgentsListJournal().ok());
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-1", "fs1")).ok());
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-2", "fs2")).ok());
  ASSERT_TRUE(db_.DeleteAllFromAgentsListJournal().ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM policy_agents"), "0");
  auto all = db_.GetAllInAgentsListJournal();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all.Value.empty());
}

// An agent row that cannot be read (its host made NULL-able and cleared
// behind the layer's back) ends the listing with the agents read before it.
TEST_F(AgentsTest, ListingKeepsTheAgentsReadBeforeAFailure) {
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-1", "fs1")).ok());
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-2", "fs2")).ok());
  ASSERT_TRUE(db_.AddToAgentsListJournal(Agent("a-3", "fs3")).ok());
  // host is NOT NULL in the normal layout, so the column has to be relaxed before a NULL can be
  // stored. The unreadable row has the highest id, behind the two that are expected in the result.
  Exec("ALTER TABLE policy_agents MODIFY host VARCHAR(512) NULL");
  Exec("UPDATE policy_agents SET host = NULL WHERE id = 'a-3'");

  auto all = db_.GetAllInAgentsListJournal();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.Err.error().Is(codes::ErrDBAccessFailed));
  EXPECT_EQ(all.Err.error().Message(), "Error occurred during DB access for listing");
  std::vector<std::string> read;
  for (const auto& a : all.Value) read.push_back(a.AgentID);
  EXPECT_EQ(read, (std::vector<std::string>{"a-1", "a-2"}));
}

}  // namespace
}  // namespace tessaline::db::testing
