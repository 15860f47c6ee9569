/*
 * Works on files under /proc, opened afresh on each call; failure shows only in the return value.
 */
#include "bench/proc_memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tessaline::bench {
namespace {

std::string ProcPath(pid_t pid, const char* file) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

}  // namespace

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in(ProcPath(pid, "status"));
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // The colon in the key stops a match on a longer field name.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

bool ResetPeak(pid_t pid) {
  // "5" resets the peak resident size (see proc(5), clear_refs).
  std::ofstream out(ProcPath(pid, "clear_refs"));
  out << "5";
  // Pushes the buffered write to the kernel, so a refusal shows in the returned stream state.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace tessaline::bench
