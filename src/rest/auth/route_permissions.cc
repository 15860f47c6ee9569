/*
 * Answers which role a path requires and whether a token's role meets it. The literal rows are
 * expanded once into an array of RoutePermission, and a hash map of pointers into that array
 * serves the lookups, while the span accessor exposes the array itself. Both are function-local
 * statics: the first caller builds them, C++ makes concurrent first calls wait, and they are only
 * read afterwards. The role comparison uses no table, so a caller first finds the entry and then
 * passes its role on.
 */
#include "src/rest/auth/route_permissions.h"

#include <array>
#include <string>
#include <unordered_map>

namespace tessaline::rest::auth {
namespace {

// These four texts are used both in the rows below and in RoleSatisfies, and are compared exactly,
// including case. A token must carry the same spelling. The first three form a ladder from least
// to most rights; the fourth stands beside it.
constexpr std::string_view kRead = "readadmin";
constexpr std::string_view kExecute = "executeadmin";
constexpr std::string_view kRoot = "rootadmin";
constexpr std::string_view kServer = "server";

// Holds only what differs between rows. The sub-path flag is the same for all of them and is added
// in Table(). Both views must refer to text that lives as long as the program, as string literals
// do, because the views are copied into the table without the characters.
struct Entry {
  std::string_view path;
  std::string_view role;
};

// The roles of the entries for this service's routes are fixed by the
// product; those of the other services' routes do not affect this service and
// follow their owners' rule of thumb: agents and services call with "server",
// reads need "readadmin", changes "executeadmin", and security settings
// (roles, LDAP, encryption, log levels, global configuration) "rootadmin".
constexpr Entry kEntries[] = {
    {"/api/v1/auth/srv/refauthtkn", kServer},
    {"/api/v1/auth/user/refauthtkn", kRead},
    {"/api/v1/auth/srv/refreftkn", kServer},
    {"/api/v1/auth/user/refreftkn", kRead},
    {"/api/v1/auth/user/invalreftkn", kExecute},
    {"/api/v1/auth/user/addrole", kRoot},
    {"/api/v1/auth/user/deleterole", kRoot},
    {"/api/v1/auth/user/listroles", kRead},
    {"/api/v1/auth/user/updaterole", kRoot},
    {"/api/v1/auth/user/getobjectdn", kRead},
    {"/api/v1/auth/user/getldapconfig", kRead},
    {"/api/v1/auth/user/setldapconfig", kRoot},
    {"/api/v1/config/user/getagtgconfig", kRead},
    {"/api/v1/config/user/setagtgconfig", kRoot},
    {"/api/v1/config/user/getagtspecconfig", kRead},
    {"/api/v1/config/user/setagtspecconfig", kRoot},
    {"/api/v1/config/user/delagtspecconfig", kRoot},
    {"/api/v1/config/user/getallagtspecconfig", kRead},
    {"/api/v1/config/user/setskyloomconfig", kRoot},
    {"/api/v1/config/user/getskyloomconfig", kRead},
    {"/api/v1/auth/user/isauthalive", kRead},
    {"/api/v1/auth/user/isproxyconfigured", kRead},
    {"/api/v1/objects/download_chunk", kServer},
    {"/api/v1/objects/upload_chunk", kServer},
    {"/api/v1/objects/delete_chunk", kServer},
    {"/api/v1/objects/delete_chunk_immediate", kServer},
    {"/api/v1/data/isdataalive", kRead},
    {"/api/v1/data/delete_chunk", kExecute},
    {"/api/v1/data/get_container_list", kRead},
    {"/api/v1/collector/detaileddata", kServer},
    {"/api/v1/collector/updatestatus", kServer},
    {"/api/v1/collector/volstatus", kServer},
    {"/api/v1/collector/volumesummary", kServer},
    {"/api/v1/collector/getallagentscantatus", kRead},
    {"/api/v1/collector/getscannerrunstatus", kRead},
    {"/api/v1/collector/scnrstart", kExecute},
    {"/api/v1/collector/scnrstop", kExecute},
    {"/api/v1/collector/getallscncfg", kRead},
    {"/api/v1/collector/getdefscncfg", kRead},
    {"/api/v1/collector/setdefscncfg", kExecute},
    {"/api/v1/collector/setagtscncfg", kExecute},
    {"/api/v1/collector/getagtscncfg", kRead},
    {"/api/v1/collector/delagtscncfg", kExecute},
    {"/api/v2/collector/detaileddata", kServer},
    {"/api/v2/collector/isalive", kServer},
    {"/api/v2/collector/scnregsiter", kServer},
    {"/api/v2/collector/setepoch", kServer},
    {"/api/v2/collector/removeepoch", kServer},
    {"/api/v2/collector/updatescannerrun", kServer},
    {"/api/v2/collector/updatestatus", kServer},
    {"/api/v2/collector/volstatus", kServer},
    {"/api/v2/collector/skipvolume", kServer},
    {"/api/v2/collector/volumesummary", kServer},
    {"/api/v1/objects/detaileddata", kServer},
    {"/api/v1/objects/get_metadata", kServer},
    {"/api/v1/objects/put_metadata", kServer},
    {"/api/v1/objects/upload_chunk/commit", kServer},
    {"/api/v1/objects/upload_chunk/commit_db", kServer},
    {"/api/v1/objects/upload_chunk/commit_es", kServer},
    {"/api/v1/objects/get_chunkinfo", kServer},
    {"/api/v1/objects/delete", kServer},
    {"/api/v1/metadata/delete", kServer},
    {"/api/v1/metadata/forcedelete", kServer},
    {"/api/v1/metadata/ismetadataalive", kRead},
    {"/api/v1/metadata/updatemetadatashv", kServer},
    {"/api/v1/metadata/getfilepath", kServer},
    {"/api/v1/metadata/getisshvprocessed", kServer},
    {"/api/v1/metadata/setisshvprocessed", kServer},
    {"/api/v1/mgmt/createcloudaccount", kExecute},
    {"/api/v1/mgmt/getacloudaccount", kRead},
    {"/api/v1/mgmt/getallcloudaccounts", kRead},
    {"/api/v1/mgmt/deletecloudaccount", kExecute},
    {"/api/v1/mgmt/updatecloudaccount", kExecute},
    {"/api/v1/mgmt/createtier", kExecute},
    {"/api/v1/mgmt/getatier", kRead},
    {"/api/v1/mgmt/getalltiers", kRead},
    {"/api/v1/mgmt/deletetier", kExecute},
    {"/api/v1/mgmt/updatetier", kExecute},
    {"/api/v1/mgmt/getatierstatus", kRead},
    {"/api/v1/mgmt/getalltierstatus", kRead},
    {"/api/v1/mgmt/createagent", kExecute},
    {"/api/v1/mgmt/deleteagent", kExecute},
    {"/api/v1/mgmt/getagent", kRead},
    {"/api/v1/mgmt/getallgents", kRead},
    {"/api/v1/mgmt/getservervolumes", kRead},
    {"/api/v1/mgmt/getcontextvolumes", kRead},
    {"/api/v1/mgmt/createpolicy", kExecute},
    {"/api/v1/mgmt/getapolicy", kRead},
    {"/api/v1/mgmt/getallpolicies", kRead},
    {"/api/v1/mgmt/deletepolicy", kExecute},
    {"/api/v1/mgmt/updatepolicy", kExecute},
    {"/api/v1/mgmt/runjob", kExecute},
    {"/api/v1/mgmt/getajob", kRead},
    {"/api/v1/mgmt/getalljobs", kRead},
    {"/api/v1/mgmt/updatejob", kExecute},
    {"/api/v1/mgmt/getajobhistory", kRead},
    {"/api/v1/mgmt/getalljobhistories", kRead},
    {"/api/v1/mgmt/login", kRead},
    {"/api/v1/mgmt/logout", kExecute},
    {"/api/v1/mgmt/refreshauthtoken", kRead},
    {"/api/v1/mgmt/refreshrefreshtoken", kRead},
    {"/api/v1/mgmt/stats/hotcold", kRead},
    {"/api/v1/mgmt/info/volumes", kRead},
    {"/api/v1/mgmt/info/volumeshistory", kRead},
    {"/api/v1/mgmt/info/colduserdata", kRead},
    {"/api/v1/mgmt/insights/allhotcold", kRead},
    {"/api/v1/mgmt/info/scannerstatus", kRead},
    {"/api/v1/mgmt/createrole", kRoot},
    {"/api/v1/mgmt/getarole", kRead},
    {"/api/v1/mgmt/getallroles", kRead},
    {"/api/v1/mgmt/deleterole", kRoot},
    {"/api/v1/mgmt/updaterole", kRoot},
    {"/api/v1/mgmt/createcollection", kExecute},
    {"/api/v1/mgmt/getacollection", kRead},
    {"/api/v1/mgmt/getallcollections", kRead},
    {"/api/v1/mgmt/deletecollection", kExecute},
    {"/api/v1/mgmt/updatecollection", kExecute},
    {"/api/v1/mgmt/updatecollectionpolicy", kExecute},
    {"/api/v1/mgmt/createacollectiontier", kExecute},
    {"/api/v1/mgmt/getacollectiontier", kRead},
    {"/api/v1/mgmt/getallcollectiontiers", kRead},
    {"/api/v1/mgmt/setldapconfig", kRoot},
    {"/api/v1/mgmt/getldapconfig", kRead},
    {"/api/v1/mgmt/setencryptconfig", kRoot},
    {"/api/v1/mgmt/getencryptconfig", kRead},
    {"/api/v1/mgmt/setsettings", kRoot},
    {"/api/v1/mgmt/getsettings", kRead},
    {"/api/v1/mgmt/setorvloglevel", kRoot},
    {"/api/v1/mgmt/getorvloglevel", kRead},
    {"/api/v1/mgmt/updateorvconfig", kRoot},
    {"/api/v1/mgmt/getorvconfig", kRead},
    {"/api/v1/mgmt/setagentloglevel", kRoot},
    {"/api/v1/mgmt/getagentloglevel", kRead},
    {"/api/v1/mgmt/setagentport", kRoot},
    {"/api/v1/mgmt/getagentport", kRead},
    {"/api/v1/mgmt/summary/requests", kRead},
    {"/api/v1/mgmt/reporting/stat", kRead},
    {"/api/v1/mgmt/pertier/moreinfo", kRead},
    {"/api/v1/mgmt/graphdata", kRead},
    {"/api/v1/mgmt/pertier/runid", kRead},
    {"/api/v1/mgmt/isauthalive", kRead},
    {"/api/v1/mgmt/isdataalive", kRead},
    {"/api/v1/mgmt/ispolicyalive", kRead},
    {"/api/v1/mgmt/ismetadataalive", kRead},
    {"/api/v1/mgmt/iscollectoralive", kRead},
    {"/api/v1/mgmt/isaggregatoralive", kRead},
    {"/api/v1/mgmt/isrepcollectoralive", kRead},
    {"/api/v1/mgmt/isrepaggregatoralive", kRead},
    {"/api/v1/policy/policies/add", kExecute},
    {"/api/v1/policy/policies/get_details", kRead},
    {"/api/v1/policy/policies/get_list", kRead},
    {"/api/v1/policy/policies/delete", kExecute},
    {"/api/v1/policy/policies/modify", kExecute},
    {"/api/v1/policy/encrypt/get_encryptconfig", kRead},
    {"/api/v1/policy/encrypt/set_encryptconfig", kRoot},
    {"/api/v1/policy/cloudaccounts/add", kExecute},
    {"/api/v1/policy/cloudaccounts/get_details", kRead},
    {"/api/v1/policy/cloudaccounts/get_list", kRead},
    {"/api/v1/policy/cloudaccounts/delete", kExecute},
    {"/api/v1/policy/cloudaccounts/modify", kExecute},
    {"/api/v1/policy/tiers/get_details", kRead},
    {"/api/v1/policy/tiers/get_list", kRead},
    {"/api/v1/policy/tiers/get_shv_list", kRead},
    {"/api/v1/policy/tiers/get_cloud_list", kRead},
    {"/api/v1/policy/tiers/add", kExecute},
    {"/api/v1/policy/tiers/delete", kExecute},
    {"/api/v1/policy/tiers/modify", kExecute},
    {"/api/v1/policy/tiers/trigger_job", kExecute},
    {"/api/v1/policy/tiers/assign_recall", kExecute},
    {"/api/v1/policy/tiers/get_list_latest_run", kRead},
    {"/api/v1/policy/tiers/shv_to_orvmigration", kExecute},
    {"/api/v1/policy/agents/get_list", kRead},
    {"/api/v1/policy/agents/get_volume_list", kRead},
    {"/api/v1/policy/jobs/mgmt_update_job_status", kExecute},
    {"/api/v1/policy/jobs/agent_update_job_status", kServer},
    {"/api/v1/policy/jobs/agent_update_shv_migration_status", kServer},
    {"/api/v1/policy/shvtiers/agent_update_shv_tier", kServer},
    {"/api/v1/policy/ttl/update_ttl_info", kServer},
    {"/api/v1/policy/agents/register", kServer},
    {"/api/v1/policy/agents/get_by_name", kRead},
    {"/api/v1/policy/recall/rate_limit_report", kExecute},
    {"/api/v1/policy/config/get_params", kRead},
    {"/api/v1/policy/runs/get_list", kRead},
    {"/api/v1/policy/runs/get_details", kRead},
    {"/api/v1/policy/runs/update_migration_stats", kExecute},
    {"/api/v1/policy/ispolicyalive", kRead},
    {"/report/isaggregatoralive", kRead},
    {"/api/v1/dashboard/register", kServer},
    {"/api/v1/dashboard/getallagents", kRead},
    {"/api/v1/dashboard/runhealth", kRead},
    {"/api/v1/dashboard/getagentcount", kRead},
    {"/api/v1/dashboard/listagent", kRead},
    {"/api/v1/dashboard/setagtdashboardspecconfig", kExecute},
    {"/api/v1/dashboard/getagtdashboardspecconfig", kRead},
    {"/api/v1/dashboard/delagtdashboardspecconfig", kExecute},
    {"/api/v1/dashboard/getalldashboardspecconfig", kRead},
    {"/api/v1/dashboard/setdefaultdashboardspecconfig", kExecute},
    {"/api/v1/dashboard/getdefaultdashboardspecconfig", kRead},
};

// The array's size comes from kEntries at compile time, so a row added there enlarges this table
// and the index with no count to update. The returned reference stays valid until static objects
// are destroyed at program exit.
const std::array<RoutePermission, std::size(kEntries)>& Table() {
  // The lambda is called on the spot, which lets the table be filled in a loop and still be const
  // afterwards.
  static const auto table = [] {
    std::array<RoutePermission, std::size(kEntries)> t{};
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
      // Slot i takes row i, which keeps the order that RoutePermissionTable() promises. The "f"
      // makes each entry cover its exact path only, so a longer path needs a row of its own:
      // "/api/v1/objects/upload_chunk" does not cover "/api/v1/objects/upload_chunk/commit", which
      // is listed separately. It also means that the parent lookup in ValidateAuthorization ends
      // in refusal for these entries. Writing "t" here would open every path one segment below
      // each entry to that entry's role.
      t[i] = RoutePermission{kEntries[i].path, "f", kEntries[i].role};
    }
    return t;
  }();
  return table;
}

// Maps a path to the address of its entry. Keys are views, hashed and compared by their
// characters, so a lookup needs no temporary string and the caller's text may live anywhere.
// Calling Table() inside the initializer completes the array first, and since statics are
// destroyed in reverse order, the array also outlives this map.
const std::unordered_map<std::string_view, const RoutePermission*>& Index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const RoutePermission*> m;
    // Binding by reference matters: a copy of the entry would leave the map holding the address of
    // a loop variable. The addresses stay good because the array never moves or changes size. If a
    // path were listed twice, emplace would keep the first row, and the second would appear in the
    // span but not be found by a lookup.
    for (const RoutePermission& entry : Table()) m.emplace(entry.path, &entry);
    return m;
  }();
  return index;
}

}  // namespace

