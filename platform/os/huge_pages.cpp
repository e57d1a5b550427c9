// Huge pages on Linux: transparent huge pages requested per range with madvise.
#include "platform/os/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace tarvi::os {

void* HugePageAligned(void* block, std::size_t size) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t aligned = (address + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
  void* const start = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(start, size, MADV_HUGEPAGE);
#else
  (void)size;
#endif
  return start;
}

}  // namespace tarvi::os
