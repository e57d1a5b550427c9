// Invariants every loaded model keeps, whatever road loaded it and whatever its file held: a skeleton whose
// joints come after their parents with finite poses and inverse binds, meshes with triangles whose indices
// lie inside the vertices, finite vertex words, joint indices inside the skeleton, the weights of a bound
// vertex summing to 1 and a material of the figure for every mesh. No test framework: the googletest
// checks (figure_invariants.h) and the fuzz targets share it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

// The mesh's attribute with id, or null.
inline const VertexAttribute* Attribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i)
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  return nullptr;
}

// Calls fault(text) once for each broken invariant, naming the joint, mesh or vertex; stops early only
// where a broken record makes the checks after it unsafe to read (a list shorter than its count, an index
// past the vertices, a mesh without weights).
template <typename Fault>
void FindFigureFaults(const tarviEditableFigure& figure, Fault&& fault) {
  // A figure without a skeleton has no joints.
  const EditableSkeleton empty_skeleton;
  const EditableSkeleton& skeleton = figure.skeleton ? *figure.skeleton : empty_skeleton;
  const size_t joints = skeleton.numJoints;
  if (skeleton.parents.size() != joints || skeleton.basePose.size() != joints) {
    fault("skeleton of " + std::to_string(joints) + " joints with " + std::to_string(skeleton.parents.size())
          + " parents and " + std::to_string(skeleton.basePose.size()) + " base poses");
    return;
  }
  if (figure.inverseBindMatrices.size() != joints)
    fault(std::to_string(figure.inverseBindMatrices.size()) + " inverse binds for " + std::to_string(joints)
          + " joints");
  for (size_t j = 0; j < joints; ++j) {
    if (skeleton.parents[j] >= static_cast<int32_t>(j))
      fault("joint " + std::to_string(j) + " before its parent");
    for (int i = 0; i < 12; ++i)
      if (std::isnan(skeleton.basePose[j].P()[i])) fault("joint " + std::to_string(j) + " base pose NaN");
    for (int i = 0; j < figure.inverseBindMatrices.size() && i < 12; ++i)
      if (std::isnan(figure.inverseBindMatrices[j].P()[i]))
        fault("joint " + std::to_string(j) + " inverse bind NaN");
  }
  if (figure.meshNames.size() != figure.meshes.size()) {
    fault(std::to_string(figure.meshNames.size()) + " mesh names for " + std::to_string(figure.meshes.size())
          + " meshes");
    return;
  }
  for (size_t m = 0; m < figure.meshes.size(); ++m) {
    const EditableMesh& mesh = *figure.meshes[m];
    const std::string name = "mesh " + figure.meshNames[m] + ": ";
    bool material = false;
    for (const FigureMaterial* candidate : figure.materials)
      material = material || candidate->nameHash == mesh.materialHash;
    if (!material) fault(name + "no material of the figure");
    if (mesh.numTriangles == 0) {
      fault(name + "no triangles");
      continue;
    }
    const auto* indices = static_cast<const uint32_t*>(mesh.indices);
    bool inside = true;
    for (size_t i = 0; inside && i < size_t{mesh.numTriangles} * 3; ++i)
      inside = indices[i] < mesh.numVertices;
    if (!inside) {
      fault(name + "a triangle index past the vertices");
      continue;
    }
    const VertexAttribute* weights = Attribute(mesh, AttributeWeights);
    if (weights == nullptr) {
      fault(name + "no weights");
      continue;
    }
    for (uint32_t v = 0; v < mesh.numVertices; ++v) {
      const std::string vertex_name = name + "vertex " + std::to_string(v) + ": ";
      const float* vertex = reinterpret_cast<const float*>(mesh.vertices + size_t{v} * mesh.stride);
      // The Indices words stay zero, so every word reads as a number.
      for (uint32_t w = 0; w < mesh.stride; ++w)
        if (std::isnan(vertex[w])) {
          fault(vertex_name + "NaN");
          break;
        }
      const uint32_t* joint = mesh.jointIndices + size_t{v} * 4;
      float sum = 0.0f;
      for (int i = 0; i < 4; ++i) {
        if (joint[i] != kJointIndexNone && joint[i] >= joints)
          fault(vertex_name + "joint index " + std::to_string(joint[i]));
        sum += vertex[weights->offset + i];
      }
      if (joint[0] != kJointIndexNone && !(std::fabs(sum - 1.0f) <= 1e-5f))
        fault(vertex_name + "weights sum to " + std::to_string(sum));
    }
  }
}

}  // namespace tarvi::testing
