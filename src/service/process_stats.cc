/*
 * Turns text from /proc into numbers and then into metric families. Reading and parsing are kept
 * apart: the readers fetch a whole file or directory and give back an empty result on failure,
 * while the parsers take text with the tick rate and page size as arguments. ProcessMetrics joins
 * the two, and whatever could not be read or parsed drops its family from the result instead of
 * reporting a zero. Besides the tick rate, page size and boot time, which are kept from the first
 * call, nothing is shared between calls.
 */
#include "src/service/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tessaline::service {
namespace {

using platform::metrics::Sample;
using platform::metrics::SampledFamily;
using platform::metrics::Type;

// The whole text has to be the number: "42" gives 42, while "42 kB", " 42" and "" give nothing.
std::optional<double> Number(std::string_view text) {
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

SampledFamily Gauge(std::string name, std::string help, double value, Type type = Type::kGauge) {
  return SampledFamily{std::move(name), std::move(help), type, {Sample{{}, value}}};
}

// The soft limit on descriptors, as the kernel enforces it; nothing when
// unlimited.
std::optional<double> MaxOpenFiles() {
  rlimit limit{};
  // RLIM_INFINITY is a marker, not a count; cast to double it would read as an enormous limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

std::vector<std::string> StatFields(std::string_view stat) {
  std::vector<std::string> fields;
  // The command name ends at the last ')': it may hold ')' itself.
  const std::size_t close = stat.rfind(')');
  // Too few fields is how the caller learns of a malformed line, since ParseProcStat checks the
  // count. For "7 (a) b) S 1" the cut falls after "b)", giving "S" and "1".
  if (close == std::string_view::npos) return fields;
  std::istringstream in{std::string(stat.substr(close + 1))};
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize) {
  const std::vector<std::string> fields = StatFields(stat);
  // 21 is the highest index read below, so 22 fields are needed. The tick rate is a divisor and
  // must be above zero.
  if (fields.size() <= 21 || ticksPerSecond <= 0) return std::nullopt;
  const auto utime = Number(fields[11]);
  const auto stime = Number(fields[12]);
  const auto threads = Number(fields[17]);
  const auto start = Number(fields[19]);
  const auto vsize = Number(fields[20]);
  const auto rss = Number(fields[21]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  const auto ticks = static_cast<double>(ticksPerSecond);
  ProcStat out;
  // With 100 ticks a second, utime 250 and stime 50 make 3 seconds.
  out.cpuSeconds = (*utime + *stime) / ticks;
  out.startAfterBoot = *start / ticks;
  out.virtualBytes = *vsize;
  out.residentBytes = *rss * static_cast<double>(pageSize);
  out.threads = *threads;
  return out;
}

std::optional<double> ParseBootTime(std::string_view procStat) {
  std::istringstream in{std::string(procStat)};
  std::string line;
  while (std::getline(in, line)) {
    // The blank in the prefix makes it six characters long, so the rest of "btime 1700000000"
    // starts at the digit.
    if (line.rfind("btime ", 0) == 0) return Number(line.substr(6));
  }
  return std::nullopt;
}

std::vector<SampledFamily> ProcessMetrics() {
  // Function statics are set once, even under concurrent scrapes. That also holds for a boot time
  // that could not be read: the start time then stays out of later scrapes too.
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  // The boot time does not change while the process runs.
  static const std::optional<double> boot = ParseBootTime(ReadProcFile("/proc/stat"));
  std::vector<SampledFamily> out;
  if (auto stat = ParseProcStat(ReadProcFile("/proc/self/stat"), ticks, page)) {
    out.push_back(Gauge("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                        stat->cpuSeconds, Type::kCounter));
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        stat->residentBytes));
    out.push_back(
        Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", stat->virtualBytes));
    out.push_back(Gauge("process_threads", "Threads of the process.", stat->threads));
    // The stat line counts from boot, so an epoch time needs both files: boot at 1700000000 and a
    // start 50.25 seconds later give 1700000050.25.
    if (boot) {
      out.push_back(Gauge("process_start_time_seconds",
                          "Start time of the process since the Unix epoch in seconds.",
                          *boot + stat->startAfterBoot));
    }
  }
  // The listing's own descriptor is among the names.
  const std::vector<std::string> fds = ListDir("/proc/self/fd");
  // An unreadable directory also lists as empty, and subtracting 1 from an unsigned zero would
  // wrap round. Four names mean three descriptors in use.
  if (!fds.empty()) {
    out.push_back(
        Gauge("process_open_fds", "Open file descriptors.", static_cast<double>(fds.size() - 1)));
  }
  if (auto max = MaxOpenFiles()) {
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", *max));
  }
  return out;
}

SampledFamily BuildInfoMetric(const BuildDescription& build) {
  return SampledFamily{"tessaline_build_info",
                       "The running build: its version and commit (always 1).",
                       Type::kGauge,
                       {Sample{{{"version", build.version}, {"commit", build.commit}}, 1}}};
}

}  // namespace tessaline::service
