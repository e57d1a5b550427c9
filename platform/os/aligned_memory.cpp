#include "platform/os/aligned_memory.h"

#include <stdlib.h>

namespace tarvi::os {

void* AlignedAlloc(std::size_t size, std::size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  // posix_memalign takes a size of 0 too; ask for one byte so the result is a real block to release.
  if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return block;
}

void AlignedFree(void* block) {
  free(block);
}

}  // namespace tarvi::os
