// tessaline-admin: the operator tool. It lets the service run without the
// product's other services: host keys, the master key, configuration
// parameters and sealed secrets, access tokens, the queue topics it consumes,
// and the database rows a local stack needs (cloud accounts, agents, policies,
// tiers, encryption policy) and the buckets of its tiers.

#include <CLI/CLI.hpp>

#include "src/db/sql_db.h"
#include "src/platform/settings_catalog.h"
#include "src/platform/zk/czk.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Operator tool of the Tessaline Data Service", "tessaline-admin"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tessaline-admin ") + TESSALINE_VERSION,
                       "Print the program's version and exit");
  app.footer("Settings (environment):\n" +
             tessaline::platform::settings::HelpText(tessaline::platform::settings::kAdmin) +
             "Parameters in the configuration store take precedence over the queue and\n"
             "database variables.\n\n" +
             tessaline::tools::ExitStatusHelp());
  tessaline::tools::InitToolLogging();
  tessaline::tools::RegisterKeysCommands(app);
  tessaline::tools::RegisterParamsCommands(app);
  tessaline::tools::RegisterTokenCommands(app);
  tessaline::tools::RegisterTopicsCommands(app);
  auto dbOptions = std::make_shared<tessaline::tools::DBToolOptions>();
  tessaline::tools::RegisterDatabaseCommands(app, dbOptions);
  int status = 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    status = tessaline::tools::ExitStatus(app, e);
  }
  tessaline::db::Instance().Fini();
  // End the store session cleanly rather than leave it to expire.
  tessaline::platform::czk::CloseCZK();
  return status;
}
