#pragma once
// Reading result cells into C++ values, with the conversions both drivers
// need: integers of any width from integer or decimal-text cells (range
// checked), text and byte strings from any non-NULL cell, NullTime from time
// cells, std::optional<T> for columns that may be NULL.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "src/db/null_time.h"
#include "src/db/value.h"
#include "src/platform/result.h"

namespace tessaline::db {

platform::Status ScanInto(const Value& v, std::int64_t& out);
platform::Status ScanInto(const Value& v, std::uint64_t& out);
platform::Status ScanInto(const Value& v, double& out);
platform::Status ScanInto(const Value& v, bool& out);
platform::Status ScanInto(const Value& v, std::string& out);
platform::Status ScanInto(const Value& v, Bytes& out);
platform::Status ScanInto(const Value& v, NullTime& out);

// Narrower integers go through the 64-bit readers with a range check.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 8) platform::Status
    ScanInto(const Value& v, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide wide = 0;
  platform::Status s = ScanInto(v, wide);
  if (!s.ok()) return s;
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return platform::ErrorT::Plain("converting value " + ValueText(v) + ": value out of range");
  }
  out = static_cast<T>(wide);
  return platform::Ok();
}

template <class T>
platform::Status ScanInto(const Value& v, std::optional<T>& out) {
  if (IsNull(v)) {
    out.reset();
    return platform::Ok();
  }
  T inner{};
  platform::Status s = ScanInto(v, inner);
  if (!s.ok()) return s;
  out = std::move(inner);
  return platform::Ok();
}

}  // namespace tessaline::db
