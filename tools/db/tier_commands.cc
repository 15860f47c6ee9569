// agent add, policy add (the rows a tier refers to, for stacks without the
// management service), and tier add | list | remove.

#include <cstdio>

#include "src/db/null_time.h"
#include "src/db/sql_db_state.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

namespace tessaline::tools {
namespace {

// Empty id and fdn mean "not given"; the callback replaces them with a new UUID and the host.
struct AgentArgs {
  std::string id;
  std::string name;
  std::string host;
  std::string fdn;
};

// Another file of these tools has a PolicyArgs with other fields. Both sit in unnamed namespaces,
// which keeps them distinct types; moving either one out would make them clash.
struct PolicyArgs {
  std::string name;
  std::string description;
  std::string rules = "{}";
  std::uint16_t version = 1;
};

// Shared by tier add and tier remove. Most options of add write straight into tier; the other
// fields hold input that must be resolved or converted first. Only remove uses id.
struct TierArgs {
  db::DbTier tier;
  std::string accountName;
  std::string nextRun;
  bool inactive = false;
  bool encrypt = false;
  db::TierIDT id = 0;
};

}  // namespace

// Registers two separate top-level families, agent and policy. Each callback holds its own
// argument struct through a shared pointer, because it runs after this function has returned.
void RegisterProvisioningCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* agent = app.add_subcommand("agent", "File-server agents");
  agent->require_subcommand(1);
  auto a = std::make_shared<AgentArgs>();
  CLI::App* addAgent = agent->add_subcommand("add", "Register an agent");
  addAgent->add_option("--id", a->id, "Agent ID (default: a new UUID)");
  addAgent->add_option("--name", a->name, "Agent name, unique")->required();
  addAgent->add_option("--host", a->host, "Agent host")->required();
  addAgent->add_option("--fdn", a->fdn, "Fully qualified name (default: the host)");
  addAgent->callback([a, options] {
    std::string id = a->id.empty() ? db::UUID::Random().String() : a->id;
    auto state = OpenDatabase(*options).State();
    if (!state.ok()) Fail(state.error());
    // The values bind to the placeholders by position, so their order must follow the column list.
    auto r =
        (*state)->db.Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES (?, ?, ?, ?)",
                          db::MakeArgs(id, a->name, a->host, a->fdn.empty() ? a->host : a->fdn));
    if (!r.ok()) Fail(r.error());
    std::printf("added agent \"%s\" with id %s\n", a->name.c_str(), id.c_str());
  });

  CLI::App* policy = app.add_subcommand("policy", "Tiering policies");
  policy->require_subcommand(1);
  auto p = std::make_shared<PolicyArgs>();
  CLI::App* addPolicy = policy->add_subcommand("add", "Add a tiering policy");
  addPolicy->add_option("--name", p->name, "Policy name")->required();
  addPolicy->add_option("--description", p->description, "Description");
  addPolicy->add_option("--rules", p->rules, "Rules as JSON text")->capture_default_str();
  addPolicy->add_option("--version", p->version, "Policy version")->capture_default_str();
  addPolicy->callback([p, options] {
    // Unlike an agent, whose id is chosen before the insert, a policy gets its id from the result
    // of this call.
    auto id = OpenDatabase(*options).InsertWrapperQuery(
        "INSERT INTO policy_policies (name, description, version, rules) VALUES (?, ?, ?, ?)",
        db::MakeArgs(p->name, p->description, p->version, p->rules));
    if (!id.ok()) Fail(id.error());
    std::printf("added policy \"%s\" with id %lld\n", p->name.c_str(), static_cast<long long>(*id));
  });
}

void RegisterTierCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family = app.add_subcommand("tier", "Tiers: an agent's volume tied to a container");
  family->require_subcommand(1);
  // One instance serves both add and remove. They do not mix, since the family accepts exactly one
  // subcommand per run.
  auto t = std::make_shared<TierArgs>();

  CLI::App* add = family->add_subcommand("add", "Add a tier");
  add->add_option("--agent-id", t->tier.AgentID, "Agent ID")->required();
  add->add_option("--volume", t->tier.PrimaryVolume, "The agent's tiered volume")->required();
  add->add_option("--secondary", t->tier.SecondaryVolume, "Secondary volume (default: --volume)");
  auto* account = add->add_option("--account-id", t->tier.CloudAccountID, "Cloud account ID");
  auto* accountName = add->add_option("--account-name", t->accountName, "Cloud account name");
  account->excludes(accountName);
  add->add_option("--bucket", t->tier.CloudStorageResrcName, "Container (bucket) name")->required();
  add->add_option("--region", t->tier.Region, "Region of the container (default: the account's)");
  add->add_option("--policy-id", t->tier.PolicyID, "Tiering policy ID")->required();
  add->add_flag("--encrypt", t->encrypt, "Encrypt the chunks of this tier");
  add->add_flag("--inactive", t->inactive, "Add the tier inactive");
  add->add_option("--schedule", t->tier.Schedule, "Schedule text");
  add->add_option("--next-run", t->nextRun,
                  "Next run, UTC, \"YYYY-MM-DD hh:mm:ss\" (default: now)");
  add->add_option("--shadow-volume", t->tier.ShadowVolume, "Shadow volume (SHV tiers)");
  add->add_option("--epoch", t->tier.Epoch, "Epoch text");
  // The option pointer is captured as well, so that the callback can ask whether --account-id was
  // given and not just what it holds. The app owns the option, so the pointer lives as long as the
  // app.
  add->callback([t, options, account] {
    db::SqlDB& handle = OpenDatabase(*options);
    // Defaults and looked-up values go into a copy, leaving the parsed arguments as the user typed
    // them.
    db::DbTier tier = t->tier;
    if (tier.SecondaryVolume.empty()) tier.SecondaryVolume = tier.PrimaryVolume;
    // The flags are bool but the row holds numbers. Active is the inverse of its flag, so a tier
    // added without --inactive gets 1.
    tier.Encryption = t->encrypt ? 1 : 0;
    tier.Active = t->inactive ? 0 : 1;
    // The parser forbids giving both options but not omitting both, so that case is caught here.
    // Counting occurrences lets an explicit --account-id 0 through to the lookup.
    if (account->count() == 0 && t->accountName.empty())
      Fail("give --account-id or --account-name");
    auto found = account->count() > 0 ? handle.FindByIDInCloudAccountJournal(tier.CloudAccountID)
                                      : handle.FindByNameInCloudAccountJournal(t->accountName);
    if (!found.ok()) Fail(found.error());
    // After a lookup by name the tier still has no account id, so it is taken from the row found.
    // The region default also needs that row, so both steps must follow the lookup.
    tier.CloudAccountID = found->ID;
    if (tier.Region.empty()) tier.Region = found->Region;
    if (t->nextRun.empty()) {
      // Cut to whole seconds, the resolution --next-run has too: 10:00:05.7 becomes 10:00:05.
      tier.NextRun = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    } else {
      auto when = db::ParseDBTime(t->nextRun);
      if (!when.ok()) Fail(when.error());
      tier.NextRun = *when;
    }
    // The transaction starts only after the account and the time have been resolved, so bad input
    // ends the command before anything is written.
    auto tx = handle.Begin();
    if (!tx.ok()) Fail(tx.error());
    auto added = handle.AddToTiersWithTx(*tx, tier);
    if (!added.ok()) Fail(added.error());
    if (auto s = tx->Commit(); !s.ok()) Fail(s.error());
    // The new id is read from the returned row; the other values come from the local copy, with
    // the account id as resolved above.
    std::printf("added tier %u: %s:%s -> account %u, bucket %s\n", added->ID, tier.AgentID.c_str(),
                tier.PrimaryVolume.c_str(), tier.CloudAccountID,
                tier.CloudStorageResrcName.c_str());
  });

  CLI::App* list = family->add_subcommand("list", "List the tiers, newest first");
  list->callback([options] {
    auto tiers = OpenDatabase(*options).GetAllInTiersView();
    if (!tiers.ok()) Fail(tiers.error());
    // The column widths repeat those of the row format below and must change together with them.
    // With no tiers, this heading is the whole output.
    std::printf("%-6s %-16s %-12s %-24s %-24s %-4s %-6s %s\n", "ID", "AGENT", "VOLUME", "ACCOUNT",
                "BUCKET", "ENC", "ACTIVE", "POLICY");
    for (const auto& v : *tiers) {
      std::printf("%-6u %-16s %-12s %-24s %-24s %-4u %-6u %s\n", v.ID, v.AgentName.c_str(),
                  v.PrimaryVolume.c_str(), v.TargetName.c_str(), v.CloudStorageResrcName.c_str(),
                  v.Encryption, v.Active, v.PolicyName.c_str());
    }
  });

  CLI::App* remove = family->add_subcommand("remove", "Remove a tier that holds no chunks");
  // Required, so the default id of 0 is never used unless the user types it.
  remove->add_option("--id", t->id, "Tier ID")->required();
  remove->callback([t, options] {
    db::SqlDB& handle = OpenDatabase(*options);
    auto tx = handle.Begin();
    if (!tx.ok()) Fail(tx.error());
    // The callback does not look for chunks itself; a refusal arrives as this call's error and
    // ends the command before the commit.
    if (auto s = handle.DeleteFromTiersWithTx(*tx, t->id); !s.ok()) Fail(s.error());
    if (auto s = tx->Commit(); !s.ok()) Fail(s.error());
    std::printf("removed tier %u\n", t->id);
  });
}

}  // namespace tessaline::tools
