#pragma once
// The route table and the router: exact path and method matching, with the
// redirects (301) of a strict-slash router that also cleans paths, "404 page
// not found" for unknown paths and 405 for a known path with another method.
// None of these answers passes through a route's adapters.

#include <string>
#include <string_view>
#include <vector>

#include "src/rest/http.h"

namespace tessaline::rest {

// One entry of the route table. `Handler` is already wrapped by its adapters.
struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;  // the exact request path
  rest::Handler Handler;
};

using Routes = std::vector<Route>;

// The cleaned form of a URL path: one leading slash, no repeated slashes, no
// "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view path);

// Escapes what may not stand in a URL path as it is written back into a
// Location header.
std::string EscapePath(std::string_view path);

class Router {
 public:
  explicit Router(Routes routes) : routes_(std::move(routes)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  const Routes& routes() const { return routes_; }

 private:
  Routes routes_;
};

// Registers the routes in list order.
Router NewRouter(Routes routes);

// The answers of the router itself, also used by the server for requests that
// never reach it.
void NotFound(ResponseWriter& w);
void Redirect(ResponseWriter& w, const Request& r, std::string_view path, int status);

}  // namespace tessaline::rest
