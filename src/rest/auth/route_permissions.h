#pragma once
// The route-permission table shared with the product's other services (which
// is why it names routes this service does not serve) and the role
// hierarchy. Both are fixed and read-only.

#include <span>
#include <string_view>

namespace tessaline::rest::auth {

struct RoutePermission {
  std::string_view path;
  // "t": the entry also covers every path one segment below it; "f": the
  // exact path only.
  std::string_view subPath;
  // "readadmin", "executeadmin", "rootadmin" or "server".
  std::string_view role;
};

// Every entry, in table order.
std::span<const RoutePermission> RoutePermissionTable();

// The entry for exactly `path`, or null.
const RoutePermission* FindRoutePermission(std::string_view path);

// True when a token carrying `tokenRole` satisfies `requiredRole`. A required
// role outside the hierarchy is satisfied by no token.
bool RoleSatisfies(std::string_view requiredRole, std::string_view tokenRole);

}  // namespace tessaline::rest::auth
