#include "src/platform/buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/platform/error_codes.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)TrimBufPool(); }
  void TearDown() override {
    SetBufPoolCeiling(0);
    (void)TrimBufPool();
  }
};

// A buffer taken again after use has the full length, whatever length its
// last holder set.
class BufferReuseTest : public BufferPoolTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BufferReuseTest, ReturnedBufferComesBackAtFullLength) {
  PooledBuffer buf = GetBufFromPool();
  ASSERT_TRUE(buf.has_storage());
  EXPECT_EQ(buf.size(), 5242880u);
  ASSERT_TRUE(buf.resize(GetParam()));
  EXPECT_EQ(buf.size(), GetParam());
  const std::uint8_t* storage = buf.data();
  buf.data()[0] = 0xAB;

  PutBufBackInPool(std::move(buf));
  EXPECT_FALSE(buf.has_storage());  // NOLINT(bugprone-use-after-move): the handle is empty
  EXPECT_EQ(IdleBufCount(), 1u);

  PooledBuffer again = GetBufFromPool();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 5242880u);
  EXPECT_EQ(again.span().size(), 5242880u);
  EXPECT_EQ(IdleBufCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LastLengths, BufferReuseTest,
                         ::testing::Values(0u, 1u, 4194304u, 5242880u));

TEST_F(BufferPoolTest, LengthCannotExceedTheBuffer) {
  PooledBuffer buf = GetBufFromPool();
  ASSERT_TRUE(buf.resize(100));
  EXPECT_FALSE(buf.resize(5242881));
  EXPECT_EQ(buf.size(), 100u);
  PooledBuffer empty;
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_FALSE(empty.resize(1));
  EXPECT_TRUE(empty.resize(0));
}

// Whoever holds the buffer last returns it, by hand or by letting it go; a
// moved-from handle returns nothing.
TEST_F(BufferPoolTest, EveryBufferIsReturnedExactlyOnce) {
  {
    PooledBuffer a = GetBufFromPool();
    PooledBuffer b = std::move(a);
    PooledBuffer c = GetBufFromPool();
    c = std::move(b);  // c's own buffer goes back now
    EXPECT_EQ(IdleBufCount(), 1u);
  }
  EXPECT_EQ(IdleBufCount(), 2u);
  PutBufBackInPool(PooledBuffer());
  EXPECT_EQ(IdleBufCount(), 2u);
}

// Idle buffers are kept whatever their number (encrypting downloads hold two
// each, and a cap below what the traffic needs freed and allocated buffers
// on every turn), until they have stayed idle for their lifetime.
TEST_F(BufferPoolTest, IdleBuffersStayUntilTheyAgeAndCanBeReleased) {
  constexpr std::size_t kMany = 150;
  const auto before = std::chrono::steady_clock::now();
  {
    std::vector<PooledBuffer> held;
    for (std::size_t i = 0; i < kMany; ++i) held.push_back(GetBufFromPool());
  }
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(IdleBufCount(), kMany);
  EXPECT_EQ(ReleaseAgedBufs(before + kIdleChunkBufLifetime - 1ms), 0u);
  EXPECT_EQ(IdleBufCount(), kMany);
  EXPECT_EQ(ReleaseAgedBufs(after + kIdleChunkBufLifetime), kMany);
  EXPECT_EQ(IdleBufCount(), 0u);
  EXPECT_EQ(LiveBufCount(), 0u);

  { PooledBuffer one = GetBufFromPool(); }
  EXPECT_EQ(TrimBufPool(), 1u);
  EXPECT_EQ(IdleBufCount(), 0u);
}

// A buffer is never handed to two holders at once.
TEST_F(BufferPoolTest, ConcurrentHoldersNeverShareABuffer) {
  std::mutex mu;
  std::set<const std::uint8_t*> inUse;
  bool shared = false;
  std::latch go(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 300; ++i) {
        PooledBuffer buf = GetBufFromPool();
        {
          std::lock_guard lock(mu);
          if (!inUse.insert(buf.data()).second) shared = true;
        }
        buf.data()[i] = 1;
        {
          std::lock_guard lock(mu);
          inUse.erase(buf.data());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(IdleBufCount(), 4u);
}

// At the ceiling no buffer is allocated: a taker with a context gives up with
// ErrServiceBusy when the context ends, and one without waits until a holder
// gives a buffer back.
TEST_F(BufferPoolTest, CeilingBoundsTheBuffersThatExist) {
  SetBufPoolCeiling(2);
  std::vector<PooledBuffer> held;
  for (int i = 0; i < 2; ++i) {
    auto buf = GetBufFromPool(Context().WithTimeout(std::chrono::seconds(5)));
    ASSERT_TRUE(buf.ok());
    held.push_back(std::move(*buf));
  }
  EXPECT_EQ(LiveBufCount(), 2u);

  struct Case {
    const char* name;
    Context ctx;
  } cases[] = {
      {"deadline", Context().WithTimeout(std::chrono::milliseconds(50))},
      {"already expired", Context().WithTimeout(std::chrono::nanoseconds(0))},
  };
  for (const Case& c : cases) {
    auto refused = GetBufFromPool(c.ctx);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_TRUE(refused.error().Is(codes::ErrServiceBusy)) << c.name;
    EXPECT_EQ(refused.error().Code().GetHTTPError(), 503) << c.name;
  }
  Context cancelled = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled.Cancel();
  });
  EXPECT_FALSE(GetBufFromPool(cancelled).ok());
  canceller.join();
  EXPECT_EQ(LiveBufCount(), 2u);

  // A waiter without a limit gets the buffer that comes back.
  const std::uint8_t* first = held[0].data();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PutBufBackInPool(std::move(held[0]));
  });
  PooledBuffer waited = GetBufFromPool();
  giver.join();
  EXPECT_EQ(waited.data(), first);
  EXPECT_EQ(LiveBufCount(), 2u);
}

// Lowering the ceiling below what exists frees idle buffers at once and lent
// ones as they come back, so the pool shrinks to the new ceiling.
TEST_F(BufferPoolTest, LoweredCeilingShrinksThePool) {
  std::vector<PooledBuffer> held;
  for (int i = 0; i < 4; ++i) held.push_back(GetBufFromPool());
  PutBufBackInPool(std::move(held.back()));
  held.pop_back();
  EXPECT_EQ(LiveBufCount(), 4u);
  SetBufPoolCeiling(2);
  EXPECT_EQ(LiveBufCount(), 3u);
  EXPECT_EQ(IdleBufCount(), 0u);
  held.clear();
  EXPECT_EQ(LiveBufCount(), 2u);
  EXPECT_EQ(IdleBufCount(), 2u);
}

// Many takers against a small ceiling: each gets a buffer in turn, no more
// than the ceiling ever exist, and none is shared.
TEST_F(BufferPoolTest, TakersQueueAtTheCeiling) {
  constexpr std::size_t kCeiling = 3;
  SetBufPoolCeiling(kCeiling);
  std::mutex mu;
  std::set<const std::uint8_t*> inUse;
  std::size_t most = 0;
  bool shared = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        PooledBuffer buf = GetBufFromPool();
        std::lock_guard lock(mu);
        if (!inUse.insert(buf.data()).second) shared = true;
        most = std::max(most, LiveBufCount());
        inUse.erase(buf.data());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(most, kCeiling);
}

}  // namespace
}  // namespace tessaline::platform
