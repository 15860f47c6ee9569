// The cloud-accounts journal: one row of policy_cloudaccounts per cloud
// storage account, with its sealed credentials stored as byte strings.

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

using sqltext::kCloudAccountColumns;
// The nine placeholders are bound by position, so this column list and the value order in
// InsertArgs have to change together. The row's id is not among them; it comes back as the result
// of the insert wrapper.
constexpr std::string_view kInsert =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, storageaccountname, seckeyid, "
    "seckey, serviceAccountInfo, projectId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// COUNT yields one row even when nothing matches, so an unused account reads as 0 and needs no
// separate no-rows case in IsCloudAccountInUseByData.
constexpr std::string_view kInUseByData =
    "SELECT COUNT(target) FROM core_object_journal where target = ? ";

const struct : KeptTable {
  Kept remove{this, "DELETE FROM policy_cloudaccounts WHERE id = ?",
              "Error preparing statement for deleting from cloud account table by ID, query: {}"};
  // Looked up once per object the sweep removes.
  Kept byID{this, std::string(kCloudAccountColumns) + " WHERE id = ?", KeptWhen::kOnFirstUse};
} kKept{};

// The default argument is evaluated where Policy is called, so a log record carries the caller's
// source location. Moving the current() call into the body would make each record point here
// instead.
clog::LogFields Policy(std::string_view op,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kPolicy, op, where);
}

// Values follow the column order of kInsert. SecKey and ServiceAccountInfo are wrapped in Bytes so
// that they are bound as byte strings and not as text.
Args InsertArgs(const AddCloudAccountRequest& r) {
  return MakeArgs(r.Name, r.Type, r.URI, r.Region, r.StorageAccountName, r.SecKeyID,
                  Bytes{r.SecKey}, Bytes{r.ServiceAccountInfo}, r.ProjectID);
}

// Source is either the single row of QueryRow or the cursor of Query, so the finds and the listing
// share one mapping. The ten destinations are filled by position and must stay in the column order
// of kCloudAccountColumns.
template <class Source>
Status ScanAccount(const Source& row, DbCloudAccount& a) {
  return row.Scan(a.ID, a.Name, a.Type, a.URI, a.Region, a.StorageAccountName, a.SecKeyID, a.SecKey,
                  a.ServiceAccountInfo, a.ProjectID);
}

}  // namespace

const KeptTable& kCloudAccountKept = kKept;

namespace sqltext {

// Builds an UPDATE that touches just the columns flagged in the request. With the name and region
// flags set it gives "UPDATE policy_cloudaccounts SET name = ?, region = ? WHERE id = ?" and the
// arguments name, region, id. With no flag set it returns an empty Update, which
// SqlDB::ModifyCloudAccount recognises by its empty sql.
Update ModifyCloudAccount(CloudAccountIDT id, const ModifyCloudAccountRequestT& r,
                          bool withServiceFile) {
  Update u;
  auto add = [&](bool wanted, std::string_view assignment, Value value) {
    if (!wanted) return;
    // An empty argument list marks the first assignment, which gets no comma. The value must
    // therefore be pushed after this test, and each assignment must push exactly one value.
    u.sql += u.args.empty() ? "" : ", ";
    u.sql += assignment;
    u.args.push_back(std::move(value));
  };
  add(r.NameChangeRequired, "name = ?", r.Name);
  add(r.TypeChangeRequired, "type = ?", r.Type);
  add(r.URIChangeRequired, "uri = ?", r.URI);
  add(r.RegionChangeRequired, "region = ?", r.Region);
  add(r.SecKeyIDChangeRequired, "seckeyid = ?", r.SecKeyID);
  add(r.SecKeyChangeRequired, "seckey = ?", Bytes{r.SecKey});
  // Both conditions must hold: a caller passing false for withServiceFile keeps the stored service
  // account info even if the request flags it as changed.
  add(withServiceFile && r.ServiceFileChangeRequired, "serviceAccountInfo = ?",
      Bytes{r.ServiceAccountInfo});
  add(r.ProjectIDChangeRequired, "projectId = ?", r.ProjectID);
  // Without this exit the text would become "SET  WHERE id = ?", which is not valid SQL.
  if (u.args.empty()) return Update{};
  u.sql = "UPDATE policy_cloudaccounts SET " + u.sql + " WHERE id = ?";
  // The id goes last because its placeholder follows those of the SET list.
  u.args.push_back(ToValue(id));
  return u;
}

}  // namespace sqltext

// ---- add ----

