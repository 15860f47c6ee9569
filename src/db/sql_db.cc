/*
 * Builds, publishes and retires the database generations behind the process-wide handle, and runs
 * inserts that answer the new row's identity. Init assembles a private DBState step by step
 * (settings, connection strings, TLS, database creation, pool, ping, schema) and stores it in the
 * atomic state_ as its last act, so a failure at an earlier step leaves the current generation
 * untouched. Operations load that pointer once and hold the shared_ptr while they work, which
 * keeps the pool open under them after a later Init or Fini. The insert wrappers choose by
 * dialect: MSSQL reads the identity as a result row, other dialects take it from the driver's exec
 * result.
 */
#include "src/db/sql_db.h"

#include <fmt/format.h>

#include <thread>

#include "src/db/connectors.h"
#include "src/db/schema.h"
#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;

// A default argument is evaluated at the call site, so the log line carries the place in Init that
// called this helper and not this function.
clog::LogFields InitLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kDatabase, clog::op::kInit, where);
}

// Opens a pool on a connection string. Connections are made on first use.
Result<std::shared_ptr<Pool>> OpenPool(const ConnectionString& cs, const MySQLClientTLS* tls,
                                       const PoolLimits& limits, const InitOptions& options,
                                       bool wrap = false) {
  // The connector is built before the pool, so a bad connection string or TLS setting fails here.
  // A successful return still says nothing about whether the server can be reached.
  auto connector = ConnectorFor(cs, tls, options.ioTimeout, options.causalReads);
  const InitOptions* wrapped = wrap ? &options : nullptr;
  if (!connector.ok()) return connector.error();
  if (wrapped != nullptr && wrapped->wrapConnector) {
    return Pool::Create(wrapped->wrapConnector(std::move(*connector)), limits);
  }
  return Pool::Create(std::move(*connector), limits);
}

// A database just created through one Galera node reaches the others a
// moment later, and a connection through the proxy may land on one of those:
// "Unknown database" is looked at again for a few seconds.
constexpr int kCreatedLooks = 25;
// The first ping is followed by at most 24 further looks, each after a pause, so the pauses add up
// to 24 x 200 ms = 4.8 s; the time of the pings comes on top.
constexpr std::chrono::milliseconds kCreatedPause{200};

// The number is matched in the message text, up to and including the opening bracket, and only for
// plain errors; a coded error never counts as an unknown database.
bool IsUnknownDatabase(const ErrorT& err) {
  return err.IsPlain() && err.Message().starts_with("Error 1049 (");
}

// Any other error, such as a refused login, ends the loop at once, and the answer is that of the
// last ping made.
Status PingCreated(const DB& db) {
  Status ping = db.Ping();
  for (int look = 1; look < kCreatedLooks && !ping.ok() && IsUnknownDatabase(ping.error());
       ++look) {
    std::this_thread::sleep_for(kCreatedPause);
    ping = db.Ping();
  }
  return ping;
}

}  // namespace

DBState::~DBState() {
  // The kept statements go with the generation's pool.
  kept = KeptStatements();
  // The handle is empty when Init failed before the pool was opened, and pool() would then
  // dereference null.
  if (db) db.pool().Close();
}

namespace {

// The current generation's pool, for /metrics.
std::vector<platform::metrics::SampledFamily> SamplePool(const SqlDB& handle) {
  // Holding the state for the whole function keeps the pool, and the limits referenced below,
  // alive even if Fini runs during the sampling.
  auto state = handle.State();
  if (!state.ok() || !(*state)->db) return {};
  const PoolStats stats = (*state)->db.pool().Stats();
  const PoolLimits& limits = (*state)->db.pool().limits();
  auto gauge = [](std::string name, std::string help, double value) {
    return platform::metrics::SampledFamily{
        std::move(name), std::move(help), platform::metrics::Type::kGauge, {{{}, value}}};
  };
  // Lent connections are derived from the other two counts: 5 open with 2 idle gives 3 in use.
  return {
      gauge("tessaline_db_connections_open", "Database connections open, in use and idle.",
            stats.open),
      gauge("tessaline_db_connections_in_use", "Database connections lent to an operation.",
            stats.open - stats.idle),
      gauge("tessaline_db_connections_max", "The most database connections the pool opens.",
            limits.maxOpen),
  };
}

}  // namespace

