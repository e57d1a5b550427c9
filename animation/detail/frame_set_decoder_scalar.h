// The plain one-channel-at-a-time form of the frame-set decoder. DecompressFrameSet uses it when the build
// has no vector path (TRV_NO_SIMD); tests and the fuzz target compare the vector path against it bit for
// bit; nothing else calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/math_types.h"

namespace tarvi::detail {

// Same contract as DecompressFrameSet.
void DecompressFrameSetScalar(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                              std::size_t frameSetSize, uint32_t n, uint32_t f, float x);

// Whether this build has the vector path (false with TRV_NO_SIMD or without SSE2).
bool FrameSetDecoderUsesSimd();

}  // namespace tarvi::detail
