// Resident-memory figures of a process from /proc, for the benchmarks that
// print a peak: reset the peak (VmHWM) to the current resident size, run
// the work, then read VmHWM and subtract the resident size from before.
#pragma once

#include <sys/types.h>

namespace tessaline::bench {

// A "Vm...:" field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0
// is this process. -1 when the field cannot be read.
long StatusKiB(pid_t pid, const char* field);

// Resets the process's peak resident size (VmHWM) to its current resident
// size through /proc/<pid>/clear_refs; false when the kernel refused.
bool ResetPeak(pid_t pid);

}  // namespace tessaline::bench
