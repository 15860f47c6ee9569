#pragma once
// What the command families of tessaline-admin share: quiet logging, reading
// a secret without putting it on the command line, failing with a message.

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

}  // namespace tessaline::tools
