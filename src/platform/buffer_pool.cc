#include "src/platform/buffer_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/platform/heap_release.h"
#include "src/platform/metrics.h"

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct IdleBuf {
  std::unique_ptr<std::uint8_t[]> storage;
  Clock::time_point since;  // when it came back
};

struct FreeList {
  std::mutex mu;
  std::condition_variable returned;  // a buffer came back or was freed
  // Guarded by mu: the idle buffers (most recent last, so the oldest are
  // at the front), the buffers that exist (lent and idle), the ceiling on
  // them (0: none), and whether the thread that frees aged buffers runs.
  std::deque<IdleBuf> idle;
  std::size_t live = 0;
  std::size_t ceiling = 0;
  bool releaserStarted = false;

  bool AtCeiling() const { return ceiling != 0 && live >= ceiling; }
};

// Never destroyed: buffers held by objects with static storage may come back
// during exit, after any function-local static would have died.
std::vector<metrics::SampledFamily> SampleMetrics(FreeList& pool) {
  std::size_t live = 0;
  std::size_t idle = 0;
  {
    std::lock_guard lock(pool.mu);
    live = pool.live;
    idle = pool.idle.size();
  }
  return {
      {"tessaline_buffer_pool_buffers",
       "Chunk buffers that exist, lent and idle.",
       metrics::Type::kGauge,
       {{{}, static_cast<double>(live)}}},
      {"tessaline_buffer_pool_buffers_in_use",
       "Chunk buffers lent out.",
       metrics::Type::kGauge,
       {{{}, static_cast<double>(live - idle)}}},
      {"tessaline_buffer_pool_bytes",
       "Bytes held by the chunk buffers that exist.",
       metrics::Type::kGauge,
       {{{}, static_cast<double>(live * kChunkBufSize)}}},
  };
}

FreeList& Pool() {
  alignas(FreeList) static unsigned char storage[sizeof(FreeList)];
  static FreeList* pool = ::new (storage) FreeList();
  // Like the pool itself, never removed.
  alignas(metrics::SourceHandle) static unsigned char handle[sizeof(metrics::SourceHandle)];
  [[maybe_unused]] static auto* source =
      ::new (handle) metrics::SourceHandle(metrics::AddSource([] { return SampleMetrics(*pool); }));
  return *pool;
}

// Takes the buffers idle since before `cutoff` off the list.
std::vector<std::unique_ptr<std::uint8_t[]>> TakeAged(FreeList& pool, Clock::time_point cutoff) {
  std::vector<std::unique_ptr<std::uint8_t[]>> aged;
  std::lock_guard lock(pool.mu);
  while (!pool.idle.empty() && pool.idle.front().since <= cutoff) {
    aged.push_back(std::move(pool.idle.front().storage));
    pool.idle.pop_front();
    --pool.live;
  }
  return aged;
}

// The thread that frees aged buffers, every half lifetime, for as long as
// the process runs (the pool is never destroyed, so it can outlive main).
void StartReleaser() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kIdleChunkBufLifetime / 2);
      (void)ReleaseAgedBufs(Clock::now());
    }
  }).detach();
}

}  // namespace

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    GiveBack();
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { GiveBack(); }

bool PooledBuffer::resize(std::size_t n) {
  if (n > capacity()) return false;
  size_ = n;
  return true;
}

void PooledBuffer::GiveBack() {
  size_ = 0;
  if (!storage_) return;
  std::unique_ptr<std::uint8_t[]> storage = std::move(storage_);
  FreeList& pool = Pool();
  bool startReleaser = false;
  {
    std::lock_guard lock(pool.mu);
    if (pool.ceiling == 0 || pool.live <= pool.ceiling) {
      pool.idle.push_back({std::move(storage), Clock::now()});
      startReleaser = !std::exchange(pool.releaserStarted, true);
    } else {
      // The ceiling was lowered below what exists: this buffer is freed
      // (below, outside the lock).
      --pool.live;
    }
  }
  pool.returned.notify_one();
  if (startReleaser) StartReleaser();
}