Result<AddCloudAccountResponse> SqlDB::ClassifyAddFailure(const AddCloudAccountRequest& req,
                                                          const ErrorT& insertErr) const {
  // The uc_name constraint refuses a taken name; anything else is a failure
  // of the database.
  auto stored = FindByNameInCloudAccountJournal(req.Name);
  // The cause is found by looking the name up after the failed insert, not by reading the driver's
  // error. A stored row with that name makes it a duplicate, and the message names the existing
  // ID. The insert error is attached in either case.
  if (stored.ok()) {
    ErrorT err(codes::ErrDuplicateClAccount,
               fmt::format("Cloud account already added to HLX, Name: \"{}\", ID: {}", stored->Name,
                           stored->ID),
               {insertErr});
    Policy(clog::op::kCreate).Debugf("{}", err);
    return err;
  }
  // Reached when the name is free and also when the lookup itself failed. The lookup's own error
  // is dropped, since the insert error is the one that matters to the caller.
  ErrorT err(codes::ErrDBAccessFailed,
             fmt::format("Error adding Cloud account to HLX, Name: \"{}\"", req.Name), {insertErr});
  Policy(clog::op::kCreate).Errorf("{}", err);
  return err;
}

Result<AddCloudAccountResponse> SqlDB::AddToCloudAccount(const AddCloudAccountRequest& req) const {
  auto id = InsertWrapperQuery(kInsert, InsertArgs(req));
  if (!id.ok()) return ClassifyAddFailure(req, id.error());
  Policy(clog::op::kCreate)
      .Debugf("Successfully added new cloud account to cloud account table, name: \"{}\"",
              req.Name);
  return AddCloudAccountResponse{static_cast<CloudAccountIDT>(*id)};
}

// Runs the same insert on the caller's transaction and neither commits nor rolls it back; that
// stays with the caller. After a failure, the name lookup in ClassifyAddFailure goes through the
// SqlDB state and not through tx.
Result<AddCloudAccountResponse> SqlDB::AddToCloudAccountWithTx(
    Tx& tx, const AddCloudAccountRequest& req) const {
  auto id = InsertWrapperTx(tx, kInsert, InsertArgs(req));
  if (!id.ok()) return ClassifyAddFailure(req, id.error());
  Policy(clog::op::kCreate)
      .Debugf("Successfully added new cloud account to cloud account table, name: \"{}\"",
              req.Name);
  return AddCloudAccountResponse{static_cast<CloudAccountIDT>(*id)};
}

// ---- finds ----

Result<DbCloudAccount> SqlDB::FindByIDInCloudAccountJournal(CloudAccountIDT id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbCloudAccount> {
    DbCloudAccount a;
    Status s = ScanAccount(state->kept[kKept.byID].QueryRow(MakeArgs(id)), a);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with cloud account ID: {}", id);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClAccount, "Queried cloud account not found in HLX",
                   ErrorT::Plain(text));
      }
      Policy(clog::op::kRead).Debugf("Error occurred querying DB with cloud account ID: {}", id);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for cloud account ID = {} ({}), Name: {}", id, a.ID, a.Name);
    return a;
  });
}

Result<DbCloudAccount> SqlDB::FindByNameInCloudAccountJournal(std::string_view name) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbCloudAccount> {
    DbCloudAccount a;
    // kCloudAccountColumns serves as the front part of the query, and the condition is appended to
    // it. The name itself is bound as an argument and never becomes part of the SQL text.
    Status s = ScanAccount(
        state->db.QueryRow(std::string(kCloudAccountColumns) + " WHERE name = ?", MakeArgs(name)),
        a);
    if (!s.ok()) {
      if (IsNoRows(s.error())) {
        std::string text = fmt::format("No rows found with cloud account name: {}", name);
        Policy(clog::op::kRead).Debugf("{}", text);
        return New(codes::ErrUnknownClAccount, "Queried cloud account not found in HLX",
                   ErrorT::Plain(text));
      }
      Policy(clog::op::kRead)
          .Debugf("Error occurred querying DB with cloud account name: {}", name);
      return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
    }
    Policy(clog::op::kRead)
        .Debugf("Retrieved details for cloud account name = \"{}\" (\"{}\"), ID: {}", name, a.Name,
                a.ID);
    return a;
  });
}

// ---- delete ----

Status SqlDB::DeleteFromCloudAccountJournal(CloudAccountIDT id) const {
  return WithState(*this, [&](const StateRef& state) {
    journal::DeleteTexts texts;
    texts.done = fmt::format("Deleted cloud account from cloud account table for ID = {}", id);
    texts.missing = fmt::format(
        "Error deleting cloud account from DB, cloud account ID: {} not found in DB", id);
    texts.missingCode = codes::ErrUnknownClAccount;
    texts.missingMessage = "Requested cloud account not found in HLX";
    texts.failed = fmt::format("Error deleting cloud account from DB, cloud account ID: {}", id);
    return journal::DeleteOrNotFound(state->kept[kKept.remove].Exec(MakeArgs(id)), texts, [&] {
      return journal::FailedWith(FindByIDInCloudAccountJournal(id), codes::ErrUnknownClAccount);
    });
  });
}

// ---- modify ----

