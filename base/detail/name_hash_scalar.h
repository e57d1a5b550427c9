// The table-driven NameHash step without the carry-less-multiply path for long buffers. NameHashBytes
// uses it for short buffers and tails; tests compare the fast path against it; nothing else calls it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi::detail {

// Same contract as NameHashBytes.
uint32_t NameHashBytesScalar(const void* data, std::size_t size, uint32_t hash);

}  // namespace tarvi::detail
