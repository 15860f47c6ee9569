/*
 * Picks the proxy for a URL, or none. The constructor parses the exemption list once into
 * exempts_; ProxyFor then splits the URL, chooses a proxy by scheme and drops it when the host is
 * loopback or Exempted finds a match. List entries and URL hosts are both lower-cased beforehand,
 * so the matching compares plain bytes. Addresses are widened to 16 bytes, which lets one range
 * test serve IPv4 and IPv6.
 */
#include "src/providers/http/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "src/platform/strings.h"
#include "src/providers/http/url.h"

namespace tessaline::providers::http {

namespace {

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty upper-case name still falls through
    // to the lower-case one.
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIp(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsIpv4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (IsIpv4(*ip)) return (*ip)[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kV6Loopback;
}

bool InRange(const std::array<unsigned char, 16>& ip, const std::array<unsigned char, 16>& net,
             int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 108 bits, bytes 0 to 12 are compared whole and 4 bits remain, so byte 13 gets the mask
    // 0xf0. With 0 bits the loop never runs and every address matches.
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv::ProxyEnv(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : http_(std::move(httpProxy)), https_(std::move(httpsProxy)) {
  std::string_view list = noProxy;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string entry = platform::ToLower(platform::Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      exemptAll_ = true;
      continue;
    }
    Exempt e;
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      int bits = -1;
      const std::string_view b = std::string_view(entry).substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      auto net = ParseIp(entry.substr(0, slash));
      // A malformed range is dropped alone; the rest of the list still applies. Exempted depends
      // on stored ranges having a network that parses.
      if (ec != std::errc() || end != b.data() + b.size() || !net || bits < 0) continue;
      e.host = entry.substr(0, slash);
      e.prefixBits = IsIpv4(*net) ? std::min(bits, 32) + 96 : std::min(bits, 128);
      exempts_.push_back(std::move(e));
      continue;
    }
    // A trailing ":port" (not part of a bare IPv6 address).
    std::string host = entry;
    // Tried as an address first, because the last colon of a bare "::1" would otherwise be taken
    // for a port separator. "[::1]:8080" gives host "::1" and port 8080.
    if (!ParseIp(host)) {
      if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) continue;
        const std::string after = host.substr(close + 1);
        if (after.size() > 1 && after[0] == ':') e.port = std::atoi(after.c_str() + 1);
        host = host.substr(1, close - 1);
      } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        e.port = std::atoi(host.c_str() + colon + 1);
        host = host.substr(0, colon);
      }
    }
    // "*.example.com" is reduced to ".example.com", which the next step turns into "example.com"
    // with subdomainsOnly set.
    if (host.starts_with("*.")) host = host.substr(1);
    if (host.starts_with('.')) {
      e.subdomainsOnly = true;
      host = host.substr(1);
    }
    if (host.empty()) continue;
    e.host = std::move(host);
    exempts_.push_back(std::move(e));
  }
}

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv(EnvAny("HTTP_PROXY", "http_proxy"), EnvAny("HTTPS_PROXY", "https_proxy"),
                  EnvAny("NO_PROXY", "no_proxy"));
}

bool ProxyEnv::Exempted(const std::string& host, int port) const {
  if (exemptAll_) return true;
  const auto ip = ParseIp(host);
  for (const Exempt& e : exempts_) {
    if (e.port != 0 && e.port != port) continue;
    if (e.prefixBits >= 0) {
      // A host given by name never matches a range, since no lookup is made here.
      if (ip && InRange(*ip, *ParseIp(e.host), e.prefixBits)) return true;
      continue;
    }
    if (host == e.host) {
      if (!e.subdomainsOnly) return true;
      continue;
    }
    // The dot must sit right before the suffix: "a.example.com" matches "example.com",
    // "badexample.com" does not.
    if (host.size() > e.host.size() && host.ends_with(e.host) &&
        host[host.size() - e.host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyEnv::ProxyFor(std::string_view url) const {
  const std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return "";
  // Any scheme other than https uses the http proxy.
  const std::string& proxy = parts->scheme == "https" ? https_ : http_;
  if (proxy.empty() || IsLoopback(parts->host) || Exempted(parts->host, parts->port)) return "";
  return proxy;
}

}  // namespace tessaline::providers::http
