#pragma once
// What the benches' mains share: the log level of the layers they drive, and
// the sizes given on the command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/platform/log.h"

namespace tessaline::bench {

// The layers under test log at `level` and above (their lines would
// otherwise bury the figures, or cost what is being measured).
inline void LogAt(std::string level) {
  platform::clog::SetLevelSource(
      [level = std::move(level)]() -> platform::Result<platform::clog::LevelWatch> {
        return platform::clog::LevelWatch{level, nullptr};
      });
  platform::clog::ClogInit();
}

// The sizes given as arguments, or `fallback` when there are none. An
// argument that is not a positive number ends the program.
inline std::vector<long> SizesFromArgs(int argc, char** argv, std::vector<long> fallback) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || n <= 0) {
      std::fprintf(stderr, "%s: not a positive number: %s\n", argv[0], argv[i]);
      std::exit(2);
    }
    sizes.push_back(n);
  }
  return sizes.empty() ? fallback : sizes;
}

}  // namespace tessaline::bench
