/*
 * Dispatches a request by exact path and method, and answers by itself when no handler applies.
 * ServeHTTP first compares the path with its CleanPath form and then scans the table; a redirect
 * from either step goes through Redirect, which escapes the path and carries the query along.
 */
#include "src/rest/router.h"

#include <fmt/format.h>

namespace tessaline::rest {

// Segments are views into `path`, and ".." drops the last one kept, or nothing at the root:
// "/a//b/../c/" gives "/a/c/", and "/.." gives "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values other than EOF and the shift
  // must yield an index from 0 to 15; byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    bool keep =
        std::isalnum(c) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void NotFound(ResponseWriter& w) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view path, int status) {
  std::string location = EscapePath(path);
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().set("Location", location);
  bool get = r.Method() == "GET";
  if (get || r.Method() == "HEAD") w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // The location includes the client's own query, so it is escaped for HTML before it enters the
  // link. HEAD gets the same headers without this body.
  if (get) {
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, StatusText(status)));
  }
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Path();
  std::string cleaned = CleanPath(path);
  if (cleaned != path) {
    Redirect(w, r, cleaned, 301);
    return;
  }
  // The path with its trailing slash toggled: a strict-slash route matches it
  // too, and a request in that form is redirected to the registered one.
  std::string toggled =
      path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  bool pathKnown = false;
  for (const Route& route : routes_) {
    bool exact = route.Pattern == path;
    if (!exact && route.Pattern != toggled) continue;
    pathKnown = true;
    // The scan goes on after a method mismatch, since a later entry may hold the same path for
    // this method.
    if (route.Method != r.Method()) continue;
    if (exact) {
      // The server labels its metrics with this route after the handler returns; redirects leave
      // it unset and count under kNoRoute.
      r.SetRoute(route.Pattern);
      route.Handler(w, r);
    } else {
      Redirect(w, r, route.Pattern, 301);
    }
    return;
  }
  if (pathKnown) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w);
}

Router NewRouter(Routes routes) { return Router(std::move(routes)); }

}  // namespace tessaline::rest
