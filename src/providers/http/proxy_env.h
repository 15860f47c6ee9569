#pragma once
// The proxy for a store request, from the process environment (read when the
// process starts, through FromEnvironment, and handed to the clients): HTTP_PROXY
// for http URLs, HTTPS_PROXY for https URLs (the upper-case name first, then
// the lower-case one), except for hosts that NO_PROXY names and for loopback
// hosts, which are always reached directly.
//
// NO_PROXY is a comma-separated list: "*" (no proxy at all), host names
// ("example.com" also covers its subdomains, ".example.com" and
// "*.example.com" only them), IP addresses and CIDR ranges, each optionally
// with ":port" to exempt that port only.

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::providers::http {

class ProxyEnv {
 public:
  ProxyEnv() = default;
  ProxyEnv(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  static ProxyEnv FromEnvironment();

  // The proxy URL to use for `url`, or "" to connect directly.
  std::string ProxyFor(std::string_view url) const;

 private:
  struct Exempt {
    std::string host;     // lower case; for an IP range the network address
    int prefixBits = -1;  // CIDR prefix length, -1 when `host` is not a range
    bool subdomainsOnly = false;
    int port = 0;  // 0: any port
  };

  bool Exempted(const std::string& host, int port) const;

  std::string http_;
  std::string https_;
  bool exemptAll_ = false;
  std::vector<Exempt> exempts_;
};

}  // namespace tessaline::providers::http
