#pragma once
// Whole small files as text (configuration files, certificate bundles).

#include <string>

#include "src/platform/result.h"

namespace tessaline::platform {

// The bytes of the file at `path`. A file that cannot be opened or read is a
// plain error "open <path>: <reason>" or "read <path>: failed".
Result<std::string> ReadFileText(const std::string& path);

}  // namespace tessaline::platform
