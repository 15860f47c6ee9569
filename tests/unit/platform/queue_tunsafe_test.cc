#include "src/platform/queue_tunsafe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tessaline::platform {
namespace {

template <class T>
std::vector<T> Walk(const Queue<T>& q) {
  std::vector<T> out;
  for (auto [v, c] = q.NextItem(nullptr); v != nullptr; std::tie(v, c) = q.NextItem(c)) {
    out.push_back(*v);
  }
  return out;
}

TEST(QueueTest, DequeuesInEnqueueOrderAndCountsItsElements) {
  Queue<std::string> q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  for (std::string s : {"a", "b", "c"}) q.EnqueueTUnsafe(s);
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.DequeueTUnsafe(), "a");
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"b", "c"}));
}

// Draining the list must clear the tail, or the next element would be linked
// behind one that is gone.
TEST(QueueTest, WorksAgainAfterBeingDrainedOrEmptied) {
  Queue<int> q;
  q.EnqueueTUnsafe(1);
  q.EnqueueTUnsafe(2);
  EXPECT_EQ(q.DequeueTUnsafe(), 1);
  EXPECT_EQ(q.DequeueTUnsafe(), 2);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  q.EnqueueTUnsafe(3);
  q.EnqueueTUnsafe(4);
  EXPECT_EQ(Walk(q), (std::vector<int>{3, 4}));

  q.Init();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.NextItem(nullptr).first, nullptr);
  q.EnqueueTUnsafe(5);
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.DequeueTUnsafe(), 5);
}

TEST(QueueTest, HoldsMoveOnlyValues) {
  Queue<std::unique_ptr<int>> q;
  q.EnqueueTUnsafe(std::make_unique<int>(7));
  std::optional<std::unique_ptr<int>> head = q.DequeueTUnsafe();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(**head, 7);
}

// A burst of millions of pending tasks must not overflow the stack when the
// list is emptied or destroyed.
TEST(QueueTest, LongListsAreFreedWithoutRecursion) {
  Queue<int> q;
  for (int i = 0; i < 2'000'000; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 2'000'000);
  q.Init();
  EXPECT_EQ(q.Len(), 0);
  for (int i = 0; i < 2'000'000; ++i) q.EnqueueTUnsafe(i);
}

}  // namespace
}  // namespace tessaline::platform
