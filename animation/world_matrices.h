// World and skinning matrices: local joints to world-space joint matrices along a skeleton blob's hierarchy
// (four joints per entry), and world matrices to the skinning palette through the inverse-bind matrices.
//
// Matrix shapes:
// - World, skinning and inverse-bind matrices: 3x4 row-major [R·S | t] for column vectors, 12 floats per
//   joint (the shape of `Joint::JointMatrix`).
// - The 4x4 row-vector form (p' = p·M), used by `MultiplyAffine3x4`, `RotationTranslationMatrix` and the
//   scratch list: rows 0-2 the rotation rows of `Quat::ToMatrix` times the matching scale component, row 3
//   (tx, ty, tz, 1), fourth column (0, 0, 0, 1). Applying A and then B is A × B. A 3x4 world matrix is the
//   transpose of the first three columns of this form.
#pragma once

#include <cstdint>
#include <vector>

#include "animation/skeleton_hierarchy.h"
#include "base/math_types.h"

namespace tarvi {

// The scale rule both walks follow: for a pair (j, p) with parent world matrix P (the root joint's matrix for
// bit 14, else the world matrix of joint p & 0x7FFF, already computed), the child's world position is
// local[j].translation carried by the full P, so it follows the parent's scale; its orientation and size drop
// the parent's own local scale (the root joint's scale for bit 14, else local[p & 0x7FFF].scale) unless
// bit 15 is set, in which case it inherits P plainly. A parent scale component that is zero, non-finite or
// whose reciprocal overflows compensates by 1, so no inf or NaN comes from it. With unit parent scales the
// rule is plain inheritance: W[j] = L[j] × P with L[j] the 4x4 form of local[j].

// World matrices of a pose (the pose a figure shows without animation), under the scale rule above.
//
// Walks the (pairCount + 3) / 4 entries, every pair of each in order (padding pairs repeat their
// computation), reading each parent's matrix back from worldOut.
//
// worldOut: 12 floats for every joint the pairs name. local: the local joints, indexed by joint. root: the
// joint placing the whole skeleton. Callers pass pairCount = the blob's hierarchy entry count × 4. Nothing is
// checked: the hierarchy must have passed CheckSkeletonBlob (every parent computed earlier in the walk, every
// index inside the arrays). Reentrant.
void LocalToWorld3x4(float* worldOut, const Joint* local, const Joint* root,
                     const SimdHierarchyEntry* entries, uint32_t pairCount);

// World matrices of a pose (the result of a blend), under the same scale rule as LocalToWorld3x4, so one
// local pose gives the same world matrices through either walk.
//
// The world matrices are kept in 4x4 form in this thread's MatrixScratchList, grown to jointCount matrices
// first; worldOut[i] is the 3x4 of W[i] for i < jointCount.
//
// Callers pass pairCount = the blob's hierarchy entry count × 4 and jointCount = its joint count; every
// joint index and parent index must be below jointCount and every parent computed earlier in the walk (a
// blob that passed CheckSkeletonBlob). Not reentrant on one thread; threads each use their own list.
void LocalToWorld4x4(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                     uint32_t pairCount, float* worldOut, uint32_t jointCount);

// The scratch list of 4x4 row-vector matrices LocalToWorld4x4 keeps its intermediate world matrices in. One
// list per thread, empty at first, grown to the largest joint count the thread has posed and never shrunk;
// freed when the thread ends. Its matrices are 16-byte aligned.
class MatrixScratchList {
 public:
  // The calling thread's list.
  static MatrixScratchList& ThisThread();

  // Grows the list to at least count matrices; returns the first (16 floats per matrix).
  float* Grow(uint32_t count);
  // Matrices held.
  uint32_t Size() const { return static_cast<uint32_t>(matrices_.size()); }

  MatrixScratchList() = default;
  MatrixScratchList(const MatrixScratchList&) = delete;
  MatrixScratchList& operator=(const MatrixScratchList&) = delete;

 private:
  struct alignas(16) Matrix {
    float m[16];
  };
  std::vector<Matrix> matrices_;
};

// Skinning palette: out[i] = world[i] × inverseBind[i] for i < count, as 3x4 affine matrices extended by the
// row (0, 0, 0, 1) (the inverse bind applies first). 12 floats per matrix; out may be world or inverseBind.
// Reentrant.
void ComputeSkinningMatrices(float* out, const float* world, const float* inverseBind, uint32_t count);

// out = b × a for two affine matrices in the 4x4 row-vector form (a applied after b). Only rows 0-3,
// columns 0-2 of a and b are read (their fourth column is taken as (0, 0, 0, 1)); out receives all 16
// floats with the fourth column (0, 0, 0, 1). out may be a or b.
void MultiplyAffine3x4(const float* a, float* out, const float* b);

// out (16 floats) = the 4x4 row-vector matrix of the rotation followed by the translation (no scale).
// The quaternion is used as given, not normalised.
void RotationTranslationMatrix(float* out, const Quat& rotation, const Vec<3>& translation);

}  // namespace tarvi
