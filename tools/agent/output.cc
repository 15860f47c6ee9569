/*
 * Prints the results and messages of a command, as text for people or as one JSON object per line.
 * Notes and errors go to standard error and the final result to standard output, so a script can
 * read the result by itself. Output's printing methods all end in Line, whose lock keeps lines
 * from different threads apart.
 */
#include "tools/agent/output.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/agent/exit_status.h"

namespace tessaline::agent {

std::string JsonLine(std::string_view key, std::string_view text) {
  nlohmann::ordered_json j = {{std::string(key), std::string(text)}};
  // Paths and messages may hold bytes that are not UTF-8; the replace handler substitutes them,
  // where the default would throw. The indent of -1 keeps the object on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view ResultName(int exitStatus) {
  switch (static_cast<Exit>(exitStatus)) {
    case Exit::kDone:
      return "done";
    case Exit::kUsage:
      return "usage";
    case Exit::kRefused:
      return "refused";
    case Exit::kNotFound:
      return "not found";
    case Exit::kUnavailable:
      return "unavailable";
    case Exit::kInterrupted:
      return "interrupted";
    // A status that matches none of the cases above also ends up here.
    default:
      return "failed";
  }
}

std::string JsonResult(std::string_view command, const Summary* done, std::uint64_t retries,
                       int exitStatus, const std::string& error) {
  nlohmann::ordered_json j;
  j["command"] = std::string(command);
  j["result"] = std::string(ResultName(exitStatus));
  j["exit"] = exitStatus;
  // Without a summary the counts are written as 0, so the keys are there after a failure too.
  j["bytes"] = done != nullptr ? done->bytes : 0;
  j["chunks"] = done != nullptr ? done->chunks : 0;
  j["seconds"] = done != nullptr ? done->seconds : 0.0;
  j["retries"] = retries;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Output::Line(std::FILE* to, const std::string& text) {
  std::lock_guard lock(mu_);
  std::fprintf(to, "%s\n", text.c_str());
  std::fflush(to);
}

void Output::Note(const std::string& text) {
  if (mode_.verbosity == Verbosity::kQuiet) return;
  Line(stderr, mode_.json ? JsonLine("note", text) : text);
}

void Output::Error(const std::string& text) {
  // Unlike Note, this prints in quiet mode as well.
  Line(stderr, mode_.json ? JsonLine("error", text) : "error: " + text);
}

void Output::Finished(std::string_view command, const std::string& what, const Summary* done,
                      std::uint64_t retries, int exitStatus, const std::string& error,
                      bool withRate) {
  // In JSON mode the result line is printed even when quiet or after a failure; the text summary
  // needs a success and is left out when quiet.
  if (mode_.json) {
    Line(stdout, JsonResult(command, done, retries, exitStatus, error));
    return;
  }
  if (done != nullptr && mode_.verbosity != Verbosity::kQuiet) {
    Line(stdout, SummaryLine(what, *done, withRate));
  }
}

}  // namespace tessaline::agent
