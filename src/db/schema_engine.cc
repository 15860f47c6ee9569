// The engine sequence of the schema step: the tables that describe the
// tiering configuration of the whole product, their views and the MSSQL
// triggers that keep their modification times, and the encryption tables.
//

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "src/db/journal_texts.h"
#include "src/db/schema.h"
#include "src/db/schema_statements.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::ErrorT;
using platform::New;
using platform::Ok;
using schema::kSchemaLockStaleSeconds;

bool IsMSSQL(const DBState& s) { return s.dbType == DatastoreMSSQL; }

// Drops the result of Exec and passes on the bare error; the steps below add the context, or
// return it as it is.
Status Run(const DBState& s, std::string_view sql) {
  auto r = s.db.Exec(sql);
  if (!r.ok()) return r.error();
  return Ok();
}

// Replaces an MSSQL trigger: the guarded drop, then the create. A failed drop
// skips the create.
Status ReplaceTrigger(const DBState& s, const schema::Trigger& t) {
  if (Status d = Run(s, t.drop); !d.ok()) return d;
  return Run(s, t.create);
}

// Whether the view exists and was last made with `definition`. A missing
// record (a view made before records were kept) counts as changed.
Result<bool> ViewCurrent(const DBState& s, std::string_view name, const std::string& definition) {
  std::int64_t count = 0;
  if (Status r = s.db.QueryRow(schema::ViewExistsQuery(s.dbType), MakeArgs(name)).Scan(count);
      !r.ok()) {
    return r.error();
  }
  if (count == 0) return false;
  std::string recorded;
  if (!s.db.QueryRow(schema::kSchemaViewDefinition, MakeArgs(name)).Scan(recorded).ok()) {
    return false;
  }
  return recorded == definition;
}

// Keeps the statements the view was made with. Instances starting together
// write the same text, so losing that race (a duplicate key) is harmless.
void RecordView(const DBState& s, std::string_view name, const std::string& definition) {
  (void)s.db.Exec(schema::kSchemaViewForget, MakeArgs(name));
  auto r = s.db.Exec(schema::kSchemaViewRecord, MakeArgs(name, definition));
  if (!r.ok()) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kInit, r.error())
        .Debugf("The definition of view {} was not recorded", name);
  }
}

// How long an instance waits for another to make a view before it gives
// up (longer than a stale lock lives), and how often it looks.
constexpr std::chrono::seconds kViewWait{kSchemaLockStaleSeconds + 30};
constexpr std::chrono::milliseconds kViewPause{250};

// Takes this view's turn: true once this instance's row went in. A refusal
// (the row is there, or another node's insert won the certification) is
// false, as is any other failure: the caller looks again.
bool TakeTurn(const DBState& s, std::string_view name, const std::string& holder) {
  (void)s.db.Exec(schema::DropStaleSchemaLock(s.dbType), MakeArgs(name));
  return s.db.Exec(schema::TakeSchemaLock(s.dbType), MakeArgs(name, holder)).ok();
}

// Makes the view, in this instance's turn, unless it is (or becomes while
// waiting) current.
Status ReplaceView(const DBState& s, std::string_view name,
                   const std::vector<std::string>& statements) {
  if (Status r = Run(s, schema::CreateSchemaViews(s.dbType)); !r.ok()) return r;
  if (Status r = Run(s, schema::CreateSchemaLock(s.dbType)); !r.ok()) return r;
  std::string definition;
  for (const auto& sql : statements) definition += sql + ";\n";
  const std::string holder = UUID::Random().String();
  const auto until = std::chrono::steady_clock::now() + kViewWait;
  for (int look = 0;; ++look) {
    Result<bool> current = ViewCurrent(s, name, definition);
    if (current.ok() && *current) return Ok();
    if (TakeTurn(s, name, holder)) break;
    if (std::chrono::steady_clock::now() > until) {
      return ErrorT::Plain(fmt::format("view {} was not made by another instance within {} s", name,
                                       kViewWait.count()));
    }
    if (look == 0) {
      clog::LogFields(clog::mod::kDatabase, clog::op::kInit)
          .Infof("Waiting for another instance to make view {}", name);
    }
    std::this_thread::sleep_for(kViewPause);
  }
  // Another instance may have made it between the look and the turn.
  Status made = Ok();
  Result<bool> current = ViewCurrent(s, name, definition);
  if (!current.ok() || !*current) {
    for (const auto& sql : statements) {
      if (made = Run(s, sql); !made.ok()) break;
    }
    if (made.ok()) RecordView(s, name, definition);
  }
  (void)s.db.Exec(schema::kReleaseSchemaLock, MakeArgs(name, holder));
  return made;
}

}  // namespace

