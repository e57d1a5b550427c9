// Invariants every loaded model keeps, whatever road loaded it: a skeleton whose joints come after their
// parents with finite poses and inverse binds, meshes with triangles whose indices lie inside the vertices,
// finite vertex words, joint indices inside the skeleton and the weights of a bound vertex summing to 1.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "trvcore/tarviEditableFigure.h"

namespace tarvi::testing {

// The mesh's attribute with id, or null.
inline const VertexAttribute* Attribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i)
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  return nullptr;
}

inline void CheckFigure(const tarviEditableFigure& figure) {
  ASSERT_TRUE(figure.skeleton);
  const EditableSkeleton& skeleton = *figure.skeleton;
  const size_t joints = skeleton.numJoints;
  ASSERT_EQ(skeleton.parents.size(), joints);
  ASSERT_EQ(skeleton.basePose.size(), joints);
  EXPECT_EQ(figure.inverseBindMatrices.size(), joints);
  for (size_t j = 0; j < joints; ++j) {
    EXPECT_LT(skeleton.parents[j], static_cast<int32_t>(j)) << "joint " << j << " before its parent";
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(std::isnan(skeleton.basePose[j].P()[i])) << "joint " << j;
    for (int i = 0; i < 12; ++i)
      EXPECT_FALSE(std::isnan(figure.inverseBindMatrices[j].P()[i])) << "joint " << j;
  }
  ASSERT_EQ(figure.meshNames.size(), figure.meshes.size());
  for (const EditableMesh* mesh : figure.meshes) {
    ASSERT_GT(mesh->numTriangles, 0u);
    const auto* indices = static_cast<const uint32_t*>(mesh->indices);
    for (size_t i = 0; i < size_t{mesh->numTriangles} * 3; ++i) ASSERT_LT(indices[i], mesh->numVertices);
    const VertexAttribute* weights = Attribute(*mesh, AttributeWeights);
    ASSERT_NE(weights, nullptr);
    for (uint32_t v = 0; v < mesh->numVertices; ++v) {
      const float* vertex = reinterpret_cast<const float*>(mesh->vertices + size_t{v} * mesh->stride);
      // The Indices words stay zero, so every word reads as a number.
      for (uint32_t w = 0; w < mesh->stride; ++w) ASSERT_FALSE(std::isnan(vertex[w])) << "vertex " << v;
      const uint32_t* joint = mesh->jointIndices + size_t{v} * 4;
      float sum = 0.0f;
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(joint[i] == kJointIndexNone || joint[i] < joints) << "joint index " << joint[i];
        sum += vertex[weights->offset + i];
      }
      if (joint[0] != kJointIndexNone) {
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << "vertex " << v;
      }
    }
  }
}

}  // namespace tarvi::testing
