/*
 * Gives a command its database handle and puts the database command families on the app.
 * Registration binds the shared flags to one options object; parsing fills it later, and the
 * callbacks then pass it to OpenDatabase. The handle is the process-wide instance, so callers hold
 * a reference and do not own it.
 */
#include <cstdlib>

#include "src/db/store_settings.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

namespace tessaline::tools {

db::SqlDB& OpenDatabase(const DBToolOptions& options) {
  db::InitOptions init;
  init.database = options.database;
  // One command needs few connections.
  init.limits.maxOpen = 4;
  init.limits.maxIdle = 2;
  db::SqlDB& handle = db::Instance();
  platform::Status s = options.envOnly ? handle.Init(db::DBConnParamsFromEnv(), init)
                                       : handle.Init(db::ConfigStoreDBSettings(), init);
  if (!s.ok()) Fail(s.error());
  return handle;
}

void RegisterDatabaseCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  // The help text captures the default at registration, so the options must already hold it.
  app.add_option("--database", options->database,
                 "Database to work in (the service always uses ORVCore)")
      ->capture_default_str();
  app.add_flag("--env", options->envOnly,
               "Take the database address and credentials from DB_URI, DB_USER and DB_PASS "
               "instead of the configuration store");
  RegisterCloudAccountCommands(app, options);
  RegisterProvisioningCommands(app, options);
  RegisterTierCommands(app, options);
  RegisterEncryptionPolicyCommands(app, options);
  RegisterContainerCommands(app, options);
  RegisterOrphanCommands(app, options);
}

}  // namespace tessaline::tools
