// COLLADA skinning: up to four weighted joints per vertex from skin influences, rigid binding to a node,
// and the figure's inverse-bind matrices from the skins' inverse bind poses.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/engine_log.h"
#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_vertex_map.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Influences below 0.75 / 255 are dropped; the bit pattern pins the exact float.
constexpr float kWeightThreshold = std::bit_cast<float>(0x3B40C0C2u);
static_assert(kWeightThreshold > 0.0029411f && kWeightThreshold < 0.0029412f);
// A joint counts as used by a skin when an influence on it is above this.
constexpr float kUsedInfluence = 1e-4f;
constexpr float kShapeDifference = 1e-4f;

const VertexAttribute* FindAttribute(const EditableMesh& mesh, int id) {
  for (uint32_t i = 0; i < mesh.numAttributes; ++i)
    if (mesh.attributes[i].id == id) return &mesh.attributes[i];
  return nullptr;
}

struct Influence {
  float weight;
  int32_t joint;
};

// The skin's joints that weigh some vertex by more than kUsedInfluence: those whose inverse bind pose this
// skin writes.
std::vector<uint8_t> UsedJoints(FCDSkinController* skin) {
  const size_t joint_count = skin->GetJointCount();
  std::vector<uint8_t> used(joint_count, 0);
  for (size_t i = 0; i < skin->GetInfluenceCount(); ++i) {
    const FCDSkinControllerVertex* list = skin->GetVertexInfluence(i);
    for (size_t k = 0; k < list->GetPairCount(); ++k) {
      const FCDJointWeightPair* pair = list->GetPair(k);
      if (pair->weight > kUsedInfluence && pair->jointIndex >= 0
          && static_cast<size_t>(pair->jointIndex) < joint_count)
        used[static_cast<size_t>(pair->jointIndex)] = 1;
    }
  }
  return used;
}

size_t SceneDepth(const FCDSceneNode* node) {
  size_t depth = 0;
  for (const FCDSceneNode* p = node->GetParent(); p != nullptr; p = p->GetParent()) ++depth;
  return depth;
}

