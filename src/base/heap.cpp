#include "base/heap.h"

#include <malloc.h>

namespace corvane::base {

void TrimHeap() { (void)malloc_trim(0); }

}  // namespace corvane::base
