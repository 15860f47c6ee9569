/*
 * Writes a duration in the largest fitting unit below a second, and as hours, minutes and seconds
 * from there on.
 */
#include "src/providers/duration_text.h"

#include <cstdint>

namespace tessaline::providers {

namespace {

// "whole" or "whole.frac" for value / 10^digits, trailing zeros dropped.
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the zeros the number lost: 1050 with 3 digits leaves 50, padded to "050", trimmed to
  // "05", giving "1.05".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t v = duration.count();
  if (v == 0) return "0s";
  const std::string sign = v < 0 ? "-" : "";
  // Negating after the cast to unsigned keeps the most negative count defined, which has no
  // positive int64 counterpart.
  const std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Decimal(u, 3) + "\u00b5s";
  if (u < 1000000000) return sign + Decimal(u, 6) + "ms";
  const std::uint64_t secs = u / 1000000000;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = (secs / 60) % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // 90.5 s leaves 30 s and 500000000 ns here, so the text ends as "1m30.5s".
  out += Decimal((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  return out;
}

}  // namespace tessaline::providers
