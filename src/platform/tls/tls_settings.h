#pragma once
// Site-wide TLS settings: every TLS endpoint of the service, client or server,
// takes its protocol-version range (and a listener its curve preferences) from
// one small file, so an administrator can raise the minimum version for all
// services of the host in one place. The file is read afresh each time a TLS
// configuration is built; an edited file takes effect at the next connection.
//
// File format, one setting per line, surrounding blanks ignored, "#" comments:
//   min_version=TLS12        (TLS10, TLS11, TLS12, TLS13; case-sensitive)
//   max_version=TLS13
//   X25519                   (X25519, P256, P384, P521; accumulate in order)

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::platform::tls {

// The default location of the settings file. TESSALINE_TLS_CONFIG overrides it.
inline constexpr std::string_view kTLSConfigPath = "/etc/opt/quorra/orv/tls.config";

// Protocol versions as on the wire (0x0303 is TLS 1.2) and TLS named groups.
inline constexpr std::uint16_t kTLS10 = 0x0301;
inline constexpr std::uint16_t kTLS11 = 0x0302;
inline constexpr std::uint16_t kTLS12 = 0x0303;
inline constexpr std::uint16_t kTLS13 = 0x0304;
inline constexpr std::uint16_t kGroupX25519 = 29;
inline constexpr std::uint16_t kGroupSecp256r1 = 23;
inline constexpr std::uint16_t kGroupSecp384r1 = 24;
inline constexpr std::uint16_t kGroupSecp521r1 = 25;

struct TLSSettings {
  std::uint16_t minVersion = kTLS12;
  std::uint16_t maxVersion = kTLS13;
  std::vector<std::uint16_t> groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};

  bool operator==(const TLSSettings&) const = default;
};

// The settings for `role`. Every caller passes "server", which selects the
// settings file; an unknown role gets the defaults. Never fails: an unreadable
// file or an unrecognised line falls back to the defaults for what it would
// have set.
TLSSettings readTLSConfig(std::string_view role);

// The same from an explicit file.
TLSSettings ReadTLSConfigFile(const std::string& path);
// The same from the file's text.
TLSSettings ParseTLSConfig(std::string_view text);

// The settings file in force: TESSALINE_TLS_CONFIG when set, else the default.
std::string TLSConfigPath();

// Applies the version range (and, when `withGroups`, the curve preferences) to
// an OpenSSL context. Fails when OpenSSL refuses a value.
platform::Status ApplyTLSSettings(const TLSSettings& settings, SSL_CTX* ctx, bool withGroups);

// The groups as OpenSSL's list syntax, e.g. "X25519:P-256:P-384".
std::string OpenSSLGroupList(const std::vector<std::uint16_t>& groups);

}  // namespace tessaline::platform::tls
