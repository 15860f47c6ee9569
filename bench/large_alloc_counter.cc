// Preloaded into a benchmarked process (LD_PRELOAD): counts its heap
// allocations of at least 1 MiB, so that a benchmark can show whether a
// request allocates a chunk-sized buffer or reuses one from the pool.
//
// The count lives in an 8-byte file named by TESSALINE_LARGE_ALLOC_FILE,
// mapped shared, so the benchmark reads it at any moment without asking the
// process. Without the setting nothing is counted.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t kLarge = 1 << 20;
std::atomic<std::uint64_t>* counter = nullptr;

__attribute__((constructor)) void MapCounter() {
  const char* path = std::getenv("TESSALINE_LARGE_ALLOC_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, sizeof(std::uint64_t)) == 0) {
    void* at = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) counter = static_cast<std::atomic<std::uint64_t>*>(at);
  }
  ::close(fd);
}

void Count(std::size_t size) {
  if (size >= kLarge && counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  Count(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Count(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, std::size_t size) {
  Count(size);
  return __libc_realloc(ptr, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  Count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
