// Loaded scenes placed as Assimp places them: every joint's base-pose world matrix against the global
// transform of Assimp's node of that name (an animated node's local transform from its channels at time 0),
// and every mesh's triangles, skinned by the base pose, against Assimp's meshes placed by their nodes (count,
// area and bounds), for the FBX joint fixtures, the COLLADA files of assimp-testmodels and the FBX files of
// assimp-testmodels. Assimp reads each file directly here, with nothing between it and the test.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include "tests/support/base_pose_world.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::Affine;
using Point = std::array<double, 3>;

// Triangles, their total area and the box around their corners.
struct Placement {
  size_t triangles = 0;
  double area = 0.0;
  Point low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  Point high = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool meshes = true;  // false: the triangles say nothing
  // World matrices by node name; names given to more than one node are left out.
  std::map<std::string, Affine> joints;

  void AddTriangle(const Point& a, const Point& b, const Point& c) {
    ++triangles;
    const Point u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (const Point* p : {&a, &b, &c})
      for (size_t i = 0; i < 3; ++i) low[i] = std::min(low[i], (*p)[i]), high[i] = std::max(high[i], (*p)[i]);
  }
  void AddJoint(const std::string& name, const Affine& world) {
    if (!names.insert(name).second) {
      joints.erase(name);
      repeated.insert(name);
    } else {
      joints[name] = world;
    }
  }
  void DropRepeated() {
    for (const std::string& name : repeated) joints.erase(name);
  }
  // The diagonal of the box around every corner and joint.
  double Size() const {
    Point lo = low, hi = high;
    for (const auto& [name, m] : joints)
      for (size_t i = 0; i < 3; ++i)
        lo[i] = std::min(lo[i], m[i * 4 + 3]), hi[i] = std::max(hi[i], m[i * 4 + 3]);
    double sum = 0.0;
    for (size_t i = 0; i < 3; ++i)
      if (hi[i] >= lo[i]) sum += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    return std::sqrt(sum);
  }

  std::set<std::string> names, repeated;
};

Affine FromAssimp(const aiMatrix4x4& m) {
  return {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4};
}

// The value of keys at time 0: the last key at or before it, else the first.
template <class Key>
const Key* KeyAtZero(const Key* keys, unsigned count) {
  if (count == 0) return nullptr;
  const Key* at = keys;
  for (unsigned k = 0; k < count && keys[k].mTime <= 0.0; ++k) at = keys + k;
  return at;
}

// The local transforms that the first animation's channels give their nodes at time 0.
std::map<std::string, aiMatrix4x4> AnimatedLocals(const aiScene& scene) {
  std::map<std::string, aiMatrix4x4> out;
  if (scene.mNumAnimations == 0) return out;
  const aiAnimation& animation = *scene.mAnimations[0];
  for (unsigned c = 0; c < animation.mNumChannels; ++c) {
    const aiNodeAnim& channel = *animation.mChannels[c];
    const aiNode* node = scene.mRootNode->FindNode(channel.mNodeName);
    if (node == nullptr) continue;
    aiVector3D scaling, position;
    aiQuaternion rotation;
    node->mTransformation.Decompose(scaling, rotation, position);
    if (const aiVectorKey* key = KeyAtZero(channel.mPositionKeys, channel.mNumPositionKeys))
      position = key->mValue;
    if (const aiQuatKey* key = KeyAtZero(channel.mRotationKeys, channel.mNumRotationKeys))
      rotation = key->mValue;
    if (const aiVectorKey* key = KeyAtZero(channel.mScalingKeys, channel.mNumScalingKeys))
      scaling = key->mValue;
    out[channel.mNodeName.C_Str()] = aiMatrix4x4(scaling, rotation, position);
  }
  return out;
}

void WalkAssimp(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent,
                const std::map<std::string, aiMatrix4x4>& animated, Placement& out) {
  const auto local = animated.find(node.mName.C_Str());
  const aiMatrix4x4 world = parent * (local != animated.end() ? local->second : node.mTransformation);
  if (&node != scene.mRootNode) out.AddJoint(node.mName.C_Str(), FromAssimp(world));
  for (unsigned i = 0; i < node.mNumMeshes; ++i) {
    const aiMesh& mesh = *scene.mMeshes[node.mMeshes[i]];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices != 3) continue;
      Point corners[3];
      for (int k = 0; k < 3; ++k) {
        const aiVector3D p = world * mesh.mVertices[face.mIndices[k]];
        corners[k] = {p.x, p.y, p.z};
      }
      out.AddTriangle(corners[0], corners[1], corners[2]);
    }
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c)
    WalkAssimp(scene, *node.mChildren[c], world, animated, out);
}

