#pragma once
// The SQL Server driver: unixODBC with the FreeTDS ODBC driver. Statements
// with arguments are prepared (SQLPrepare) and bound; statements without go
// through SQLExecDirect. Transactions switch the connection out of autocommit
// and end with SQLEndTran.
//
// Cell types: integer columns arrive as int64, floating columns as double,
// date-time columns as TimePoint (the server's value taken as UTC), binary
// columns as their bytes, everything else (text, decimal) as UTF-8 text.

#include <memory>
#include <string>

#include "src/db/driver.h"

namespace tessaline::db {

struct ODBCOptions {
  std::string connectionString;      // holds the password: never logged
  unsigned loginTimeoutSeconds = 0;  // 0: none
  // FreeTDS configuration the connection string relies on (its SERVERNAME
  // section, see freetds_conf.h); made the process's own before connecting.
  // Empty: none.
  std::string freetdsConf;
};

std::unique_ptr<Connector> NewODBCConnector(ODBCOptions options);

}  // namespace tessaline::db
