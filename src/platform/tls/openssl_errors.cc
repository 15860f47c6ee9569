/*
 * Drains the calling thread's error queue, oldest entry first, so that a later failure is not
 * reported with stale entries.
 */
#include "src/platform/tls/openssl_errors.h"

#include <openssl/err.h>

namespace tessaline::platform::tls {

std::string DrainOpenSSLErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace tessaline::platform::tls
