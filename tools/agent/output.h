#pragma once
// What the agent prints, for people or for programs.
//
//   people (default): notes and errors as lines on standard error, one
//     summary line per finished command on standard output;
//   -q: errors only (no notes, no summary, no progress bar);
//   -v: also a note per chunk stored or fetched;
//   --json: one JSON object per finished command on standard output
//     {"command", "result", "exit", "bytes", "chunks", "seconds", "retries"
//      [, "error"]}, and every note or error as a JSON line on standard
//     error ({"note": "..."} or {"error": "..."}); no progress bar.
//
// Sizes are bytes, rates MiB/s (2^20 bytes per second), times seconds.

#include <cstdint>
#include <mutex>
#include <string>

#include "src/platform/error.h"
#include "tools/agent/transfer.h"

namespace tessaline::agent {

enum class Verbosity { kQuiet, kNormal, kVerbose };

struct OutputMode {
  Verbosity verbosity = Verbosity::kNormal;
  bool json = false;
};

// The texts, built apart from printing so they can be checked alone.
std::string JsonLine(std::string_view key, std::string_view text);
std::string JsonResult(std::string_view command, const Summary* done, std::uint64_t retries,
                       int exitStatus, const std::string& error);
// "done", "failed", "usage", "refused", "not found", "unavailable",
// "interrupted".
std::string_view ResultName(int exitStatus);

class Output {
 public:
  explicit Output(OutputMode mode) : mode_(mode) {}

  bool Verbose() const { return mode_.verbosity == Verbosity::kVerbose; }
  bool ProgressAllowed() const { return !mode_.json && mode_.verbosity != Verbosity::kQuiet; }

  // A note (suppressed by -q), an error (always), on standard error.
  void Note(const std::string& text);
  void Error(const std::string& text);
  // The end of a command: its summary line, or its JSON object. `done` is
  // null when it failed; `error` then says why (already printed as an error
  // for people).
  void Finished(std::string_view command, const std::string& what, const Summary* done,
                std::uint64_t retries, int exitStatus, const std::string& error, bool withRate);

 private:
  void Line(std::FILE* to, const std::string& text);
  const OutputMode mode_;
  std::mutex mu_;
};

}  // namespace tessaline::agent