// The span owns nothing; it views the static array, so callers may keep it but cannot change
// entries through it.
std::span<const RoutePermission> RoutePermissionTable() { return Table(); }

// The match is on the whole text, with no normalisation. "/api/v1/data/isdataalive" is found,
// while the same path with a trailing slash, a query or different case is not.
// ValidateAuthorization therefore trims the URL before and between its calls here.
const RoutePermission* FindRoutePermission(std::string_view path) {
  auto it = Index().find(path);
  // The pointer leads into the static table: the caller must not delete it and may hold it after
  // the path text is gone. Null means that no entry exists, which is different from an entry that
  // requires no role.
  return it == Index().end() ? nullptr : it->second;
}

// Branches on the required role and lists the token roles that meet it, so the argument order
// matters: a required "readadmin" accepts a "rootadmin" token, but a required "rootadmin" refuses
// a "readadmin" token. An empty or unknown token role matches none of the branches and gives
// false.
bool RoleSatisfies(std::string_view requiredRole, std::string_view tokenRole) {
  if (requiredRole == kRead) {
    return tokenRole == kRead || tokenRole == kExecute || tokenRole == kRoot;
  }
  // One step up the ladder, so the read role drops out: "executeadmin" and "rootadmin" pass,
  // "readadmin" does not.
  if (requiredRole == kExecute) return tokenRole == kExecute || tokenRole == kRoot;
  if (requiredRole == kRoot) return tokenRole == kRoot;
  // The service role is outside the ladder in both directions. Even a "rootadmin" token is refused
  // on a "server" route, and a "server" token is refused on routes that need one of the admin
  // roles.
  if (requiredRole == kServer) return tokenRole == kServer;
  // Refusal is the default. A new role used in the table needs a branch above, or its routes will
  // turn away each token, including one that carries that very role.
  return false;
}

}  // namespace tessaline::rest::auth
