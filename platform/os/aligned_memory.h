// Aligned heap blocks: the platform's aligned allocation and its matching release.
#pragma once

#include <cstddef>

namespace tarvi::os {

// A block of size bytes whose address is a multiple of alignment (a power of two; values below the
// pointer size are raised to it), or null when it cannot be allocated or alignment is not a power of two.
// Release it with AlignedFree only. Any thread.
void* AlignedAlloc(std::size_t size, std::size_t alignment);

// Releases a block from AlignedAlloc; null is ignored.
void AlignedFree(void* block);

}  // namespace tarvi::os
