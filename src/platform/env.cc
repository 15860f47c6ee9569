/*
 * Copies each environment value into its own string at once, so callers keep no pointer into the
 * environment.
 */
#include "src/platform/env.h"

#include <cstdlib>

namespace tessaline::platform {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string GetEnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // The null test must come first: reading *value for an unset name would dereference null.
  return value == nullptr || *value == '\0' ? std::string(fallback) : std::string(value);
}

}  // namespace tessaline::platform
