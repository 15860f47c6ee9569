#pragma once
// Durations written as the "timeout" request parameter: an optional sign,
// then one or more decimal numbers, each with an optional fraction and a unit
// "ns", "us", "ms", "s", "m" or "h" ("1m30s", "1.5h", "-2ms"); a plain "0" is
// allowed. Values past about 292 years do not parse.

#include <chrono>
#include <optional>
#include <string_view>

namespace tessaline::rest {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tessaline::rest
