// The agents journal: the file-server agents known to the product, one row
// of policy_agents each, with their capabilities joined by ",".

#include <fmt/format.h>

#include "src/db/journal.h"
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

// The column order is fixed by ScanAgent, which reads the fields by position, so a column added or
// moved here must be added or moved there too. GetAllInAgentsListJournal runs the text as it
// stands; FindAgent appends a WHERE clause, so nothing may follow the table name.
constexpr std::string_view kColumns =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
// In both updates the new value is the first placeholder and the name the second, the order in
// which UpdateByName binds them.
constexpr std::string_view kUpdateHost = "UPDATE policy_agents SET host=? WHERE name=?";
constexpr std::string_view kUpdateCapabilities =
    "UPDATE policy_agents SET capabilities=? WHERE name=?";
// Every agent at once. Not TRUNCATE: both servers refuse to truncate a table
// that a foreign key (policy_tiers.agentid) references, even when no row
// refers to it; a DELETE is refused only while a tier names an agent.
constexpr std::string_view kDeleteAll = "DELETE FROM policy_agents";

// Statements reached through state->kept, indexed by the members below. The insert's six
// placeholders follow its column list, and AddToAgentsListJournal binds its values in that same
// order.
const struct : KeptTable {
  Kept insert{this,
              "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, "
              "?, ?, ?, ?, ?)",
              "Error preparing statement for inserting to agents table, query: {}"};
  Kept remove{this, "DELETE FROM policy_agents WHERE id = ?",
              "Error preparing statement for deleting from agents table, query: {}"};
} kKept{};

// The default argument is evaluated where Policy is called, so a log record carries the position
// of the caller and not of this helper.
clog::LogFields Policy(std::string_view op,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kPolicy, op, where);
}

// An empty list gives "", and {"a", "b"} gives "a,b". Nothing is escaped, so a capability must not
// contain a comma itself: Split would return it as two.
std::string Join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

// Inverse of Join, except that "" gives one empty item and not an empty list. Empty items in the
// middle stay: "a,,b" gives "a", "" and "b". Joining the result gives back the same text, which
// the comparison in AddToAgentsListJournal relies on.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    std::size_t comma = text.find(',');
    // Without a further comma the length is npos, and substr then takes all that is left, so the
    // last item is stored before the loop returns.
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// A template so that the single row of FindAgent and the cursor of GetAllInAgentsListJournal share
// one mapping. The fields are filled in even when the scan fails, so a caller must check the
// status before it uses the agent.
template <class Source>
Status ScanAgent(const Source& row, DbAgent& a) {
  // Read as an optional because the column may be NULL, which then counts as "not a cluster"; a
  // value other than 0 counts as a cluster.
  std::optional<std::int64_t> cluster;
  std::string capabilities;
  Status s = row.Scan(a.AgentID, a.AgentName, cluster, a.AgentHost, a.AgentFdn, capabilities);
  a.AgentIsCls = cluster.value_or(0) != 0;
  a.AgentCapabilities = Split(capabilities);
  return s;
}

// One agent by a key column: the texts differ by key.
struct FindTexts {
  std::string_view where;  // " WHERE id = ?"
  std::string notFound;    // cause of ErrUnknownAgent
  std::string failed;      // debug when the query fails
};

// Only the constant WHERE clause is spliced into the SQL; the key is bound as a parameter. A
// missing row becomes ErrUnknownAgent and a failing query ErrDBAccessFailed, and the delete by id
// looks for the first of these codes.
Result<DbAgent> FindAgent(const StateRef& state, std::string_view key, const FindTexts& texts) {
  DbAgent a;
  Status s = ScanAgent(
      state->db.QueryRow(std::string(kColumns) + std::string(texts.where), MakeArgs(key)), a);
  if (!s.ok()) {
    if (IsNoRows(s.error())) {
      Policy(clog::op::kRead).Debugf("{}", texts.notFound);
      return New(codes::ErrUnknownAgent, "Queried agent not found in HLX",
                 ErrorT::Plain(texts.notFound));
    }
    Policy(clog::op::kRead).Debugf("{}", texts.failed);
    return New(codes::ErrDBAccessFailed, "Error occurred during query DB", s.error());
  }
  return a;
}

