/*
 * Renders values and argument lists as debug text, choosing each value's form by the type the
 * variant holds.
 */
#include "src/db/value.h"

#include <fmt/format.h>

#include "src/db/null_time.h"

namespace tessaline::db {

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      // Byte strings print as their numbers, never as their content: they
      // hold secrets and keys.
      return fmt::format("[{} bytes]", b.data.size());
    }
    std::string operator()(TimePoint t) const { return FormatDBTime(t) + " +0000 UTC"; }
  };
  // Each alternative of Value needs an overload that accepts it, or this call does not compile.
  return std::visit(Visitor{}, v);
}

std::string ArgsText(const Args& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The space goes before every element but the first, so an empty list gives "[]" and a null
    // followed by 7 gives "[<nil> 7]".
    if (i > 0) out += ' ';
    out += ValueText(args[i]);
  }
  out += ']';
  return out;
}

}  // namespace tessaline::db
