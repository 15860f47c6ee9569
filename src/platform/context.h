#pragma once
// Context: the deadline, the cancellation and the immutable request values
// that travel down a call chain (handler -> cloud layer -> pool -> provider).
//
//   Context ctx = Context().WithTimeout(180s).WithValue(TaskKey::kProvider, provider);
//   if (ctx.Sleep(backoff) != ContextErr::kNone) return;   // interrupted
//   CancelCallback close = ctx.OnCancel([&] { socket.Close(); });
//
// A Context is a small value (two shared pointers); copies share the cancel
// state, so cancelling one copy cancels them all. WithCancel, WithDeadline and
// WithTimeout open a new cancel scope below the current one: cancelling the
// parent cancels the child, never the other way round, and the child's
// deadline is the earlier of its own and its parent's. WithValue adds a value
// and stays in the current cancel scope.
//
// The default-constructed Context is the background: no deadline, no values,
// never done. It has no cancel scope of its own, so Cancel() on it does
// nothing; take WithCancel() to get something that can be cancelled.
//
// All operations are safe to call from any thread.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace tessaline::platform {

// Why a context is done.
enum class ContextErr {
  kNone = 0,
  kCanceled,
  kDeadlineExceeded,
};

// "context canceled", "context deadline exceeded", or "" for kNone.
std::string_view ContextErrText(ContextErr err);

// A key for Context values: an enumerator or an integer. Keys of different
// enum types never match, so two modules may both use small integers (the
// task keys 1, 2, 4, ...; the request keys) without colliding.
class ContextKey {
 public:
  template <class K>
  requires(std::is_enum_v<K> || std::is_integral_v<K>)
      ContextKey(K key)  // NOLINT: implicit so that callers pass the enumerator itself
      : type_(&typeid(K)), id_(static_cast<std::int64_t>(key)) {}

  bool operator==(const ContextKey& other) const {
    return id_ == other.id_ && *type_ == *other.type_;
  }

 private:
  const std::type_info* type_;
  std::int64_t id_;
};

namespace detail {
struct CancelState;
struct ValueNode;
// The deadlines the timer thread holds: those of live scopes that have a
// callback and whose deadline has not passed yet (for tests).
std::size_t ArmedDeadlines();
}  // namespace detail

// Registration of a cancel callback. Destroying it (or Reset) deregisters the
// callback; if the callback is running on another thread at that moment, the
// destructor waits for it to return, so whatever it touches may be destroyed
// right after. Move-only.
class [[nodiscard]] CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Reset(); }

  void Reset();

 private:
  friend class Context;
  CancelCallback(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context.
  Context() = default;

  // A child in a new cancel scope.
  Context WithCancel() const;
  // A child in a new cancel scope that is done at `deadline` (or at the
  // parent's deadline, when that is earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that also holds `value` under `key`; a later WithValue with the
  // same key hides this one in its own descendants only.
  Context WithValue(ContextKey key, std::any value) const;

  // Cancels this context's cancel scope and every scope below it: waiters
  // return, callbacks run (on the calling thread), Err() says kCanceled. No
  // effect on a context that is already done, or on the background.
  void Cancel() const;

  // kNone while the context is live. A passed deadline reads as
  // kDeadlineExceeded at once, even before its callbacks have run.
  ContextErr Err() const;
  bool Done() const { return Err() != ContextErr::kNone; }
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by this context or its nearest ancestor that
  // has one, or nullptr. The pointer lives as long as any copy of this context.
  const std::any* Value(ContextKey key) const;
  // The value under `key` if it holds a T, else nullptr.
  template <class T>
  const T* ValueAs(ContextKey key) const {
    const std::any* value = Value(key);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }

  // Interruptible waits. Each returns kNone when the time has passed with the
  // context still live, or the reason the context became done first. On the
  // background they are plain sleeps.
  ContextErr WaitUntil(Clock::time_point until) const;
  ContextErr WaitFor(Clock::duration duration) const;
  ContextErr Sleep(Clock::duration duration) const { return WaitFor(duration); }

  // Calls `callback` once when the context becomes done (cancelled, or its
  // deadline passes), on the thread that cancels it or on the deadline timer's
  // thread; keep it short and non-blocking (close a socket, notify a waiter).
  // When the context is already done, runs it at once on this thread and
  // returns an empty registration. On the background it never runs.
  CancelCallback OnCancel(std::function<void()> callback) const;

 private:
  Context(std::shared_ptr<detail::CancelState> cancel,
          std::shared_ptr<const detail::ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}

  Context NewScope(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

}  // namespace tessaline::platform
