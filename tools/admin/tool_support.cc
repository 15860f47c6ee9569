#include "tools/admin/tool_support.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "src/platform/log.h"

namespace tessaline::tools {

void InitToolLogging() {
  namespace clog = platform::clog;
  clog::SetLevelSource([]() -> platform::Result<clog::LevelWatch> {
    return clog::LevelWatch{"error", nullptr};
  });
  clog::ClogInit();
}

std::string ReadSecretFromStdin() {
  std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // One "\n" goes, then one "\r": "pw\r\n" gives "pw", while "pw\n\n" keeps one "\n".
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  return data;
}

platform::Result<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::ErrorT::Plain(path + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Fail(const platform::ErrorT& err) { Fail(err.Error()); }

void Fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  throw CLI::RuntimeError(kStatusFailed);
}

std::string ExitStatusHelp() {
  return "Exit status: 0 done, 1 the command failed, 2 a usage error (the command line does\n"
         "not parse: unknown or missing arguments, values out of range).\n";
}

int ExitStatus(const CLI::App& app, const CLI::ParseError& e, std::ostream& out,
               std::ostream& err) {
  const int code = app.exit(e, out, err);
  if (code == 0) return 0;
  // Only Fail throws a RuntimeError: the command ran and failed.
  if (dynamic_cast<const CLI::RuntimeError*>(&e) != nullptr) return code;
  return kStatusUsage;
}

}  // namespace tessaline::tools
