#pragma once
// Chan<T>: a first-in-first-out channel between threads.
//
//   Chan<Result<ChunkId>> results(1);        // buffered, one slot
//   Chan<int> handoff(0);                    // rendezvous
//   Chan<Event> events(kUnbounded);          // never blocks a sender
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the
// value. Capacity N holds up to N values before Send blocks; kUnbounded never
// blocks a sender. Close() ends the channel: senders (waiting or new) get
// false, receivers drain what is buffered and then get nullopt. Values are
// received in the order they were sent, and blocked senders and receivers are
// served in the order they started waiting.
//
// A channel is shared by reference (typically through a shared_ptr); it is
// neither copyable nor movable. Every operation is safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "src/platform/context.h"

namespace tessaline::platform {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken by a receiver. False when the
  // channel is closed (before or while waiting); the value is then dropped.
  bool Send(T value) { return SendImpl(nullptr, std::move(value)); }
  // As Send, but also gives up (false) when `ctx` is done first.
  bool Send(const Context& ctx, T value) { return SendImpl(&ctx, std::move(value)); }

  // Sends only if that needs no waiting: a receiver is waiting or the buffer
  // has room. `value` is moved from only when this returns true.
  bool TrySend(T&& value) {
    std::lock_guard lock(mu_);
    return !closed_ && Deliver(value);
  }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Blocks until a value arrives; nullopt once the channel is closed and its
  // buffer is empty.
  std::optional<T> Recv() { return RecvImpl(nullptr); }
  // As Recv, but also returns nullopt when `ctx` is done first; tell the two
  // apart with ctx.Err(). A value that arrived is returned even if `ctx` became
  // done at the same moment.
  std::optional<T> Recv(const Context& ctx) { return RecvImpl(&ctx); }

  // Receives only if a value is buffered or a sender is waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return Take();
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (RecvWaiter* r : recvq_) r->cv.notify_one();
    for (SendWaiter* s : sendq_) s->cv.notify_one();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Values buffered now (always 0 for a rendezvous channel).
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }
  // Threads blocked in Send or Recv now.
  std::size_t WaitingSenders() const {
    std::lock_guard lock(mu_);
    return sendq_.size();
  }
  std::size_t WaitingReceivers() const {
    std::lock_guard lock(mu_);
    return recvq_.size();
  }

 private:
  // Each blocked thread waits on its own condition variable, so a hand-off
  // wakes exactly the thread it is meant for.
  struct RecvWaiter {
    std::condition_variable cv;
    std::optional<T> slot;  // filled by the sender that serves this receiver
  };
  struct SendWaiter {
    std::condition_variable cv;
    T* item = nullptr;  // taken by the receiver that serves this sender
    bool taken = false;
  };

  // With the lock held: hands `value` to the first waiting receiver or puts it
  // in the buffer. False (value untouched) when neither is possible.
  bool Deliver(T& value) {
    if (!recvq_.empty()) {
      RecvWaiter* r = recvq_.front();
      recvq_.pop_front();
      r->slot.emplace(std::move(value));
      r->cv.notify_one();
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // With the lock held: the next value from the buffer or from the first
  // waiting sender. A closed rendezvous channel hands nothing over any more.
  std::optional<T> Take() {
    if (!buf_.empty()) {
      std::optional<T> value(std::move(buf_.front()));
      buf_.pop_front();
      // The first blocked sender moves into the freed slot, keeping the order.
      if (!sendq_.empty() && !closed_) {
        SendWaiter* s = sendq_.front();
        sendq_.pop_front();
        buf_.push_back(std::move(*s->item));
        s->taken = true;
        s->cv.notify_one();
      }
      return value;
    }
    if (!sendq_.empty() && !closed_) {
      SendWaiter* s = sendq_.front();
      sendq_.pop_front();
      std::optional<T> value(std::move(*s->item));
      s->taken = true;
      s->cv.notify_one();
      return value;
    }
    return std::nullopt;
  }

  template <class Waiter>
  CancelCallback WakeOnCancel(const Context* ctx, Waiter& waiter) {
    if (ctx == nullptr) return CancelCallback();
    return ctx->OnCancel([this, &waiter] {
      std::lock_guard lock(mu_);
      waiter.cv.notify_one();
    });
  }

  template <class Pred>
  static void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const Context* ctx, Pred done) {
    std::optional<Context::Clock::time_point> deadline;
    if (ctx != nullptr) deadline = ctx->Deadline();
    if (deadline) {
      cv.wait_until(lock, *deadline, done);
    } else {
      cv.wait(lock, done);
    }
  }

  bool SendImpl(const Context* ctx, T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (Deliver(value)) return true;
      if (ctx != nullptr && ctx->Done()) return false;
    }
    // Declared in this order so that the lock goes first, then the callback
    // registration (which waits for a running callback), then the waiter.
    SendWaiter waiter;
    waiter.item = &value;
    CancelCallback wake = WakeOnCancel(ctx, waiter);
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (Deliver(value)) return true;
    sendq_.push_back(&waiter);
    Wait(waiter.cv, lock, ctx,
         [&] { return waiter.taken || closed_ || (ctx != nullptr && ctx->Done()); });
    if (waiter.taken) return true;
    std::erase(sendq_, &waiter);
    return false;
  }

  std::optional<T> RecvImpl(const Context* ctx) {
    {
      std::lock_guard lock(mu_);
      if (std::optional<T> value = Take()) return value;
      if (closed_ || (ctx != nullptr && ctx->Done())) return std::nullopt;
    }
    RecvWaiter waiter;
    CancelCallback wake = WakeOnCancel(ctx, waiter);
    std::unique_lock lock(mu_);
    if (std::optional<T> value = Take()) return value;
    if (closed_) return std::nullopt;
    recvq_.push_back(&waiter);
    Wait(waiter.cv, lock, ctx,
         [&] { return waiter.slot.has_value() || closed_ || (ctx != nullptr && ctx->Done()); });
    if (waiter.slot) return std::move(waiter.slot);
    std::erase(recvq_, &waiter);
    return std::nullopt;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> buf_;
  std::deque<RecvWaiter*> recvq_;  // receivers waiting, only while buf_ is empty
  std::deque<SendWaiter*> sendq_;  // senders waiting, only while buf_ is full
  bool closed_ = false;
};

}  // namespace tessaline::platform
