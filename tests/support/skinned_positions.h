// Where a figure's mesh lies when skinned in the figure's current pose, computed from the loaded data alone:
// each vertex is the weighted sum, over its joints, of (pose matrix x inverse bind) applied to its stored
// position. The pose is evaluated first (UpdateAnimationInfo, Pose).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

struct SkinnedMesh {
  std::vector<std::array<double, 3>> positions;  // per vertex, in the mesh's vertex order
  std::string problem;                           // empty when every vertex could be skinned
};

// The position stored for vertex v (zero when the mesh has none).
inline std::array<float, 3> StoredPosition(const EditableMesh& mesh, uint32_t v) {
  std::array<float, 3> p{};
  for (uint32_t a = 0; a < mesh.numAttributes; ++a)
    if (mesh.attributes[a].id == AttributePosition)
      std::memcpy(p.data(), mesh.vertices + std::size_t{v} * mesh.stride + mesh.attributes[a].offset,
                  sizeof(p));
  return p;
}

inline SkinnedMesh SkinnedPositions(tarviEditableFigure& figure, std::size_t mesh_index) {
  SkinnedMesh out;
  figure.UpdateAnimationInfo();
  figure.Pose();
  const EditableMesh& mesh = *figure.meshes.at(mesh_index);
  const VertexAttribute* position = nullptr;
  const VertexAttribute* weights = nullptr;
  for (uint32_t a = 0; a < mesh.numAttributes; ++a) {
    if (mesh.attributes[a].id == AttributePosition) position = &mesh.attributes[a];
    if (mesh.attributes[a].id == AttributeWeights) weights = &mesh.attributes[a];
  }
  const int joints = SkeletonBlobView(figure.skeletonBlob).NumJoints();
  if (position == nullptr || weights == nullptr || mesh.jointIndices == nullptr
      || figure.poseMatrices == nullptr) {
    out.problem = "the mesh has no skin, or the figure no pose";
    return out;
  }
  for (uint32_t v = 0; v < mesh.numVertices; ++v) {
    float p[3], w[4];
    std::memcpy(p, mesh.vertices + std::size_t{v} * mesh.stride + position->offset, sizeof(p));
    std::memcpy(w, mesh.vertices + std::size_t{v} * mesh.stride + weights->offset, sizeof(w));
    std::array<double, 3> sum{};
    for (int i = 0; i < 4; ++i) {
      if (w[i] == 0.0f) continue;
      const uint32_t j = mesh.jointIndices[std::size_t{v} * 4 + static_cast<std::size_t>(i)];
      if (j >= static_cast<uint32_t>(joints) || j >= figure.inverseBindMatrices.size()) {
        out.problem = "vertex " + std::to_string(v) + " names joint "
                      + std::to_string(static_cast<int32_t>(j)) + " with weight " + std::to_string(w[i]);
        return out;
      }
      const float* pose = figure.poseMatrices + std::size_t{j} * 12;
      const float* bind = figure.inverseBindMatrices[j].P();
      double bound[3];
      for (int r = 0; r < 3; ++r)
        bound[r] = double{bind[4 * r]} * p[0] + double{bind[4 * r + 1]} * p[1]
                   + double{bind[4 * r + 2]} * p[2] + bind[4 * r + 3];
      for (int r = 0; r < 3; ++r)
        sum[static_cast<std::size_t>(r)] +=
            w[i]
            * (double{pose[4 * r]} * bound[0] + double{pose[4 * r + 1]} * bound[1]
               + double{pose[4 * r + 2]} * bound[2] + pose[4 * r + 3]);
    }
    out.positions.push_back(sum);
  }
  return out;
}

}  // namespace tarvi::testing
