// tessaline-admin: the operator tool. It lets the service run without the
// product's other services: host keys, the master key, configuration
// parameters and sealed secrets, access tokens.

#include <CLI/CLI.hpp>

#include "src/platform/zk/czk.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

int main(int argc, char** argv) {
  CLI::App app{"Operator tool of the Tessaline Data Service", "tessaline-admin"};
  app.require_subcommand(1);
  tessaline::tools::InitToolLogging();
  tessaline::tools::RegisterKeysCommands(app);
  tessaline::tools::RegisterParamsCommands(app);
  tessaline::tools::RegisterTokenCommands(app);
  int status = 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    status = app.exit(e);
  }
  // End the store session cleanly rather than leave it to expire.
  tessaline::platform::czk::CloseCZK();
  return status;
}
