#pragma once
// ASCII text helpers shared by every layer: lower-casing, trimming and
// case-insensitive comparison. Protocol names (HTTP headers, settings keys,
// log levels) are ASCII, so these never consult the locale: "I" always
// lower-cases to "i", whatever the process's locale says.

#include <string>
#include <string_view>

namespace tessaline::platform {

// The characters isspace() accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Blanks inside a line: HTTP's optional white space.
inline constexpr std::string_view kBlanks = " \t";

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `s` with A-Z mapped to a-z.
std::string ToLower(std::string_view s);

// `s` without the leading and trailing characters that are in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = kAsciiSpace);

// Whether `a` and `b` are equal when A-Z and a-z are not told apart.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix`, A-Z and a-z not told apart.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace tessaline::platform
