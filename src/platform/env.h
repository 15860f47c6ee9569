#pragma once
// Reads of the process environment. The settings of the service and the
// tools come from the environment when they start; every read goes through
// these two calls so that "unset" and "set but empty" mean the same
// everywhere they should.

#include <string>
#include <string_view>

namespace tessaline::platform {

// The value of `name`; "" when it is unset.
std::string GetEnv(const char* name);

// The value of `name`; `fallback` when it is unset or empty.
std::string GetEnvOr(const char* name, std::string_view fallback);

}  // namespace tessaline::platform
