// World matrices of a figure's skeleton in its base pose, computed the way a figure without animation poses
// it (the skeleton's blob, then LocalToWorld3x4 over the blob's base pose and hierarchy), and the skinning
// of a point by them, for tests that check where a loaded figure draws its vertices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "animation/editable_animation.h"
#include "animation/world_matrices.h"
#include "base/math_types.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

// 3x4 row-major affine matrix for column vectors: m[r * 4 + c], the translation in column 3.
using Affine = std::array<double, 12>;

inline Affine AffineIdentity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
}

inline Affine AffineFromFloats(const float* m) {
  Affine out;
  for (size_t i = 0; i < 12; ++i) out[i] = static_cast<double>(m[i]);
  return out;
}

// a x b (b applied first).
inline Affine AffineProduct(const Affine& a, const Affine& b) {
  Affine out;
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      double sum = c == 3 ? a[r * 4 + 3] : 0.0;
      for (size_t k = 0; k < 3; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
  return out;
}

inline std::array<double, 3> AffineApply(const Affine& m, const double p[3]) {
  std::array<double, 3> out;
  for (size_t r = 0; r < 3; ++r)
    out[r] = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
  return out;
}

// One 3x4 world matrix per joint, in joint order, under root (the figure's placement; identity by default),
// with the scale compensation the blob's parent words ask for. Empty, with a test failure recorded, when the
// skeleton's blob cannot be built.
inline std::vector<Mat<3, 4>> BasePoseWorld(const EditableSkeleton& skeleton, const Joint& root = Joint()) {
  std::vector<uint8_t> blob;
  if (!tarviEditableFigure::BuildSkeletonBlob(&blob, &skeleton)) {
    ADD_FAILURE() << "BasePoseWorld: the skeleton of " << skeleton.numJoints << " joints has no blob";
    return {};
  }
  const SkeletonBlobView view(blob.data());
  std::vector<Mat<3, 4>> world(static_cast<std::size_t>(view.NumJoints()));
  LocalToWorld3x4(world.empty() ? nullptr : world[0].P(), view.BasePose(), &root, view.Hierarchy(),
                  static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u);
  return world;
}

// BasePoseWorld in double precision, for sums over many influences.
inline std::vector<Affine> BasePoseWorldMatrices(const EditableSkeleton& skeleton) {
  const std::vector<Mat<3, 4>> world = BasePoseWorld(skeleton);
  std::vector<Affine> out;
  out.reserve(world.size());
  for (const Mat<3, 4>& m : world) out.push_back(AffineFromFloats(m.P()));
  return out;
}

// Each joint's skinning matrix: its base-pose world matrix times its inverse-bind matrix.
inline std::vector<Affine> BasePoseSkinningMatrices(const tarviEditableFigure& figure) {
  const std::vector<Affine> world = BasePoseWorldMatrices(*figure.skeleton);
  std::vector<Affine> out(world.size());
  for (size_t j = 0; j < world.size() && j < figure.inverseBindMatrices.size(); ++j)
    out[j] = AffineProduct(world[j], AffineFromFloats(figure.inverseBindMatrices[j].P()));
  return out;
}

// A point skinned by four influences: the sum of weight x skinning matrix x point; empty influences
// (kJointIndexNone) add nothing.
inline std::array<double, 3> SkinPoint(const std::vector<Affine>& skinning, const uint32_t joints[4],
                                       const float weights[4], const double point[3]) {
  std::array<double, 3> out = {0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    if (joints[i] == kJointIndexNone || joints[i] >= skinning.size()) continue;
    const std::array<double, 3> moved = AffineApply(skinning[joints[i]], point);
    for (size_t r = 0; r < 3; ++r) out[r] += static_cast<double>(weights[i]) * moved[r];
  }
  return out;
}

}  // namespace tarvi::testing
