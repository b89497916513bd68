/*
 * The usable size of a heap block, as malloc_usable_size reports it.
 */
#include "util/heap.h"

#include <malloc.h>

namespace util {

std::size_t usableSize(void* block) { return malloc_usable_size(block); }

}  // namespace util
