// FBX model loads of assimp-testmodels drawn in their base pose: every polygon corner of every file, skinned
// by the figure's base-pose world matrices and inverse binds, lands where the file itself puts it (its
// nodes' local matrices from the root down, its geometric transform, its control point).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/fbx/fbx_scene.h"
#include "tests/support/base_pose_world.h"
#include "tests/support/figure_invariants.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/fbx_load.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::Affine;

const char kTestModels[] = "/usr/share/assimp/models/FBX";
// The material of polygons that name none, as the mesh walk calls it.
const char kDefaultMaterial[] = "DefaultMaterial";

std::vector<std::string> TestModelFiles() {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kTestModels, error)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".fbx" || extension == ".FBX") out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Affine FromLayer(const double* m) {
  Affine out;
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = m[r * 4 + c];
  return out;
}

// One polygon corner as the file places it in the world.
struct FileCorner {
  std::array<double, 3> world;
};

// The file's corners of one (mesh node, material name) pair, fan-triangulated per polygon in polygon order.
struct FileSubMesh {
  std::vector<std::array<FileCorner, 3>> triangles;
};

// The scene read by the layer alone, its node names made unique as the load makes them, and every mesh
// node's triangles in world space grouped by (node name, material name).
struct FileGeometry {
  explicit FileGeometry(const std::string& path) : scene("test") {
    fbx::IOSettings settings("IOSRoot");
    fbx::Importer importer;
    ok = importer.Initialize(path.c_str(), -1, &settings) && importer.Import(&scene);
    if (!ok) return;
    testing::LogCapture quiet;
    MakeFbxNodeNamesUnique(scene.GetRootNode());
    Walk(scene.GetRootNode(), testing::AffineIdentity());
  }

  void Walk(const fbx::Node* node, const Affine& parent_world) {
    const Affine world = testing::AffineProduct(parent_world, FromLayer(node->GetLocalMatrix()));
    if (node->GetAttributeType() == fbx::AttributeType::Mesh && node->GetMesh() != nullptr) {
      const fbx::Mesh& mesh = *node->GetMesh();
      const Affine placed = testing::AffineProduct(world, FromLayer(node->GetGeometricMatrix()));
      const fbx::LayerElement& materials = *mesh.GetElementMaterial();
      for (int p = 0; p < mesh.GetPolygonCount(); ++p) {
        int material = 0;
        if (materials.mapping == fbx::MappingMode::ByPolygon)
          material =
              static_cast<size_t>(p) < materials.index.size() ? materials.index[static_cast<size_t>(p)] : -1;
        const std::string material_name =
            material >= 0 && material < node->GetMaterialCount() && node->GetMaterial(material) != nullptr
                ? node->GetMaterial(material)->GetName()
                : kDefaultMaterial;
        FileSubMesh& sub = subs[{node->GetName(), material_name}];
        std::vector<FileCorner> corners;
        const int start = mesh.GetPolygonVertexIndex(p);
        for (int v = 0; v < mesh.GetPolygonSize(p); ++v) {
          const int point = mesh.GetPolygonVertices()[start + v];
          const double* control = mesh.GetControlPoints() + static_cast<size_t>(point) * 4;
          corners.push_back({testing::AffineApply(placed, control)});
          for (size_t a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], corners.back().world[a]);
            high[a] = std::max(high[a], corners.back().world[a]);
          }
        }
        for (size_t c = 2; c < corners.size(); ++c)
          sub.triangles.push_back({corners[0], corners[c - 1], corners[c]});
      }
    }
    for (int i = 0; i < node->GetChildCount(); ++i) Walk(node->GetChild(i), world);
  }

  // The diagonal of the box around every corner.
  double Size() const {
    double sum = 0.0;
    for (size_t a = 0; a < 3; ++a) sum += (high[a] - low[a]) * (high[a] - low[a]);
    return std::sqrt(sum);
  }

  fbx::Scene scene;
  bool ok = false;
  std::map<std::pair<std::string, std::string>, FileSubMesh> subs;
  std::array<double, 3> low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  std::array<double, 3> high = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

class FbxRealModels : public ::testing::Test {
 protected:
  // As the module's start-up: the resource manager builds the materials' shaders.
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }

  // Loads path through the scene loader into a fresh figure, its report and log silenced; null when the
  // load fails.
  static std::unique_ptr<tarviEditableFigure> Load(const std::string& path) {
    tarviFigureExportConfigManager::Instance().Reset();
    auto figure = testing::NewFigure();
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    const bool ok = tarviSceneLoader().LoadModel(path.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    return ok ? std::move(figure) : nullptr;
  }
};

