#pragma once
// The exit statuses of tessaline-agent, which a script can act on, and how a
// failure comes to have one. A failure that ends a run is an ErrorT: plain
// (status 1), or coded with one of the codes below, which the transfers give
// it from the last answer they met.

#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "tools/agent/retry.h"

namespace tessaline::agent {

enum class Exit : int {
  kDone = 0,
  kFailed = 1,
  kUsage = 2,
  kRefused = 3,      // the service refused the token (401, 403)
  kNotFound = 4,     // a chunk or the manifest does not exist
  kUnavailable = 5,  // busy or unreachable past the retries (503, 429, no connection)
  kInterrupted = 130,
};

inline constexpr std::string_view kUsageCode = "AgentUsage";
inline constexpr std::string_view kRefusedCode = "AgentTokenRefused";
inline constexpr std::string_view kNotFoundCode = "AgentNotFound";
inline constexpr std::string_view kUnavailableCode = "AgentServiceUnavailable";
inline constexpr std::string_view kInterruptedCode = "AgentInterrupted";

// A failure that ends the run with `status`; its Message() is `text`.
platform::ErrorT Failure(Exit status, std::string text);
Exit ExitOf(const platform::ErrorT& e);
// The status a request's last attempt leaves the run with, once it is not
// tried again.
Exit ExitForOutcome(const Outcome& o);

// The table of statuses, for --help.
std::string ExitStatusHelp();

}  // namespace tessaline::agent
