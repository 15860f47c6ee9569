#pragma once
// Queue<T>: a singly linked first-in-first-out list, not safe for concurrent
// use; its owner serialises every call (the worker pool's dispatcher keeps its
// pending tasks in one and is the only thread that touches it).
//
//   Queue<std::shared_ptr<Task>> q;
//   q.EnqueueTUnsafe(task);
//   for (auto [v, c] = q.NextItem(nullptr); v != nullptr; std::tie(v, c) = q.NextItem(c)) ...
//   std::optional<std::shared_ptr<Task>> head = q.DequeueTUnsafe();

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tessaline::platform {

template <class T>
class Queue {
  struct Element {
    T value;
    std::unique_ptr<Element> next;
  };

 public:
  // A position in the list for NextItem; nullptr means "before the head".
  using Cursor = const Element*;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Init(); }

  // Empties the list.
  void Init() {
    // One element at a time: letting head_ go would free the chain
    // recursively, one stack frame per element.
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    size_ = 0;
  }

  std::int64_t Len() const { return size_; }

  // Appends at the tail.
  void EnqueueTUnsafe(T value) {
    auto element = std::make_unique<Element>(Element{std::move(value), nullptr});
    Element* added = element.get();
    if (tail_ == nullptr) {
      head_ = std::move(element);
    } else {
      tail_->next = std::move(element);
    }
    tail_ = added;
    ++size_;
  }

  // Removes and returns the head; nullopt when the list is empty.
  std::optional<T> DequeueTUnsafe() {
    if (!head_) return std::nullopt;
    std::unique_ptr<Element> first = std::move(head_);
    head_ = std::move(first->next);
    if (!head_) tail_ = nullptr;
    --size_;
    return std::optional<T>(std::move(first->value));
  }

  // The value after `cursor` (the head when `cursor` is nullptr) and the
  // cursor to pass next time; {nullptr, nullptr} past the end. The list must
  // not change during a walk.
  std::pair<const T*, Cursor> NextItem(Cursor cursor) const {
    const Element* next = cursor == nullptr ? head_.get() : cursor->next.get();
    if (next == nullptr) return {nullptr, nullptr};
    return {&next->value, next};
  }

 private:
  std::int64_t size_ = 0;
  std::unique_ptr<Element> head_;
  Element* tail_ = nullptr;  // the last element, owned through head_'s chain
};

}  // namespace tessaline::platform
