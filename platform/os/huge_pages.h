// Huge pages for large, randomly accessed tables: alignment inside a caller's block and the hint to the
// system to back it with huge pages.
#pragma once

#include <cstddef>

namespace tarvi::os {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;  // bytes

// Returns the first kHugePageSize boundary inside block, which holds size + kHugePageSize bytes, and asks
// the system to back [boundary, boundary + size) with huge pages where it can (a hint: failure is
// ignored). Any thread.
void* HugePageAligned(void* block, std::size_t size);

}  // namespace tarvi::os
