// The policies journal: the tiering policies of policy_policies. Policies are
// never removed: deleting one marks it, the policies of its master and its
// master deleted (status 3). Also the global master policy, the re-pointing
// of tiers from one policy to another and the container-in-use check.

#include <fmt/format.h>

#include "src/db/journal.h"
#include "src/db/journal_texts.h"
#include "src/db/schema.h"
#include "src/db/sql_db_state.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using journal::StateRef;
using journal::WithState;
using platform::New;
using platform::Ok;

// Selects exactly the five columns that ScanPolicy reads, in its order. There is no filter on
// status, so a policy already marked deleted is still found by its name.
constexpr std::string_view kByName =
    "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
// The two extra columns come after the five shared ones, because ScanPolicy reads its additional
// targets last.
constexpr std::string_view kByID =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE "
    "id = ?";
constexpr std::string_view kActive =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER BY "
    "createtime DESC ";
// Counts only rows with status 1, so a name held solely by policies in another state counts as
// free.
constexpr std::string_view kUniqueName =
    "SELECT COUNT(*) FROM policy_policies WHERE NAME = ? AND STATUS = 1 ";
// Counts every row whatever its status, so deleted policies and the global policy are included.
constexpr std::string_view kCount = "SELECT COUNT(*) FROM policy_policies";
// The new policy ID is bound first and the old one second, the reverse of the from, to order in
// UpdatePolicyIDinTier.
constexpr std::string_view kRepointTiers =
    "UPDATE policy_tiers SET policyid = ? where policyid = ?";
constexpr std::string_view kContainerInUse =
    "SELECT COUNT(*) FROM policy_tiers where cloudaccountid = ? AND bucketname = ?";

// The members serve as keys: a method picks its prepared statement with state->kept[kKept.insert]
// and the like. Each entry hands this to its Kept, tying it to this table.
const struct : KeptTable {
  // The only entry whose text depends on the datastore type, hence a function instead of a fixed
  // string. The transaction path in AddToPoliciesJournalTx passes the plain kPolicyInsert to its
  // wrapper instead.
  Kept insert{this,
              [](DatastoreType t) { return sqltext::WithIdentity(t, sqltext::kPolicyInsert); },
              "Error preparing statement for inserting to policy table, query: {}"};
  Kept markDeleted{this, sqltext::kPolicyMarkDeleted,
                   "Error preparing statement for deleting from policy table by ID, query: {}"};
  Kept update{this, sqltext::kPolicyUpdate,
              "Error preparing statement for updating to policy table by ID, query: {}"};
} kKept{};

// The global policy that every tier may fall back to.
constexpr std::string_view kMasterName = "___MASTER_POLICY___";
constexpr std::string_view kMasterDescription = "ALL FILES POLICY";
// One group holding one rule, which matches the file name against "*.*". It is stored as text in
// the rules column, like the rules of any other policy.
constexpr std::string_view kMasterRules =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.*"},"operator":""}],"operator":""}]})";

// The default argument is evaluated where Policy is called, so a log entry carries the location of
// the calling method and not of this helper.
clog::LogFields Policy(std::string_view op,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kPolicy, op, where);
}

// The order must follow the placeholders of kPolicyInsert. InitGlobalFilesPolicy binds the same
// six values by hand, so a change of the columns has to be made in both places. PolicyID is not
// bound; the database assigns it.
Args InsertArgs(const DbPolicy& p) {
  return MakeArgs(p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules, p.MasterID, p.Status);
}

// The five leading columns; a description may be NULL.
template <class Source, class... More>
Status ScanPolicy(const Source& row, DbPolicy& p, More&... more) {
  // Scanning goes through an optional so that a NULL description is accepted and becomes an empty
  // string. After a failed scan p may be partly filled, so callers check the status before they
  // use it.
  std::optional<std::string> description;
  Status s = row.Scan(p.PolicyID, p.PolicyName, description, p.Version, p.PolicyRules, more...);
  p.PolicyDesc = description.value_or("");
  return s;
}

}  // namespace

// Gives the table, which is local to this file, a name that other files can refer to.
const KeptTable& kPoliciesKept = kKept;

