// The process figures: the /proc/<pid>/stat and /proc/stat readers on lines
// of the kernel's format, and the families read from this very process,
// which must move as the process does (threads, descriptors).

#include "src/service/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tessaline::service {
namespace {

// A stat line of the kernel's form: pid, (comm), then fields 3 to 52.
std::string StatLine(const std::string& comm, const std::string& utime, const std::string& stime,
                     const std::string& threads, const std::string& start, const std::string& vsize,
                     const std::string& rss) {
  // Fields 3 .. 13 (state to majflt' neighbours), then 14 utime, 15 stime,
  // 16-19, 20 threads, 21, 22 starttime, 23 vsize, 24 rss, then the rest.
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " + utime + " " + stime +
         " 0 0 20 0 " + threads + " 0 " + start + " " + vsize + " " + rss +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0";
}

// One stat line and the outcome wanted from it. The expected figures are compared only when parses
// is true, so the failing cases leave them empty.
struct StatCase {
  const char* what;
  std::string line;
  bool parses;
  ProcStat expected;
};

// The command name may itself hold blanks and parentheses, so fields can be counted only from the
// last ")". In "a) b (c", stopping at the first ")" would shift the later fields and give wrong
// figures.
TEST(ProcessStatsTest, ParsesStatLinesWhateverTheCommandName) {
  const StatCase cases[] = {
      {"plain",
       StatLine("tessaline-data", "250", "150", "7", "12345", "104857600", "2560"),
       true,
       {4.0, 123.45, 104857600, 2560.0 * 4096, 7}},
      {"blanks and parentheses in the name",
       StatLine("a) b (c", "1", "0", "1", "100", "4096", "1"),
       true,
       {0.01, 1.0, 4096, 4096, 1}},
      {"cut short", "4242 (x) S 1 4242", false, {}},
      {"no command name",
       "4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",
       false,
       {}},
      {"a field that is no number", StatLine("x", "2x", "0", "1", "1", "1", "1"), false, {}},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.what);
    // 100 is the clock ticks per second and 4096 the page size. For the plain case, (250 + 150) /
    // 100 gives 4.0 CPU seconds, 12345 / 100 gives a start 123.45 seconds after boot, and 2560
    // pages * 4096 give 10485760 resident bytes. The virtual size is already in bytes and is not
    // scaled.
    const std::optional<ProcStat> got = ParseProcStat(c.line, 100, 4096);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->cpuSeconds, c.expected.cpuSeconds);
    EXPECT_DOUBLE_EQ(got->startAfterBoot, c.expected.startAfterBoot);
    EXPECT_DOUBLE_EQ(got->virtualBytes, c.expected.virtualBytes);
    EXPECT_DOUBLE_EQ(got->residentBytes, c.expected.residentBytes);
    EXPECT_DOUBLE_EQ(got->threads, c.expected.threads);
  }
}

TEST(ProcessStatsTest, ReadsTheBootTimeFromProcStat) {
  const std::string stat =
      "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 12 0 0\nctxt 99\n"
      "btime 1767225600\nprocesses 1234\n";
  // An exact comparison works here because a double holds whole numbers of this size without
  // rounding.
  EXPECT_EQ(ParseBootTime(stat), 1767225600.0);
  // A btime label with no number after it must give no value, just like a missing btime line, and
  // not a boot time of zero.
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtime\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\n"), std::nullopt);
}

std::map<std::string, platform::metrics::SampledFamily> ByName() {
  std::map<std::string, platform::metrics::SampledFamily> families;
  // The key is copied from f.name before the family is moved into the map. If two families had the
  // same name, only the first would be kept.
  for (auto& f : ProcessMetrics()) families.emplace(f.name, std::move(f));
  return families;
}

// Returns -1 when the family is missing or does not have exactly one sample. The real figures are
// never negative, so the lower-bound checks fail on it.
double Value(const std::map<std::string, platform::metrics::SampledFamily>& families,
             const std::string& name) {
  auto it = families.find(name);
  if (it == families.end() || it->second.samples.size() != 1) return -1;
  return it->second.samples[0].value;
}

