#pragma once
// The database settings the database layer asks for: address and credentials,
// TLS flag and files, extra connection parameters. The configuration store
// takes precedence over the environment whenever it holds an address.

#include <string>

#include "src/platform/result.h"

namespace tessaline::security {

struct DBSecureInfo {
  std::string secure;  // `dbsecure` as text; the database layer reads it
  std::string caPath;
  std::string certPath;
  std::string keyPath;
};

// `dbsecure`, `dbclientca`, `dbclientcert`, `dbclientkey`. A path holding
// "orv_prefixes" has every "orv_prefixes/letc_orv" replaced by "orv" and is
// written back to its parameter.
platform::Result<DBSecureInfo> GetDBSecureInfo();

// `dbconnparam`.
platform::Result<std::string> GetDBConnParam();

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;
};

// From the store when `dburi` is set there (user `dbuser`, password
// `db_cred` opened with the master key); else from DB_URI, DB_USER, DB_PASS.
platform::Result<DBCreds> GetDBCreds();

// The path fix on its own: "orv_prefixes/letc_orv" -> "orv" everywhere.
std::string FixOrvPrefixes(const std::string& path);

}  // namespace tessaline::security