// Joints whose base pose the file saves away from its bind pose: corners they move are not compared.
bool MovedFromBindPose(const std::string& file, const std::string& joint) {
  return file == "animation_with_skeleton.fbx" && (joint == "Bone.005" || joint == "Bone.006");
}

TEST_F(FbxRealModels, EveryCornerSkinnedInTheBasePoseLandsOnTheFilesGeometry) {
  const std::vector<std::string> files = TestModelFiles();
  if (files.empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  for (const std::string& path : files) {
    const std::string file = std::filesystem::path(path).filename().string();
    if (file == "transparentTest.fbx") continue;  // damaged: it does not load
    SCOPED_TRACE(file);
    const auto figure = Load(path);
    ASSERT_NE(figure, nullptr);
    testing::CheckFigure(*figure);
    const FileGeometry geometry(path);
    ASSERT_TRUE(geometry.ok);
    const double size = geometry.Size();
    ASSERT_GT(size, 0.0);
    const double bound = 1e-4 * size;

    const std::vector<Affine> skinning = testing::BasePoseSkinningMatrices(*figure);
    std::vector<bool> skipped_joint(figure->skeleton->numJoints, false);
    for (size_t j = 0; j < skipped_joint.size(); ++j)
      skipped_joint[j] = MovedFromBindPose(file, figure->skeleton->jointNames[j]);

    // Every (mesh node, material) pair with triangles is one figure mesh.
    std::map<std::pair<uint32_t, uint32_t>, const FileSubMesh*> expected;
    for (const auto& [key, sub] : geometry.subs)
      if (!sub.triangles.empty())
        expected[{NameHash(key.first.c_str()), NameHash(key.second.c_str())}] = &sub;
    EXPECT_EQ(figure->meshes.size(), expected.size());

    double worst = 0.0;
    size_t compared = 0, skipped = 0, misplaced = 0;
    for (size_t m = 0; m < figure->meshes.size(); ++m) {
      const EditableMesh& mesh = *figure->meshes[m];
      SCOPED_TRACE(figure->meshNames[m]);
      const auto found = expected.find({mesh.nameHash, mesh.materialHash});
      ASSERT_NE(found, expected.end());
      const FileSubMesh& sub = *found->second;
      ASSERT_EQ(mesh.numTriangles, sub.triangles.size());
      const VertexAttribute* position = testing::Attribute(mesh, AttributePosition);
      const VertexAttribute* weights = testing::Attribute(mesh, AttributeWeights);
      ASSERT_NE(position, nullptr);
      ASSERT_NE(weights, nullptr);
      const auto* indices = static_cast<const uint32_t*>(mesh.indices);
      ASSERT_EQ(mesh.indexSize, 4u);
      for (size_t t = 0; t < mesh.numTriangles; ++t) {
        for (size_t k = 0; k < 3; ++k) {
          const uint32_t v = indices[t * 3 + k];
          const float* vertex = reinterpret_cast<const float*>(mesh.vertices + size_t{v} * mesh.stride);
          const uint32_t* joints = mesh.jointIndices + size_t{v} * 4;
          bool skip = false;
          for (size_t i = 0; i < 4; ++i)
            skip = skip || (joints[i] != kJointIndexNone && skipped_joint[joints[i]]);
          if (skip) {
            ++skipped;
            continue;
          }
          const double point[3] = {vertex[position->offset], vertex[position->offset + 1],
                                   vertex[position->offset + 2]};
          const std::array<double, 3> drawn =
              testing::SkinPoint(skinning, joints, vertex + weights->offset, point);
          const std::array<double, 3>& want = sub.triangles[t][k].world;
          const double error = std::sqrt((drawn[0] - want[0]) * (drawn[0] - want[0])
                                         + (drawn[1] - want[1]) * (drawn[1] - want[1])
                                         + (drawn[2] - want[2]) * (drawn[2] - want[2]));
          worst = std::max(worst, error);
          ++compared;
          if (error > bound && ++misplaced <= 3) {
            ADD_FAILURE() << "triangle " << t << " corner " << k << " drawn at (" << drawn[0] << ", "
                          << drawn[1] << ", " << drawn[2] << "), the file puts it at (" << want[0] << ", "
                          << want[1] << ", " << want[2] << "): " << error << " > " << bound;
          }
        }
      }
    }
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(misplaced, 0u);
    std::printf("[ fbx real ] %-40s corners %6zu skipped %5zu  max error / size %.3g\n", file.c_str(),
                compared, skipped, worst / size);
  }
}

}  // namespace
}  // namespace tarvi