// The parameters come as name, value but are bound as value, name, to suit the SQL texts. The
// number of rows changed is not looked at, so a name that matches no row also gives Ok.
Status UpdateByName(const StateRef& state, std::string_view sql, std::string_view name,
                    std::string_view value) {
  auto r = state->db.Exec(sql, MakeArgs(value, name));
  if (!r.ok()) {
    Policy(clog::op::kModify)
        .Debugf("Error occurred updating DB with hostname {} for agent {}: err {}", value, name,
                r.error());
    return New(codes::ErrDBUpdateFailed, "Error occurred during updating DB", r.error());
  }
  return Ok();
}

}  // namespace

const KeptTable& kAgentsKept = kKept;

// Tries the insert first and looks for a stored agent only when that fails. Say "a1" is stored
// with host "h1" and comes back with "h2" and the same capabilities: the insert is refused, the
// lookup by name succeeds, the host is updated and the capabilities are left alone.
Result<DbAgent> SqlDB::AddToAgentsListJournal(const DbAgent& agent) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbAgent> {
    std::string capabilities = Join(agent.AgentCapabilities);
    auto inserted =
        state->kept[kKept.insert].Exec(MakeArgs(agent.AgentID, agent.AgentName, agent.AgentIsCls,
                                                agent.AgentHost, agent.AgentFdn, capabilities));
    if (!inserted.ok()) {
      // A known name: the agent came back, perhaps from another host.
      auto stored = FindByAgentNameInAgentsListJournal(agent.AgentName);
      // When the name is not found either, the insert failed for another reason, so the insert's
      // error is reported as the cause and not the lookup's.
      if (!stored.ok()) {
        ErrorT err(codes::ErrDBAccessFailed,
                   fmt::format("Error adding to agents table, Agent: \"{}\"", agent.AgentName),
                   {inserted.error()});
        Policy(clog::op::kCreate).Errorf("{}", err);
        return err;
      }
      if (stored->AgentHost != agent.AgentHost) {
        if (Status s = UpdateAgentHostInfoInListJournal(agent.AgentName, agent.AgentHost);
            !s.ok()) {
          return s.error();
        }
      }
      // Compared in joined form, so order counts: "a,b" against "b,a" leads to an update. This
      // update and the one of the host are separate statements outside a common transaction; if
      // this one fails, the new host stays.
      if (Join(stored->AgentCapabilities) != capabilities) {
        if (Status s = UpdateAgentCapabilitiesInListJournal(agent.AgentName, capabilities);
            !s.ok()) {
          return s.error();
        }
      }
    }
    Policy(clog::op::kCreate)
        .Debugf("Successfully added new agent to agents table, Agent: \"{}\"", agent.AgentName);
    return agent;
  });
}

Result<DbAgent> SqlDB::FindByAgentIDInAgentsListJournal(std::string_view id) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbAgent> {
    auto a = FindAgent(state, id,
                       {" WHERE id = ?", fmt::format("No rows found with agentID: {}", id),
                        fmt::format("Error occurred querying DB with agentID: {}", id)});
    if (a.ok()) {
      Policy(clog::op::kRead)
          .Debugf("Retrieved details for agentID = {}({}), name: \"{}\"", id, a->AgentID,
                  a->AgentName);
    }
    return a;
  });
}

Result<DbAgent> SqlDB::FindByAgentNameInAgentsListJournal(std::string_view name) const {
  return WithState(*this, [&](const StateRef& state) -> Result<DbAgent> {
    auto a = FindAgent(state, name,
                       {" WHERE name = ?", fmt::format("No rows found with agent name: {}", name),
                        fmt::format("Error occurred querying DB with agent name: {}", name)});
    if (a.ok()) {
      Policy(clog::op::kRead)
          .Debugf("Retrieved details for agent name = \"{}\"(\"{}\"), ID: {}", name, a->AgentName,
                  a->AgentID);
    }
    return a;
  });
}

Status SqlDB::UpdateAgentHostInfoInListJournal(std::string_view name, std::string_view host) const {
  return WithState(
      *this, [&](const StateRef& state) { return UpdateByName(state, kUpdateHost, name, host); });
}

