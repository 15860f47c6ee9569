// tessaline-db: the database commands of the operator tools (cloud accounts,
// agents, policies, tiers, encryption policy).

#include <CLI/CLI.hpp>

#include "src/platform/zk/czk.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Database commands of the Tessaline Data Service", "tessaline-db"};
  app.require_subcommand(1);
  tessaline::tools::InitToolLogging();
  auto options = std::make_shared<tessaline::tools::DBToolOptions>();
  tessaline::tools::RegisterDatabaseCommands(app, options);
  int status = 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    status = app.exit(e);
  }
  tessaline::db::Instance().Fini();
  tessaline::platform::czk::CloseCZK();
  return status;
}
