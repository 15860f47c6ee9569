/*
 * Turns text such as "1m30s" into signed nanoseconds by consuming the view from the front, one
 * number and its unit at a time, and summing the parts in an unsigned total. The sign is taken off
 * first and applied only at the end, so the loop works on magnitudes. Whole digits stay in integer
 * arithmetic; only a fraction passes through double.
 */
#include "src/rest/duration.h"

#include <cstdint>

namespace tessaline::rest {
namespace {

// 2^63 is the magnitude of INT64_MIN and one more than the largest positive count, so it is
// acceptable only with a minus sign.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  // No unit is zero nanoseconds long, so 0 can stand for an unknown one.
  return 0;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes too,
  // while "00" still needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) return std::nullopt;
    // Whole part.
    std::uint64_t whole = 0;
    bool haveWhole = false;
    while (!s.empty() && IsDigit(s.front())) {
      if (whole > (kLimit - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s.front() - '0');
      if (whole > kLimit - 1) return std::nullopt;
      haveWhole = true;
      s.remove_prefix(1);
    }
    // Fraction: digits past what fits are dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool haveFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && IsDigit(s.front())) {
        haveFraction = true;
        if (!overflow) {
          if (fraction > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s.front() - '0');
            if (next > kLimit) {
              overflow = true;
            } else {
              fraction = next;
              // For "1.25h" this ends with fraction 25 and scale 100, which adds 25 * (3.6e12 /
              // 100) = 9e11 ns to the whole hour.
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!haveWhole && !haveFraction) return std::nullopt;
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    std::uint64_t unit = UnitNanoseconds(s.substr(0, unitLength));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(unitLength);
    // Dividing the limit keeps the product below from wrapping: for "h" the quotient is 2562047,
    // so "2562048h" is refused here.
    if (whole > kLimit / unit) return std::nullopt;
    whole *= unit;
    if (fraction > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return std::nullopt;
    }
    total += whole;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    // +2^63 does not fit in int64_t, so this value cannot be reached by negating.
    if (total == kLimit) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace tessaline::rest
