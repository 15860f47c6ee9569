#pragma once
// What the command families of tessaline-admin share: quiet logging, reading
// a secret without putting it on the command line, failing with a message.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "src/platform/result.h"

namespace tessaline::tools {

// Log lines go to standard output like the service's; the tool keeps them at
// error level so that what a command prints stays readable.
void InitToolLogging();

// The whole of standard input, without one trailing line end.
std::string ReadSecretFromStdin();

// A whole file, raw.
platform::Result<std::string> ReadFileBytes(const std::string& path);

// Prints "error: <text>" on standard error and throws CLI::RuntimeError(1),
// which ends the program with status 1.
[[noreturn]] void Fail(const platform::ErrorT& err);
[[noreturn]] void Fail(const std::string& text);

// The exit statuses, as the agent has them too: a command that failed ends
// with 1 (Fail), a command line that does not parse with 2, whatever number
// CLI11 gives its error; --help and --version with 0.
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;

// The lines --help shows for the statuses above.
std::string ExitStatusHelp();

// What the program exits with after `e` ended parsing; prints what CLI11
// prints for it (the help, the version, or the usage error) on out or err.
int ExitStatus(const CLI::App& app, const CLI::ParseError& e, std::ostream& out = std::cout,
               std::ostream& err = std::cerr);

}  // namespace tessaline::tools
