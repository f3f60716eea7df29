#include "corvane-base/src/heap_reuse.h"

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

}  // namespace corvane
