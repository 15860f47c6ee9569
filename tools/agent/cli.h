#pragma once
// The agent's command line: the commands, their arguments and the shared
// flags, which may stand before or after the command's name and arguments
// (`put FILE --tier 1 --url U` and `--url U put FILE --tier 1` are one
// command line). Kept apart from main so it can be checked alone.

#include <cstdint>
#include <optional>
#include <string>

#include "tools/agent/transfer.h"

namespace tessaline::agent {

enum class Verb { kPut, kGet, kRm, kVerify };

struct CommandLine {
  Verb verb = Verb::kPut;
  // Shared flags.
  std::string url;
  std::string token;
  std::string tokenFile;
  int concurrency = 8;
  int retries = 3;
  bool noProgress = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  double timeoutSeconds = 120;
  double connectTimeoutSeconds = 10;
  std::uint64_t bwlimit = 0;  // bytes per second, 0: none
  // put
  PutArgs put;
  // get and rm
  std::string manifestPath;
  std::string outPath;
  std::string filePath;  // verify: the local file, or empty
  bool now = false;
};

// Parses the arguments into `out`. Nothing when the command is to run; the
// exit status to end with when parsing ended the run: 0 after --help or
// --version (printed on standard output), 2 after a usage error (printed on
// standard error).
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& out);

}  // namespace tessaline::agent
