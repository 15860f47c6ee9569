#pragma once
// Values that travel between the journals and a database driver: the
// arguments bound to a statement's placeholders and the cells of a result row.
//
// Arguments are always bound, never spliced into statement text. Text and
// binary arguments are told apart because both dialects bind them differently
// (a VARBINARY column wants bytes, an NVARCHAR column wants text).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessaline::db {

// A point in time with microsecond resolution; always an instant (UTC based),
// never a wall-clock reading of some zone.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The zero time of the records: 0001-01-01 00:00:00 UTC, the value the
// product's other services read as "no time" and write for a time not set.
inline constexpr TimePoint kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// A byte string bound as binary data.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One argument or one result cell. Results never hold Bytes: both text and
// binary columns arrive as std::string.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Bytes,
                           TimePoint>;

using Args = std::vector<Value>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Converts one C++ argument into a Value.
inline Value ToValue(std::nullptr_t) { return Value(); }
inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(bool b) { return Value(std::int64_t{b ? 1 : 0}); }
inline Value ToValue(std::string_view s) { return Value(std::string(s)); }
inline Value ToValue(const std::string& s) { return Value(s); }
inline Value ToValue(std::string&& s) { return Value(std::move(s)); }
inline Value ToValue(const char* s) { return Value(std::string(s)); }
inline Value ToValue(Bytes b) { return Value(std::move(b)); }
inline Value ToValue(TimePoint t) { return Value(t); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value ToValue(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else {
    return Value(static_cast<std::uint64_t>(v));
  }
}
template <class T>
requires std::is_floating_point_v<T> Value ToValue(T v) { return Value(static_cast<double>(v)); }
template <class T>
Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Value();
}

// MakeArgs(a, b, c): the arguments of one statement, in placeholder order.
template <class... T>
Args MakeArgs(T&&... values) {
  Args args;
  args.reserve(sizeof...(T));
  (args.push_back(ToValue(std::forward<T>(values))), ...);
  return args;
}

// The text of a value as it appears in debug lines ("[a 1 2]" for a list).
std::string ValueText(const Value& v);
std::string ArgsText(const Args& args);

}  // namespace tessaline::db
