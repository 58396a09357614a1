#include "platform/memory.h"

#include <cstddef>  // brings the C library's own macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvan {

void return_large_blocks_at_once() {
#if defined(__GLIBC__)
  // Setting the bar by hand also keeps the C library from moving it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace tolvan