TEST(ProcessStatsTest, FamiliesOfThisProcessFollowItsThreadsAndDescriptors) {
  using platform::metrics::Type;
  const auto before = ByName();
  const std::map<std::string, Type> expected = {
      {"process_cpu_seconds_total", Type::kCounter},
      {"process_resident_memory_bytes", Type::kGauge},
      {"process_virtual_memory_bytes", Type::kGauge},
      {"process_open_fds", Type::kGauge},
      {"process_max_fds", Type::kGauge},
      {"process_start_time_seconds", Type::kGauge},
      {"process_threads", Type::kGauge},
  };
  for (const auto& [name, type] : expected) {
    auto it = before.find(name);
    ASSERT_NE(it, before.end()) << name;
    EXPECT_EQ(it->second.type, type) << name;
    // A young process may not have used a clock tick of CPU yet.
    if (name == "process_cpu_seconds_total") {
      EXPECT_GE(Value(before, name), 0) << name;
    } else {
      EXPECT_GT(Value(before, name), 0) << name;
    }
  }
  // With all the expected names found above, equal sizes mean that no further family is present.
  EXPECT_EQ(before.size(), expected.size());

  // Started within the last hour (a test program is younger) and not later
  // than now.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack allows for rounding, since the kernel gives the boot time in whole seconds
  // and the process start in ticks.
  EXPECT_LE(Value(before, "process_start_time_seconds"), now + 1);
  EXPECT_GT(Value(before, "process_start_time_seconds"), now - 3600);
  // At least 1 MiB, which also catches a page count reported as bytes: 2560 pages left unscaled
  // would read as 2560, far below 1048576.
  EXPECT_GE(Value(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Value(before, "process_virtual_memory_bytes"),
            Value(before, "process_resident_memory_bytes"));
  EXPECT_LE(Value(before, "process_open_fds"), Value(before, "process_max_fds"));

  // Three descriptors and a thread more are seen at the next read.
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The thread only waits, so it stays alive and counted until done is set. It exists once the
  // constructor returns, so the next read needs no signal from it.
  std::thread extra([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  // Must be read while the descriptors are open and the thread is parked, that is before done is
  // set and the closes below.
  const auto during = ByName();
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that the wake-up cannot be lost. If the thread has not begun to wait
    // yet, the predicate sees done and it does not block at all.
    done = true;
  }
  cv.notify_all();
  extra.join();
  for (int fd : fds) ::close(fd);
  // Exact differences hold only if nothing else in the process opens descriptors or starts threads
  // between the two reads.
  EXPECT_EQ(Value(during, "process_open_fds"), Value(before, "process_open_fds") + 3);
  EXPECT_EQ(Value(during, "process_threads"), Value(before, "process_threads") + 1);

  // CPU spent shows within a few ticks.
  const double cpuBefore = Value(before, "process_cpu_seconds_total");
  // Volatile keeps the compiler from removing the loop, which would leave no CPU time to measure.
  volatile std::uint64_t spin = 0;
  double cpu = cpuBefore;
  // Ends as soon as the figure moves. At 100 ticks per second one tick is 0.01 seconds, so this is
  // normally quick; the ten-second limit turns a stuck counter into a failed check instead of a
  // hang.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       cpu <= cpuBefore && std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < 1000000; ++i) spin = spin + static_cast<std::uint64_t>(i);
    cpu = Value(ByName(), "process_cpu_seconds_total");
  }
  EXPECT_GT(cpu, cpuBefore);
}

// The sample's value is a constant 1, and the information is carried by its labels. The commit
// text must pass through unchanged, including the "-dirty" suffix.
TEST(ProcessStatsTest, BuildInfoNamesTheVersionAndTheCommit) {
  const platform::metrics::SampledFamily info =
      BuildInfoMetric({"1.2.3", "v1.2.2-4-gabc1234-dirty"});
  EXPECT_EQ(info.name, "tessaline_build_info");
  EXPECT_EQ(info.type, platform::metrics::Type::kGauge);
  ASSERT_EQ(info.samples.size(), 1u);
  EXPECT_EQ(info.samples[0].value, 1);
  EXPECT_EQ(
      info.samples[0].labels,
      (platform::metrics::Labels{{"version", "1.2.3"}, {"commit", "v1.2.2-4-gabc1234-dirty"}}));
}

}  // namespace
}  // namespace tessaline::service
