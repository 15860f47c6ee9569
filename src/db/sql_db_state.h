#pragma once
// What one Init of the handle builds: the pool and the kept statements of a
// generation. Internal to the layer and to the programs built with it (the
// service, its tools and tests); a program that only calls the handle's
// operations includes sql_db.h alone.

#include "src/db/sql.h"
#include "src/db/sql_db.h"

namespace tessaline::db {

// The statements that the schema step prepares once and every operation
// shares for the life of a generation.
struct KeptStatements {
  // object and chunk journals
  KeptStmt objectLookup;
  // The two inserts of the upload path: kept per connection like the others,
  // but prepared on first use rather than by the schema step.
  KeptStmt objectInsert;
  KeptStmt chunkInsert;
  KeptStmt chunkToObject;
  KeptStmt chunkToObjectWithTime;
  // encryption journals
  KeptStmt encInsertKey;
  KeptStmt encKeyByID;
  KeptStmt encCountByKey;
  KeptStmt encInsertPolicy;
  KeptStmt encUpdatePolicy;
  KeptStmt encReadPolicy;
  // cloud accounts and tiers
  KeptStmt cloudAccountDelete;
  // Looked up once per object the sweep removes.
  KeptStmt cloudAccountByID;
  KeptStmt tierDelete;
  // agents
  KeptStmt agentInsert;
  KeptStmt agentDelete;
  // policies
  KeptStmt policyInsert;
  KeptStmt policyMarkDeleted;
  KeptStmt policyUpdate;
  // run history and integrity run history
  KeptStmt runInsert;
  KeptStmt runByID;
  KeptStmt runRunningOfTier;
  KeptStmt runStoppedOfTier;
  KeptStmt runBulkStatus;
  KeptStmt integrityInsert;
  KeptStmt integrityEnd;
  KeptStmt integrityTouch;
  // file and metadata journals
  KeptStmt fileChunks;
  KeptStmt fileTime;
  KeptStmt metadataInsert;
  KeptStmt metadataRead;
  KeptStmt metadataUpdate;
  KeptStmt metadataNameCheck;
  // The deletes of one file, one object and one watch, and the owners of a
  // chunk: kept because a tier clean-up runs them once per file and object.
  KeptStmt objectDelete;
  // The sweep's delete of one released object, once per object.
  KeptStmt unusedObjectDelete;
  KeptStmt fileDelete;
  KeptStmt monitorDelete;
  KeptStmt metadataDelete;
  KeptStmt chunkOwners;
};

// What one Init built.
struct DBState {
  DatastoreType dbType = DatastoreMySQL;
  DB db;
  KeptStatements kept;
  ~DBState();
};

}  // namespace tessaline::db
