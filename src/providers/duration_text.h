#pragma once
// Durations in log lines, written the way the product's other services write
// them: "1.5s", "250ms", "12.345µs", "1m30s", "2h0m0s", "0s".

#include <chrono>
#include <string>

namespace tessaline::providers {

std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tessaline::providers
