#include "base/heap.h"

#include <malloc.h>

namespace corvane::base {

void TrimHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator replaces glibc's, which then has never been set up: malloc_trim would
  // set it up on the calling thread and miscount the threads of its main arena, which glibc then
  // asserts on when such a thread exits. There is nothing of glibc's to hand back either.
#else
  (void)malloc_trim(0);
#endif
}

}  // namespace corvane::base
