#pragma once
// The process-wide pool of chunk buffers, each exactly 5242880 bytes (5 MiB),
// reused by the upload and download paths instead of being allocated per
// request.
//
//   PooledBuffer buf = GetBufFromPool();   // buf.size() == kChunkBufSize
//   (void)buf.resize(bodyLength);          // the bytes in use
//   ...
//   PutBufBackInPool(std::move(buf));      // or just let it go out of scope
//
// A PooledBuffer owns its storage and has exactly one holder at a time (it is
// move-only); whoever holds it last returns it, explicitly with
// PutBufBackInPool or by destroying it. The pool frees a buffer that has
// stayed idle for kIdleChunkBufLifetime; TrimBufPool frees them all. Safe
// for use from any thread.
//
// A ceiling (SetBufPoolCeiling) bounds the buffers that exist at once, lent
// and idle together, and so the memory the pool can hold: at the ceiling a
// taker waits until a buffer comes back. The request paths take their buffer
// with a context and give up with ErrServiceBusy when it ends first; the
// takers deeper down (a store's reader, the download's second buffer) wait
// without a limit, which is sound as long as the ceiling leaves room for
// them (the service sizes it from its admission limit and its pools).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "src/platform/context.h"
#include "src/platform/result.h"

namespace tessaline::platform {

inline constexpr std::size_t kChunkBufSize = 5242880;
// An idle buffer that nobody takes again within this time is freed: the
// pool keeps what the traffic of the last minute needed (encrypting
// downloads hold two buffers each, so a fixed count of idle buffers below
// that need freed and allocated buffers on every turn), and hands a burst's
// buffers back once the burst has passed.
inline constexpr std::chrono::seconds kIdleChunkBufLifetime{60};

class PooledBuffer {
 public:
  // An empty handle: no storage, size 0.
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  // Returns the storage to the pool.
  ~PooledBuffer();

  bool has_storage() const { return storage_ != nullptr; }
  std::uint8_t* data() { return storage_.get(); }
  const std::uint8_t* data() const { return storage_.get(); }
  // The length in use: kChunkBufSize when taken from the pool, then whatever
  // the holder last set.
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_ ? kChunkBufSize : 0; }
  // Sets the length in use; false (nothing changed) beyond capacity().
  [[nodiscard]] bool resize(std::size_t n);

  std::span<std::uint8_t> span() { return {storage_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {storage_.get(), size_}; }

 private:
  friend PooledBuffer GetBufFromPool();
  friend Result<PooledBuffer> GetBufFromPool(const Context& ctx);
  friend void PutBufBackInPool(PooledBuffer buf);

  explicit PooledBuffer(std::unique_ptr<std::uint8_t[]> storage)
      : storage_(std::move(storage)), size_(kChunkBufSize) {}
  void GiveBack();

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

// A buffer of length kChunkBufSize: an idle one when the pool has one (its
// contents are whatever the last holder left), otherwise a new one. At the
// ceiling it waits, without a limit, until a buffer comes back.
PooledBuffer GetBufFromPool();

// The same, but at the ceiling it waits only while `ctx` is live; when ctx
// ends first it fails with ErrServiceBusy.
Result<PooledBuffer> GetBufFromPool(const Context& ctx);

// Returns the buffer's storage to the pool; `buf` is consumed. Giving an empty
// handle does nothing.
void PutBufBackInPool(PooledBuffer buf);

// Frees every idle buffer; returns how many were freed.
std::size_t TrimBufPool();

// Frees the buffers that have been idle for kIdleChunkBufLifetime at `now`
// and hands the freed memory back to the system; returns how many were
// freed. A thread of the pool calls it every half lifetime once a buffer has
// come back.
std::size_t ReleaseAgedBufs(std::chrono::steady_clock::time_point now);

// The number of idle buffers now.
std::size_t IdleBufCount();

// The most buffers that may exist at once, lent and idle; 0 (the default)
// sets no ceiling. Lowering it below the buffers that exist frees idle ones
// at once and lent ones as they come back.
void SetBufPoolCeiling(std::size_t ceiling);
std::size_t BufPoolCeiling();
// The buffers that exist now, lent and idle.
std::size_t LiveBufCount();

}  // namespace tessaline::platform
