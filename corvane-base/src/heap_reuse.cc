#include "corvane-base/src/heap_reuse.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

void keep_freed_heap_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

void reserve_thread_heap(std::size_t bytes) {
#if defined(__GLIBC__)
  // Freed at once into the top of the thread's heap, which is kept. The
  // empty asm keeps a compiler from dropping the unused block.
  void* block = std::malloc(bytes);
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
#else
  (void)bytes;
#endif
}

}  // namespace corvane
