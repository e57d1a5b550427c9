// Loads into a figure that holds a model already. On the COLLADA and FBX roads alike a second model's
// joints, meshes and materials join the first's, the first model's meshes stay where they were (world-space
// triangle corners through its pose and inverse binds) and the second's lie where they lie when it is
// loaded alone; a second load whose joints cannot be compiled leaves the figure without a pose. A load that
// fails, on any road (COLLADA model, COLLADA clip, FBX model), leaves the figure as it was and says why on
// a line naming the file; a load that succeeds without a mesh says why too.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_digest.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/skinned_positions.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const std::string kScenes = TRV_FIXTURES_DIR "/../../examples/assets/scenes/";
const std::string kCollada = "/usr/share/assimp/models/Collada/";
const std::string kFbx = "/usr/share/assimp/models/FBX/";

const std::string kColladaLoad = TRV_FIXTURES_DIR "/collada_load/";
const std::string kFbxFixtures = TRV_FIXTURES_DIR "/fbx/";

const std::string kTriangle = "0 0 0 1 0 0 0 1 0";
const std::string kTriangleSet =
    "<triangles count=\"1\" material=\"skin\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
    "<p>0 1 2</p></triangles>";

// A mesh on joint j0 whose skin names joint "zz" too, which no node is: the skin ends the load. Its
// material is bound, so a load that kept what it made before the skin would add a material.
std::string SkinJointNotInSkeleton() {
  const std::string skin =
      "<controller id=\"c\"><skin source=\"#g\"><source id=\"c-j\"><Name_array id=\"c-ja\" count=\"2\">j0 zz"
      "</Name_array></source>"
      + testing::FloatSource("c-m", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", 16)
      + testing::FloatSource("c-w", "1", 1)
      + "<joints><input semantic=\"JOINT\" source=\"#c-j\"/><input semantic=\"INV_BIND_MATRIX\" "
        "source=\"#c-m\"/></joints><vertex_weights count=\"3\"><input semantic=\"JOINT\" source=\"#c-j\" "
        "offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#c-w\" offset=\"1\"/><vcount>1 1 1</vcount>"
        "<v>1 0 1 0 1 0</v></vertex_weights></skin></controller>";
  const std::string materials =
      "<library_effects><effect id=\"e\"><profile_COMMON><technique sid=\"t\"><lambert><diffuse><color>1 0 0 "
      "1"
      "</color></diffuse></lambert></technique></profile_COMMON></effect></library_effects>"
      "<library_materials><material id=\"skin\" name=\"skin\"><instance_effect url=\"#e\"/></material>"
      "</library_materials>";
  const std::string nodes =
      "<node id=\"j0\" name=\"j0\" sid=\"j0\" type=\"JOINT\"/><node id=\"body\" name=\"body\">"
      "<instance_controller url=\"#c\"><bind_material><technique_common><instance_material symbol=\"skin\" "
      "target=\"#skin\"/></technique_common></bind_material></instance_controller></node>";
  return testing::Document(testing::Geometry("g", kTriangle, "", kTriangleSet), nodes, skin, materials);
}

enum class Road { Model, Clip };

using Point = std::array<double, 3>;

// Every triangle corner of meshes [first, end) of figure, in world space: each corner skinned through the
// figure's pose (its base animation bound, at time 0) and inverse binds.
struct WorldCorners {
  std::vector<Point> points;
  std::string problem;  // the first mesh that could not be skinned
};

uint32_t TriangleIndex(const EditableMesh& mesh, std::size_t i) {
  return mesh.indexSize == 2 ? static_cast<const uint16_t*>(mesh.indices)[i]
                             : static_cast<const uint32_t*>(mesh.indices)[i];
}

WorldCorners CornersOf(tarviEditableFigure& figure, std::size_t first, std::size_t end) {
  WorldCorners out;
  for (std::size_t m = first; m < end; ++m) {
    const testing::SkinnedMesh skinned = testing::SkinnedPositions(figure, m);
    if (!skinned.problem.empty()) {
      if (out.problem.empty()) out.problem = "mesh " + std::to_string(m) + ": " + skinned.problem;
      continue;
    }
    const EditableMesh& mesh = *figure.meshes[m];
    for (std::size_t i = 0; i < std::size_t{mesh.numTriangles} * 3; ++i)
      out.points.push_back(skinned.positions.at(TriangleIndex(mesh, i)));
  }
  return out;
}

double Extent(const std::vector<Point>& points) {
  Point low{1e30, 1e30, 1e30}, high{-1e30, -1e30, -1e30};
  for (const Point& p : points)
    for (std::size_t a = 0; a < 3; ++a) low[a] = std::min(low[a], p[a]), high[a] = std::max(high[a], p[a]);
  double sum = 0;
  for (std::size_t a = 0; a < 3; ++a) sum += (high[a] - low[a]) * (high[a] - low[a]);
  return std::sqrt(sum);
}

// The largest distance between corresponding points.
// The texture path each sampler of the material named name holds, in parameter order.
std::vector<std::string> SamplerPaths(const tarviEditableFigure& figure, const std::string& name) {
  std::vector<std::string> paths;
  for (std::size_t m = 0; m < figure.materials.size(); ++m) {
    if (figure.materialNames[m] != name) continue;
    const FigureMaterial& material = *figure.materials[m];
    for (int p = 0; p < material.numParams; ++p) {
      const FigureMaterialParam& entry = material.Entries()[p];
      if (entry.type != MaterialParamSampler) continue;
      const uint32_t source = entry.value.sampler.textureSourceIndex;
      paths.push_back(source < figure.textureSources.size() ? figure.textureSources[source].path : "(none)");
    }
  }
  return paths;
}

double LargestMove(const std::vector<Point>& a, const std::vector<Point>& b) {
  double largest = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    double sum = 0;
    for (std::size_t k = 0; k < 3; ++k) sum += (a[i][k] - b[i][k]) * (a[i][k] - b[i][k]);
    largest = std::max(largest, std::sqrt(sum));
  }
  return largest;
}

