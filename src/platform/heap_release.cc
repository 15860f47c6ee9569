#include "src/platform/heap_release.h"

#include <malloc.h>

namespace tessaline::platform {

// glibc's malloc_trim releases the whole free pages inside each arena too,
// not only the top of the main heap.
void ReleaseFreedHeap() { ::malloc_trim(0); }

}  // namespace tessaline::platform
