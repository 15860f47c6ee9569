#pragma once
// The database settings as the service reads them: the configuration store,
// with the environment (DB_URI, DB_USER, DB_PASS) when the store holds no
// address. Kept apart from the rest of the layer so that code which passes
// its settings as a value does not need the store client.

#include "src/db/conn_settings.h"

namespace tessaline::db {

class ConfigStoreDBSettings final : public DBSettingsSource {
 public:
  platform::Result<DBCreds> GetDBCreds() const override;
  platform::Result<DBSecureInfo> GetDBSecureInfo() const override;
  platform::Result<std::string> GetDBConnParam() const override;
};

}  // namespace tessaline::db
