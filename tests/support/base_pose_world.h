// World matrices of a figure's skeleton in its base pose, composed through the parents as the runtime
// composes a pose, and the skinning of a point by them: a plain double-precision stand-in for the pose
// evaluator, for tests that check where a loaded figure draws its vertices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "animation/editable_animation.h"
#include "trvcore/tarviEditableFigure.h"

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

// Each joint's world matrix, the skeleton placed by an identity root transform. A top joint's world is its
// local matrix. Below a parent, the child sits at its translation carried by the parent's full world
// matrix; its orientation and size are its own rotation and scale under the parent's world basis, from
// which the parent's own local scale is divided out unless the child's noScaleCompensation bit asks for
// plain inheritance. Parents must come before their children.
inline std::vector<Affine> BasePoseWorldMatrices(const EditableSkeleton& skeleton) {
  std::vector<Affine> world(skeleton.basePose.size());
  for (size_t j = 0; j < skeleton.basePose.size(); ++j) {
    const Joint& joint = skeleton.basePose[j];
    float local_floats[12];
    joint.JointMatrix(local_floats);
    const Affine local = AffineFromFloats(local_floats);
    const int32_t parent = skeleton.parents[j];
    if (parent < 0) {
      world[j] = local;
      continue;
    }
    const size_t p = static_cast<size_t>(parent);
    Affine basis = world[p];
    if (!skeleton.noScaleCompensation[j]) {
      const Joint& parent_joint = skeleton.basePose[p];
      for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 3; ++c) basis[r * 4 + c] /= static_cast<double>(parent_joint.scale.P()[c]);
    }
    Affine linear = local;
    for (size_t r = 0; r < 3; ++r) linear[r * 4 + 3] = 0.0;
    world[j] = AffineProduct(basis, linear);
    const double t[3] = {local[3], local[7], local[11]};
    const std::array<double, 3> position = AffineApply(world[p], t);
    for (size_t r = 0; r < 3; ++r) world[j][r * 4 + 3] = position[r];
  }
  return world;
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