Status initCloudAccountJournal(DBState& s) {
  if (Status r = Run(s, schema::CreateCloudAccounts(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating cloud accounts table", r.error());
  }
  if (Status r = Run(s, schema::AlterCloudAccounts(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error altering cloud accounts table", r.error());
  }
  if (IsMSSQL(s)) {
    auto trigger = schema::ModifyTimeTrigger(schema::kCloudAccountsTrigger, "policy_cloudaccounts");
    if (Status r = ReplaceTrigger(s, trigger); !r.ok()) {
      return New(codes::ErrInitDBFailed, "Error creating cloud accounts triggers", r.error());
    }
  }
  return KeepAll(s, kCloudAccountKept);
}

Status initAgentsListJournal(DBState& s) {
  if (Status r = Run(s, schema::CreateAgents(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating agents table", r.error());
  }
  if (Status r = Run(s, schema::AlterAgents(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error altering policy_agents table", r.error());
  }
  if (IsMSSQL(s)) {
    auto trigger = schema::ModifyTimeTrigger(schema::kAgentsTrigger, "policy_agents");
    if (Status r = ReplaceTrigger(s, trigger); !r.ok()) {
      return New(codes::ErrInitDBFailed, "Error creating policy agent triggers", r.error());
    }
  }
  return KeepAll(s, kAgentsKept);
}

Status initPolicyJournal(DBState& s) {
  if (Status r = Run(s, schema::CreatePolicies(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating policies table", r.error());
  }
  if (Status r = Run(s, schema::AlterPolicies(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error altering policies table", r.error());
  }
  if (IsMSSQL(s)) {
    // A failure to replace this trigger does not stop the start.
    (void)ReplaceTrigger(s, schema::ModifyTimeTrigger(schema::kPoliciesTrigger, "policy_policies"));
  }
  return KeepAll(s, kPoliciesKept);
}

Status initTiersJournal(DBState& s) {
  if (Status r = Run(s, schema::CreateTiers(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating tier table", r.error());
  }
  if (Status r = Run(s, schema::AlterTiers(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error altering tier table", r.error());
  }
  if (IsMSSQL(s)) {
    (void)ReplaceTrigger(s, schema::ModifyTimeTrigger(schema::kTiersTrigger, "policy_tiers"));
  }
  if (Status r = ReplaceView(s, schema::kTiersViewName, schema::TiersView(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating tiers view table", r.error());
  }
  return KeepAll(s, kTiersKept);
}

Status initRunHistoryJournal(DBState& s) {
  if (Status r = Run(s, schema::CreateRunHistory(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating run-history table", r.error());
  }
  // MySQL adds an unnamed foreign key with every run of the migration; it is
  // added only while the table lacks it, so that repeated starts neither pile
  // up duplicate constraints nor copy the whole table each time.
  bool withForeignKey = true;
  if (!IsMSSQL(s)) {
    std::string name;
    withForeignKey = !s.db.QueryRow(schema::RunHistoryPolicyForeignKeyQuery()).Scan(name).ok();
  }
  if (Status r = Run(s, schema::AlterRunHistory(s.dbType, withForeignKey)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error altering run-history table", r.error());
  }
  if (Status r =
          ReplaceView(s, schema::kRunInfoLatestViewName, schema::RunInfoLatestView(s.dbType));
      !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating view for run information for latest",
               r.error());
  }
  return KeepAll(s, kRunHistoryKept);
}

Status initEncryptJournal(DBState& s) {
  auto data = [] { return clog::LogFields(clog::mod::kData, clog::op::kInit); };
  if (Status r = Run(s, schema::CreateEncryptJournal(s.dbType)); !r.ok()) {
    data().Errorf("Init Encrypt journal failed, {}\n", r.error());
    return r;
  }
  if (Status r = Run(s, schema::CreateEncryptPool(s.dbType)); !r.ok()) {
    data().Errorf("Init Encrypt pool failed, {}\n", r.error());
    return r;
  }
  if (Status r = Run(s, schema::CreateEncryptPolicy(s.dbType)); !r.ok()) {
    data().Errorf("Init Encrypt Policy failed, {}\n", r.error());
    return r;
  }
  if (Status r = KeepAll(s, kEncryptKept); !r.ok()) {
    data().Errorf("{}\n", r.error().Message());
    return r;
  }
  return Ok();
}

Status initIntegrityRunHistoryJournal(DBState& s) {
  if (Status r = Run(s, schema::CreateIntegrityRunHistory(s.dbType)); !r.ok()) {
    return New(codes::ErrInitDBFailed, "Error creating orvintegrity run-history table", r.error());
  }
  return KeepAll(s, kIntegrityRunsKept);
}

// The order serves the foreign keys: cloud accounts, agents and policies first, then tiers, which
// refer to all three, then run history, which refers to tiers and policies. The first failure ends
// the sequence and is returned as the step gave it, and tables already created stay for the next
// start.
Status initEngineJournals(DBState& s) {
  auto policy = [](const ErrorT& err) {
    return clog::LogFields(clog::mod::kPolicy, clog::op::kInit, err);
  };
  auto database = [] { return clog::LogFields(clog::mod::kDatabase, clog::op::kInit); };

  if (Status r = initCloudAccountJournal(s); !r.ok()) {
    policy(r.error()).Debugf("Cloud account table Initialization failed");
    policy(r.error()).Errorf("Cloud account table initialization failed");
    return r;
  }
  clog::LogFields(clog::mod::kPolicy, clog::op::kInit)
      .Debugf("Cloud account table initialization succeeded");

  if (Status r = initAgentsListJournal(s); !r.ok()) {
    policy(r.error()).Debugf("Agent table Initialization failed");
    policy(r.error()).Errorf("Agent table initialization failed");
    return r;
  }
  clog::LogFields(clog::mod::kPolicy, clog::op::kInit)
      .Debugf("Agent table initialization succeeded");

  if (Status r = initPolicyJournal(s); !r.ok()) {
    policy(r.error()).Debugf("Policy table Initialization failed");
    policy(r.error()).Errorf("Policy table initialization failed");
    return r;
  }
  clog::LogFields(clog::mod::kPolicy, clog::op::kInit)
      .Debugf("Policy table initialization succeeded");

  if (Status r = initTiersJournal(s); !r.ok()) {
    policy(r.error()).Debugf("Cloud tier table Initialization failed");
    database().Errorf("Init jobs list journal failed, {}\n", r.error());
    return r;
  }
  database().Debugf("Init jobs list journal succeeded\n");

  if (Status r = initRunHistoryJournal(s); !r.ok()) {
    policy(r.error()).Errorf("Run history table Initialization failed");
    database().Errorf("Init run history journal failed, {}\n", r.error());
    return r;
  }
  database().Debugf("Init run history journal succeeded\n");

  if (Status r = initEncryptJournal(s); !r.ok()) {
    database().Errorf("Init Encrypt journal failed, {}\n", r.error());
    return r;
  }
  database().Debugf("Init Encrypt journal succeeded\n");

  if (Status r = initIntegrityRunHistoryJournal(s); !r.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit)
        .Errorf("Integrity Run history table Initialization failed, err {}", r.error());
    database().Errorf("Init integrity tool run history journal failed, {}\n", r.error());
    return r;
  }
  database().Debugf("Init integrity tool run history journal succeeded\n");
  return Ok();
}

}  // namespace tessaline::db
