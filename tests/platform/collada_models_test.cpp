// Smoke and invariant tests of the COLLADA document model over every .dae of assimp-testmodels.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"

namespace tarvi {
namespace {

// Root directory searched recursively for documents.
const char kModels[] = "/usr/share/assimp/models";

// Collects every regular file under the root whose extension is .dae in any letter case. An error
// opening or stepping the iterator ends the walk with what was found so far. Sorting fixes the
// test's output order.
std::vector<std::string> AllDocuments() {
  std::vector<std::string> paths;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(kModels, error), end; !error && it != end;
       it.increment(error)) {
    std::string extension = it->path().extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->is_regular_file() && extension == ".dae") paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// True only when all 16 entries are finite, so both NaN and infinity fail.
bool Finite(const FMMatrix44& m) {
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m.data()[i])) return false;
  return true;
}

// Everything the loaders index must be in range, and no value may be NaN.
void CheckInvariants(FCDocument& doc) {
  for (size_t g = 0; g < doc.GetGeometryLibrary()->GetEntityCount(); ++g) {
    FCDGeometryMesh* mesh = doc.GetGeometryLibrary()->GetEntity(g)->GetMesh();
    // A geometry that is not a mesh has no mesh here and is skipped.
    if (!mesh) continue;
    for (size_t s = 0; s < mesh->GetSourceCount(); ++s) {
      const FCDGeometrySource* source = mesh->GetSource(s);
      // A stride of at least 1 is required because the value count divides the data count by it.
      ASSERT_GE(source->GetStride(), 1u);
      for (size_t i = 0; i < source->GetDataCount(); ++i) ASSERT_FALSE(std::isnan(source->GetData()[i]));
    }
    for (size_t p = 0; p < mesh->GetPolygonsCount(); ++p) {
      const FCDGeometryPolygons* polygons = mesh->GetPolygons(p);
      size_t corners = 0;
      // Corners are the sum of all face counts, hole entries included. The hole case of the
      // geometry tests gives 4 + 4 + 3 = 11, matching its 11 indices.
      for (size_t f = 0; f < polygons->GetFaceVertexCountCount(); ++f) {
        EXPECT_GT(polygons->GetFaceVertexCount(f), 0u);
        corners += polygons->GetFaceVertexCount(f);
      }
      for (size_t i = 0; i < polygons->GetInputCount(); ++i) {
        const FCDGeometryPolygonsInput* input = polygons->GetInput(i);
        ASSERT_NE(input->GetSource(), nullptr);
        // VERTEX must already have been expanded into its position and other inputs when the
        // document loaded.
        EXPECT_NE(input->GetSemantic(), FUDaeGeometryInput::VERTEX);
        // Line lists carry no face counts, so their corner count is zero and the per-corner check
        // would be wrong for them.
        if (polygons->GetPrimitiveType() != FCDGeometryPolygons::LINES
            && polygons->GetPrimitiveType() != FCDGeometryPolygons::LINE_STRIPS) {
          EXPECT_EQ(input->GetIndexCount(), corners);
        }
        // Every index must address an existing value of its source.
        for (size_t k = 0; k < input->GetIndexCount(); ++k)
          ASSERT_LT(input->GetIndices()[k], input->GetSource()->GetValueCount());
      }
    }
  }
  for (size_t c = 0; c < doc.GetControllerLibrary()->GetEntityCount(); ++c) {
    FCDController* controller = doc.GetControllerLibrary()->GetEntity(c);
    EXPECT_NE(controller->GetBaseTarget(), nullptr);
    if (FCDSkinController* skin = controller->GetSkinController()) {
      EXPECT_TRUE(Finite(skin->GetBindShapeTransform()));
      for (size_t i = 0; i < skin->GetInfluenceCount(); ++i) {
        const FCDSkinControllerVertex* vertex = skin->GetVertexInfluence(i);
        for (size_t k = 0; k < vertex->GetPairCount(); ++k) {
          // -1 is allowed because it stands for the bind shape; any other index must name an
          // existing joint.
          EXPECT_GE(vertex->GetPair(k)->jointIndex, -1);
          EXPECT_LT(vertex->GetPair(k)->jointIndex, static_cast<int32_t>(skin->GetJointCount()));
        }
      }
    }
  }
  for (size_t s = 0; s < doc.GetVisualSceneLibrary()->GetEntityCount(); ++s) {
    FCDSceneNode* root = doc.GetVisualSceneLibrary()->GetEntity(s);
    // A visual scene's root node never has a parent.
    EXPECT_EQ(root->GetParentCount(), 0u);
    for (FCDSceneNodeIterator it(root); !it.IsDone(); it.Next()) {
      FCDSceneNode* node = it.GetNode();
      EXPECT_TRUE(Finite(node->CalculateWorldTransform())) << node->GetDaeId();
      for (size_t i = 0; i < node->GetChildrenCount(); ++i) {
        FCDSceneNode* child = node->GetChild(i);
        bool linked_back = false;
        // A node instanced in several places has several parents, so the child counts as linked
        // back if any one of them is this node.
        for (size_t p = 0; p < child->GetParentCount(); ++p)
          linked_back = linked_back || child->GetParent(p) == node;
        EXPECT_TRUE(linked_back);
      }
    }
  }
  for (size_t a = 0; a < doc.GetAnimationLibrary()->GetEntityCount(); ++a) {
    FCDAnimation* animation = doc.GetAnimationLibrary()->GetEntity(a);
    for (size_t c = 0; c < animation->GetChannelCount(); ++c)
      for (size_t k = 0; k < animation->GetChannel(c)->GetCurveCount(); ++k) {
        const FCDAnimationCurve* curve = animation->GetChannel(c)->GetCurve(k);
        for (size_t i = 0; i < curve->GetKeyCount(); ++i) EXPECT_FALSE(std::isnan(curve->GetKey(i)->output));
        if (curve->GetKeyCount() > 0) {
          // Evaluating one unit before the first key and one after the last tests the curve
          // outside its keyed range.
          EXPECT_FALSE(std::isnan(curve->Evaluate(curve->GetKey(0)->input - 1.0f)));
          EXPECT_FALSE(std::isnan(curve->Evaluate(curve->GetKey(curve->GetKeyCount() - 1)->input + 1.0f)));
        }
      }
  }
}