class SceneLoadInto : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
    tarviFigureExportConfigManager::Instance().Reset();
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    tarviFigureExportConfigManager::Instance().Reset();
  }

  struct Result {
    bool ok;
    std::string said;  // the reason the load gives and its engine log lines
  };
  static Result Load(Road road, const std::string& path, tarviEditableFigure* figure) {
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    std::string reason;
    tarviSceneLoader loader;
    const bool ok = road == Road::Model ? loader.LoadModel(path.c_str(), figure, &reason)
                                        : loader.LoadAnimation(path.c_str(), figure, &reason);
    ::testing::internal::GetCapturedStdout();
    return {ok, reason + "\n" + log.text()};
  }
  // Loads a model that must load; what the load said.
  static std::string Load(const std::string& path, tarviEditableFigure* figure) {
    const Result result = Load(Road::Model, path, figure);
    EXPECT_TRUE(result.ok) << path << ": " << result.said;
    return result.said;
  }

  testing::RenderTableSnapshot tables_;
  testing::ScratchDirectory directory_;
};

TEST_F(SceneLoadInto, TheFirstModelStaysAndTheSecondJoinsIt) {
  const struct {
    const char* name;
    std::string first, second;
    // The second model's meshes lie where they lie alone: its joints are its own (no name is shared).
    bool second_alone;
  } cases[] = {
      {"COLLADA, then COLLADA", kScenes + "arm.dae", kScenes + "quad.dae", true},
      {"COLLADA, then a deep COLLADA rig", kScenes + "arm.dae",
       kCollada + "anims_with_full_rotations_between_keys.DAE", true},
      {"COLLADA, then COLLADA (testmodels)", kCollada + "duck.dae", kScenes + "arm.dae", true},
      {"COLLADA, then FBX", kScenes + "quad.dae", kScenes + "arm.fbx", true},
      // The same arm in both forms: the FBX joints are the COLLADA joints, merged by name.
      {"COLLADA, then FBX of the same joints", kScenes + "arm.dae", kScenes + "arm.fbx", false},
      {"FBX, then COLLADA", kScenes + "arm.fbx", kScenes + "quad.dae", true},
      {"FBX, then COLLADA (testmodels)", kFbx + "animation_with_skeleton.fbx", kScenes + "arm.dae", true},
      {"FBX, then FBX", kScenes + "arm.fbx", kFbx + "spider.fbx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(c.first) || !std::filesystem::exists(c.second)) {
      TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
    }
    auto first = testing::NewFigure();
    Load(c.first, first.get());
    const WorldCorners first_alone = CornersOf(*first, 0, first->meshes.size());
    auto second = testing::NewFigure();
    Load(c.second, second.get());
    const WorldCorners second_alone = CornersOf(*second, 0, second->meshes.size());
    ASSERT_EQ(first_alone.problem, "");
    ASSERT_FALSE(first_alone.points.empty());

    auto figure = testing::NewFigure();
    Load(c.first, figure.get());
    const std::size_t first_meshes = figure->meshes.size();
    // Posed before the second load: the joined skeleton is compiled again.
    ASSERT_EQ(CornersOf(*figure, 0, first_meshes).points.size(), first_alone.points.size());
    const std::vector<std::string> first_joints = figure->skeleton->jointNames;
    const std::vector<int32_t> first_parents = figure->skeleton->parents;
    Load(c.second, figure.get());

    const WorldCorners joined = CornersOf(*figure, 0, first_meshes);
    ASSERT_EQ(joined.problem, "");
    ASSERT_EQ(joined.points.size(), first_alone.points.size());
    const double size = Extent(first_alone.points);
    EXPECT_LE(LargestMove(joined.points, first_alone.points), 1e-5 * size) << "size " << size;
    // The first model's joints lead the joined list as they were; the second's follow, each name once.
    ASSERT_GE(figure->skeleton->numJoints, first_joints.size());
    EXPECT_TRUE(std::equal(first_joints.begin(), first_joints.end(), figure->skeleton->jointNames.begin()));
    EXPECT_TRUE(std::equal(first_parents.begin(), first_parents.end(), figure->skeleton->parents.begin()));
    std::vector<std::string> names = figure->skeleton->jointNames;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const std::string& name : second->skeleton->jointNames)
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
    EXPECT_EQ(figure->inverseBindMatrices.size(), figure->skeleton->numJoints);

    if (c.second_alone) {
      EXPECT_EQ(figure->skeleton->numJoints, first_joints.size() + second->skeleton->numJoints);
      ASSERT_EQ(figure->meshes.size(), first_meshes + second->meshes.size());
      const WorldCorners added = CornersOf(*figure, first_meshes, figure->meshes.size());
      EXPECT_EQ(added.problem, second_alone.problem);
      ASSERT_EQ(added.points.size(), second_alone.points.size());
      EXPECT_LE(LargestMove(added.points, second_alone.points), 1e-5 * Extent(second_alone.points));
      // Its materials' samplers name its own textures in the joined list of texture sources.
      for (const std::string& name : second->materialNames)
        EXPECT_EQ(SamplerPaths(*figure, name), SamplerPaths(*second, name)) << name;
    }
  }
}

