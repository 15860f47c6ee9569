#pragma once
// The TLS version range as OpenSSL's process-wide default.
//
// Most TLS users of the service build their own OpenSSL context and set the
// range on it (ApplyTLSSettings). librdkafka builds its contexts itself and
// has no setting for the range; what it does honour is OpenSSL's own
// configuration, whose `system_default` section every new context takes.
// ApplyProcessTLSDefaults loads such a section with the range of the
// settings file, before the queue clients are made:
//
//   [system_default]  MinProtocol = TLSv1.3
//                     MaxProtocol = TLSv1.3
//
// The host's own `system_default` commands (from OPENSSL_CONF or OpenSSL's
// default configuration file) are kept, except the two versions, and so are
// the host's other named SSL sections. Contexts whose owner sets a range
// explicitly keep theirs.
//
// OpenSSL swaps these sections without a lock against contexts being made at
// the same moment, so the section is loaded only when its text changes: in
// the service, once, during start-up.

#include <string>
#include <string_view>

#include "src/platform/result.h"
#include "src/platform/tls/tls_settings.h"

namespace tessaline::platform::tls {

// OpenSSL's name of a protocol version ("TLSv1.2"); "" for an unknown one.
std::string_view OpenSSLProtocolName(std::uint16_t version);

// The configuration text loaded for `settings`, given the host's
// configuration text (may be empty). Selected by the application name
// kOpenSSLDefaultsApp.
inline constexpr std::string_view kOpenSSLDefaultsApp = "tessaline_tls";
platform::Result<std::string> OpenSSLDefaultsConfig(const TLSSettings& settings,
                                                    std::string_view hostConfig);

// Loads OpenSSLDefaultsConfig(settings, host configuration) into the process,
// unless the same text is already loaded.
platform::Status ApplyProcessTLSDefaults(const TLSSettings& settings);

}  // namespace tessaline::platform::tls
