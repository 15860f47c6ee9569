#pragma once
// The MariaDB peer for the database tests: its settings as the layer takes
// them, a private database per test, and a plain connection for checking
// rows and building older layouts behind the layer's back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/db/sql_db_state.h"

namespace tessaline::db::testing {

struct MariaDBPeer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string ca;
  std::string cert;
  std::string key;

  // The peer's env file, or nothing when the peer is not up.
  static std::optional<MariaDBPeer> Load();

  // The settings of the peer, with or without TLS.
  DBConnParams Params(bool tls = false) const;
  // A pool on `database` (empty: no database selected), bypassing the layer.
  DB Direct(const std::string& database = "") const;
};

// A database name no other test uses.
std::string UniqueDatabaseName(const std::string& prefix);

// Init options for a test database: its own name, small limits, no host
// switching.
InitOptions TestOptions(const std::string& database);

// Fixture: a private database, dropped at the end, and a handle initialised
// on it. Tests skip (with a message) when the peer's env file is absent.
class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a statement on the test database, failing the test on error.
  void Exec(const std::string& sql, const Args& args = {});
  // The first column of every row of a query, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql, const Args& args = {});
  // The single value of a query, as text.
  std::string Scalar(const std::string& sql, const Args& args = {});
  // One cloud account (id 1), agent "agent-1", policy (id 1) and tier
  // (id 1: agent-1, vol1, bucket "bkt"), written directly.
  void SeedTier();
  // Initialises `db_` on the test database.
  Status InitHandle();

  std::optional<MariaDBPeer> peer_;
  std::string database_;
  DB direct_;  // a pool on the test database, outside the handle
  SqlDB db_;
  // Set to false by tests that build the schema themselves.
  bool initOnSetUp_ = true;
};

}  // namespace tessaline::db::testing
