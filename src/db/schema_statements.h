#pragma once
// The texts of the schema step, per dialect: tables, migrations of older
// layouts, views, MSSQL triggers and indexes, and the backup-table statements.
// Only fixed identifiers of this layer are put into these texts.
//
// MySQL declares its secondary indexes inside CREATE TABLE and keeps
// modification times with ON UPDATE; MSSQL guards every CREATE with a catalog
// test, adds indexes afterwards and keeps modification times with AFTER UPDATE
// triggers that are dropped and re-created at every start.

#include <string>
#include <string_view>
#include <vector>

#include "src/db/conn_settings.h"

namespace tessaline::db::schema {

// ---- engine tables ----
std::string CreateCloudAccounts(DatastoreType t);
std::string AlterCloudAccounts(DatastoreType t);
std::string CreateAgents(DatastoreType t);
std::string AlterAgents(DatastoreType t);
std::string CreatePolicies(DatastoreType t);
std::string AlterPolicies(DatastoreType t);
std::string CreateTiers(DatastoreType t);
std::string AlterTiers(DatastoreType t);
std::string CreateRunHistory(DatastoreType t);
// The run-history migration. `withForeignKey` false leaves out the clause that
// adds the policy foreign key (MySQL; for a table that already has it).
std::string AlterRunHistory(DatastoreType t, bool withForeignKey = true);
std::string CreateIntegrityRunHistory(DatastoreType t);
// MySQL: does policy_runhistory.policyid already reference policy_policies?
// One row when it does.
std::string RunHistoryPolicyForeignKeyQuery();

// The statements that replace a view, in order (MSSQL: guarded drop, create).
std::vector<std::string> TiersView(DatastoreType t);
std::vector<std::string> RunInfoLatestView(DatastoreType t);
inline constexpr std::string_view kTiersViewName = "policy_tiers_view";
inline constexpr std::string_view kRunInfoLatestViewName = "policy_runinfo_latest";

// A view is replaced only when it is missing or its statements changed:
// replacing it at every start takes a metadata lock that, on a Galera node,
// can deadlock with the replication applier while other instances start.
// core_schema_views keeps the statements each view was last made with.
std::string CreateSchemaViews(DatastoreType t);
// One row (a count) telling whether the named view exists: bound argument the
// view's name.
std::string ViewExistsQuery(DatastoreType t);
inline constexpr std::string_view kSchemaViewDefinition =
    "SELECT definition FROM core_schema_views WHERE name = ?";
inline constexpr std::string_view kSchemaViewForget =
    "DELETE FROM core_schema_views WHERE name = ?";
inline constexpr std::string_view kSchemaViewRecord =
    "INSERT INTO core_schema_views (name, definition) VALUES (?, ?)";

// Two Galera nodes replacing the same view at once have wedged the whole
// cluster (both statements, and every later one, wait for each other's turn
// for good), so instances that must make a view take turns: the one whose
// row in core_schema_lock went in makes it, the others wait and look again.
// A row left by a holder that died goes after kSchemaLockStaleSeconds.
inline constexpr int kSchemaLockStaleSeconds = 120;
std::string CreateSchemaLock(DatastoreType t);
// Bound arguments: the name, the holder.
std::string TakeSchemaLock(DatastoreType t);
// Bound argument: the name.
std::string DropStaleSchemaLock(DatastoreType t);
inline constexpr std::string_view kReleaseSchemaLock =
    "DELETE FROM core_schema_lock WHERE name = ? AND holder = ?";

// MSSQL triggers: the guarded drop, then the create.
struct Trigger {
  std::string drop;
  std::string create;
};
Trigger ModifyTimeTrigger(std::string_view trigger, std::string_view table);
Trigger ChunkJournalTimeTrigger();
Trigger MetadataJournalTimeTrigger();
inline constexpr std::string_view kCloudAccountsTrigger = "cloudaccounts_modifytime_trigger";
inline constexpr std::string_view kAgentsTrigger = "agents_modifytime_trigger";
inline constexpr std::string_view kPoliciesTrigger = "policies_modifytime_trigger";
inline constexpr std::string_view kTiersTrigger = "policytier_modifytime_trigger";

// ---- encryption tables ----
std::string CreateEncryptJournal(DatastoreType t);
std::string CreateEncryptPool(DatastoreType t);
std::string CreateEncryptPolicy(DatastoreType t);

// ---- core tables ----
std::string CreateObjectJournal(DatastoreType t);
inline constexpr std::string_view kAlterObjectUseCount =
    "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
std::vector<std::string> ObjectIndexes();  // MSSQL, in creation order
std::string CreateChunkJournal(DatastoreType t);
std::string CreateFileJournal(DatastoreType t);
inline constexpr std::string_view kFileCascadeConstraintQuery =
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME where "
    "ref.DELETE_RULE ='CASCADE' and tab.TABLE_NAME='core_file_journal'";
// Drops the named constraint; the name comes from the catalog query above.
std::string DropFileConstraint(DatastoreType t, std::string_view constraint);
inline constexpr std::string_view kAddFileForeignKey =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
    "(chunkid)";
std::string RenameFileOffset(DatastoreType t);
std::vector<std::string> FileIndexes();  // MSSQL, in creation order
std::string CreateFileStatusMonitor(DatastoreType t);
std::string CreateMetadataJournal(DatastoreType t);
std::string AlterMetadataJournal(DatastoreType t);

// ---- backup copies of a table ----
// `backup` and `table` are fixed identifiers of this layer.
std::string getCreateBkTableQuery(DatastoreType t, std::string_view backup, std::string_view table);
std::vector<std::string> updateOrDeleteBkTable(DatastoreType t, std::string_view backup,
                                               std::string_view table);
std::string getCreateTableFromStmt(DatastoreType t, std::string_view copy, std::string_view table);

}  // namespace tessaline::db::schema
