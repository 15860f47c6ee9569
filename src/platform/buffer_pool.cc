#include "src/platform/buffer_pool.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tessaline::platform {
namespace {

struct FreeList {
  std::mutex mu;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle;  // guarded by mu; most recent last
};

// Never destroyed: buffers held by objects with static storage may come back
// during exit, after any function-local static would have died.
FreeList& Pool() {
  alignas(FreeList) static unsigned char storage[sizeof(FreeList)];
  static FreeList* pool = ::new (storage) FreeList();
  return *pool;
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
  {
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < kMaxIdleChunkBufs) {
      pool.idle.push_back(std::move(storage));
      return;
    }
  }
  // The pool is full: `storage` is freed here, outside the lock.
}

PooledBuffer GetBufFromPool() {
  FreeList& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      std::unique_ptr<std::uint8_t[]> storage = std::move(pool.idle.back());
      pool.idle.pop_back();
      return PooledBuffer(std::move(storage));
    }
  }
  // Left uninitialised: every user writes before it reads.
  return PooledBuffer(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBufSize));
}

void PutBufBackInPool(PooledBuffer buf) { buf.GiveBack(); }

std::size_t TrimBufPool() {
  std::vector<std::unique_ptr<std::uint8_t[]>> released;
  FreeList& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    released.swap(pool.idle);
  }
  return released.size();
}

std::size_t IdleBufCount() {
  FreeList& pool = Pool();
  std::lock_guard lock(pool.mu);
  return pool.idle.size();
}

}  // namespace tessaline::platform
