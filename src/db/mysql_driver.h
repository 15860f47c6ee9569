#pragma once
// The MariaDB/MySQL driver on MariaDB Connector/C. Every statement with
// arguments is a server-side prepared statement (binary protocol); statements
// without arguments that return no rows go as plain text. Rows are streamed,
// not buffered, so a cursor holds its connection until it is closed; a
// cursor kept on the server (QueryKeptOnServer) is fetched 1000 rows at a
// time.
//
// Cell types: integer columns arrive as int64 (uint64 for unsigned columns),
// floating columns as double, date and time columns as the server's text form
// ("2006-01-02 15:04:05", with the column's fraction digits), everything else
// (text, binary, decimal) as the raw bytes.

#include <memory>
#include <string>

#include "src/db/driver.h"

namespace tessaline::db {

struct MySQLOptions {
  std::string host;  // name or address; an IPv6 address without brackets
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: connect without selecting a database
  // TLS: when on, the server certificate is verified against caPath (chain
  // and host name) and the client presents certPath/keyPath.
  bool tls = false;
  std::string caPath;
  std::string certPath;
  std::string keyPath;
  std::string tlsVersions;  // Connector/C list, e.g. "TLSv1.2,TLSv1.3"
  // The read and the write time-out of the connection, in seconds; 0: none.
  unsigned ioTimeoutSeconds = 0;
  // Asks a Galera node to apply what the cluster committed before each of
  // this connection's reads (wsrep_sync_wait = 1); a server without Galera
  // refuses the setting, which is then left alone.
  bool causalReads = false;
};

std::unique_ptr<Connector> NewMySQLConnector(MySQLOptions options);

}  // namespace tessaline::db
