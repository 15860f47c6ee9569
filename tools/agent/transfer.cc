#include "tools/agent/transfer.h"

#include <fmt/format.h>

namespace tessaline::agent {

std::string SummaryLine(const std::string& what, const Summary& s, bool withRate) {
  std::string line =
      fmt::format("{}: {} bytes in {} chunks, {:.3f} s", what, s.bytes, s.chunks, s.seconds);
  if (withRate) {
    const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / (1 << 20) / s.seconds : 0;
    line += fmt::format(", {:.1f} MiB/s", rate);
  }
  return line;
}

}  // namespace tessaline::agent