Status SqlDB::ModifyCloudAccount(Tx* tx, CloudAccountIDT id, const ModifyCloudAccountRequestT& req,
                                 bool withServiceFile) const {
  // The statement is built before any state is taken, so a request without changes returns Ok
  // without reaching the database, even if the id does not exist.
  sqltext::Update u = sqltext::ModifyCloudAccount(id, req, withServiceFile);
  if (u.sql.empty()) return Ok();
  return WithState(*this, [&](const StateRef& state) -> Status {
    // Only the text with its placeholders is logged; the values in u.args, which may include
    // credentials, are not.
    Policy(clog::op::kModify).Debugf("{}", u.sql);
    // A null tx means the statement runs on the state's own database handle.
    auto r = tx != nullptr ? tx->Exec(u.sql, u.args) : state->db.Exec(u.sql, u.args);
    if (!r.ok()) {
      std::string message =
          fmt::format("Error updating cloud account in HLX, cloud account ID: {}", id);
      Policy(clog::op::kModify).Errorf("{}", message);
      return New(codes::ErrDBAccessFailed, message, r.error());
    }
    // A count of zero does not say why nothing was updated, so the account is read again. Only a
    // definite ErrUnknownClAccount is reported as a missing account; a row that is found, or a
    // lookup that fails otherwise, ends in the general database error below.
    if (r->rowsAffected == 0) {
      auto found = FindByIDInCloudAccountJournal(id);
      if (!found.ok() && found.error().Is(codes::ErrUnknownClAccount)) {
        std::string message =
            fmt::format("Requested cloud account not found in HLX, cloud account ID: {}", id);
        Policy(clog::op::kModify).Debugf("{}", message);
        return New(codes::ErrUnknownClAccount, message);
      }
      std::string message = fmt::format("Error updating cloud account in HLX, ID: {}", id);
      Policy(clog::op::kModify).Errorf("{}, cloud-account-id: {}", message, id);
      return New(codes::ErrDBAccessFailed, message, ErrorT::Plain("No rows effected"));
    }
    Policy(clog::op::kModify)
        .Debugf("Successfully updated row in cloud account table for ID: {}", id);
    return Ok();
  });
}

// The null transaction selects the state's database handle, and true lets the service file column
// be updated when the request flags it.
Status SqlDB::ModifyInCloudAccount(CloudAccountIDT id,
                                   const ModifyCloudAccountRequestT& req) const {
  return ModifyCloudAccount(nullptr, id, req, true);
}

// Taking tx by reference rules out the null case that ModifyCloudAccount treats as "no
// transaction". Committing is left to the caller.
Status SqlDB::ModifyInCloudAccountWithTx(Tx& tx, CloudAccountIDT id,
                                         const ModifyCloudAccountRequestT& req) const {
  return ModifyCloudAccount(&tx, id, req, true);
}

// ---- list and use ----

Result<std::vector<DbCloudAccount>> SqlDB::GetAllInCloudAccountJournal() const {
  return WithState(*this, [&](const StateRef& state) -> Result<std::vector<DbCloudAccount>> {
    // Newest accounts come first. An empty table gives an empty vector, not an error.
    auto rows = state->db.Query(std::string(kCloudAccountColumns) + " ORDER BY createtime DESC");
    if (!rows.ok()) {
      constexpr std::string_view kText = "Error occurred during query DB for cloud accounts";
      Policy(clog::op::kRead).Debugf("{}", kText);
      return New(codes::ErrDBAccessFailed, std::string(kText), rows.error());
    }
    std::vector<DbCloudAccount> out;
    constexpr std::string_view kScanText = "Error occurred during scan rows for cloud accounts";
    while (rows->Next()) {
      DbCloudAccount a;
      // One row that cannot be read fails the whole call, and the rows gathered so far are
      // discarded, so a caller does not mistake a partial list for the full one.
      if (Status s = ScanAccount(*rows, a); !s.ok()) {
        Policy(clog::op::kRead).Debugf("{}", kScanText);
        return New(codes::ErrDBAccessFailed, std::string(kScanText), s.error());
      }
      out.push_back(std::move(a));
    }
    // The loop also ends when fetching breaks off, so the cursor's error must be checked before
    // the list counts as complete.
    if (Status s = rows->Err(); !s.ok()) {
      Policy(clog::op::kRead).Debugf("{}", kScanText);
      return New(codes::ErrDBAccessFailed, std::string(kScanText), s.error());
    }
    return out;
  });
}

Result<bool> SqlDB::IsCloudAccountInUseByData(std::uint32_t id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<bool> {
    std::int64_t count = 0;
    Status s = state->db.QueryRow(kInUseByData, MakeArgs(id)).Scan(count);
    // A failed query returns an error and not false, so callers can tell "not in use" from "not
    // known" before they act on the answer.
    if (!s.ok()) {
      clog::LogFields(clog::mod::kData, clog::op::kRead)
          .Warnf("Unknown error occurred while querying target in object table, ID: {}", id);
      return New(codes::ErrDBAccessFailed, "Unknown error accessing DB", s.error());
    }
    return count != 0;
  });
}

}  // namespace tessaline::db
