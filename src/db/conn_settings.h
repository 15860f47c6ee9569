#pragma once
// Where the database is and how to reach it: the dialect named by the
// address, the connection strings of both dialects, the optional switch from
// host name to address, and the statement that creates the product database.
//
// The connection strings are kept in the driver-string shapes that the
// product's other services and operators know:
//   MySQL:  user:password@tcp(host:port)/[database][?tls=custom]
//   MSSQL:  server=host;port=N;user id={U};password={P}[;database=D;...]
// (the MSSQL credentials braced with "}" doubled, so that a ";" in them adds
// no item) and are translated into each client library's own options by the
// drivers. The ODBC driver takes the user and password from the record, not
// from the text; a secure MSSQL connection checks the server's certificate
// against the configured CA file (caPath), through FreeTDS's configuration
// (freetds_conf.h).
// They hold the password: they are never logged.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::db {

// The dialect of the product database.
enum class DatastoreType : int {
  DatastoreMySQL = 0,
  DatastoreMSSQL = 1,
};
inline constexpr DatastoreType DatastoreMySQL = DatastoreType::DatastoreMySQL;
inline constexpr DatastoreType DatastoreMSSQL = DatastoreType::DatastoreMSSQL;

// The product database.
inline constexpr std::string_view kProductDatabase = "ORVCore";

// The limits of a database's connection pool.
// How long a MySQL connection waits for the server to answer, or to take what
// it writes, before the connection is given up as broken (and dropped by the
// pool): TESSALINE_DB_IO_TIMEOUT, whole seconds, 0 for no limit. Without it
// a connection to a node that stopped answering, or a statement stuck behind
// a lock the server never grants, holds its caller for ever.
inline constexpr std::chrono::seconds kDefaultDBIOTimeout{60};
inline constexpr std::chrono::seconds kMaxDBIOTimeout{86400};
// The setting's value; unset or empty: the default; other text than a whole
// number of seconds up to kMaxDBIOTimeout: the default, with a warning.
std::chrono::seconds DBIOTimeoutFrom(std::string_view text);
std::chrono::seconds DBIOTimeoutFromEnv();

// TESSALINE_DB_CAUSAL_READS: anything but "no" asks each MySQL connection's
// Galera node to wait, before a read, until it has applied what the cluster
// committed before it, so that what one request wrote through one node the
// next one reads through another.
bool DBCausalReadsFromEnv();

struct PoolLimits {
  int maxOpen = 150;
  int maxIdle = 10;
  std::chrono::seconds maxLifetime{300};
};

struct DBCreds {
  std::string URI;
  std::string User;
  std::string Password;
};

struct DBSecureInfo {
  std::string Secure;  // "yes" turns TLS on
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
};

// Where the database settings come from: the configuration store in the
// service, a fixed value in tests and tools.
class DBSettingsSource {
 public:
  virtual ~DBSettingsSource() = default;
  virtual platform::Result<DBCreds> GetDBCreds() const = 0;
  virtual platform::Result<DBSecureInfo> GetDBSecureInfo() const = 0;
  // Extra connection parameters appended to an MSSQL connection string.
  virtual platform::Result<std::string> GetDBConnParam() const = 0;
};

// All database settings as one value.
struct DBConnParams {
  DBCreds creds;
  DBSecureInfo secure;
  std::string connParam;
};

class StaticDBSettings final : public DBSettingsSource {
 public:
  explicit StaticDBSettings(DBConnParams params) : p_(std::move(params)) {}
  platform::Result<DBCreds> GetDBCreds() const override { return p_.creds; }
  platform::Result<DBSecureInfo> GetDBSecureInfo() const override { return p_.secure; }
  platform::Result<std::string> GetDBConnParam() const override { return p_.connParam; }

 private:
  DBConnParams p_;
};

// The settings the environment gives while the configuration store does not:
// DB_URI, DB_USER and DB_PASS; no TLS and no extra parameters.
DBConnParams DBConnParamsFromEnv();

struct DBInfo {
  DatastoreType type = DatastoreMySQL;
  DBCreds creds;
};

// The credentials, and the dialect their address names: an address with a
// colon (host:port) is MySQL, one without (server=...;port=...) is MSSQL.
platform::Result<DBInfo> getDBInfo(const DBSettingsSource& source);
DatastoreType DialectOf(std::string_view uri);

// Host name resolution: the addresses of a host, first preferred.
using Resolver = std::function<platform::Result<std::vector<std::string>>(const std::string&)>;
platform::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// The address with its host replaced by the host's first address:
//   dbhost:3306               -> 10.0.0.5:3306
//   server=dbhost;port=1433   -> server=10.0.0.5;port=1433
// A failed look-up, or an address without the expected shape, is logged and
// yields "", so that the connection attempt that follows fails.
std::string switchHostNameWithIp(std::string_view uri, DatastoreType type,
                                 const Resolver& resolve = SystemResolve);

// What the connection-string builders read besides the settings source:
// CONNECT_DB_USING_IP and the resolver.
struct HostSwitch {
  bool useIp = false;
  Resolver resolve = SystemResolve;
  static HostSwitch FromEnv();
};

// A built connection string: the driver-string text and its parts.
struct ConnectionString {
  DatastoreType type = DatastoreMySQL;
  std::string text;
  std::string user;
  std::string password;
  std::string address;   // MySQL host:port, or the MSSQL address items, host possibly switched
  std::string database;  // empty at server level
  bool secure = false;   // MySQL: TLS with the "custom" settings; MSSQL: encrypt=true
  std::string caPath;    // MSSQL secure form: the CA the server certificate is checked against
  std::string extra;     // MSSQL extra parameters as configured
};

// The server-level string (no database selected).
platform::Result<ConnectionString> getConnectionString(const DBSettingsSource& source,
                                                       DatastoreType type, const DBCreds& creds,
                                                       const DBSecureInfo& secure,
                                                       const HostSwitch& hosts);
// The database-level string.
platform::Result<ConnectionString> getDBConnectionString(const DBSettingsSource& source,
                                                         DatastoreType type, const DBCreds& creds,
                                                         const DBSecureInfo& secure,
                                                         std::string_view database,
                                                         const HostSwitch& hosts);

// The statement that creates the database when it is missing. `name` is a
// fixed identifier of this layer, never outside input.
std::string getCreateDBQuery(DatastoreType type, std::string_view name);

}  // namespace tessaline::db
