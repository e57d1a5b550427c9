// FBX model loads: the report on standard output, materials, joints, bind matrices and renames, on the
// fixtures of tests/fixtures/fbx and the FBX files of assimp-testmodels.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/fbx/fbx_scene.h"
#include "tests/support/figure_invariants.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/skinned_positions.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/fbx_load.h"
#include "trvtools/material_builder.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const char kTestModels[] = "/usr/share/assimp/models/FBX";

std::string Fixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/fbx/" + name;
}

std::string TestModel(const std::string& name) {
  return std::string(kTestModels) + "/" + name;
}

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

std::string AsteriskLine() {
  return std::string(80, '*') + "\n";
}

std::string VersionLine() {
  return std::string("Autodesk FBX SDK version ") + fbx::Manager::Create()->GetVersion() + "\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class FbxModelLoad : public ::testing::Test {
 protected:
  // As the module's start-up: the resource manager builds the materials' shaders.
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }

  // Loads path into a fresh figure with the export options reset; the report lands in printed_, the
  // engine log in log_.
  bool Load(const std::string& path) {
    tarviFigureExportConfigManager::Instance().Reset();
    figure_ = testing::NewFigure();
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    const bool ok = tarviFbxLoader().LoadModel(path.c_str(), figure_.get());
    printed_ = ::testing::internal::GetCapturedStdout();
    log_ = log.text();
    return ok;
  }

  const FigureMaterial* Material(const char* name) const {
    for (const FigureMaterial* material : figure_->materials)
      if (material->nameHash == NameHash(name)) return material;
    return nullptr;
  }

  std::vector<float> DiffuseColor(const FigureMaterial& material) const {
    for (int i = 0; i < material.numParams; ++i) {
      const FigureMaterialParam& param = material.Entries()[i];
      if (param.nameHash == NameHash("DiffuseColor")) return {param.value.floats, param.value.floats + 4};
    }
    return {};
  }

  std::vector<std::string> JointNames() const {
    return figure_->skeleton ? figure_->skeleton->jointNames : std::vector<std::string>{};
  }
  std::vector<int32_t> Parents() const {
    return figure_->skeleton ? figure_->skeleton->parents : std::vector<int32_t>{};
  }
  int Joint(const char* name) const { return figure_->GetJointIndex(NameHash(name)); }
  const float* InverseBind(const char* name) const {
    const int j = Joint(name);
    return j >= 0 ? figure_->inverseBindMatrices[static_cast<size_t>(j)].P() : nullptr;
  }

  std::unique_ptr<tarviEditableFigure> figure_;
  std::string printed_;
  std::string log_;
};

// The scene a file imports into, read by the layer alone (the tests compare the figure with it).
struct ImportedScene {
  explicit ImportedScene(const std::string& path) : scene("test") {
    fbx::IOSettings settings("IOSRoot");
    fbx::Importer importer;
    ok = importer.Initialize(path.c_str(), -1, &settings) && importer.Import(&scene);
  }
  const fbx::Node* Find(const char* name) const { return Find(scene.GetRootNode(), name); }
  static const fbx::Node* Find(const fbx::Node* node, const char* name) {
    if (std::string(node->GetName()) == name) return node;
    for (int i = 0; i < node->GetChildCount(); ++i)
      if (const fbx::Node* found = Find(node->GetChild(i), name)) return found;
    return nullptr;
  }

  fbx::Scene scene;
  bool ok = false;
};

// ---- the report ----

TEST_F(FbxModelLoad, ReportOfAFileThatLoads) {
  const std::string path = TestModel("huesitos.fbx");
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  ASSERT_TRUE(Load(path));
  const std::string expected = VersionLine() + "FBX file format version for this FBX SDK is 7.5.0\n"
                               + "FBX file format version for file '" + path + "' is 7.4.0\n\n"
                               + "Animation Stack Information\n"
                                 "    Number of Animation Stacks: 1\n"
                                 "    Current Animation Stack: \"Armature|Action\"\n"
                                 "\n"
                                 "    Animation Stack 0\n"
                                 "         Name: \"Armature|Action\"\n"
                                 "         Description: \"\"\n"
                                 "         Import Name: \"Armature|Action\"\n"
                                 "         Import State: true\n"
                                 "\n"
                                 "RootNode\n"
                                 "Armature\nBone\nBone.001\nBone.002\nBone.004\nBone.005\nBone.006\nBone.006_end\n"
                                 "Bone.003\nBone.007\nBone.008\nBone.008_end\n"
                                 "Cylinder\nLamp\nCamera\n"
                                 "Program Success!\n";
  EXPECT_EQ(printed_, expected);
  EXPECT_EQ(printed_.find("$AssimpFbx$"), std::string::npos);
}

