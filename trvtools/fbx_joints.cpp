// The joints walk and the bind matrices of an FBX model load: null, skeleton and unskinned mesh nodes into
// joints posed by their local transforms, and each skin's offset matrices into the joints' inverse binds.
#include <cmath>
#include <unordered_set>

#include "base/engine_log.h"
#include "base/math_types.h"
#include "base/name_hash.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/fbx_load.h"

namespace tarvi {
namespace {

// Degrees to radians as the pose arithmetic has always taken it (a little below the float of pi/180).
constexpr float kDegreesToRadians = 0.01745328f;
// Two offset matrices of one bone whose elements differ by more than this in sum disagree.
constexpr float kBindDifference = 1e-4f;
// InheritType 2 (Rrs): the node does not take its parent's scale.
constexpr int kInheritRrs = 2;

constexpr std::array<float, 12> kIdentity3x4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

bool IsJointNode(const fbx::Node* node) {
  switch (node->GetAttributeType()) {
    case fbx::AttributeType::Null:
    case fbx::AttributeType::Skeleton:
      return true;
    case fbx::AttributeType::Mesh:
      return node->GetMesh() == nullptr || node->GetMesh()->GetSkinCount() == 0;
    default:
      return false;
  }
}

// The rotation about x, then y, then z, by the given angles in degrees.
Quat EulerXyzDegrees(const double degrees[3]) {
  float c[3], s[3];
  for (int a = 0; a < 3; ++a) {
    const float half = static_cast<float>(degrees[a]) * kDegreesToRadians * 0.5f;
    c[a] = static_cast<float>(std::cos(static_cast<double>(half)));
    s[a] = static_cast<float>(std::sin(static_cast<double>(half)));
  }
  float q[4] = {
      c[2] * c[1] * s[0] - s[1] * s[2] * c[0],
      s[2] * c[1] * s[0] + s[1] * c[2] * c[0],
      s[2] * c[1] * c[0] - s[1] * c[2] * s[0],
      c[2] * c[1] * c[0] + s[1] * s[2] * s[0],
  };
  NormalizeFloats(q, 4, q);
  for (float v : q)
    if (!std::isfinite(v)) return Quat();
  return Quat(q[0], q[1], q[2], q[3]);
}

struct BindWalk {
  FbxBindMatrixMap* map;
  std::unordered_set<std::string> entered;  // names a cluster has written in this walk
  bool disagree = false;
};

void CollectBindMatrices(const fbx::Node* node, BindWalk* walk) {
  const fbx::Mesh* mesh = node->GetAttributeType() == fbx::AttributeType::Mesh ? node->GetMesh() : nullptr;
  for (int k = 0; mesh != nullptr && k < mesh->GetSkinCount(); ++k) {
    const fbx::Skin* skin = mesh->GetSkin(k);
    for (int i = 0; skin != nullptr && i < skin->GetClusterCount(); ++i) {
      const fbx::Cluster* cluster = skin->GetCluster(i);
      const double* offset = cluster->GetOffsetMatrix();
      std::array<float, 12> m;
      bool finite = true;
      for (int e = 0; e < 12; ++e) {
        m[static_cast<size_t>(e)] = static_cast<float>(offset[e]);
        finite = finite && std::isfinite(m[static_cast<size_t>(e)]);
      }
      if (!finite) continue;  // a degenerate bind pose leaves the joint's matrix as it was
      const std::string name = cluster->GetName();
      std::array<float, 12>& current = (*walk->map)[name];
      if (!walk->entered.insert(name).second && !walk->disagree) {
        float difference = 0.0f;
        for (size_t e = 0; e < 12; ++e) difference += std::fabs(m[e] - current[e]);
        walk->disagree = difference > kBindDifference;
      }
      current = m;
    }
  }
  for (int i = 0; i < node->GetChildCount(); ++i) CollectBindMatrices(node->GetChild(i), walk);
}

}  // namespace

void LoadFbxJoints(const fbx::Node* node, tarviEditableFigure* figure) {
  if (node == nullptr) return;
  if (IsJointNode(node)) {
    const fbx::Node* parent = node->GetParent();
    const int parent_index =
        parent != nullptr && IsJointNode(parent) ? figure->GetJointIndex(NameHash(parent->GetName())) : -1;
    Joint pose;
    GetFbxLocalTransform(node, &pose);
    figure->AddJoint(parent_index, pose, node->GetInheritType() != kInheritRrs, node->GetName());
  }
  for (int i = 0; i < node->GetChildCount(); ++i) LoadFbxJoints(node->GetChild(i), figure);
}

void GetFbxLocalTransform(const fbx::Node* node, Joint* joint) {
  double values[3];
  if (node->FindProperty("Lcl Translation", values))
    for (int a = 0; a < 3; ++a) joint->translation[a] = static_cast<float>(values[a]);
  if (node->FindProperty("Lcl Rotation", values)) joint->rotation = EulerXyzDegrees(values);
  if (node->FindProperty("Lcl Scaling", values))
    for (int a = 0; a < 3; ++a) joint->scale[a] = static_cast<float>(values[a]);
}

void CollectFbxNodeMatrices(const fbx::Node* node, FbxBindMatrixMap* map) {
  if (node == nullptr) return;
  (*map)[node->GetName()] = kIdentity3x4;
  for (int i = 0; i < node->GetChildCount(); ++i) CollectFbxNodeMatrices(node->GetChild(i), map);
}

void CollectFbxBindMatrices(const fbx::Node* node, FbxBindMatrixMap* map) {
  if (node == nullptr) return;
  BindWalk walk{map, {}, false};
  CollectBindMatrices(node, &walk);
  if (walk.disagree)
    EngineLog(
        "WARNING: SaveInvBindMatrices - meshes with different shape transforms are influenced by the same "
        "joint(s).\n");
}

void StoreFbxBindMatrices(const FbxBindMatrixMap& map, tarviEditableFigure* figure) {
  for (const auto& [name, matrix] : map) {
    const int joint = figure->GetJointIndex(NameHash(name.c_str()));
    if (joint >= 0) figure->SetInverseBindMatrix(joint, matrix.data());
  }
}

}  // namespace tarvi
