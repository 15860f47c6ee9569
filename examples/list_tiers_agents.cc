// list_tiers_agents: lists the tiers and the agents of a product database
// through the TessalineDB library.
//
//   DB_PASS=... list_tiers_agents HOST:PORT USER [DATABASE]
//
// The password comes from the environment, never from the command line. The
// database defaults to the product's (ORVCore). Opening the handle runs the
// layer's schema step, as every service of the product does at its start:
// a database of an older layout is migrated, a missing one is created.

#include <tessaline/db/sql_db.h>
#include <tessaline/platform/log.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace db = tessaline::db;
namespace clog = tessaline::platform::clog;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: DB_PASS=... %s HOST:PORT USER [DATABASE]\n", argv[0]);
    return 2;
  }
  // The layer logs through the product's logger, at debug level until told
  // otherwise: this program wants its errors only.
  (void)clog::SetLogLevel("error");

  db::DBConnParams params;
  params.creds.URI = argv[1];
  params.creds.User = argv[2];
  const char* password = std::getenv("DB_PASS");
  params.creds.Password = password != nullptr ? password : "";
  db::InitOptions options;
  if (argc == 4) options.database = argv[3];

  db::SqlDB handle;
  if (auto s = handle.Init(params, options); !s.ok()) {
    std::fprintf(stderr, "opening the database failed: %s\n", s.error().Error().c_str());
    return 1;
  }
  auto tiers = handle.GetAllInTiersView();
  if (!tiers.ok()) {
    std::fprintf(stderr, "listing the tiers failed: %s\n", tiers.error().Error().c_str());
    return 1;
  }
  auto agents = handle.GetAllInAgentsListJournal();
  if (!agents.ok()) {
    std::fprintf(stderr, "listing the agents failed after %zu: %s\n", agents.Value.size(),
                 agents.Err.error().Error().c_str());
    return 1;
  }

  std::printf("tiers: %zu\n", tiers->size());
  for (const auto& t : *tiers) {
    std::printf("  %u\tagent %s\tvolume %s\taccount %s\tcontainer %s\tpolicy %s\t%s\n", t.ID,
                t.AgentName.c_str(), t.PrimaryVolume.c_str(), t.TargetName.c_str(),
                t.CloudStorageResrcName.c_str(), t.PolicyName.c_str(),
                t.Active != 0 ? "active" : "inactive");
  }
  std::printf("agents: %zu\n", agents.Value.size());
  for (const auto& a : agents.Value) {
    std::string capabilities;
    for (const auto& c : a.AgentCapabilities) {
      capabilities += (capabilities.empty() ? "" : ",") + c;
    }
    std::printf("  %s\t%s\thost %s\t%s\tcapabilities %s\n", a.AgentID.c_str(), a.AgentName.c_str(),
                a.AgentHost.c_str(), a.AgentIsCls ? "cluster" : "single", capabilities.c_str());
  }
  handle.Fini();
  return 0;
}