// The skin joint that a vertex no joint weighs is bound to: the root-most (fewest ancestors in the scene)
// of the used joints, or of all the skin's joints when none is used; ties go to the earlier skin joint.
// node_of gives each skin joint's node (null when it has none); the result is the joint count when no
// joint has a node.
size_t UnweightedVertexJoint(const std::vector<const FCDSceneNode*>& node_of,
                             const std::vector<uint8_t>& used) {
  const bool any_used = std::find(used.begin(), used.end(), uint8_t{1}) != used.end();
  size_t best = node_of.size(), best_depth = 0;
  for (size_t j = 0; j < node_of.size(); ++j) {
    if (node_of[j] == nullptr || (any_used && used[j] == 0)) continue;
    const size_t depth = SceneDepth(node_of[j]);
    if (best == node_of.size() || depth < best_depth) {
      best = j;
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace

bool tarviColladaLoader::CopySkinData(FCDSkinController* skin, const std::vector<FCDSceneNode*>& nodes,
                                      const ColladaVertexMap& vertex_map, int position_input,
                                      const char* mesh_name, EditableMesh* mesh, std::string* out_error) {
  const VertexAttribute* indices = FindAttribute(*mesh, AttributeIndices);
  const VertexAttribute* weights_attribute = FindAttribute(*mesh, AttributeWeights);
  if (indices == nullptr || indices->offset == 0 || weights_attribute == nullptr
      || mesh->jointIndices == nullptr)
    return true;
  const size_t joint_count = skin->GetJointCount();
  if (joint_count == 0) {
    *out_error = "Found skinning data, but no joints (known ColladaMaya problem): the skin of mesh '"
                 + std::string(mesh_name != nullptr ? mesh_name : "") + "'";
    return false;
  }
  std::vector<int32_t> joint_map(joint_count, -1);
  for (size_t j = 0; j < joint_count; ++j) {
    const std::string& id = skin->GetJoint(j)->GetId();
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k]->GetSubId() == id) {
        joint_map[j] = static_cast<int32_t>(k);
        break;
      }
    }
    if (joint_map[j] < 0) {
      *out_error = "skin joint was not found in skeleton joint list: joint '" + id + "' of the skin of mesh '"
                   + std::string(mesh_name != nullptr ? mesh_name : "") + "'";
      return false;
    }
  }

  std::vector<const FCDSceneNode*> node_of(joint_count);
  for (size_t j = 0; j < joint_count; ++j) node_of[j] = nodes[static_cast<size_t>(joint_map[j])];
  const size_t fallback = UnweightedVertexJoint(node_of, UsedJoints(skin));
  uint32_t unweighted = 0;

  std::vector<Influence> pairs;
  const size_t vertex_count = vertex_map.Size() < mesh->numVertices ? vertex_map.Size() : mesh->numVertices;
  for (uint32_t v = 0; v < vertex_count; ++v) {
    const uint32_t* tuple = vertex_map.Tuple(v);
    uint32_t* joints = mesh->jointIndices + size_t{v} * 4;
    float* weights =
        reinterpret_cast<float*>(mesh->vertices + size_t{v} * mesh->stride + weights_attribute->offset);
    const FCDSkinControllerVertex* influences = nullptr;
    if (position_input >= 0 && static_cast<size_t>(position_input) < vertex_map.Width())
      influences = skin->GetVertexInfluence(tuple[static_cast<size_t>(position_input)]);

    pairs.clear();
    if (influences != nullptr) {
      for (size_t i = 0; i < influences->GetPairCount(); ++i) {
        const FCDJointWeightPair* pair = influences->GetPair(i);
        const float w = std::isfinite(pair->weight) ? pair->weight : 0.0f;  // keeps the sort's order strict
        if (pair->jointIndex < 0 || static_cast<size_t>(pair->jointIndex) >= joint_count)
          pairs.push_back({0.0f, -1});
        else
          pairs.push_back({w, joint_map[static_cast<size_t>(pair->jointIndex)]});
      }
    }
    // Greater weight first; equal weights: greater joint index first.
    std::sort(pairs.begin(), pairs.end(), [](const Influence& a, const Influence& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.joint > b.joint;
    });
    while (pairs.size() < 4) pairs.push_back({0.0f, -1});
    float total = 0.0f;
    for (size_t i = 0; i < 4; ++i) {
      if (pairs[i].weight < kWeightThreshold)
        pairs[i] = {0.0f, -1};
      else
        total += pairs[i].weight;
    }
    const float s = total != 0.0f ? 1.0f / total : 0.0f;
    const float w1 = pairs[1].weight * s, w2 = pairs[2].weight * s, w3 = pairs[3].weight * s;
    // The first weight is whatever makes the four add up to 1.
    weights[0] = 1.0f - (w1 + w2 + w3);
    weights[1] = w1;
    weights[2] = w2;
    weights[3] = w3;
    for (size_t i = 0; i < 4; ++i) joints[i] = static_cast<uint32_t>(pairs[i].joint);
    if (total == 0.0f) {
      // No influence kept: the vertex moves with the skin's root-most joint and stays put in the bind pose.
      joints[0] = static_cast<uint32_t>(joint_map[fallback]);
      ++unweighted;
    }
  }
  if (unweighted != 0)
    EngineLog("%s: %u vertices that no joint weighs are bound to joint '%s' with weight 1\n", mesh_name,
              unweighted, nodes[static_cast<size_t>(joint_map[fallback])]->GetName().c_str());
  return true;
}

