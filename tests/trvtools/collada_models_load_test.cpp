// The COLLADA model road over every .dae of assimp-testmodels: outcomes, kept nodes and their names.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/log_capture.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::ExportOptions;
using testing::Names;

const std::string kColladaModels = "/usr/share/assimp/models/Collada/";

struct Outcome {
  const char* file;
  bool loads;
  size_t nodes;               // kept scene nodes
  size_t polygons_instances;  // polygon sets of geometry and controller instances
  size_t scene_lights;
};

// Every .dae and .DAE of the folder, with default options.
const Outcome kOutcomes[] = {
    {"COLLADA.dae", true, 6, 2, 2},
    {"COLLADA_triangulate.dae", true, 6, 2, 2},
    {"Cinema4D.dae", true, 3, 3, 0},
    {"ConcavePolygon.dae", true, 1, 1, 0},
    {"anims_with_full_rotations_between_keys.DAE", true, 128, 64, 0},
    {"box_nested_animation.dae", true, 2, 1, 0},
    {"cameras.dae", true, 3, 0, 0},
    {"cube_UTF16LE.dae", true, 5, 1, 2},
    {"cube_UTF8BOM.dae", true, 5, 1, 2},
    {"cube_emptyTags.dae", true, 5, 1, 0},
    {"cube_triangulate.dae", true, 5, 1, 2},
    {"cube_tristrips.dae", true, 7, 1, 2},
    {"cube_with_2UVs.DAE", true, 2, 1, 0},
    {"cube_xmlspecialchars.dae", true, 5, 1, 2},
    {"duck.dae", true, 3, 1, 1},
    {"duck_triangulate.dae", true, 3, 1, 1},
    {"earthCylindrical.DAE", true, 2, 2, 0},
    {"kwxport_test_vcolors.dae", true, 1, 3, 0},
    {"library_animation_clips.dae", true, 6, 1, 0},
    {"lights.dae", true, 4, 0, 4},
    {"regr01.dae", true, 1, 6, 0},
    {"sphere.dae", true, 1, 1, 0},
    {"sphere_triangulate.dae", true, 1, 1, 0},
    {"teapot_instancenodes.DAE", true, 3, 2, 0},
    {"teapots.DAE", true, 3, 3, 0},
};

TEST(ColladaModelLoad, EveryDocumentLoadsOrFailsCleanly) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kColladaModels, error), end; !error && it != end;
       it.increment(error)) {
    const std::string extension = it->path().extension().string();
    if (extension == ".dae" || extension == ".DAE") files.push_back(it->path().filename().string());
  }
  ASSERT_FALSE(files.empty()) << "assimp-testmodels is not installed";
  std::vector<std::string> listed;
  for (const Outcome& c : kOutcomes) listed.push_back(c.file);
  std::sort(files.begin(), files.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(files, listed) << "every document of the folder has an expected outcome";

  for (const bool freeze : {false, true}) {
    ExportOptions options;
    if (freeze) options.Set("FREEZE_GEOMETORY");
    for (const Outcome& c : kOutcomes) {
      SCOPED_TRACE(std::string(c.file) + (freeze ? " frozen" : ""));
      const std::string path = kColladaModels + c.file;
      ColladaLoadContext context;
      ASSERT_EQ(context.LoadDocument(path.c_str()), c.loads)
          << (context.document ? context.document->GetLoadError() : "");
      if (!c.loads) continue;
      context.CollectPolygonsInstances();
      EXPECT_EQ(context.nodes.size(), c.nodes);
      EXPECT_EQ(context.polygonsInstances.size(), c.polygons_instances);
      EXPECT_EQ(context.sceneLights.size(), c.scene_lights);
      // Renaming leaves one name hash per node, and the scene root is never a joint.
      std::set<uint32_t> hashes;
      for (const FCDSceneNode* node : context.nodes) {
        hashes.insert(NameHash(node->GetName().c_str()));
        EXPECT_NE(node->GetParentCount(), 0u);
      }
      EXPECT_EQ(hashes.size(), context.nodes.size());

      tarviColladaLoader loader;
      tarviEditableFigure figure;
      figure.Build();  // a load stores materials, which waits for the build
      EXPECT_TRUE(loader.LoadCollada(path.c_str(), &figure));
      EXPECT_NE(figure.skeleton, nullptr);
    }
  }
}

// Teapot01 is placed under the scene root and again through <instance_node> under "whatever": each place
// has a node of its own with the teapot's 1024 triangles.
TEST(ColladaModelLoad, ANodeSharedThroughInstanceNodeIsDrawnAtEachPlace) {
  ExportOptions options;
  tarviColladaLoader loader;
  tarviEditableFigure figure;
  figure.Build();  // a load stores materials, which waits for the build
  ASSERT_TRUE(loader.LoadCollada((kColladaModels + "teapot_instancenodes.DAE").c_str(), &figure));
  uint32_t triangles = 0;
  for (const auto& mesh : figure.meshes) triangles += mesh->numTriangles;
  EXPECT_EQ(triangles, 2048u);
  ASSERT_TRUE(figure.skeleton);
  const std::vector<std::string>& names = figure.skeleton->jointNames;
  EXPECT_EQ(std::count(names.begin(), names.end(), "Teapot01"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Teapot01_cpy"), 1);
}

TEST(ColladaModelLoad, NodeNamesOfKnownFiles) {
  ExportOptions options;
  // Read from the files: the instanced scene's nodes in pre-order, kept or not by their instances (spot
  // lights decide nothing), then lamp names for the light nodes. The Z-up files get pivot rotations on
  // their leaf lights and cameras, never new nodes.
  const struct {
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      {"lights.dae", {"Lamp", "Sun", "Hemi", "Area"}},
      {"cameras.dae", {"Camera", "Camera_002", "Camera_003"}},
      {"duck.dae", {"LOD3sp", "camera1", "DirLamp01"}},
      {"COLLADA.dae", {"Camera", "Light", "Floor", "Collada", "testCamera", "PointLamp01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ColladaLoadContext context;
    testing::LogCapture capture;
    ASSERT_TRUE(context.LoadDocument((kColladaModels + c.file).c_str()));
    EXPECT_EQ(Names(context.nodes), c.names);
    EXPECT_EQ(capture.text(), "");  // no "_cpy" rename in these files
  }

  // lights.dae: the spot is dropped; the point lamp "Lamp" has no digit run and keeps its name; its range
  // is 10000 (no "VOLUME" in the light's name).
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument((kColladaModels + "lights.dae").c_str()));
  for (size_t i = 0; i < context.document->GetLightLibrary()->GetEntityCount(); ++i) {
    const FCDLight* light = context.document->GetLightLibrary()->GetEntity(i);
    EXPECT_FLOAT_EQ(light->GetRange(), light->GetLightType() == FCDLight::POINT ? 10000.0f : 1.0f)
        << light->GetName();
  }

  // With INHERIT_JOINT_NAME, box_nested_animation.dae keeps its skinned cube and names the bone by its path.
  // The cube's skin has a bind-shape matrix, so the cube was baked and moved under the scene root before the
  // names were made: "Cube", not "Armature_Cube".
  ExportOptions inherit;
  inherit.Set("INHERIT_JOINT_NAME");
  ColladaLoadContext inherited;
  ASSERT_TRUE(inherited.LoadDocument((kColladaModels + "box_nested_animation.dae").c_str()));
  EXPECT_EQ(Names(inherited.nodes), (std::vector<std::string>{"Armature", "Armature_Bone", "Cube"}));
}

}  // namespace
}  // namespace tarvi
