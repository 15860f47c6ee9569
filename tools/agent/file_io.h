#pragma once
// The file reads and errors the agent's commands share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/platform/result.h"

namespace tessaline::agent {

// "PATH: <errno's text>" for the call that just failed on `path`.
platform::ErrorT PathError(const std::string& path);

// Reads up to `want` bytes of `fd` into `into` (resized to what was read):
// fewer only at the end of the file or stream. `path` names it in a failure.
platform::Result<std::size_t> ReadUpTo(int fd, std::vector<std::uint8_t>& into, std::size_t want,
                                       const std::string& path);

}  // namespace tessaline::agent