// The same model twice: a mesh of the same name with the same material is left out on both roads, with a
// line naming the file, and the figure keeps the one it has; joints, materials and texture sources merge.
TEST_F(SceneLoadInto, AMeshTheFigureHoldsIsLeftOut) {
  for (const std::string& path : {kScenes + "arm.dae", kScenes + "arm.fbx"}) {
    SCOPED_TRACE(path);
    auto figure = testing::NewFigure();
    Load(path, figure.get());
    const std::size_t meshes = figure->meshes.size();
    ASSERT_GT(meshes, 0u);
    const std::vector<EditableMesh*> records = figure->meshes;
    const WorldCorners before = CornersOf(*figure, 0, meshes);
    const uint32_t joints = figure->skeleton->numJoints;
    const uint32_t channels = figure->skeleton->numUserChannels;
    const std::vector<std::string> materials = figure->materialNames;
    const std::vector<TextureSource> sources = figure->textureSources;
    const std::string log = Load(path, figure.get());
    EXPECT_EQ(figure->meshes, records);
    EXPECT_EQ(figure->skeleton->numJoints, joints);
    EXPECT_EQ(figure->skeleton->numUserChannels, channels);
    EXPECT_EQ(figure->baseAnimation != nullptr ? figure->baseAnimation->userChannelTracks.size() : 0,
              channels);
    EXPECT_EQ(figure->materialNames, materials);
    ASSERT_EQ(figure->textureSources.size(), sources.size());
    // Every sampler names a texture source of the figure (the loaded indices mapped onto its list).
    for (const FigureMaterial* material : figure->materials) {
      for (int p = 0; p < material->numParams; ++p) {
        const FigureMaterialParam& entry = material->Entries()[p];
        if (entry.type != MaterialParamSampler) continue;
        EXPECT_LT(entry.value.sampler.textureSourceIndex, sources.size());
      }
    }
    EXPECT_NE(log.find(path + ": mesh '" + figure->meshNames[0] + "' is left out"), std::string::npos) << log;
    const WorldCorners after = CornersOf(*figure, 0, meshes);
    EXPECT_EQ(after.points, before.points);
  }
}

