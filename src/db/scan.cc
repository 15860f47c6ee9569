/*
 * Converts one result cell, a variant, into a C++ value by testing which alternative it holds. The
 * numeric readers take number cells that fit, or text that parses in full, and report the rest as
 * errors. The bool reader goes through the int64 one and the Bytes reader through the string one,
 * so a change to either carries over.
 */
#include "src/db/scan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tessaline::db {
namespace {

using platform::ErrorT;
using platform::Ok;
using platform::Status;

ErrorT NullError(std::string_view type) {
  return ErrorT::Plain(fmt::format("converting NULL to {} is unsupported", type));
}

ErrorT ConvertError(const Value& v, std::string_view type) {
  return ErrorT::Plain(
      fmt::format("converting driver value \"{}\" to a {}: invalid syntax", ValueText(v), type));
}

// Succeeds only if the number fits T and uses up the whole string: "12abc" stops at 'a' and fails,
// though out already holds 12, so out counts only on true. Leading spaces or a '+' fail too.
template <class T>
bool ParseNumber(const std::string& s, T& out) {
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

Status ScanInto(const Value& v, std::int64_t& out) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out = *i;
    return Ok();
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    // The limit is cast to unsigned to keep the comparison unsigned; 9223372036854775808 is the
    // first value refused.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ConvertError(v, "int64");
    }
    out = static_cast<std::int64_t>(*u);
    return Ok();
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (ParseNumber(*s, out)) return Ok();
    return ConvertError(v, "int64");
  }
  if (IsNull(v)) return NullError("int64");
  return ConvertError(v, "int64");
}

Status ScanInto(const Value& v, std::uint64_t& out) {
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out = *u;
    return Ok();
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // Must precede the cast, which would turn -1 into 18446744073709551615.
    if (*i < 0) return ConvertError(v, "uint64");
    out = static_cast<std::uint64_t>(*i);
    return Ok();
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (ParseNumber(*s, out)) return Ok();
    return ConvertError(v, "uint64");
  }
  if (IsNull(v)) return NullError("uint64");
  return ConvertError(v, "uint64");
}

Status ScanInto(const Value& v, double& out) {
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return Ok();
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // Magnitudes above 2^53 may round: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(*i);
    return Ok();
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out = static_cast<double>(*u);
    return Ok();
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (ParseNumber(*s, out)) return Ok();
    return ConvertError(v, "float64");
  }
  if (IsNull(v)) return NullError("float64");
  return ConvertError(v, "float64");
}

Status ScanInto(const Value& v, bool& out) {
  // Text "0" gives false and "2" true, but the word "true" fails, with an error naming int64.
  std::int64_t i = 0;
  Status s = ScanInto(v, i);
  if (!s.ok()) return s;
  out = i != 0;
  return Ok();
}

Status ScanInto(const Value& v, std::string& out) {
  // std::visit needs a matching overload for each alternative of Value, or this won't compile.
  struct Visitor {
    std::string& out;
    Status operator()(std::monostate) const { return NullError("string"); }
    Status operator()(std::int64_t i) const {
      out = fmt::format("{}", i);
      return Ok();
    }
    Status operator()(std::uint64_t u) const {
      out = fmt::format("{}", u);
      return Ok();
    }
    Status operator()(double d) const {
      out = fmt::format("{}", d);
      return Ok();
    }
    Status operator()(const std::string& s) const {
      out = s;
      return Ok();
    }
    Status operator()(const Bytes& b) const {
      out = b.data;
      return Ok();
    }
    Status operator()(TimePoint t) const {
      out = FormatRFC3339(t);
      return Ok();
    }
  };
  return std::visit(Visitor{out}, v);
}

// A NULL cell therefore yields the error worded for "string".
Status ScanInto(const Value& v, Bytes& out) { return ScanInto(v, out.data); }

Status ScanInto(const Value& v, NullTime& out) { return out.Scan(v); }

}  // namespace tessaline::db
