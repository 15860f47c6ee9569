#pragma once
// The source networks allowed to call the internal routes, which carry no
// access token: the product's own services call them from inside its
// network. A request from any other address is refused before its handler
// runs, with ErrAccessDenied.
//
//   auto nets = SourceNetworks::Parse("127.0.0.0/8, 10.0.0.0/8, ::1/128");
//   if (nets->Allows("10.1.2.3:51234")) ...

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"
#include "src/rest/adapters.h"

namespace tessaline::rest {

// Loopback and the private ranges, IPv4 and IPv6: every caller inside the
// product's network.
inline constexpr std::string_view kDefaultInternalNetworks =
    "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,::1/128,fc00::/7";

class SourceNetworks {
 public:
  // A comma-separated list of networks in CIDR form ("10.0.0.0/8",
  // "fd00::/8"); a bare address stands for itself alone. Fails on an entry
  // that is not an address, a prefix longer than the address, or an empty
  // list.
  static platform::Result<SourceNetworks> Parse(std::string_view list);

  // Whether the peer address `remote` ("10.1.2.3:5000", "[::1]:5000", or an
  // address alone) lies in one of the networks. An address that cannot be
  // read is not allowed.
  bool Allows(std::string_view remote) const;

 private:
  struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// kDefaultInternalNetworks, parsed once.
std::shared_ptr<const SourceNetworks> DefaultInternalNetworks();

// The adapter that lets only requests from `networks` through; the others
// are recorded as ErrAccessDenied "Source address not allowed" (answered by
// ContextErrorAdapter, which must enclose it) and logged with their address.
Adapter AllowSources(std::shared_ptr<const SourceNetworks> networks);

}  // namespace tessaline::rest
