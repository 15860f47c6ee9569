/*
 * Reads a whole file into memory in binary mode, so line endings and zero bytes arrive unchanged.
 */
#include "src/platform/file_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/platform/error.h"

namespace tessaline::platform {

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorT::Plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts nothing, which sets failbit on text but not on in, so the result is an
  // empty string and no error.
  text << in.rdbuf();
  if (in.bad()) return ErrorT::Plain(fmt::format("read {}: failed", path));
  return text.str();
}

}  // namespace tessaline::platform
