// The editable figure's drawing preparation that needs no OpenGL: a mesh's joint palette, its bone
// influences and the rewrite of its Indices words as palette positions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// The first attribute of mesh with id, or null.
const VertexAttribute* findAttribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i) {
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  }
  return nullptr;
}

// The 32-bit words of attribute that one vertex holds and that lie inside the vertex (at most four); 0 when
// its elements are not 32-bit values or it reaches past the stride.
uint32_t wordsOf(const VertexAttribute* attribute, uint32_t stride, uint32_t wanted_type_size) {
  if (attribute == nullptr || GLTypeSize(attribute->type) != wanted_type_size) return 0;
  const uint32_t words = std::min<uint32_t>(attribute->components, 4);
  return uint64_t{attribute->offset} + words <= stride ? words : 0;
}

}  // namespace

void tarviEditableFigure::PrepareSkinPalette(EditableMesh* mesh) {
  if (mesh == nullptr) return;
  const VertexAttribute* weights = findAttribute(*mesh, AttributeWeights);
  const VertexAttribute* indices = findAttribute(*mesh, AttributeIndices);
  // Only vertices that lie inside the vertex block are read or written.
  const uint32_t stride = mesh->stride;
  uint32_t vertex_count = 0;
  if (mesh->vertices != nullptr && stride > 0) {
    vertex_count = static_cast<uint32_t>(
        std::min<uint64_t>(mesh->numVertices, mesh->vertexBytes / (uint64_t{stride} * 4)));
  }
  const uint32_t index_words = wordsOf(indices, stride, 4);
  const uint32_t weight_words = wordsOf(weights, stride, 4);
  const bool joint_block =
      mesh->jointIndices != nullptr && uint64_t{mesh->jointIndexBytes} >= uint64_t{vertex_count} * 16;

  // The four source joint indices of vertex v (kJointIndexNone where the vertex names none).
  auto sources = [&](uint32_t v, uint32_t(&out)[4]) {
    if (joint_block) {
      std::memcpy(out, mesh->jointIndices + std::size_t{v} * 4, sizeof(out));
      return;
    }
    const uint32_t* words = mesh->vertices + std::size_t{v} * stride + indices->offset;
    for (uint32_t k = 0; k < 4; ++k) out[k] = k < index_words ? words[k] : kJointIndexNone;
  };
  auto weight = [&](uint32_t v, uint32_t k) {
    if (k >= weight_words) return 0.0f;
    float w;
    std::memcpy(&w, mesh->vertices + std::size_t{v} * stride + weights->offset + k, sizeof(w));
    return w;
  };

  std::vector<uint32_t> joints;  // S, gathered with repeats and then sorted
  uint32_t influences = 0;
  if (indices == nullptr) {
    const FigureMaterial* material = nullptr;
    for (const FigureMaterial* m : materials) {
      if (m != nullptr && m->nameHash == mesh->materialHash) material = m;
      if (material != nullptr) break;
    }
    const bool skinned = material != nullptr && (material->flags & kMaterialFlagSkinning) != 0;
    if (skinned && weights == nullptr) joints.push_back(0);
  } else {
    if (weights == nullptr) influences = 1;
    for (uint32_t v = 0; v < vertex_count; ++v) {
      uint32_t source[4];
      sources(v, source);
      if (weights == nullptr) {
        joints.push_back(source[0]);
        continue;
      }
      uint32_t positive = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        if (weight(v, k) > 0.0f) {
          joints.push_back(source[k]);
          ++positive;
        }
      }
      influences = std::max(influences, positive);
    }
  }
  std::sort(joints.begin(), joints.end());
  joints.erase(std::unique(joints.begin(), joints.end()), joints.end());

  std::free(mesh->palette);
  mesh->palette = nullptr;
  mesh->numPaletteJoints = 0;
  if (!joints.empty()) {
    mesh->palette = static_cast<uint32_t*>(std::malloc(joints.size() * sizeof(uint32_t)));
    if (mesh->palette == nullptr) {
      mesh->boneInfluences = 0;
      mesh->paletteContiguous = 1;
      return;  // not prepared: tried again before the next draw
    }
    std::memcpy(mesh->palette, joints.data(), joints.size() * sizeof(uint32_t));
    mesh->numPaletteJoints = static_cast<uint32_t>(joints.size());
  }
  mesh->boneInfluences = influences;

  // Palette positions, by a map over the skeleton's joints; a joint past them (which keeps the mesh from
  // being drawn) is found by search. A joint left out of the palette takes position 0: its weight is 0,
  // and the shader reads only palette entries.
  if (indices != nullptr && index_words > 0) {
    const uint32_t joint_count = static_cast<uint32_t>(SkeletonBlobView(skeletonBlob).NumJoints());
    std::vector<uint32_t> position(joint_count, 0);
    for (uint32_t i = 0; i < joints.size(); ++i) {
      if (joints[i] < joint_count) position[joints[i]] = i;
    }
    auto positionOf = [&](uint32_t joint) -> uint32_t {
      if (joint < joint_count) return position[joint];
      const auto found = std::lower_bound(joints.begin(), joints.end(), joint);
      return found != joints.end() && *found == joint ? static_cast<uint32_t>(found - joints.begin()) : 0;
    };
    for (uint32_t v = 0; v < vertex_count; ++v) {
      uint32_t source[4];
      sources(v, source);
      uint32_t* words = mesh->vertices + std::size_t{v} * stride + indices->offset;
      for (uint32_t k = 0; k < index_words; ++k) {
        words[k] = source[k] == kJointIndexNone ? kJointIndexNone : positionOf(source[k]);
      }
    }
  }

  mesh->paletteContiguous = 1;
  for (std::size_t i = 1; i < joints.size(); ++i) {
    if (joints[i] != joints[i - 1] + 1) mesh->paletteContiguous = 0;
  }
}

}  // namespace tarvi
