/*
 * Turns a small text file into TLSSettings and puts those settings on an OpenSSL context. Parsing
 * starts from the default settings and overrides only what it recognises, so a missing file, an
 * unknown name or a stray line is not an error. Only the "server" role reads the file. Errors
 * first surface in ApplyTLSSettings, when OpenSSL refuses a value.
 */
#include "src/platform/tls/tls_settings.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "src/platform/error_codes.h"
#include "src/platform/strings.h"

namespace tessaline::platform::tls {
namespace {

struct Named {
  std::string_view name;
  std::uint16_t value;
};

constexpr std::array<Named, 4> kVersions{{
    {"TLS10", kTLS10},
    {"TLS11", kTLS11},
    {"TLS12", kTLS12},
    {"TLS13", kTLS13},
}};

constexpr std::array<Named, 4> kCurves{{
    {"X25519", kGroupX25519},
    {"P256", kGroupSecp256r1},
    {"P384", kGroupSecp384r1},
    {"P521", kGroupSecp521r1},
}};

// Names match exactly, case included: "TLS12" is found, "tls12" is not.
template <std::size_t N>
std::optional<std::uint16_t> Lookup(const std::array<Named, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

using platform::Trim;

}  // namespace

TLSSettings ParseTLSConfig(std::string_view text) {
  constexpr std::string_view kMin = "min_version=";
  constexpr std::string_view kMax = "max_version=";
  TLSSettings settings;
  std::vector<std::uint16_t> groups;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes the rest, so an unterminated last line
    // counts. Trimming also removes the "\r" of a CRLF ending.
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with(kMin)) {
      // An unknown version leaves the earlier value in place; when the key is repeated, the last
      // recognised one wins.
      if (auto v = Lookup(kVersions, Trim(line.substr(kMin.size())))) settings.minVersion = *v;
    } else if (line.starts_with(kMax)) {
      if (auto v = Lookup(kVersions, Trim(line.substr(kMax.size())))) settings.maxVersion = *v;
    } else if (auto g = Lookup(kCurves, line)) {
      groups.push_back(*g);
    }
  }
  // Listed curves replace the default groups as a whole, in file order; with none recognised the
  // defaults stay.
  if (!groups.empty()) settings.groups = std::move(groups);
  return settings;
}

TLSSettings ReadTLSConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the defaults, with no sign to the caller.
  if (!in) return TLSSettings{};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return TLSSettings{};
  return ParseTLSConfig(text.str());
}

std::string TLSConfigPath() {
  const char* override = std::getenv("TESSALINE_TLS_CONFIG");
  return override != nullptr && *override != '\0' ? override : std::string(kTLSConfigPath);
}

TLSSettings readTLSConfig(std::string_view role) {
  if (role != "server") return TLSSettings{};
  return ReadTLSConfigFile(TLSConfigPath());
}

std::string OpenSSLGroupList(const std::vector<std::uint16_t>& groups) {
  std::string list;
  for (auto g : groups) {
    std::string_view name;
    switch (g) {
      case kGroupX25519:
        name = "X25519";
        break;
      case kGroupSecp256r1:
        name = "P-256";
        break;
      case kGroupSecp384r1:
        name = "P-384";
        break;
      case kGroupSecp521r1:
        name = "P-521";
        break;
      default:
        // Continues the for loop, not just the switch, so an unknown group adds neither a name nor
        // a separator. X25519 followed by P256 gives "X25519:P-256".
        continue;
    }
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

platform::Status ApplyTLSSettings(const TLSSettings& settings, SSL_CTX* ctx, bool withGroups) {
  // The calls run in order and nothing is rolled back: if the maximum is refused, `ctx` already
  // has the new minimum.
  if (SSL_CTX_set_min_proto_version(ctx, settings.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, settings.maxVersion) != 1) {
    return platform::New(platform::codes::ErrInternalError,
                         "TLS library refused the protocol version range");
  }
  if (withGroups) {
    std::string list = OpenSSLGroupList(settings.groups);
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return platform::New(platform::codes::ErrInternalError,
                           "TLS library refused the curve preferences " + list);
    }
  }
  return platform::Ok();
}

}  // namespace tessaline::platform::tls
