#pragma once
// Database commands of the operator tools: cloud accounts (secrets sealed
// with the master key), agents and policies (the rows a tier needs), tiers,
// the encryption policy, the buckets of S3 accounts, and the objects of a
// container that no object row names. Enough to provision a local stack
// without the product's management service.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "src/db/sql_db.h"

namespace tessaline::tools {

// Options shared by the database commands.
struct DBToolOptions {
  std::string database = std::string(db::kProductDatabase);
  // Settings from DB_URI, DB_USER, DB_PASS only, without the configuration
  // store (no TLS then).
  bool envOnly = false;
};

// An initialised handle on the settings of `options`; fails the command
// otherwise. Init creates and migrates the schema, as the service does.
db::SqlDB& OpenDatabase(const DBToolOptions& options);

// Registers the command families on `app`; `options` receives the shared
// flags, which `app` owns the parsing of.
void RegisterDatabaseCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);

// The families, one file each.
void RegisterCloudAccountCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);
void RegisterProvisioningCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);
void RegisterTierCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);
void RegisterEncryptionPolicyCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);
void RegisterContainerCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);
void RegisterOrphanCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options);

}  // namespace tessaline::tools
