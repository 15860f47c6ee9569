#pragma once
// Freed heap memory given back to the system after a large request.
//
// The allocator keeps what a thread frees in that thread's arena, for the
// next allocation there. The service serves each connection on a thread of
// its own, so the memory of successive large requests (a deletion list of
// 100,000 ids builds about 40 MiB of small objects) lands in different
// arenas, and each arena stays resident at its largest: the service grew by
// the size of one such request each time until every arena held one.

#include <cstddef>

namespace tessaline::platform {

// Returns the free pages of every arena to the system.
void ReleaseFreedHeap();

// Calls ReleaseFreedHeap when it goes out of scope, if the request it
// guards had a body of at least kLargeBodyBytes. Declared before the
// request's decoded structures, so that they are freed first; a body
// decoded as it is read is counted with Note once read.
class ReleaseHeapAfterLargeBody {
 public:
  static constexpr std::size_t kLargeBodyBytes = 1 << 20;

  ReleaseHeapAfterLargeBody() = default;
  explicit ReleaseHeapAfterLargeBody(std::size_t bodyBytes) { Note(bodyBytes); }
  void Note(std::size_t bodyBytes) { release_ = release_ || bodyBytes >= kLargeBodyBytes; }
  ~ReleaseHeapAfterLargeBody() {
    if (release_) ReleaseFreedHeap();
  }
  ReleaseHeapAfterLargeBody(const ReleaseHeapAfterLargeBody&) = delete;
  ReleaseHeapAfterLargeBody& operator=(const ReleaseHeapAfterLargeBody&) = delete;

 private:
  bool release_ = false;
};

}  // namespace tessaline::platform
