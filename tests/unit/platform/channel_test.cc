#include "src/platform/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

// A rendezvous channel buffers nothing: a send with nobody receiving does not
// complete, and leaves nothing behind.
TEST(ChanTest, RendezvousSendCompletesOnlyWithAReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.Send(Context().WithTimeout(10ms), 2));
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_EQ(ch.Len(), 0u);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  EXPECT_TRUE(ch.Send(3));  // returns once the receiver has it
  receiver.join();
  EXPECT_EQ(got, 3);
}

TEST(ChanTest, TrySendToAWaitingReceiverHandsOver) {
  Chan<std::string> ch(0);
  std::string value = "chunk";
  // With nobody waiting it fails and leaves the value alone.
  EXPECT_FALSE(ch.TrySend(std::move(value)));
  EXPECT_EQ(value, "chunk");
  std::optional<std::string> got;
  std::thread receiver([&] { got = ch.Recv(); });
  while (ch.WaitingReceivers() == 0) std::this_thread::yield();
  EXPECT_TRUE(ch.TrySend(std::move(value)));
  receiver.join();
  EXPECT_EQ(got, "chunk");
}

TEST(ChanTest, BufferedChannelHoldsUpToItsCapacityInOrder) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(Context().WithTimeout(5ms), 3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, UnboundedChannelNeverBlocksASender) {
  Chan<int> ch(kUnbounded);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Len(), 100000u);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(ch.TryRecv(), i);
}

TEST(ChanTest, CloseLetsReceiversDrainThenEnds) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
}

// Close wakes everyone blocked: receivers get nothing, senders get false and
// their values are not delivered.
struct BlockedCase {
  const char* name;
  std::size_t capacity;
  bool sender;  // a blocked sender (full buffer) rather than a blocked receiver
};

class ChanCloseTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(ChanCloseTest, CloseWakesBlockedThreads) {
  const BlockedCase c = GetParam();
  Chan<int> ch(c.capacity);
  for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(ch.Send(static_cast<int>(i)));
  const std::size_t buffered = ch.Len();
  std::atomic<bool> result = true;
  std::thread blocked([&] { result = c.sender ? ch.Send(99) : ch.Recv().has_value(); });
  while (ch.WaitingSenders() + ch.WaitingReceivers() == 0) std::this_thread::yield();
  ch.Close();
  blocked.join();
  EXPECT_FALSE(result);
  // The buffer still holds exactly what was sent before; 99 never arrives.
  EXPECT_EQ(ch.Len(), buffered);
  for (std::size_t i = 0; i < buffered; ++i) EXPECT_EQ(ch.Recv(), static_cast<int>(i));
  EXPECT_FALSE(ch.Recv().has_value());
}

INSTANTIATE_TEST_SUITE_P(Blocked, ChanCloseTest,
                         ::testing::Values(BlockedCase{"RendezvousReceiver", 0, false},
                                           BlockedCase{"RendezvousSender", 0, true},
                                           BlockedCase{"FullBufferSender", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChanTest, ReceiveWithContextReturnsOnCancelOrDeadline) {
  Chan<int> ch(0);
  {
    Context ctx = Context().WithCancel();
    std::thread canceller([&] { ctx.Cancel(); });
    // No deadline: only the cancel can end this wait.
    EXPECT_FALSE(ch.Recv(ctx).has_value());
    canceller.join();
    EXPECT_EQ(ctx.Err(), ContextErr::kCanceled);
  }
  {
    Context ctx = Context().WithTimeout(20ms);
    EXPECT_FALSE(ch.Recv(ctx).has_value());
    EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
  }
  {
    Context ctx = Context().WithCancel();
    ctx.Cancel();
    EXPECT_FALSE(ch.Recv(ctx).has_value());
    EXPECT_FALSE(ch.Send(ctx, 1));
  }
  // A value already there is taken even with a live context.
  Chan<int> buffered(1);
  ASSERT_TRUE(buffered.Send(5));
  EXPECT_EQ(buffered.Recv(Context().WithCancel()), 5);
}

TEST(ChanTest, SendWithContextGivesUpOnCancel) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  Context ctx = Context().WithCancel();
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(ch.Send(ctx, 2));
  canceller.join();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

// Many senders and receivers: every value arrives exactly once, and the values
// of each sender arrive in the order it sent them.
class ChanStressTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChanStressTest, EveryValueArrivesOnceAndInEachSendersOrder) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 3000;
  Chan<int> ch(GetParam());
  std::vector<std::vector<int>> received(kReceivers);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      while (std::optional<int> v = ch.Recv()) received[r].push_back(*v);
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send(s * kPerSender + i));
    });
  }
  for (auto& t : senders) t.join();
  ch.Close();
  for (auto& t : threads) t.join();

  std::vector<int> all;
  for (const auto& mine : received) {
    // Within one receiver, each sender's values are increasing.
    std::vector<int> last(kSenders, -1);
    for (int v : mine) {
      EXPECT_GT(v, last[v / kPerSender]);
      last[v / kPerSender] = v;
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kSenders * kPerSender);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanStressTest, ::testing::Values(0, 1, 16, kUnbounded));

}  // namespace
}  // namespace tessaline::platform
