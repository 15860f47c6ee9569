/*
 * Splits absolute URLs into parts, rebuilds a Host header value from them and percent-encodes
 * text. ParseUrl stores the host without brackets and records whether a port was written;
 * HostHeader needs both to restore the authority. Path and query are kept as written, never
 * decoded.
 */
#include "src/providers/http/url.h"

#include <algorithm>
#include <charconv>

#include "src/platform/strings.h"

namespace tessaline::providers::http {

namespace {

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Unknown schemes have no default, so HostHeader then prints any explicit port.
  return 0;
}

}  // namespace

std::string UrlParts::HostHeader() const {
  // A colon in the host means an IPv6 address, which needs its brackets back. For https, port 8443
  // is appended but an explicit 443 is left out.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort && port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = platform::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // User info goes first, since the colon in "user:pw@host" would otherwise be read as the port
  // separator.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      parts.explicitPort = true;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    parts.explicitPort = true;
  }
  if (host.empty()) return std::nullopt;
  parts.host = platform::ToLower(host);
  if (parts.explicitPort) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // An empty port ("host:") fails in from_chars, and "80x" fails because digits must reach the
    // end.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    parts.port = value;
  } else {
    parts.port = DefaultPort(parts.scheme);
  }
  // The fragment is cut before the query is sought, so a '?' after '#' starts no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const std::size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 0x7f give hex indexes from 0 to 15. '%' is encoded too: passing "%20"
  // yields "%2520", so text must be encoded only once.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tessaline::providers::http
