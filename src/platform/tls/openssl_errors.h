#pragma once
// OpenSSL's thread-local error queue as one line of text, for the errors of
// every TLS and key operation.

#include <string>
#include <string_view>

namespace tessaline::platform::tls {

// The text of OpenSSL's error queue (emptied), entries joined by "; ", or
// `fallback` when it is empty.
std::string DrainOpenSSLErrors(std::string_view fallback);

}  // namespace tessaline::platform::tls