// A document that fails to load must report a non-empty error, which is printed. A loaded one is
// checked, standardised to a (0, 1, 0) up axis with length 1, and checked again, so the conversion
// adds no NaN, broken link or out-of-range index.
TEST(ColladaModels, EveryDocumentLoadsOrFailsCleanly) {
  const std::vector<std::string> paths = AllDocuments();
  // Fewer than 20 documents means the model set is not installed, and the message says so.
  ASSERT_GE(paths.size(), 20u) << "assimp-testmodels is not installed";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    FCDocument doc;
    const bool loaded = doc.LoadFromFile(path.c_str());
    if (!loaded) {
      EXPECT_FALSE(doc.GetLoadError().empty());
      std::printf("%s: %s\n", path.c_str(), doc.GetLoadError().c_str());
      continue;
    }
    CheckInvariants(doc);
    FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
    CheckInvariants(doc);
  }
}

// Lists node names in the iterator's order, starting from the instanced visual scene's root.
std::vector<std::string> NodeNames(FCDocument& doc) {
  std::vector<std::string> names;
  for (FCDSceneNodeIterator it(doc.GetVisualSceneInstance()); !it.IsDone(); it.Next())
    names.push_back(it.GetNode()->GetName());
  return names;
}

// For each known file, compares the node names and each library's entity count with the table, as
// well as the frame rate. It then checks that standardisation leaves the node list unchanged.
TEST(ColladaModels, LibraryCountsAndNodeNamesOfKnownFiles) {
  // Counted independently from the XML (the instanced scene in pre-order, root first).
  const struct {
    const char* file;
    std::vector<std::string> nodes;
    size_t geometries, controllers, materials, lights, cameras, animations;
    float frame_rate;
  } kCases[] = {
      {"lights.dae", {"Scene", "Lamp", "Sun", "Spot", "Hemi", "Area"}, 0, 0, 0, 5, 0, 0, 30},
      {"cameras.dae", {"Scene", "Camera", "Camera_002", "Camera_003"}, 0, 0, 0, 0, 3, 0, 30},
      {"duck.dae", {"untitled", "LOD3sp", "camera1", "directionalLight1"}, 1, 0, 1, 1, 1, 0, 30},
      {"COLLADA.dae",
       {"untitled", "Camera", "Light", "Floor", "Collada", "testCamera", "pointLight1"},
       2,
       0,
       2,
       2,
       2,
       0,
       30},
      {"teapot_instancenodes.DAE", {"unnamed_scene", "Teapot01", "whatever"}, 1, 0, 1, 0, 0, 0, 30},
      {"box_nested_animation.dae", {"Scene", "Armature", "Bone", "Cube"}, 1, 1, 1, 0, 0, 1, 30},
      {"kwxport_test_vcolors.dae", {"cube_max", "Box01"}, 1, 0, 3, 0, 0, 0, 30},
  };
  // Each file loads into a fresh document, and a failure prints its load error.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    FCDocument doc;
    ASSERT_TRUE(doc.LoadFromFile((std::string(kModels) + "/Collada/" + c.file).c_str()))
        << doc.GetLoadError();
    ASSERT_NE(doc.GetVisualSceneInstance(), nullptr);
    EXPECT_EQ(NodeNames(doc), c.nodes);
    EXPECT_EQ(doc.GetGeometryLibrary()->GetEntityCount(), c.geometries);
    EXPECT_EQ(doc.GetControllerLibrary()->GetEntityCount(), c.controllers);
    EXPECT_EQ(doc.GetMaterialLibrary()->GetEntityCount(), c.materials);
    EXPECT_EQ(doc.GetLightLibrary()->GetEntityCount(), c.lights);
    EXPECT_EQ(doc.GetCameraLibrary()->GetEntityCount(), c.cameras);
    EXPECT_EQ(doc.GetAnimationLibrary()->GetEntityCount(), c.animations);
    EXPECT_EQ(doc.GetFrameRate(), c.frame_rate);
    // Standardisation adds pivot rotations to these leaf lights and cameras, never nodes.
    FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
    // The same names in the same order show that no node was added, removed or renamed.
    EXPECT_EQ(NodeNames(doc), c.nodes);
  }
}

}  // namespace
}  // namespace tarvi
