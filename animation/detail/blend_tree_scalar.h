// The plain one-joint-at-a-time form of the linear blend kernel. BlendJointsLinear uses it when the build
// has no vector path (TRV_NO_SIMD); tests compare the vector path against it bit for bit; nothing else calls
// it.
#pragma once

#include <cstdint>

#include "base/math_types.h"

namespace tarvi::detail {

// Same contract as BlendJointsLinear.
void BlendJointsLinearScalar(Joint* out, uint8_t* outWeights, const Joint* first, const uint8_t* firstWeights,
                             const Joint* second, const uint8_t* secondWeights, float factor, uint32_t n);

// Whether this build has the vector blend kernels (false with TRV_NO_SIMD or without SSE2).
bool BlendKernelsUseSimd();

}  // namespace tarvi::detail