// The file as Assimp places it; false when Assimp cannot read it. With animated, nodes that the first
// animation moves are placed by its channels at time 0, as a COLLADA figure's base pose is; an FBX figure
// has the nodes' own transforms.
bool AssimpPlacement(const std::string& path, Placement& out, bool animated = false) {
  Assimp::Importer importer;
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_USE_COLLADA_NAMES, true);  // names, not ids
  const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate);
  if (scene == nullptr || scene->mRootNode == nullptr) return false;
  // A scene without meshes is flagged incomplete and given a stand-in mesh, which no file holds.
  out.meshes = (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) == 0;
  WalkAssimp(*scene, *scene->mRootNode, aiMatrix4x4(),
             animated ? AnimatedLocals(*scene) : std::map<std::string, aiMatrix4x4>(), out);
  out.DropRepeated();
  return true;
}

const VertexAttribute* FindAttribute(const EditableMesh& mesh, uint32_t id) {
  for (uint32_t a = 0; a < mesh.numAttributes; ++a)
    if (mesh.attributes[a].id == id) return &mesh.attributes[a];
  return nullptr;
}

// The figure drawn in its base pose: each triangle corner skinned by the base-pose skinning matrices.
Placement FigurePlacement(const tarviEditableFigure& figure) {
  Placement out;
  if (!figure.skeleton) return out;
  const std::vector<Affine> skinning = testing::BasePoseSkinningMatrices(figure);
  const std::vector<Affine> world = testing::BasePoseWorldMatrices(*figure.skeleton);
  for (size_t j = 0; j < world.size(); ++j) out.AddJoint(figure.skeleton->jointNames[j], world[j]);
  out.DropRepeated();
  for (const auto& owned : figure.meshes) {
    const EditableMesh& mesh = *owned;
    const VertexAttribute* position = FindAttribute(mesh, AttributePosition);
    const VertexAttribute* weights = FindAttribute(mesh, AttributeWeights);
    if (mesh.lineStrip || position == nullptr || weights == nullptr || mesh.jointIndices == nullptr) continue;
    const auto corner = [&](uint32_t v) {
      float p[3], w[4];
      std::memcpy(p, mesh.vertices + size_t{v} * mesh.stride + position->offset, sizeof(p));
      std::memcpy(w, mesh.vertices + size_t{v} * mesh.stride + weights->offset, sizeof(w));
      const double point[3] = {p[0], p[1], p[2]};
      return testing::SkinPoint(skinning, mesh.jointIndices + size_t{v} * 4, w, point);
    };
    for (uint32_t t = 0; t < mesh.numTriangles; ++t) {
      uint32_t v[3];
      for (int k = 0; k < 3; ++k) {
        const size_t at = size_t{t} * 3 + static_cast<size_t>(k);
        if (mesh.indexSize == 2) {
          uint16_t i16;
          std::memcpy(&i16, static_cast<const uint8_t*>(mesh.indices) + at * 2, 2);
          v[k] = i16;
        } else {
          std::memcpy(&v[k], static_cast<const uint8_t*>(mesh.indices) + at * 4, 4);
        }
      }
      out.AddTriangle(corner(v[0]), corner(v[1]), corner(v[2]));
    }
  }
  return out;
}

class ScenePlacement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }

  // The file loaded into a fresh figure at BASE_SCALE 1, its report and log silenced; null on failure.
  static std::unique_ptr<tarviEditableFigure> Load(const std::string& path) {
    tarviFigureExportConfigManager& options = tarviFigureExportConfigManager::Instance();
    options.Reset();
    options.SetBaseScale("BASE_SCALE", 1.0f);
    auto figure = testing::NewFigure();
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    const bool ok = tarviSceneLoader().LoadModel(path.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    options.Reset();
    return ok ? std::move(figure) : nullptr;
  }
};

