#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaline::platform {

// Code -> generic message. Lookup is exact and case-sensitive.
const std::unordered_map<std::string_view, std::string>& ErrorMessageTable();

}  // namespace tessaline::platform