// 16,401 joints are more than a skeleton blob holds (16,384): loaded after a model that posed, the figure
// has no pose, as the same file alone has none; the first model's blob does not answer for it.
TEST_F(SceneLoadInto, JointsThatCannotBeCompiledLeaveNoPose) {
  std::string nodes;
  for (int i = 0; i < 16401; ++i)
    nodes += "<node id=\"n" + std::to_string(i) + "\" name=\"n" + std::to_string(i) + "\"/>";
  const std::string big = directory_
                              .write("many_joints.dae",
                                     "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/"
                                     "COLLADASchema\" version=\"1.4.1\"><library_visual_scenes><visual_scene "
                                     "id=\"s\">"
                                         + nodes
                                         + "</visual_scene></library_visual_scenes><scene><instance_visual_scene "
                                           "url=\"#s\"/></scene></COLLADA>")
                              .string();
  testing::LogCapture log;
  auto alone = testing::NewFigure();
  Load(big, alone.get());
  ASSERT_EQ(alone->skeleton->numJoints, 16401u);
  alone->Pose();
  EXPECT_FALSE(alone->CheckState(PoseValid));
  EXPECT_EQ(alone->skeletonBlob, nullptr);

  auto figure = testing::NewFigure();
  Load(kScenes + "arm.dae", figure.get());
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));
  ASSERT_EQ(SkeletonBlobView(figure->skeletonBlob).NumJoints(), 5);
  Load(big, figure.get());
  EXPECT_EQ(figure->skeleton->numJoints, 5u + 16401u);
  figure->Pose();
  EXPECT_FALSE(figure->CheckState(PoseValid));
  EXPECT_EQ(figure->skeletonBlob, nullptr);
  EXPECT_EQ(figure->poseMatrices, nullptr);
  EXPECT_NE(log.text().find("16406"), std::string::npos) << log.text();
}

