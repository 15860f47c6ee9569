/*
 * Checks a caller's address against a list of CIDR networks and turns requests from elsewhere away
 * before the next handler runs. Parse turns the list text into an address family, address bytes
 * and a prefix length, and Allows brings a peer text into the same form and compares the leading
 * bits. Both sides go through ReadAddress, so an IPv4-mapped IPv6 peer matches IPv4 networks.
 * AllowSources wraps handlers with that check, and they share one immutable list.
 */
#include "src/rest/source_networks.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/rest/request_context.h"

namespace tessaline::rest {
namespace {

namespace ip = boost::asio::ip;
using platform::ErrorT;
using platform::Result;

// The address of `text`, IPv4-mapped IPv6 addresses read as IPv4.
std::optional<ip::address> ReadAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address part of a peer text: "[v6]:port", "v4:port", or a bare address.
std::string_view HostOf(std::string_view remote) {
  // "[::1]:5000" gives "::1". A bracket that never closes gives an empty text, which ReadAddress
  // cannot parse, so the peer is refused.
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    return close == std::string_view::npos ? std::string_view{} : remote.substr(1, close - 1);
  }
  const auto colon = remote.find(':');
  // Exactly one colon means "v4:port". A bare IPv6 address has at least two colons and is kept
  // whole.
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return remote.substr(0, colon);
  }
  return remote;
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                   unsigned prefix) {
  unsigned i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // Must come before the masked comparison: after a full /128 match `i` is 16, one past the end of
  // the arrays.
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

Result<SourceNetworks> SourceNetworks::Parse(std::string_view list) {
  SourceNetworks out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = platform::Trim(list.substr(0, comma), platform::kBlanks);
    // Advances before the empty check below, so "a,,b" or a trailing comma cannot stall the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    std::optional<ip::address> address = ReadAddress(entry.substr(0, slash));
    if (!address) return ErrorT::Plain(fmt::format("not a network: \"{}\"", entry));
    Network net;
    net.v6 = address->is_v6();
    const unsigned bits = net.v6 ? 128 : 32;
    net.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), net.prefix);
      // The number must use up all the text after the slash: "/8x" stops early and fails, as do
      // "/" and, for IPv4, "/33".
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
          net.prefix > bits) {
        return ErrorT::Plain(fmt::format("not a network: \"{}\"", entry));
      }
    }
    if (net.v6) {
      net.bytes = address->to_v6().to_bytes();
    } else {
      const auto v4 = address->to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), net.bytes.begin());
    }
    out.networks_.push_back(net);
  }
  if (out.networks_.empty()) return ErrorT::Plain("no network given");
  return out;
}

bool SourceNetworks::Allows(std::string_view remote) const {
  std::optional<ip::address> address = ReadAddress(HostOf(remote));
  if (!address) return false;
  std::array<std::uint8_t, 16> bytes{};
  if (address->is_v6()) {
    bytes = address->to_v6().to_bytes();
  } else {
    const auto v4 = address->to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  }
  for (const Network& net : networks_) {
    if (net.v6 == address->is_v6() && PrefixMatches(net.bytes, bytes, net.prefix)) return true;
  }
  return false;
}

std::shared_ptr<const SourceNetworks> DefaultInternalNetworks() {
  // The result is dereferenced without a check, so the constant list must stay one that Parse
  // accepts.
  static const auto networks =
      std::make_shared<const SourceNetworks>(*SourceNetworks::Parse(kDefaultInternalNetworks));
  return networks;
}

Adapter AllowSources(std::shared_ptr<const SourceNetworks> networks) {
  return [networks](Handler next) -> Handler {
    return [networks, next = std::move(next)](ResponseWriter& w, Request& r) {
      // A refused request never reaches `next`, and nothing is written to `w` here.
      if (networks->Allows(r.RemoteAddr())) return next(w, r);
      platform::clog::LogFields(platform::clog::mod::kDrest, platform::clog::op::kRead)
          .Warnf("Refused {} from {}: not an allowed source of internal routes", r.Path(),
                 r.RemoteAddr());
      SetRestHandlerError(
          r, platform::New(platform::codes::ErrAccessDenied, "Source address not allowed"));
    };
  };
}

}  // namespace tessaline::rest