namespace sqltext {

// Builds an UPDATE of only the columns flagged in the request. With the name and the rules
// flagged, the text is "UPDATE policy_policies SET name = ?, rules = ? WHERE id = ?" and the
// arguments are the name, the rules and the ID. Request values are always bound, never written
// into the text.
Update ModifyPolicy(PolicyIDT id, const ModifyPolicyRequestT& r) {
  Update u;
  auto add = [&](bool wanted, std::string_view assignment, Value value) {
    if (!wanted) return;
    // An empty argument list marks the first assignment, which takes no comma. This must be tested
    // before the value is pushed below.
    u.sql += u.args.empty() ? "" : ", ";
    u.sql += assignment;
    u.args.push_back(std::move(value));
  };
  add(r.NameChangeRequired, "name = ?", r.Name);
  add(r.DescriptionChangeRequired, "description = ?", r.Description);
  add(r.RulesChangeRequired, "rules = ?", r.Rules);
  add(r.StatusChageRequired, "status = ?", ToValue(r.Status));
  // With nothing flagged the SET list would be empty and the statement invalid. The empty text
  // tells ModifyInPolicyListJournal that there is nothing to run.
  if (u.args.empty()) return Update{};
  u.sql = "UPDATE policy_policies SET " + u.sql + " WHERE id = ?";
  // The ID goes in last because its placeholder follows those of the SET list.
  u.args.push_back(ToValue(id));
  return u;
}

}  // namespace sqltext

// ---- add ----

namespace {

// An insert failed: a policy of that name is a duplicate, anything else a
// failure of the database.
ErrorT ClassifyPolicyAddFailure(const SqlDB& database, const DbPolicy& policy,
                                const ErrorT& insertErr) {
  // The cause is found by looking the name up, not by reading the driver's error code. The lookup
  // ignores status, so a deleted policy of that name also gives ErrDuplicatePolicy. If the lookup
  // itself fails, the result is the general database error; both outcomes carry the insert error
  // as their cause.
  auto stored = database.FindByPolicyNameInPoliciesJournal(policy.PolicyName);
  if (stored.ok()) {
    ErrorT err(codes::ErrDuplicatePolicy,
               fmt::format("Policy already added to HLX, Policy Name: \"{}\", ID: {}",
                           stored->PolicyName, stored->PolicyID),
               {insertErr});
    Policy(clog::op::kCreate).Debugf("{}", err);
    return err;
  }
  ErrorT err(codes::ErrDBAccessFailed,
             fmt::format("Error adding policy to HLX, Policy Name: \"{}\"", policy.PolicyName),
             {insertErr});
  Policy(clog::op::kCreate).Errorf("{}", err);
  return err;
}

}  // namespace

Result<DbPolicy> SqlDB::AddToPoliciesJournal(const DbPolicy& policy) const {
  return AddToPoliciesJournalTx(policy, nullptr);
}

Result<DbPolicy> SqlDB::AddToPoliciesJournalTx(const DbPolicy& policy, Tx* tx) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbPolicy> {
    // With a transaction the insert runs inside it and lasts only if the caller commits; without
    // one the kept statement is used. Both ways yield the new row's ID.
    auto id = tx != nullptr ? InsertWrapperTx(*tx, sqltext::kPolicyInsert, InsertArgs(policy))
                            : InsertWrapperStmt(state->kept[kKept.insert], InsertArgs(policy));
    if (!id.ok()) return ClassifyPolicyAddFailure(*this, policy, id.error());
    Policy(clog::op::kCreate)
        .Debugf("Successfully added new policy to policy table, policy name: \"{}\"",
                policy.PolicyName);
    // Returns the caller's values with the assigned ID; a PolicyID set in the input is ignored.
    DbPolicy out = policy;
    out.PolicyID = static_cast<PolicyIDT>(*id);
    return out;
  });
}

// ---- lookups ----

Result<DbPolicy> SqlDB::FindByPolicyNameInPoliciesJournal(std::string_view name) const {
  // MasterID and Status are not selected here and keep their defaults in the result;
  // FindByPolicyIDInPoliciesJournal fills them.
  return WithState(*this, [&](const StateRef& state) -> Result<DbPolicy> {
    DbPolicy p;
    Status s = ScanPolicy(state->db.QueryRow(kByName, MakeArgs(name)), p);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with policy name: {}", name);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownPolicy, "Queried policy not found in HLX", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with policy name: {}", name);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for policy name = \"{}\"(\"{}\"), ID: {}", name, p.PolicyName,
                p.PolicyID);
    return p;
  });
}

