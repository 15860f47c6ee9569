/*
 * Answers the DBSettingsSource calls by forwarding to the functions of the same names in security
 * and copying the credentials and TLS paths field by field into this layer's types; an error
 * passes through unchanged.
 */
#include "src/db/store_settings.h"

#include "src/security/db_creds.h"

namespace tessaline::db {

platform::Result<DBCreds> ConfigStoreDBSettings::GetDBCreds() const {
  auto creds = security::GetDBCreds();
  if (!creds.ok()) return creds.error();
  return DBCreds{creds->uri, creds->user, creds->password};
}

platform::Result<DBSecureInfo> ConfigStoreDBSettings::GetDBSecureInfo() const {
  auto info = security::GetDBSecureInfo();
  if (!info.ok()) return info.error();
  return DBSecureInfo{info->secure, info->caPath, info->certPath, info->keyPath};
}

platform::Result<std::string> ConfigStoreDBSettings::GetDBConnParam() const {
  return security::GetDBConnParam();
}

}  // namespace tessaline::db