// Files that cannot be read print the failed initialisation and the bare scene root, return false and
// leave the figure as it was.
TEST_F(FbxModelLoad, FilesThatDoNotLoadLeaveTheFigureAlone) {
  const struct {
    std::string path;
    bool needs_test_models;
  } cases[] = {
      {Fixture("absent.fbx"), false},
      {TestModel("transparentTest.fbx"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_test_models && !std::filesystem::exists(c.path)) {
      if (testing::RequirementsMandatory()) ADD_FAILURE() << "assimp-testmodels not installed";
      continue;
    }
    EXPECT_FALSE(Load(c.path));
    const std::string head = VersionLine() + "Call to FbxImporter::Initialize() failed.\nError returned: ";
    EXPECT_EQ(printed_.substr(0, head.size()), head);
    const std::string tail = "\n\nRootNode\n";
    ASSERT_GE(printed_.size(), head.size() + tail.size());
    EXPECT_EQ(printed_.substr(printed_.size() - tail.size()), tail);
    EXPECT_EQ(Count(printed_, "\n"), 5u) << printed_;  // version, two initialisation lines, blank, root
    // The reason, on a line of its own in the engine log (standard error).
    EXPECT_EQ(log_.rfind(c.path + ": ", 0), 0u) << log_;
    EXPECT_GT(log_.size(), c.path.size() + 3) << log_;
    EXPECT_EQ(Count(log_, "\n"), 1u) << log_;
    EXPECT_EQ(log_.back(), '\n');
    EXPECT_FALSE(figure_->skeleton);
    EXPECT_TRUE(figure_->materials.empty());
    EXPECT_TRUE(figure_->meshes.empty());
  }
}

TEST_F(FbxModelLoad, AnOldVersionPrintsBothVersions) {
  const std::string path = Fixture("version_6100.fbx");
  EXPECT_FALSE(Load(path));
  EXPECT_NE(printed_.find("\n\nFBX file format version for this FBX SDK is 7.5.0\n"
                          "FBX file format version for file '"
                          + path + "' is 6.1.0\n\nRootNode\n"),
            std::string::npos)
      << printed_;
  EXPECT_EQ(printed_.find("Program Success!"), std::string::npos);
  EXPECT_FALSE(figure_->skeleton);
  EXPECT_EQ(log_, path + ": FBX version 6.1.0 of '" + path
                      + "' is older than 7.1.0, the oldest this reader takes\n");
}

TEST_F(FbxModelLoad, ReadErrorsPrintTheWarningBlockAndStillLoad) {
  const std::string path = TestModel("global_settings.fbx");
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  ASSERT_TRUE(Load(path));
  const std::string block = AsteriskLine()
                            + "WARNING:\n"
                              "   The importer was able to read the file but with errors.\n"
                              "   Loaded scene may be incomplete.\n\n"
                              "   Last error message: ";
  const size_t at = printed_.find(block);
  ASSERT_NE(at, std::string::npos) << printed_;
  const size_t end = printed_.find(AsteriskLine(), at + block.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(printed_.substr(at, end - at).find("no material assigned"), std::string::npos) << printed_;
  EXPECT_EQ(printed_.find("Importer failed"), std::string::npos);
  EXPECT_NE(printed_.find("Program Success!\n"), std::string::npos);
  // The engine log (standard error) says so on one line, with the last error.
  const std::string line = path + ": read with errors: ";
  EXPECT_EQ(log_.substr(0, line.size()), line) << log_;
  EXPECT_NE(log_.find("no material assigned"), std::string::npos) << log_;
  EXPECT_EQ(Count(log_, "\n"), 1u) << log_;
}

TEST_F(FbxModelLoad, NewerVersionsLoadWithoutAWarning) {
  int files = 0;
  for (const char* name : {"maxPbrMaterial_metalRough.fbx", "maxPbrMaterial_specGloss.fbx"}) {
    const std::string path = TestModel(name);
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(path);
    ++files;
    ASSERT_TRUE(Load(path));
    EXPECT_NE(printed_.find("FBX file format version for file '" + path + "' is 7.7.0\n\n"),
              std::string::npos);
    EXPECT_EQ(printed_.find('*'), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("Program Success!\n"), std::string::npos);
  }
  if (files == 0) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
}

// ---- materials ----

TEST_F(FbxModelLoad, MaterialsTakeTheDiffuseColourAndOpacity) {
  const struct {
    const char* file;
    const char* material;
    std::array<float, 4> diffuse;  // r, g, b, opacity
  } cases[] = {
      {"material_lambert.fbx", "clay", {0.8f, 0.2f, 0.1f, 1.0f}},  // transparency factor 0: opaque
      {"material_opacity_half.fbx", "glass", {0.3f, 0.5f, 0.9f, 0.5f}},
      {"material_opacity_near_one.fbx", "almostOpaque", {0.5f, 0.5f, 0.5f, 0.99f}},
      {"material_opacity_near_one.fbx", "barelyClear", {0.5f, 0.5f, 0.5f, 0.98f}},
      {"material_transparent_color.fbx", "veil", {0.2f, 0.6f, 0.2f, 0.5f}},
      {"material_phong.fbx", "shiny", {0.1f, 0.4f, 0.7f, 1.0f}},
      {"material_diffuse_factor.fbx", "dimmed", {0.8f, 0.4f, 0.2f, 1.0f}},
      {"material_shared.fbx", "shared", {0.25f, 0.5f, 0.75f, 1.0f}},
      {"material_texture.fbx", "checkered", {1.0f, 1.0f, 1.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.material);
    ASSERT_TRUE(Load(Fixture(c.file)));
    const FigureMaterial* material = Material(c.material);
    ASSERT_NE(material, nullptr);
    const std::vector<float> diffuse = DiffuseColor(*material);
    ASSERT_EQ(diffuse.size(), 4u);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(diffuse[static_cast<size_t>(i)], c.diffuse[static_cast<size_t>(i)], 1e-6f);

    // The descriptor the builder makes of one directional lamp, ambient type 1 and blending below 0.99,
    // whatever the material's shading (Phong is taken as Lambert).
    const bool blend = c.diffuse[3] < 0.99f;
    tarviShaderDescriptor expected;
    if (blend) expected.SetAlphaBlendEnable(true);
    expected.SetAmbientType(1);
    expected.SetNumDirLamp(1);
    std::vector<FigureMaterialParam> params, states;
    BuildFigureMaterial(nullptr, c.material, expected, params, states, 0.5f);
    EXPECT_TRUE(tarviShaderDescriptor::CompareShaderValue(material->descriptor, expected.GetValue()));
    EXPECT_EQ(material->pass, blend ? kMaterialPassTransparent : kMaterialPassOpaque);
    // One material per name, however many meshes use it; textures give no source.
    EXPECT_EQ(figure_->materials.size(), std::string(c.file) == "material_opacity_near_one.fbx" ? 2u : 1u);
    EXPECT_TRUE(figure_->textureSources.empty());
  }
}

TEST_F(FbxModelLoad, RealMaterialsAreOpaqueAndTakeNoTexture) {
  int files = 0;
  for (const char* name : {"huesitos.fbx", "spider.fbx", "global_settings.fbx"}) {
    const std::string path = TestModel(name);
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(path);
    ++files;
    ASSERT_TRUE(Load(path));
    EXPECT_FALSE(figure_->materials.empty());
    for (const FigureMaterial* material : figure_->materials) {
      const std::vector<float> diffuse = DiffuseColor(*material);
      ASSERT_EQ(diffuse.size(), 4u);
      EXPECT_EQ(diffuse[3], 1.0f);
      EXPECT_EQ(material->pass, kMaterialPassOpaque);
    }
    EXPECT_TRUE(figure_->textureSources.empty());
  }
  if (files == 0) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
}

// ---- joints ----

TEST_F(FbxModelLoad, JointsAndTheirParents) {
  const struct {
    const char* file;
    std::vector<std::string> names;
    std::vector<int32_t> parents;
  } cases[] = {
      // The skinned "body" is no joint; the rigid "hat" is one, under "head".
      {"joints_chain.fbx", {"root", "spine", "head", "hat"}, {-1, 0, 1, 2}},
      // A joint under a camera is a root; the camera is no joint.
      {"joints_under_camera.fbx", {"lens"}, {-1}},
      {"skin_bind_offset.fbx", {"bone", "spare"}, {-1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Load(Fixture(c.file)));
    EXPECT_EQ(JointNames(), c.names);
    EXPECT_EQ(Parents(), c.parents);
  }
}

TEST_F(FbxModelLoad, RotationsFromEulerDegrees) {
  ASSERT_TRUE(Load(Fixture("joints_rotation.fbx")));
  const struct {
    const char* joint;
    std::array<float, 4> rotation;
  } cases[] = {
      {"tilt", {0.7071068f, 0.0f, 0.0f, 0.7071068f}},  // 90 degrees about x
      {"turn", {-0.5f, 0.5f, 0.5f, 0.5f}},             // 90 about y, then 90 about z
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joint);
    const int j = Joint(c.joint);
    ASSERT_GE(j, 0);
    const float* q = figure_->skeleton->basePose[static_cast<size_t>(j)].P();
    // q and -q are one rotation.
    const float sign = q[3] * c.rotation[3] + q[0] * c.rotation[0] < 0.0f ? -1.0f : 1.0f;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * q[i], c.rotation[static_cast<size_t>(i)], 1e-4f) << i;
  }
}

// The base pose is the full local transform: rotation order, pre-rotation, pivots and offsets included.
TEST_F(FbxModelLoad, BasePoseReproducesTheLocalMatrix) {
  for (const char* file : {"joints_rotation_order.fbx", "joints_inherit_type.fbx", "joints_chain.fbx"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(Load(Fixture(file)));
    const ImportedScene imported(Fixture(file));
    ASSERT_TRUE(imported.ok);
    const std::vector<std::string> names = JointNames();
    ASSERT_FALSE(names.empty());
    for (size_t j = 0; j < names.size(); ++j) {
      SCOPED_TRACE(names[j]);
      const fbx::Node* node = imported.Find(names[j].c_str());
      ASSERT_NE(node, nullptr);
      float m[12];
      figure_->skeleton->basePose[j].JointMatrix(m);
      for (int e = 0; e < 12; ++e) EXPECT_NEAR(m[e], node->GetLocalMatrix()[e], 1e-5) << "element " << e;
    }
  }
}

TEST_F(FbxModelLoad, AZeroScaleAxisGivesTheIdentityRotation) {
  testing::ScratchDirectory directory;
  std::string text;
  {
    std::ifstream in(Fixture("joints_rotation.fbx"));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // "tilt" flattened along x.
  const std::string rotation = "P: \"Lcl Rotation\", \"Lcl Rotation\", \"\", \"A\", 90, 0, 0";
  const size_t at = text.find(rotation);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + rotation.size(), "\n\t\t\tP: \"Lcl Scaling\", \"Lcl Scaling\", \"\", \"A\", 0, 1, 1");
  ASSERT_TRUE(Load(directory.write("flat.fbx", text).string()));
  const int j = Joint("tilt");
  ASSERT_GE(j, 0);
  const float* pose = figure_->skeleton->basePose[static_cast<size_t>(j)].P();
  const float identity[4] = {0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pose[i], identity[i]) << i;
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(std::isfinite(pose[i])) << i;
  EXPECT_EQ(pose[8], 0.0f);  // the scale keeps its zero
}

// ---- bind matrices ----

TEST_F(FbxModelLoad, InverseBindMatricesComeFromTheSkins) {
  const struct {
    const char* file;
    const char* joint;
    std::array<float, 3> translation;  // of the inverse bind; its 3x3 block is the identity
  } cases[] = {
      {"skin_bind_offset.fbx", "bone", {-1, 0, 0}},  // a bone at (1,0,0) over a mesh at the origin
      {"skin_bind_offset.fbx", "spare", {0, 0, 0}},  // named by no skin
      {"joints_chain.fbx", "root", {0, 0, 0}},
      {"joints_chain.fbx", "spine", {0, -1, 0}},
      {"joints_chain.fbx", "head", {0, -2, 0}},
      {"joints_chain.fbx", "hat", {0, 0, 0}},         // rigid: no skin names it
      {"skin_bind_disagree.fbx", "arm", {-2, 0, 0}},  // the later mesh wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.joint);
    ASSERT_TRUE(Load(Fixture(c.file)));
    const float* m = InverseBind(c.joint);
    ASSERT_NE(m, nullptr);
    const float expected[12] = {1, 0, 0, c.translation[0], 0, 1, 0, c.translation[1],
                                0, 0, 1, c.translation[2]};
    for (int e = 0; e < 12; ++e) EXPECT_NEAR(m[e], expected[e], 1e-6f) << "element " << e;
    const std::string warning = "meshes with different shape transforms are influenced by the same joint(s)";
    EXPECT_EQ(Count(log_, warning), std::string(c.file) == "skin_bind_disagree.fbx" ? 1u : 0u) << log_;
  }
}

// A corner no bone weighs is bound to the skin's root-most joint ("hip", though "knee" is listed first)
// with weight 1: skinned in the bind pose, every corner lies where the file puts it.
TEST_F(FbxModelLoad, AnUnweightedCornerStaysAtItsBindPosition) {
  ASSERT_TRUE(Load(Fixture("skin_unweighted_corner.fbx")));
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const EditableMesh& leg = *figure_->meshes[0];
  ASSERT_EQ(leg.numVertices, 3u);
  const testing::SkinnedMesh skinned = testing::SkinnedPositions(*figure_, 0);
  ASSERT_EQ(skinned.problem, "");
  int unweighted = -1;
  for (uint32_t v = 0; v < 3; ++v) {
    const std::array<float, 3> p = testing::StoredPosition(leg, v);
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(skinned.positions[v][a], p[a], 1e-5) << v;
    if (p[0] == 0.0f && p[1] == 1.0f) unweighted = static_cast<int>(v);
  }
  ASSERT_GE(unweighted, 0);
  const uint32_t* joints = leg.jointIndices + static_cast<size_t>(unweighted) * 4;
  EXPECT_EQ(static_cast<int>(joints[0]), Joint("hip"));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(joints[i], kJointIndexNone);
  EXPECT_EQ(Count(log_, "leg: 1 vertices that no joint weighs are bound to joint 'hip' with weight 1\n"), 1u)
      << log_;
}

// Two meshes bound wholly to one bone at different object transforms: each corner, skinned in the base pose,
// lies at its world position in the file (the mesh node's world matrix applied to it), and the sword's
// normals turn with it.
TEST_F(FbxModelLoad, MeshesBoundToOneBoneAtDifferentTransformsKeepTheirPlaces) {
  ASSERT_TRUE(Load(Fixture("skin_two_objects.fbx")));
  const struct {
    const char* mesh;
    std::vector<std::array<float, 3>> corners;  // in the world, file order
    std::array<float, 3> normal;
  } cases[] = {
      {"body", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 1}},
      {"sword", {{0, 0, 5}, {1, 0, 5}, {0, 0, 6}}, {0, -1, 0}},  // at (0, 0, 5), turned 90 degrees about x
  };
  ASSERT_EQ(figure_->meshes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].mesh);
    ASSERT_EQ(figure_->meshNames[i], cases[i].mesh);
    const EditableMesh& mesh = *figure_->meshes[i];
    ASSERT_EQ(mesh.numVertices, 3u);
    const testing::SkinnedMesh skinned = testing::SkinnedPositions(*figure_, i);
    ASSERT_EQ(skinned.problem, "");
    const auto* triangle = static_cast<const uint32_t*>(mesh.indices);
    const VertexAttribute* normal = nullptr;
    for (uint32_t a = 0; a < mesh.numAttributes; ++a)
      if (mesh.attributes[a].id == AttributeNormal) normal = &mesh.attributes[a];
    ASSERT_NE(normal, nullptr);
    for (size_t k = 0; k < 3; ++k) {
      const uint32_t v = triangle[k];
      for (size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(skinned.positions[v][a], cases[i].corners[k][a], 1e-5) << "corner " << k << " axis " << a;
      float n[3];
      std::memcpy(n, mesh.vertices + size_t{v} * mesh.stride + normal->offset, sizeof(n));
      for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(n[a], cases[i].normal[a], 1e-6) << "corner " << k;
    }
  }
  // The two agree on the hand's inverse bind: the inverse of its bind world, and no warning.
  const float* m = InverseBind("hand");
  ASSERT_NE(m, nullptr);
  const float expected[12] = {1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 1, 0};
  for (int e = 0; e < 12; ++e) EXPECT_NEAR(m[e], expected[e], 1e-6f) << "element " << e;
  EXPECT_EQ(Count(log_, "meshes with different shape transforms"), 0u) << log_;
}

// A transform of negative determinant baked into a mesh (a geometric scaling, or a skinned mesh's node
// scaling) mirrors its triangles: their order is reversed, so each stays wound counter-clockwise about
// its normals, as in the file.
TEST_F(FbxModelLoad, MirroredMeshesKeepTheirFrontFaces) {
  ASSERT_TRUE(Load(Fixture("mesh_mirrored.fbx")));
  ASSERT_EQ(figure_->meshes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(figure_->meshNames[i]);
    const EditableMesh& mesh = *figure_->meshes[i];
    ASSERT_EQ(mesh.numTriangles, 1u);
    const VertexAttribute* normal = nullptr;
    for (uint32_t a = 0; a < mesh.numAttributes; ++a)
      if (mesh.attributes[a].id == AttributeNormal) normal = &mesh.attributes[a];
    ASSERT_NE(normal, nullptr);
    const auto* triangle = static_cast<const uint32_t*>(mesh.indices);
    const std::array<float, 3> a = testing::StoredPosition(mesh, triangle[0]);
    const std::array<float, 3> b = testing::StoredPosition(mesh, triangle[1]);
    const std::array<float, 3> c = testing::StoredPosition(mesh, triangle[2]);
    float xs[3] = {a[0], b[0], c[0]};
    EXPECT_EQ(*std::min_element(xs, xs + 3), -1.0f);  // mirrored in x
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const float face[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (uint32_t k = 0; k < 3; ++k) {
      float n[3];
      std::memcpy(n, mesh.vertices + size_t{triangle[k]} * mesh.stride + normal->offset, sizeof(n));
      EXPECT_EQ(std::vector<float>(n, n + 3), (std::vector<float>{0, 0, 1})) << "corner " << k;
      EXPECT_GT(face[0] * n[0] + face[1] * n[1] + face[2] * n[2], 0.0f) << "corner " << k;
    }
  }
}

// ---- renames ----

TEST_F(FbxModelLoad, ClashingNodeNamesAreRenamed) {
  // Two nameless joints, one under the other, and two meshes named "twin": the later of each is renamed.
  ASSERT_TRUE(Load(Fixture("names_empty_and_repeated.fbx")));
  EXPECT_EQ(log_, "rename  to _cpy\nrename twin to twin_cpy\n");
  EXPECT_EQ(JointNames(), (std::vector<std::string>{"", "_cpy", "twin", "twin_cpy"}));
  EXPECT_EQ(Parents(), (std::vector<int32_t>{-1, 0, -1, -1}));
  std::vector<uint32_t> hashes = figure_->skeleton->jointNameHashes;
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

TEST_F(FbxModelLoad, RealFilesWithClashingNames) {
  const struct {
    const char* file;
    const char* rename;
  } cases[] = {
      {"cubes_with_names.fbx",
       "rename \xD0\x9A\xD1\x83\xD0\xB1"
       "1 to \xD0\x9A\xD1\x83\xD0\xB1"
       "1_cpy\n"},
      // The fourth nameless node takes a third suffix.
      {"cubes_nonames.fbx", "rename _cpy_cpy to _cpy_cpy_cpy\n"},
  };
  for (const auto& c : cases) {
    const std::string path = TestModel(c.file);
    if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
    SCOPED_TRACE(path);
    ASSERT_TRUE(Load(path));
    EXPECT_NE(log_.find(c.rename), std::string::npos) << log_;
    std::vector<uint32_t> hashes = figure_->skeleton->jointNameHashes;
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
  }
}

// ---- real files ----

TEST_F(FbxModelLoad, ArmatureOfHuesitos) {
  const std::string path = TestModel("huesitos.fbx");
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  ASSERT_TRUE(Load(path));
  // The armature, then its bones in pre-order with their "_end" leaves; the skinned mesh, the lamp and the
  // camera are no joints.
  EXPECT_EQ(JointNames(), (std::vector<std::string>{"Armature", "Bone", "Bone.001", "Bone.002", "Bone.004",
                                                    "Bone.005", "Bone.006", "Bone.006_end", "Bone.003",
                                                    "Bone.007", "Bone.008", "Bone.008_end"}));
  EXPECT_EQ(Parents(), (std::vector<int32_t>{-1, 0, 1, 2, 3, 4, 5, 6, 2, 8, 9, 10}));
}

TEST_F(FbxModelLoad, EveryRealFileButTheDamagedOneLoadsSoundly) {
  const std::vector<std::string> files = TestModelFiles();
  if (files.empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const bool damaged = std::filesystem::path(path).filename() == "transparentTest.fbx";
    ASSERT_EQ(Load(path), !damaged);
    if (damaged) continue;
    testing::CheckFigure(*figure_);
  }
}

}  // namespace
}  // namespace tarvi
