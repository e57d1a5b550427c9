// The plain one-joint-at-a-time forms of the world-matrix walk and the skinning palette. The public
// functions use them when the build has no vector path (TRV_NO_SIMD); tests and benchmarks compare the
// vector path against them; nothing else calls them.
#pragma once

#include <cstdint>

#include "animation/skeleton_hierarchy.h"
#include "base/math_types.h"

namespace tarvi::detail {

// Same contract as LocalToWorld4x4 (uses the same scratch list).
void LocalToWorld4x4Scalar(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                           uint32_t pairCount, float* worldOut, uint32_t jointCount);

// Same contract as ComputeSkinningMatrices.
void ComputeSkinningMatricesScalar(float* out, const float* world, const float* inverseBind, uint32_t count);

// Whether this build has the vector path (false with TRV_NO_SIMD or without SSE2).
bool WorldMatricesUseSimd();

}  // namespace tarvi::detail
