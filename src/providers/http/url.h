#pragma once
// URL pieces the store clients need: splitting an endpoint into scheme, host
// and port, and percent-encoding path segments and query values.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::providers::http {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https" (or whatever was given)
  std::string host;    // lower case, IPv6 addresses without brackets
  int port = 0;        // as written, else the scheme's default (80, 443), else 0
  bool explicitPort = false;
  std::string path;   // from the first "/" up to "?" or "#"; may be empty
  std::string query;  // after "?", without it; may be empty

  // "host" or "host:port" as the Host header carries it: the port only when
  // written and not the scheme's default; IPv6 addresses in brackets.
  std::string HostHeader() const;
};

// Splits an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// Nullopt when there is no "://", no host, or the port is not a number in 1..65535.
std::optional<UrlParts> ParseUrl(std::string_view url);

// RFC 3986 percent-encoding as the stores expect it: every byte except the
// unreserved A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex); '/' is kept
// when `keepSlash`.
std::string UriEncode(std::string_view text, bool keepSlash);

}  // namespace tessaline::providers::http