Result<DbPolicy> SqlDB::FindByPolicyIDInPoliciesJournal(PolicyIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbPolicy> {
    DbPolicy p;
    // Both columns may be NULL, which is read as 0 below.
    std::optional<PolicyIDT> master;
    std::optional<std::uint8_t> status;
    Status s = ScanPolicy(state->db.QueryRow(kByID, MakeArgs(id)), p, master, status);
    if (!s.ok()) {
      // The separate code for a missing row matters beyond the message: the delete and modify
      // paths test for ErrUnknownPolicy to tell an unknown ID from a failed query.
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with policy ID: {}", id);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownPolicy, "Queried policy not found in HLX", ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with policy ID: {}", id);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    p.MasterID = master.value_or(0);
    p.Status = status.value_or(0);
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for policy ID = {} ({}), Name: {}", id, p.PolicyID,
                p.PolicyName);
    return p;
  });
}

Result<std::vector<DbPolicy>> SqlDB::GetAllFromPoliciesJournal() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbPolicy>> {
    auto rows = state->db.Query(kActive);
    if (!rows.ok()) {
      constexpr std::string_view kText = "Error occurred during query DB for policies";
      Policy(clog::op::kRead).Debugf("{}", kText);
      return New(codes::ErrDBAccessFailed, std::string(kText), rows.error());
    }
    constexpr std::string_view kScanText = "Error occurred during scan rows for policies";
    std::vector<DbPolicy> out;
    while (rows->Next()) {
      DbPolicy p;
      if (Status s = ScanPolicy(*rows, p); !s.ok()) {
        Policy(clog::op::kRead).Debugf("{}", kScanText);
        return New(codes::ErrDBAccessFailed, std::string(kScanText), s.error());
      }
      // The global policy is left out by name, so it stays hidden even if its row has status 1.
      if (p.PolicyName != kMasterName) out.push_back(std::move(p));
    }
    // Next also returns false when reading breaks off. Without this check a list cut short would
    // be returned as complete.
    if (Status s = rows->Err(); !s.ok()) {
      Policy(clog::op::kRead).Debugf("{}", kScanText);
      return New(codes::ErrDBAccessFailed, std::string(kScanText), s.error());
    }
    return out;
  });
}

Result<bool> SqlDB::CheckForUniqueName(std::string_view name) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    // COUNT yields one row even when nothing matches, so there is no case for missing rows. An
    // error is passed on unchanged.
    if (Status s = state->db.QueryRow(kUniqueName, MakeArgs(name)).Scan(count); !s.ok()) {
      return s.error();
    }
    return count == 0;
  });
}

Result<std::int64_t> SqlDB::GetPolicyCount() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::int64_t> {
    std::int64_t count = 0;
    if (Status s = state->db.QueryRow(kCount).Scan(count); !s.ok()) return s.error();
    return count;
  });
}

// ---- delete and modify ----

Status SqlDB::DeleteFromPolicyListJournal(PolicyIDT id) const {
  return WithState(*this, [&](const StateRef& state) {
    journal::DeleteTexts texts;
    texts.done = fmt::format("Deleted policy from policy table for policyID = {}", id);
    texts.execFailed = journal::LogText(clog::mod::kPolicy, clog::op::kDelete,
                                        "Error deleting policy from DB, policyID: {1}",
                                        std::to_string(id), clog::Level::kDebug);
    texts.anyRows = true;
    texts.missing = fmt::format("Error deleting policy from DB, policyID: {} not found in DB", id);
    texts.missingCode = codes::ErrUnknownPolicy;
    texts.missingMessage = "Requested policy not found in HLX";
    texts.failed = fmt::format("Error deleting policy from DB, policyID: {}", id);
    // The statement takes the ID four times. The callback looks the policy up again to decide
    // whether it is missing; since deleting keeps the row, a policy marked deleted earlier is
    // still found and does not count as unknown.
    return journal::DeleteOrNotFound(
        state->kept[kKept.markDeleted].Exec(MakeArgs(id, id, id, id)), texts, [&] {
          return journal::FailedWith(FindByPolicyIDInPoliciesJournal(id), codes::ErrUnknownPolicy);
        });
  });
}

