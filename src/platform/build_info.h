#pragma once
// What this build is: the project's version and the commit it was built from
// (`git describe --always --dirty` when built in a git checkout, else the
// version again). Only build_info.cc sees the generated header, so a new
// commit recompiles one small file.

#include <string_view>

namespace tessaline::platform {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace tessaline::platform
