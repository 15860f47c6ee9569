#pragma once
// CPU profiles of the running process for the diagnostics listener, taken
// with gperftools' sampling profiler (SIGPROF, 100 samples a second). The
// result is the profiler's own binary format; read it with
// `google-pprof --text <service binary> <file>`. A build configured with
// -DTESSALINE_CPU_PROFILER=OFF has no profiler: every profile is refused.

#include <chrono>
#include <string>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::service {

// Whether this build carries the profiler.
bool CpuProfilerBuiltIn();

// Longest profile a caller may ask for.
inline constexpr std::chrono::seconds kMaxCpuProfile{300};

// Samples the whole process for `duration` (or until `ctx` ends) and returns
// the profile. One profile at a time: a second caller is refused at once.
// Without the profiler, a valid duration is refused as an internal error.
platform::Result<std::string> CaptureCpuProfile(const platform::Context& ctx,
                                                std::chrono::seconds duration);

}  // namespace tessaline::service