// Takes the list already joined by commas, in the form the column stores.
Status SqlDB::UpdateAgentCapabilitiesInListJournal(std::string_view name,
                                                   std::string_view capabilities) const {
  return WithState(*this, [&](const StateRef& state) {
    return UpdateByName(state, kUpdateCapabilities, name, capabilities);
  });
}

Partial<std::vector<DbAgent>> SqlDB::GetAllInAgentsListJournal() const {
  return WithState(*this, [&](const StateRef& state) -> Partial<std::vector<DbAgent>> {
    constexpr std::string_view kFailed = "Error occurred during DB access for listing";
    auto rows = state->db.Query(kColumns);
    if (!rows.ok()) {
      Policy(clog::op::kRead).Warnf("Error quering all agents");
      return New(codes::ErrDBAccessFailed, std::string(kFailed), rows.error());
    }
    std::vector<DbAgent> out;
    // The agents read before a failure go back with it.
    auto broken = [&](const ErrorT& cause) -> Partial<std::vector<DbAgent>> {
      // The list is moved out here, so the callers of this lambda must return its result at once
      // and not touch the list again.
      Policy(clog::op::kRead).Warnf("Error scanning agent details");
      return {std::move(out), New(codes::ErrDBAccessFailed, std::string(kFailed), cause)};
    };
    while (rows->Next()) {
      DbAgent a;
      if (Status s = ScanAgent(*rows, a); !s.ok()) return broken(s.error());
      out.push_back(std::move(a));
    }
    // Next also returns false when the cursor breaks, so only this check tells a complete list
    // from one cut short.
    if (Status s = rows->Err(); !s.ok()) return broken(s.error());
    Policy(clog::op::kRead).Debugf("Successfully queried all agent details");
    return out;
  });
}

Status SqlDB::DeleteFromAgentsListJournal(std::string_view id) const {
  return WithState(*this, [&](const StateRef& state) {
    journal::DeleteTexts texts;
    texts.done = fmt::format("Deleted agent from agent table for agentid = {}", id);
    texts.execFailed = journal::LogText(clog::mod::kPolicy, clog::op::kDelete,
                                        "Error deleting agent from DB, agentID: {1}, err: {0}",
                                        std::string(id), clog::Level::kDebug);
    texts.anyRows = true;
    texts.missing = fmt::format("Error deleting agent from DB, agentID: {} not found in DB", id);
    texts.missingCode = codes::ErrUnknownAgent;
    texts.missingMessage = "Requested agent not found in HLX";
    texts.failed = fmt::format("Error deleting agent from DB, agentID: {}", id);
    // The delete itself runs before DeleteOrNotFound is entered, being its argument. The lambda
    // passed last is a separate lookup of the same id, tested for ErrUnknownAgent, and runs only
    // if it is called.
    return journal::DeleteOrNotFound(state->kept[kKept.remove].Exec(MakeArgs(id)), texts, [&] {
      return journal::FailedWith(FindByAgentIDInAgentsListJournal(id), codes::ErrUnknownAgent);
    });
  });
}

Status SqlDB::DeleteAllFromAgentsListJournal() const {
  return WithState(*this, [&](const StateRef& state) -> Status {
    auto fail = [](std::string_view message, const ErrorT& cause) {
      ErrorT err = New(codes::ErrDBAccessFailed, std::string(message), cause);
      clog::LogFields(clog::mod::kPolicy, clog::op::kDelete, cause).Warnf("{}", message);
      return err;
    };
    // Prepared for this one call and not kept. Preparing and executing are checked apart, so the
    // log tells which of the two failed; both return ErrDBAccessFailed.
    auto stmt = state->db.Prepare(kDeleteAll);
    if (!stmt.ok()) {
      return fail("Error preparing statement for truncating table policy_agents", stmt.error());
    }
    auto r = stmt->Exec({});
    if (!r.ok()) return fail("Error truncating table policy_agents", r.error());
    Policy(clog::op::kDelete).Debugf("Number of rows affected = {}\n", r->rowsAffected);
    return Ok();
  });
}

}  // namespace tessaline::db
