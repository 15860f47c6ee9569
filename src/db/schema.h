#pragma once
// The schema step of Init: the engine sequence (cloud accounts, agents,
// policies, tiers, run history, encryption tables, integrity run history)
// and then the core sequence (object, chunk, file with the file status
// monitor, metadata). Each step creates its tables when missing, migrates the
// layouts of older versions, and prepares the statements its journal keeps.
// Every step is safe to repeat; no table or column is ever dropped.

#include <string>
#include <string_view>

#include "src/db/sql_db_state.h"

namespace tessaline::db {

// Both run on the generation that Init is building and fill its kept
// statements. They return the first failure, as the failing step reports it.
Status initEngineJournals(DBState& state);
Status initCoreJournals(DBState& state);
// Prepares a table of kept statements in order; the first refused one fails
// the step with ErrInitDBFailed, the entry's failure text, and the server's
// error as cause.
Status KeepAll(DBState& state, const KeptTable& table);

// The kept statements of each journal, declared in the journal's source and
// prepared by the step that creates what they read.
extern const KeptTable& kCloudAccountKept;
extern const KeptTable& kAgentsKept;
extern const KeptTable& kPoliciesKept;
extern const KeptTable& kTiersKept;
extern const KeptTable& kRunHistoryKept;
extern const KeptTable& kEncryptKept;
extern const KeptTable& kIntegrityRunsKept;
extern const KeptTable& kObjectKept;
extern const KeptTable& kChunkKept;
extern const KeptTable& kFileKept;
// file_status_monitor, created with the file journal.
extern const KeptTable& kMonitorKept;
extern const KeptTable& kMetadataKept;
// The file journal's statements that also read the metadata journal.
extern const KeptTable& kFileMetadataKept;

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