namespace {

// The outcome of an update of one policy row, shared by the partial and the
// full update.
Status PolicyChangeOutcome(const SqlDB& database, PolicyIDT id, const Result<ExecResult>& r) {
  std::string failed = fmt::format("Error updating policy in HLX, Policy ID: {}", id);
  if (!r.ok()) {
    Policy(clog::op::kModify).Errorf("{}", failed);
    return New(codes::ErrDBAccessFailed, failed, r.error());
  }
  // Zero changed rows does not say why, so the policy is looked up. Only ErrUnknownPolicy from
  // that lookup reports a missing policy; a row that exists, or a lookup that fails, ends as
  // ErrDBAccessFailed.
  if (r->rowsAffected == 0) {
    auto found = database.FindByPolicyIDInPoliciesJournal(id);
    if (journal::FailedWith(found, codes::ErrUnknownPolicy)) {
      std::string message = fmt::format("Requested policy not found in HLX, Policy ID: {}", id);
      Policy(clog::op::kModify).Debugf("{}", message);
      return New(codes::ErrUnknownPolicy, message);
    }
    Policy(clog::op::kModify).Errorf("{}", failed);
    return New(codes::ErrDBAccessFailed, failed, ErrorT::Plain("No rows effected"));
  }
  Policy(clog::op::kModify).Debugf("Successfully updated row in policy table for ID: {}", id);
  return Ok();
}

}  // namespace

Status SqlDB::ModifyInPolicyListJournal(PolicyIDT id, const ModifyPolicyRequestT& req,
                                        Tx* tx) const {
  sqltext::Update u = sqltext::ModifyPolicy(id, req);
  // A request with no flags succeeds without touching the database, so the ID is not checked
  // either.
  if (u.sql.empty()) return Ok();
  return WithState(*this, [&](const StateRef& state) {
    // Logs the text with its placeholders; the bound values do not appear.
    Policy(clog::op::kModify).Debugf("Modify policy query: {}", u.sql);
    return PolicyChangeOutcome(
        *this, id, tx != nullptr ? tx->Exec(u.sql, u.args) : state->db.Exec(u.sql, u.args));
  });
}

Result<DbPolicy> SqlDB::UpdateInPolicyListJournal(PolicyIDT id, const DbPolicy& policy) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbPolicy> {
    // Writes the name, description and rules only. The result is built from the input, not read
    // back, and its version, master and status keep their defaults.
    Status s =
        PolicyChangeOutcome(*this, id,
                            state->kept[kKept.update].Exec(MakeArgs(
                                policy.PolicyName, policy.PolicyDesc, policy.PolicyRules, id)));
    if (!s.ok()) return s.error();
    DbPolicy out;
    out.PolicyID = id;
    out.PolicyName = policy.PolicyName;
    out.PolicyDesc = policy.PolicyDesc;
    out.PolicyRules = policy.PolicyRules;
    return out;
  });
}

// Runs in the caller's transaction, which the caller must commit. Moving tiers from policy 7 to
// policy 9 binds 9, then 7. No matching tier is not an error, since a policy may have none.
Status SqlDB::UpdatePolicyIDinTier(PolicyIDT from, PolicyIDT to, Tx& tx) const {
  auto r = tx.Exec(kRepointTiers, MakeArgs(to, from));
  if (!r.ok()) {
    ErrorT err = New(
        codes::ErrDBAccessFailed,
        fmt::format("Error updating tier from old policyID {} to new PolicyID {} in HLX", from, to),
        r.error());
    Policy(clog::op::kModify).Errorf("{}", err);
    return err;
  }
  return Ok();
}

// ---- the global policy and the container check ----

Status SqlDB::InitGlobalFilesPolicy() const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Stored as version 1 with master 0 and status 0, which keeps it out of the status 1 queries.
    // A failed insert is returned as it is, without the duplicate check that AddToPoliciesJournal
    // makes.
    auto id = InsertWrapperStmt(state->kept[kKept.insert],
                                MakeArgs(kMasterName, kMasterDescription, 1, kMasterRules, 0, 0));
    if (!id.ok()) {
      Policy(clog::op::kCreate).Errorf("Error adding the global files policy, {}", id.error());
      return id.error();
    }
    return Ok();
  });
}

Result<bool> SqlDB::CheckBucketNameExistsRefCloudID(const DbCloudAccount& account,
                                                    std::string_view container) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    // Account and container must both match, so a container of the same name under another account
    // does not count as in use.
    Status s = state->db.QueryRow(kContainerInUse, MakeArgs(account.ID, container)).Scan(count);
    if (!s.ok()) return s.error();
    return count > 0;
  });
}

}  // namespace tessaline::db
