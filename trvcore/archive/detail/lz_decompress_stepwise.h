// The LZ decoder without its wide fast loop: one item step at a time with every check of the format.
// Tests and the fuzz target compare LzDecompress against it; nothing else calls it.
#pragma once

#include <cstdint>

namespace tarvi::detail {

// Same contract and results as LzDecompress.
int LzDecompressStepwise(const uint8_t* block, unsigned length, uint8_t* dst, unsigned dstLen);

}  // namespace tarvi::detail
