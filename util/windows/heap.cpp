/*
 * Gives a heap block's usable size through the C runtime's _msize.
 */
#include "util/heap.h"

#include <malloc.h>

namespace util {

std::size_t usableSize(void* block) { return _msize(block); }

}  // namespace util
