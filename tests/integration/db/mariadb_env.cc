/*
 * Gives each database test a private database on a running MariaDB server. SetUp reads the peer's
 * settings, creates the database through a pool that has none selected, opens `direct_` on it and,
 * unless the fixture opted out, runs Init on `db_`; TearDown releases these in reverse and drops
 * the database. Statements sent through `direct_` bypass `db_`, so they can seed rows and check
 * what it stored.
 */
#include "tests/integration/db/mariadb_env.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include "src/db/mysql_driver.h"
#include "tests/support/peers_env.h"

namespace tessaline::db::testing {

std::optional<MariaDBPeer> MariaDBPeer::Load() {
  auto env = tessaline::testing::ReadPeerEnv("mariadb");
  if (env.empty()) return std::nullopt;
  MariaDBPeer p;
  p.host = env["MARIADB_HOST"];
  p.port = env["MARIADB_PORT"];
  p.user = env["MARIADB_USER"];
  p.password = env["MARIADB_PASSWORD"];
  p.ca = env["MARIADB_CA"];
  p.cert = env["MARIADB_CLIENT_CERT"];
  p.key = env["MARIADB_CLIENT_KEY"];
  return p;
}

DBConnParams MariaDBPeer::Params(bool tls) const {
  DBConnParams params;
  params.creds.URI = host + ":" + port;
  params.creds.User = user;
  params.creds.Password = password;
  if (tls) params.secure = DBSecureInfo{"yes", ca, cert, key};
  return params;
}

DB MariaDBPeer::Direct(const std::string& database) const {
  MySQLOptions o;
  o.host = host;
  // stoul throws on an empty or non-numeric port, so a broken setting shows up here and not as a
  // failed connection.
  o.port = static_cast<unsigned>(std::stoul(port));
  o.user = user;
  o.password = password;
  o.database = database;
  PoolLimits limits;
  limits.maxOpen = 4;
  limits.maxIdle = 4;
  return DB(Pool::Create(NewMySQLConnector(o), limits));
}

std::string UniqueDatabaseName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id keeps parallel test processes apart, the counter keeps calls within one process
  // apart, and up to four random hex digits cover a reused process id, as in
  // t_LookupsByFileID_4711_0_3fa2.
  return fmt::format("t_{}_{}_{}_{:x}", prefix, ::getpid(), counter.fetch_add(1), rd() & 0xffff);
}

InitOptions TestOptions(const std::string& database) {
  InitOptions o;
  o.database = database;
  o.limits.maxOpen = 20;
  o.hosts = HostSwitch{};
  return o;
}

void MariaDBTest::SetUp() {
  peer_ = MariaDBPeer::Load();
  if (!peer_) {
    GTEST_SKIP() << "MariaDB peer not running: no " << tessaline::testing::PeersDir()
                 << "/mariadb.env (start it with tests/peers/mariadb.sh start)";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The name goes unquoted into CREATE DATABASE, hence the cut to 24 characters, well inside
  // MariaDB's limit of 64 once the suffixes are added, and the underscores below.
  std::string prefix = std::string(info->name()).substr(0, 24);
  for (char& c : prefix) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  database_ = UniqueDatabaseName(prefix);
  auto created = peer_->Direct().Exec("CREATE DATABASE " + database_);
  ASSERT_TRUE(created.ok()) << created.error().Error();
  direct_ = peer_->Direct(database_);
  if (initOnSetUp_) {
    Status s = InitHandle();
    ASSERT_TRUE(s.ok()) << s.error().Error();
  }
}

void MariaDBTest::TearDown() {
  // GoogleTest runs TearDown after a skipped SetUp too; no database exists then.
  if (!peer_) return;
  // The handle and the direct pool go first, as DROP DATABASE waits for tables that an open
  // transaction still uses.
  db_.Fini();
  direct_ = DB();
  if (!database_.empty()) (void)peer_->Direct().Exec("DROP DATABASE IF EXISTS " + database_);
}

// Needs the schema in place and a fresh database: the tier row names account 1 and policy 1, the
// first auto-increment values.
void MariaDBTest::SeedTier() {
  Exec(
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckey, serviceAccountInfo, "
      "projectId) VALUES ('acct', 'AWSS3', 'https://s3', 'r1', 'k', '', '')");
  Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
  Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-1', 'vol1', 'sec1', 1, 'bkt', 'r1', "
      "1, '2024-03-01 10:00:00')");
}

Status MariaDBTest::InitHandle() { return db_.Init(peer_->Params(), TestOptions(database_)); }

void MariaDBTest::Exec(const std::string& sql, const Args& args) {
  auto r = direct_.Exec(sql, args);
  // A failed ASSERT leaves only this function; the caller runs on unless it checks
  // HasFatalFailure.
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Error();
}

std::vector<std::string> MariaDBTest::Column(const std::string& sql, const Args& args) {
  std::vector<std::string> out;
  auto rows = direct_.Query(sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Error());
  if (!rows.ok()) return out;
  while (rows->Next()) {
    std::optional<std::string> v;
    Status s = rows->Scan(v);
    EXPECT_TRUE(s.ok()) << s.error().Error();
    out.push_back(v.value_or("NULL"));
  }
  // Next returns false at the end of the rows and on an error alike; without this check a result
  // cut short would pass as complete.
  EXPECT_TRUE(rows->Err().ok()) << rows->Err().error().Error();
  return out;
}

std::string MariaDBTest::Scalar(const std::string& sql, const Args& args) {
  auto values = Column(sql, args);
  EXPECT_EQ(values.size(), 1u) << sql;
  return values.empty() ? "" : values.front();
}

}  // namespace tessaline::db::testing