// Both statics are initialised once, even with concurrent first callers, and the handle comes
// first because the metrics callback reads it.
SqlDB& Instance() {
  static SqlDB* instance = new SqlDB();  // never destroyed: used until the process ends
  // Like the handle, never removed.
  [[maybe_unused]] static auto* source =
      std::make_unique<platform::metrics::SourceHandle>(platform::metrics::AddSource([] {
        return SamplePool(*instance);
      })).release();
  return *instance;
}

// The temporary settings source lives until the inner Init returns, so this is valid only while
// Init uses it synchronously.
Status SqlDB::Init(const DBConnParams& params, const InitOptions& options) {
  return Init(StaticDBSettings(params), options);
}

Status SqlDB::Init(const DBSettingsSource& source, const InitOptions& options) {
  auto info = getDBInfo(source);
  if (!info.ok()) {
    InitLog().Errorf("Error while getting datastore config, exiting, err: {}\n", info.error());
    return info.error();
  }
  auto secure = source.GetDBSecureInfo();
  if (!secure.ok()) {
    InitLog().Errorf("Error while getting database secure config: {}", secure.error());
    return secure.error();
  }
  auto state = std::make_shared<DBState>();
  state->dbType = info->type;

  auto serverString = getConnectionString(source, info->type, info->creds, *secure, options.hosts);
  if (!serverString.ok()) {
    InitLog().Errorf("Error while getting database connection string : {}", serverString.error());
    return serverString.error();
  }

  // Stays empty unless Secure is exactly "yes" and the URI contains a colon; the connectors then
  // get a null TLS pointer.
  std::optional<MySQLClientTLS> tls;
  if (secure->Secure == "yes" && info->creds.URI.find(':') != std::string::npos) {
    auto loaded = LoadMySQLClientTLS(*secure, options.tlsSettings());
    if (!loaded.ok()) return loaded.error();
    tls = std::move(*loaded);
  }
  const MySQLClientTLS* tlsPtr = tls ? &*tls : nullptr;

  {
    // The server-level pool only creates the database; it is closed on every
    // path out of this block.
    auto serverPool =
        OpenPool(*serverString, tlsPtr, PoolLimits{1, 1, options.limits.maxLifetime}, options);
    if (!serverPool.ok()) {
      InitLog().Errorf("Failed to open a database connection. {}\n", serverPool.error());
      return serverPool.error();
    }
    DB server(*serverPool);
    // This pool's connection string is built without the database name, since the database may not
    // exist yet. The result is checked only after the close.
    auto created = server.Exec(getCreateDBQuery(info->type, options.database));
    (*serverPool)->Close();
    if (!created.ok()) {
      InitLog().Errorf("Unable to create Database {}, {}\n", options.database, created.error());
      return created.error();
    }
  }

  auto dbString = getDBConnectionString(source, info->type, info->creds, *secure, options.database,
                                        options.hosts);
  if (!dbString.ok()) {
    InitLog().Errorf("Error while getting database connection string : {}", dbString.error());
    return dbString.error();
  }
  // The last argument lets options.wrapConnector apply to this pool alone; the database creation
  // above runs on the unwrapped driver.
  auto pool = OpenPool(*dbString, tlsPtr, options.limits, options, true);
  if (!pool.ok()) {
    InitLog().Errorf("Error opening DB, {}\n", pool.error());
    return pool.error();
  }
  state->db = DB(*pool);
  // Connections are made on first use, so this ping is the first real contact through the new pool
  // and must succeed before the schema steps run.
  if (Status ping = PingCreated(state->db); !ping.ok()) {
    InitLog().Errorf("Error opening DB, {}\n", ping.error());
    return ping.error();  // the state and its pool are dropped here
  }
  InitLog().Debugf("Successfully opened SQL package\n");

  if (Status r = initEngineJournals(*state); !r.ok()) {
    InitLog().Errorf("Init policy journals failed, {}\n", r.error());
    return r;
  }
  if (Status r = initCoreJournals(*state); !r.ok()) {
    InitLog().Errorf("Init Core journals failed, {}\n", r.error());
    return r;
  }
  // The new generation replaces the old one in one step; operations that
  // still hold the old one finish on it, and its pool closes after them.
  state_.store(std::shared_ptr<const DBState>(std::move(state)));
  InitLog().Infof("Init Core journals succeeded\n");
  return platform::Ok();
}

