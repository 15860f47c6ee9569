#pragma once
// What one Init of the handle builds: the pool and the kept statements of a
// generation. Internal to the layer and to the programs built with it (the
// service, its tools and tests); a program that only calls the handle's
// operations includes sql_db.h alone.

#include "src/db/kept.h"
#include "src/db/sql.h"
#include "src/db/sql_db.h"

namespace tessaline::db {

// What one Init built.
struct DBState {
  DatastoreType dbType = DatastoreMySQL;
  DB db;
  // Each journal's, prepared by the schema step (kept.h).
  KeptStatements kept;
  ~DBState();
};

}  // namespace tessaline::db