namespace {

// Takes an idle buffer or reserves room for a new one; false at the ceiling.
// Called with pool.mu held.
bool TakeLocked(FreeList& pool, std::unique_ptr<std::uint8_t[]>& storage) {
  if (!pool.idle.empty()) {
    storage = std::move(pool.idle.back().storage);
    pool.idle.pop_back();
    return true;
  }
  if (pool.AtCeiling()) return false;
  ++pool.live;
  return true;
}

// Allocates when TakeLocked reserved room rather than finding a buffer.
std::unique_ptr<std::uint8_t[]> Finish(FreeList& pool, std::unique_ptr<std::uint8_t[]> storage) {
  if (!storage) {
    try {
      // Left uninitialised: every user writes before it reads.
      storage = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBufSize);
    } catch (...) {
      {
        std::lock_guard lock(pool.mu);
        --pool.live;
      }
      pool.returned.notify_one();
      throw;
    }
  }
  return storage;
}

}  // namespace

PooledBuffer GetBufFromPool() {
  FreeList& pool = Pool();
  std::unique_ptr<std::uint8_t[]> storage;
  {
    std::unique_lock lock(pool.mu);
    pool.returned.wait(lock, [&] { return TakeLocked(pool, storage); });
  }
  return PooledBuffer(Finish(pool, std::move(storage)));
}

Result<PooledBuffer> GetBufFromPool(const Context& ctx) {
  FreeList& pool = Pool();
  std::unique_ptr<std::uint8_t[]> storage;
  {
    std::unique_lock lock(pool.mu);
    if (TakeLocked(pool, storage)) {
      lock.unlock();
      return PooledBuffer(Finish(pool, std::move(storage)));
    }
  }
  // At the ceiling: wait for a buffer, or for the context to end. The
  // callback takes the lock so that its wake-up cannot fall between a
  // waiter's check and its wait.
  CancelCallback wake = ctx.OnCancel([&pool] {
    { std::lock_guard lock(pool.mu); }
    pool.returned.notify_all();
  });
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  {
    std::unique_lock lock(pool.mu);
    for (;;) {
      if (TakeLocked(pool, storage)) break;
      if (ctx.Done()) {
        return New(codes::ErrServiceBusy, "No chunk buffer came free in time: " +
                                              std::to_string(pool.ceiling) + " buffers are in use");
      }
      if (deadline) {
        pool.returned.wait_until(lock, *deadline);
      } else {
        pool.returned.wait(lock);
      }
    }
  }
  wake.Reset();
  return PooledBuffer(Finish(pool, std::move(storage)));
}

void PutBufBackInPool(PooledBuffer buf) { buf.GiveBack(); }

std::size_t TrimBufPool() {
  FreeList& pool = Pool();
  const std::size_t freed = TakeAged(pool, Clock::time_point::max()).size();
  pool.returned.notify_all();
  return freed;
}

std::size_t ReleaseAgedBufs(Clock::time_point now) {
  FreeList& pool = Pool();
  const std::size_t freed = TakeAged(pool, now - kIdleChunkBufLifetime).size();
  if (freed == 0) return 0;
  pool.returned.notify_all();
  // The allocator keeps freed blocks of this size for its own reuse; the
  // point of freeing them is that the system gets the memory back.
  ReleaseFreedHeap();
  return freed;
}

std::size_t IdleBufCount() {
  FreeList& pool = Pool();
  std::lock_guard lock(pool.mu);
  return pool.idle.size();
}

void SetBufPoolCeiling(std::size_t ceiling) {
  std::vector<std::unique_ptr<std::uint8_t[]>> released;
  FreeList& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    pool.ceiling = ceiling;
    while (ceiling != 0 && pool.live > ceiling && !pool.idle.empty()) {
      released.push_back(std::move(pool.idle.back().storage));
      pool.idle.pop_back();
      --pool.live;
    }
  }
  // A raised ceiling makes room for waiters.
  pool.returned.notify_all();
}

std::size_t BufPoolCeiling() {
  FreeList& pool = Pool();
  std::lock_guard lock(pool.mu);
  return pool.ceiling;
}

std::size_t LiveBufCount() {
  FreeList& pool = Pool();
  std::lock_guard lock(pool.mu);
  return pool.live;
}

}  // namespace tessaline::platform