void tarviColladaLoader::CreateSkinData(const FCDSceneNode* node, const std::vector<FCDSceneNode*>& nodes,
                                        EditableMesh* mesh, const KeptNodeIds* ids) {
  const VertexAttribute* indices = FindAttribute(*mesh, AttributeIndices);
  const VertexAttribute* weights_attribute = FindAttribute(*mesh, AttributeWeights);
  if (indices == nullptr || indices->offset == 0 || weights_attribute == nullptr
      || mesh->jointIndices == nullptr)
    return;
  if (node == nullptr) return;
  size_t k = 0;
  if (ids != nullptr) {
    k = ids->Find(node);
  } else {
    k = static_cast<size_t>(std::find(nodes.begin(), nodes.end(), node) - nodes.begin());
    if (k == nodes.size()) k = 0;
    while (k < nodes.size() && nodes[k] != node && nodes[k]->GetDaeId() != node->GetDaeId()) ++k;
  }
  if (k >= nodes.size()) return;
  for (size_t v = 0; v < mesh->numVertices; ++v) {
    uint32_t* joints = mesh->jointIndices + v * 4;
    joints[0] = static_cast<uint32_t>(k);
    joints[1] = joints[2] = joints[3] = kJointIndexNone;
    float* weights = reinterpret_cast<float*>(mesh->vertices + v * mesh->stride + weights_attribute->offset);
    weights[0] = 1.0f;
    weights[1] = weights[2] = weights[3] = 0.0f;
  }
}

void tarviColladaLoader::GetInvBindMatrices(const std::vector<PolygonsInstance>& instances,
                                            const std::vector<FCDSceneNode*>& nodes,
                                            tarviEditableFigure* figure) {
  // One matrix per kept node, replacing any earlier load's list so that the list matches the skeleton that
  // this load builds.
  figure->inverseBindMatrices.assign(nodes.size(), Mat<3, 4>::Identity());
  std::vector<uint8_t> written(nodes.size(), 0);
  bool warning = false;

  for (const PolygonsInstance& record : instances) {
    if (record.instance == nullptr || record.instance->GetType() != FCDEntityInstance::CONTROLLER) continue;
    FCDEntity* entity = record.instance->GetEntity();
    FCDSkinController* skin = nullptr;
    while (entity != nullptr && entity->GetType() == FCDEntity::CONTROLLER) {
      auto* controller = static_cast<FCDController*>(entity);
      if (controller->IsSkin()) {
        skin = controller->GetSkinController();
        break;
      }
      entity = controller->GetBaseTarget();
    }
    if (skin == nullptr) continue;

    const FMMatrix44& bind_shape = skin->GetBindShapeTransform();
    const size_t joint_count = skin->GetJointCount();
    std::vector<uint8_t> used = UsedJoints(skin);
    if (std::find(used.begin(), used.end(), uint8_t{1}) == used.end()) {
      // A skin that weighs nothing binds every vertex to its root-most joint, whose bind pose this is.
      std::vector<const FCDSceneNode*> node_of(joint_count, nullptr);
      for (size_t j = 0; j < joint_count; ++j)
        for (const FCDSceneNode* node : nodes)
          if (node->GetSubId() == skin->GetJoint(j)->GetId()) {
            node_of[j] = node;
            break;
          }
      const size_t fallback = UnweightedVertexJoint(node_of, used);
      if (fallback < joint_count && skin->GetInfluenceCount() != 0) used[fallback] = 1;
    }
    for (size_t j = 0; j < joint_count; ++j) {
      if (used[j] == 0) continue;
      const FCDSkinControllerJoint* joint = skin->GetJoint(j);
      const FMMatrix44 product = joint->GetBindPoseInverse() * bind_shape;
      Mat<3, 4> m;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = product.Get(r, c);
      size_t k = 0;
      while (k < nodes.size() && nodes[k]->GetSubId() != joint->GetId()) ++k;
      if (k == nodes.size()) continue;
      Mat<3, 4>& current = figure->inverseBindMatrices[k];
      if (!warning && written[k] != 0) {
        float difference = 0.0f;
        for (int i = 0; i < 12; ++i) difference += std::fabs(m.P()[i] - current.P()[i]);
        warning = difference > kShapeDifference;
      }
      current = m;
      written[k] = 1;
    }
  }
  if (warning)
    EngineLog(
        "WARNING: SaveInvBindMatrices - meshes with different shape transforms are influenced by the same "
        "joint(s).\n");
}

}  // namespace tarvi
