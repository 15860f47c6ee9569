#pragma once
// Result<T>: a value or the coded error that prevented it. Failures are values
// throughout the tree; no exception crosses a module boundary.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/platform/error.h"

namespace tessaline::platform {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, ErrorT>, "a Result cannot hold an error as value");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ErrorT error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on a successful result.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on a failed result.
  const ErrorT& error() const& { return std::get<1>(v_); }
  ErrorT&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ErrorT> v_;
};

// Result<void>: success, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ErrorT error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const ErrorT& error() const& { return *err_; }
  ErrorT&& error() && { return std::move(*err_); }

 private:
  std::optional<ErrorT> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace tessaline::platform
