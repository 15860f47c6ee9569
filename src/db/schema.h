#pragma once
// The schema step of Init: the engine sequence (cloud accounts, agents,
// policies, tiers, run history, encryption tables, integrity run history)
// and then the core sequence (object, chunk, file with the file status
// monitor, metadata). Each step creates its tables when missing, migrates the
// layouts of older versions, and prepares the statements its journal keeps.
// Every step is safe to repeat; no table or column is ever dropped.

#include <initializer_list>
#include <string>
#include <string_view>

#include "src/db/sql_db_state.h"

namespace tessaline::db {

// Both run on the generation that Init is building and fill its kept
// statements. They return the first failure, as the failing step reports it.
Status initEngineJournals(DBState& state);
Status initCoreJournals(DBState& state);
// The kept statements of a generation are closed with its pool; these only
// log the closing, as the two sequences' counterparts.
void finiCoreJournals(DBState& state);
void finiEngineJournals(DBState& state);

// One statement a step keeps, and the message of its failure ("{}" stands
// for the statement's text).
struct Kept {
  KeptStmt KeptStatements::*slot;
  std::string sql;
  std::string_view failure;
};
// Prepares a step's statements in order; the first refused one fails the
// step with ErrInitDBFailed and the server's error as cause.
Status KeepAll(DBState& state, std::initializer_list<Kept> statements);

// The steps, for tests that build older layouts step by step.
Status initCloudAccountJournal(DBState& state);
Status initAgentsListJournal(DBState& state);
Status initPolicyJournal(DBState& state);
Status initTiersJournal(DBState& state);
Status initRunHistoryJournal(DBState& state);
Status initEncryptJournal(DBState& state);
Status initIntegrityRunHistoryJournal(DBState& state);
Status initObjectJournal(DBState& state);
Status initChunkJournal(DBState& state);
Status initFileJournal(DBState& state);
Status initMetadataJournal(DBState& state);

}  // namespace tessaline::db
