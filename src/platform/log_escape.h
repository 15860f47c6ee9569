#pragma once
// Text helpers of the log line format.

#include <string>
#include <string_view>

namespace tessaline::platform::clog {

// Appends `text` in double quotes: '"' and '\' get a backslash, control and
// other non-printable characters become \n, \t, \xNN, \uNNNN or \UNNNNNNNN,
// bytes that are not UTF-8 become \xNN; printable characters stay as they are.
void AppendQuoted(std::string& out, std::string_view text);

// The qualified name in a compiler's function signature:
// "void ns::Foo<int>::Bar(int) const" -> "ns::Foo<int>::Bar".
std::string_view QualifiedFunctionName(std::string_view signature);

}  // namespace tessaline::platform::clog
