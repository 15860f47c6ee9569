#pragma once
// The process's own figures, read from /proc when asked: what the
// diagnostics pages show and the standard process metrics of /metrics
// (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds, process_threads), with tessaline_build_info
// naming the running build. Nothing is kept between scrapes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/metrics.h"

namespace tessaline::service {

// The fields of a /proc/<pid>/stat (or task stat) line after the command
// name, which may hold blanks and parentheses itself: [0] is the state,
// [11] utime and [12] stime in clock ticks, [17] the threads, [19] the
// start time in ticks after boot, [20] the virtual size in bytes, [21] the
// resident pages.
std::vector<std::string> StatFields(std::string_view stat);

struct ProcStat {
  double cpuSeconds = 0;      // user and system
  double startAfterBoot = 0;  // seconds
  double virtualBytes = 0;
  double residentBytes = 0;
  double threads = 0;
};
// A stat line read with the clock-tick rate and page size given; nothing
// when it is cut short or a number does not parse.
std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize);

// The boot time (seconds since the epoch) from /proc/stat's "btime" line.
std::optional<double> ParseBootTime(std::string_view procStat);

// The metric families above, read now from /proc/self (and /proc/stat for
// the boot time); a figure that cannot be read is left out.
std::vector<platform::metrics::SampledFamily> ProcessMetrics();

// What the running program was built from: the project's version and the
// commit (`git describe --always --dirty`, or the version outside a
// checkout), as the program's --version prints them.
struct BuildDescription {
  std::string version;
  std::string commit;
};

// tessaline_build_info{version,commit} 1.
platform::metrics::SampledFamily BuildInfoMetric(const BuildDescription& build);

// The whole text of a file under /proc ("" when it cannot be read).
std::string ReadProcFile(const std::string& path);
// The names in a directory, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace tessaline::service