// The exchange hands the old generation to exactly one caller, so a repeated call, such as the
// destructor's after an explicit Fini, finds null and does nothing. If no operation holds it, the
// pool closes as `old` leaves scope.
void SqlDB::Fini() {
  std::shared_ptr<const DBState> old = state_.exchange(nullptr);
  if (old != nullptr) InitLog().Debugf("Closing out DB\n");
}

DatastoreType SqlDB::dbType() const {
  auto s = state_.load();
  return s ? s->dbType : DatastoreMySQL;
}

Result<std::shared_ptr<const DBState>> SqlDB::State() const {
  // A single load serves both the null check and the answer, so a concurrent Fini cannot come
  // between them.
  auto s = state_.load();
  if (s == nullptr) {
    return platform::New(codes::ErrDBAccessFailed, "The database is not initialised");
  }
  return s;
}

Result<Tx> SqlDB::Begin() const {
  auto s = State();
  if (!s.ok()) return s.error();
  // The generation is passed as keepAlive too; otherwise a re-initialisation could drop its last
  // reference and close the pool while the transaction is still open.
  auto tx = (*s)->db.Begin(*s);
  if (!tx.ok()) {
    return platform::New(codes::ErrDBAccessFailed, "Creating a transaction failed", tx.error());
  }
  return tx;
}

namespace {

// Reads the identity that an MSSQL insert with the identity suffix returns.
Result<std::int64_t> ReadIdentity(Row row) {
  // The Row carries the query's own error, so a failed insert first shows up in this Scan.
  std::int64_t id = 0;
  if (Status s = row.Scan(id); !s.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, s.error())
        .Errorf("Error while inserting data in mssql and getting the last insert id");
    return s.error();
  }
  return id;
}

}  // namespace

// Nothing is appended to the text here, so on MSSQL the kept statement must already end with the
// identity select. The state is consulted only for the dialect; the statement runs on the pool it
// was registered with.
Result<std::int64_t> SqlDB::InsertWrapperStmt(const KeptStmt& stmt, const Args& args) const {
  auto s = State();
  if (!s.ok()) return s.error();
  if ((*s)->dbType == DatastoreMSSQL) return ReadIdentity(stmt.QueryRow(args));
  auto r = stmt.Exec(args);
  if (!r.ok()) return r.error();
  return r->lastInsertId;
}

Result<std::int64_t> SqlDB::InsertWrapperQuery(std::string_view sql, const Args& args) const {
  auto s = State();
  if (!s.ok()) return s.error();
  if ((*s)->dbType == DatastoreMSSQL) {
    // The suffixed text is a temporary that lasts until the end of this full expression, which is
    // enough because a Row is read at once and holds no cursor.
    return ReadIdentity((*s)->db.QueryRow(sqltext::WithIdentity(DatastoreMSSQL, sql), args));
  }
  auto r = (*s)->db.Exec(sql, args);
  if (!r.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, r.error())
        .Errorf("Error while inserting data");
    return r.error();
  }
  return r->lastInsertId;
}

Result<std::int64_t> SqlDB::InsertWrapperTx(Tx& tx, std::string_view sql, const Args& args) const {
  auto s = State();
  if (!s.ok()) return s.error();
  if ((*s)->dbType == DatastoreMSSQL) {
    // Runs on the transaction's own connection, so the new row and its identity stand or fall with
    // the caller's commit.
    return ReadIdentity(tx.QueryRow(sqltext::WithIdentity(DatastoreMSSQL, sql), args));
  }
  auto r = tx.Exec(sql, args);
  if (!r.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, r.error())
        .Errorf("Error while inserting data");
    return r.error();
  }
  return r->lastInsertId;
}

namespace sqltext {

// On MSSQL "INSERT INTO t (a) VALUES (?)" becomes "INSERT INTO t (a) VALUES (?); select
// SCOPE_IDENTITY()"; other dialects get the text back unchanged. Both statements must travel in
// one batch, because SCOPE_IDENTITY sees only inserts of its own scope.
std::string WithIdentity(DatastoreType t, std::string_view insert) {
  std::string sql(insert);
  if (t == DatastoreMSSQL) sql += "; select SCOPE_IDENTITY()";
  return sql;
}

}  // namespace sqltext

}  // namespace tessaline::db