std::vector<std::string> Files(const std::string& folder, std::initializer_list<const char*> extensions) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string extension = entry.path().extension().string();
    for (const char* wanted : extensions)
      if (extension == wanted) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every joint named once in both, by its whole world matrix (rotation and scale columns within tolerance
// times the column's length, positions within tolerance times size).
void ExpectSameJoints(const Placement& ours, const Placement& theirs, double size, size_t* compared) {
  for (const auto& [name, mine] : ours.joints) {
    const auto found = theirs.joints.find(name);
    if (found == theirs.joints.end()) continue;
    ++*compared;
    for (size_t r = 0; r < 3; ++r) {
      for (size_t c = 0; c < 4; ++c) {
        const double bound =
            c == 3 ? 1e-5 * size + 1e-6 : 1e-4 * std::max(1.0, std::fabs(found->second[r * 4 + c]));
        EXPECT_NEAR(mine[r * 4 + c], found->second[r * 4 + c], bound)
            << "joint " << name << " element " << r * 4 + c;
      }
    }
  }
}

TEST_F(ScenePlacement, FbxJointFixturesComposeAsAssimpsNodeTree) {
  // joints_inherit_type.fbx: a parent scaled (2, 1, 1) with children turned 30 degrees of InheritType 0, 1
  // and 2, which Assimp's node tree composes alike.
  for (const char* file : {"joints_inherit_type.fbx", "joints_chain.fbx", "joints_rotation.fbx",
                           "joints_rotation_order.fbx", "mesh_rigid_under_joint.fbx"}) {
    SCOPED_TRACE(file);
    const std::string path = std::string(TRV_FIXTURES_DIR) + "/fbx/" + file;
    Placement theirs;
    ASSERT_TRUE(AssimpPlacement(path, theirs));
    const auto figure = Load(path);
    ASSERT_NE(figure, nullptr);
    const Placement ours = FigurePlacement(*figure);
    size_t compared = 0;
    ExpectSameJoints(ours, theirs, std::max(1.0, theirs.Size()), &compared);
    EXPECT_EQ(compared, figure->skeleton->numJoints);
  }
}

// Files whose figure is not compared with Assimp in full, and why.
struct Difference {
  const char* file;
  bool joints;     // joint positions compared
  bool triangles;  // triangle area and bounds compared (their count always is)
  const char* why;
};
const Difference kDifferences[] = {
    {"animation_with_skeleton.fbx", true, false,
     "Bone.005 and Bone.006 have a base pose away from the skin's bind pose, which Assimp's mesh keeps"},
    {"box_nested_animation.dae", true, false,
     "the bone skinning the cube is keyed away from the skin's bind pose at time 0; Assimp's mesh keeps "
     "the bind pose"},
    {"box.fbx", false, true,
     "Assimp puts the node's geometric transform, which FBX gives its geometry alone, on nodes above it"},
};

TEST_F(ScenePlacement, TestModelsPlaceJointsAndTrianglesAsAssimp) {
  std::vector<std::string> files = Files("/usr/share/assimp/models/Collada", {".dae", ".DAE"});
  for (const std::string& fbx : Files("/usr/share/assimp/models/FBX", {".fbx", ".FBX"})) files.push_back(fbx);
  if (files.empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  size_t compared_files = 0;
  for (const std::string& path : files) {
    const std::string file = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(file);
    Placement theirs;
    const bool collada = path.find("/Collada/") != std::string::npos;
    if (!AssimpPlacement(path, theirs, collada)) continue;  // Assimp reads it not: nothing to compare with
    const auto figure = Load(path);
    ASSERT_NE(figure, nullptr);
    ++compared_files;
    const Placement ours = FigurePlacement(*figure);
    const Difference* difference = nullptr;
    for (const Difference& d : kDifferences)
      if (file == d.file) difference = &d;
    const double size = std::max(theirs.Size(), 1e-6);
    const double tolerance = 1e-5 * size;

    if (difference == nullptr || difference->joints) {
      for (const auto& [name, mine] : ours.joints) {
        const auto found = theirs.joints.find(name);
        if (found == theirs.joints.end()) continue;
        for (size_t r = 0; r < 3; ++r)
          EXPECT_NEAR(mine[r * 4 + 3], found->second[r * 4 + 3], tolerance)
              << "joint " << name << " axis " << r;
      }
    }
    if (!theirs.meshes) continue;
    EXPECT_EQ(ours.triangles, theirs.triangles);
    if (difference != nullptr && !difference->triangles) continue;
    EXPECT_NEAR(ours.area, theirs.area, 1e-5 * theirs.area);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(ours.low[i], theirs.low[i], tolerance) << "axis " << i;
      EXPECT_NEAR(ours.high[i], theirs.high[i], tolerance) << "axis " << i;
    }
  }
  EXPECT_GT(compared_files, 0u);
}

}  // namespace
}  // namespace tarvi
