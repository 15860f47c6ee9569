#pragma once
// From a built connection string to a driver connector: the translation of
// the driver-string shapes into each client library's options, and the checks
// of the MySQL client TLS material.

#include <memory>
#include <string>

#include "src/db/conn_settings.h"
#include "src/db/driver.h"
#include "src/db/mysql_driver.h"
#include "src/db/odbc_driver.h"
#include "src/platform/tls/tls_settings.h"

namespace tessaline::db {

// The client TLS material of the MySQL path, checked: the CA file holds at
// least one PEM certificate and the client certificate matches its key.
struct MySQLClientTLS {
  std::string caPath;
  std::string certPath;
  std::string keyPath;
  std::string versions;  // Connector/C list, e.g. "TLSv1.2,TLSv1.3"
};

// Reads and checks the files, logging each failure with its fixed text.
Result<MySQLClientTLS> LoadMySQLClientTLS(const DBSecureInfo& secure,
                                          const platform::tls::TLSSettings& versions);

// The Connector/C list of the versions from min to max ("TLSv1.2,TLSv1.3").
std::string MySQLTLSVersions(const platform::tls::TLSSettings& settings);

// Connector/C options of a MySQL connection string: the address split into
// host and port, TLS on when the string says tls=custom.
Result<MySQLOptions> MySQLOptionsFor(const ConnectionString& cs, const MySQLClientTLS* tls);

// The FreeTDS ODBC settings of an MSSQL connection string. Items that FreeTDS
// has no keyword for are left out with a warning.
Result<ODBCOptions> ODBCOptionsFor(const ConnectionString& cs);

// A connector for the string's dialect.
// `ioTimeout` bounds each read and write of a MySQL connection (0: no bound).
Result<std::unique_ptr<Connector>> ConnectorFor(const ConnectionString& cs,
                                                const MySQLClientTLS* tls,
                                                std::chrono::seconds ioTimeout = {},
                                                bool causalReads = false);

}  // namespace tessaline::db
