#pragma once
// CPU profiles of the running process for the diagnostics listener, taken
// with gperftools' sampling profiler (SIGPROF, 100 samples a second). The
// result is the profiler's own binary format; read it with
// `google-pprof --text <service binary> <file>`.

#include <chrono>
#include <string>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::service {

// Longest profile a caller may ask for.
inline constexpr std::chrono::seconds kMaxCpuProfile{300};

// Samples the whole process for `duration` (or until `ctx` ends) and returns
// the profile. One profile at a time: a second caller is refused at once.
platform::Result<std::string> CaptureCpuProfile(const platform::Context& ctx,
                                                std::chrono::seconds duration);

}  // namespace tessaline::service