TEST_F(SceneLoadInto, AFailedLoadLeavesTheFigureAsItWas) {
  const std::string skin_error = directory_.write("skin_error.dae", SkinJointNotInSkeleton()).string();
  const std::string not_fbx = directory_.write("text.fbx", "this is no FBX file\n").string();
  const std::string missing = (directory_.path() / "missing.dae").string();
  const struct {
    const char* name;
    Road road;
    std::string path;
    const char* why;  // a part of the reason
  } cases[] = {
      {"COLLADA model: a skin joint no node is", Road::Model, skin_error,
       "skin joint was not found in skeleton joint list: joint 'zz' of the skin of mesh 'body'"},
      {"COLLADA model: no file", Road::Model, missing, "missing.dae"},
      {"COLLADA model: an index past its source", Road::Model, kColladaLoad + "broken.dae", "broken.dae"},
      {"COLLADA model: no visual scene instanced", Road::Model, kColladaLoad + "no_scene_instance.dae",
       "no visual scene"},
      {"COLLADA clip: no file", Road::Clip, missing, "missing.dae"},
      {"COLLADA clip: an index past its source", Road::Clip, kColladaLoad + "broken.dae", "broken.dae"},
      {"COLLADA clip: no visual scene instanced", Road::Clip, kColladaLoad + "no_scene_instance.dae",
       "no visual scene"},
      {"FBX model: no file", Road::Model, (directory_.path() / "missing.fbx").string(), "missing.fbx"},
      {"FBX model: not FBX", Road::Model, not_fbx, "text.fbx"},
  };
  // After a COLLADA model (skeleton, base animation, materials with a texture source) and after an FBX one.
  for (const std::string& first : {kScenes + "arm.dae", kScenes + "arm.fbx"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(first + ", then " + c.name);
      auto figure = testing::NewFigure();
      ASSERT_TRUE(Load(Road::Model, first, figure.get()).ok);
      figure->Pose();
      const uint64_t digest = testing::FigureDigest(*figure);
      const std::vector<EditableMesh*> meshes = figure->meshes;
      const std::vector<FigureMaterial*> materials = figure->materials;
      const EditableSkeleton* skeleton = figure->skeleton.get();
      const uint8_t* blob = figure->skeletonBlob;

      const Result result = Load(c.road, c.path, figure.get());
      // An FBX model has no base animation: a clip cannot be loaded onto it, whatever the file.
      const bool no_base = c.road == Road::Clip && first.ends_with(".fbx");
      const std::string why = no_base ? "no skeleton and base animation" : c.why;
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(testing::FigureDigest(*figure), digest);
      EXPECT_EQ(figure->meshes, meshes);
      EXPECT_EQ(figure->materials, materials);
      EXPECT_EQ(figure->skeleton.get(), skeleton);
      EXPECT_EQ(figure->skeletonBlob, blob);
      EXPECT_TRUE(figure->CheckState(PoseValid));  // nothing to compile again
      const std::string file = std::filesystem::path(c.path).filename().string();
      EXPECT_NE(result.said.find(file + ": "), std::string::npos) << result.said;
      EXPECT_NE(result.said.find(why), std::string::npos) << result.said;
    }
  }
}

// A load that succeeds without a mesh with triangles says why on a line naming the file.
TEST_F(SceneLoadInto, ALoadThatGivesNoMeshSaysWhy) {
  const std::string unplaced =
      directory_
          .write("unplaced.dae", testing::Document(testing::Geometry("g", kTriangle, "", kTriangleSet),
                                                   "<node id=\"x\" name=\"x\"/>"))
          .string();
  const std::string faceless =
      directory_
          .write("faceless.dae",
                 testing::Document(testing::Geometry("g", kTriangle, "",
                                                     "<triangles count=\"0\"><input semantic=\"VERTEX\" "
                                                     "source=\"#g-v\" offset=\"0\"/></triangles>"),
                                   "<node id=\"x\" name=\"x\"><instance_geometry url=\"#g\"/></node>"))
          .string();
  const std::string nothing =
      directory_.write("nothing.dae", testing::Document("", "<node id=\"x\" name=\"x\"/>")).string();
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {unplaced, "no node of the document's scenes instances its 1 geometry as a mesh"},
      {nothing, "the document holds no geometry"},
      {faceless, "1 polygon set gave no triangles"},
      {kFbxFixtures + "empty_scene.fbx", "the scene is empty"},
      {kFbxFixtures + "joints_only.fbx", "the scene holds no mesh node"},
      // The read drops a mesh whose corner names no control point, and one without a face of three corners
      // (saying so on a line of its own): no mesh node is left.
      {kFbxFixtures + "bad_polygon_index.fbx", "the scene holds no mesh node"},
      {kFbxFixtures + "mesh_no_triangle.fbx", "the scene holds no mesh node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto figure = testing::NewFigure();
    const Result result = Load(Road::Model, c.path, figure.get());
    EXPECT_TRUE(result.ok) << result.said;
    EXPECT_NE(result.said.find(c.path + ": " + c.why), std::string::npos) << result.said;
  }
  // A file with meshes says nothing of the kind.
  auto figure = testing::NewFigure();
  const Result arm = Load(Road::Model, kScenes + "arm.dae", figure.get());
  EXPECT_EQ(arm.said.find("no mesh"), std::string::npos) << arm.said;
}

}  // namespace
}  // namespace tarvi
