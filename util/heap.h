// The C library's heap as this system keeps it.
#pragma once

#include <cstddef>

namespace util {

// The bytes the heap made usable for the block `block` of malloc (malloc_usable_size; _msize on Windows),
// at least what was asked.
std::size_t usableSize(void* block);

}  // namespace util
