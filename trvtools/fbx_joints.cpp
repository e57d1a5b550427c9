// The joints walk and the bind matrices of an FBX model load: null, skeleton and unskinned mesh nodes into
// joints posed by their local transforms, and each skin's offset matrices into the joints' inverse binds.
#include <algorithm>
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

constexpr std::array<float, 12> kIdentity3x4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
constexpr double kIdentity4x4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The inverse of an affine matrix (last row 0 0 0 1); false when m is not affine, not finite or singular.
bool InverseAffine(const double* m, double* out) {
  if (m[12] != 0 || m[13] != 0 || m[14] != 0 || m[15] != 1) return false;
  auto a = [&](int r, int c) { return m[r * 4 + c]; };
  double cofactor[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      cofactor[r * 3 + c] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
    }
  const double determinant = a(0, 0) * cofactor[0] + a(0, 1) * cofactor[1] + a(0, 2) * cofactor[2];
  if (!std::isfinite(determinant) || determinant == 0) return false;
  // The inverse of the linear part is the transposed cofactor matrix over the determinant.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r * 4 + c] = cofactor[c * 3 + r] / determinant;
  for (int r = 0; r < 3; ++r)
    out[r * 4 + 3] = -(out[r * 4] * m[3] + out[r * 4 + 1] * m[7] + out[r * 4 + 2] * m[11]);
  out[12] = out[13] = out[14] = 0;
  out[15] = 1;
  for (int e = 0; e < 16; ++e)
    if (!std::isfinite(out[e])) return false;
  return true;
}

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
  double world[16], inverse_world[16];
  if (mesh != nullptr && mesh->GetSkinCount() > 0) GetFbxSkinnedMeshWorld(node, world, inverse_world);
  for (int k = 0; mesh != nullptr && k < mesh->GetSkinCount(); ++k) {
    const fbx::Skin* skin = mesh->GetSkin(k);
    for (int i = 0; skin != nullptr && i < skin->GetClusterCount(); ++i) {
      const fbx::Cluster* cluster = skin->GetCluster(i);
      // The mesh's geometry is baked with its world matrix: what stays is inverse(bone bind world).
      double offset[16];
      Multiply4x4(cluster->GetOffsetMatrix(), inverse_world, offset);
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
    // Every joint takes its parent's scale as a plain product of the node transforms, whatever the node's
    // InheritType says: the scene the reader hands over composes its node tree so.
    figure->AddJoint(parent_index, pose, true, node->GetName());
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

void Multiply4x4(const double* a, const double* b, double* out) {
  double product[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      product[r * 4 + c] = sum;
    }
  std::copy(product, product + 16, out);
}

bool GetFbxSkinnedMeshWorld(const fbx::Node* node, double world[16], double inverse[16]) {
  std::copy(kIdentity4x4, kIdentity4x4 + 16, world);
  for (const fbx::Node* n = node; n != nullptr; n = n->GetParent())
    Multiply4x4(n->GetLocalMatrix(), world, world);
  if (InverseAffine(world, inverse)) return true;
  std::copy(kIdentity4x4, kIdentity4x4 + 16, world);
  std::copy(kIdentity4x4, kIdentity4x4 + 16, inverse);
  return false;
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
