// Up-axis and unit standardisation of COLLADA documents: transforms, curves, skins, mesh sources, cameras
// and the pivots of light and camera instances.
#include <string>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

using testing::FindNode;
using testing::LoadColladaFixture;
using testing::MatrixNear;

std::unique_ptr<FCDocument> StandardizedZup() {
  auto doc = LoadColladaFixture("zup_centimeters.dae");
  if (doc) FCDocumentTools::StandardizeUpAxisAndLength(doc.get(), {0, 1, 0}, 1.0f);
  return doc;
}

FMVector3 Vec(const FCDTransform* transform) {
  const FCDAnimated* animated = transform->GetAnimated();
  return {*animated->GetValue(0), *animated->GetValue(1), *animated->GetValue(2)};
}

void ExpectVec(const FMVector3& v, float x, float y, float z) {
  EXPECT_NEAR(v.x, x, 1e-6f);
  EXPECT_NEAR(v.y, y, 1e-6f);
  EXPECT_NEAR(v.z, z, 1e-6f);
}

TEST(ColladaStandardise, ZupCentimetresToYupMetresOnTransforms) {
  auto doc = StandardizedZup();
  ASSERT_TRUE(doc);
  FCDSceneNode* root = FindNode(*doc, "root");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetTransformCount(), 3u);
  ExpectVec(Vec(root->GetTransform(0)), 0.01f, 0.03f, -0.02f);  // (x, z, -y) in metres
  ExpectVec(Vec(root->GetTransform(1)), 1, 0, 0);               // rotate axis, angle kept
  EXPECT_EQ(*root->GetTransform(1)->GetAnimated()->GetValue(3), 90.0f);
  ExpectVec(Vec(root->GetTransform(2)), 1, 3, 2);  // scales swap without sign
  EXPECT_EQ(doc->GetAsset()->GetUpAxis().y, 1.0f);
  EXPECT_EQ(doc->GetAsset()->GetUnitConversionFactor(), 1.0f);
}

TEST(ColladaStandardise, CurvesFollowTheirValuesWithSignAndLength) {
  auto doc = StandardizedZup();
  ASSERT_TRUE(doc);
  FCDAnimated* translate = FindNode(*doc, "root")->GetTransform(0)->GetAnimated();
  // The curve on old Y drives new Z = -Y, in metres.
  EXPECT_TRUE(translate->GetCurves()[1].empty());
  ASSERT_EQ(translate->GetCurves()[2].size(), 1u);
  const FCDAnimationCurve* curve = translate->GetCurves()[2][0];
  EXPECT_EQ(curve->GetTargetElement(), 2);
  EXPECT_FLOAT_EQ(curve->GetKey(1)->output, -0.5f);
  translate->Evaluate(1.0f);
  EXPECT_FLOAT_EQ(*translate->GetValue(2), -0.5f);
  EXPECT_FLOAT_EQ(*translate->GetValue(1), 0.03f);  // unanimated values keep the converted value
}

TEST(ColladaStandardise, MeshSourcesSkinsAndCameras) {
  auto doc = StandardizedZup();
  ASSERT_TRUE(doc);
  FCDGeometryMesh* mesh = doc->GetGeometryLibrary()->GetEntity(0)->GetMesh();
  const float* positions = mesh->GetSource(0)->GetData();
  const float expected[9] = {0, 0, 0, 1, 0, 0, 0, 2, -1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(positions[i], expected[i], 1e-6f) << i;
  const float* normal = mesh->GetSource(1)->GetData();
  ExpectVec({normal[0], normal[1], normal[2]}, 0, 1, 0);  // axis only, no length
  FCDSkinController* skin = doc->GetControllerLibrary()->GetEntity(0)->GetSkinController();
  EXPECT_TRUE(MatrixNear(skin->GetBindShapeTransform(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 3, -2, 1}));
  EXPECT_TRUE(MatrixNear(skin->GetJoint(0)->GetBindPoseInverse(),
                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -0.5f, 0, 1}));
  EXPECT_TRUE(doc->GetControllerLibrary()->GetEntity(0)->GetDirtyFlag());
  FCDCamera* camera = doc->GetCameraLibrary()->GetEntity(0);
  EXPECT_FLOAT_EQ(camera->GetNearZ(), 0.1f);
  EXPECT_FLOAT_EQ(camera->GetFarZ(), 10.0f);
}

TEST(ColladaStandardise, PivotsForLightAndCameraInstances) {
  auto doc = StandardizedZup();
  ASSERT_TRUE(doc);
  // A node with children moves its camera into a new "<name>_pivot" child holding the rotation.
  FCDSceneNode* root = FindNode(*doc, "root");
  EXPECT_EQ(root->GetInstanceCount(), 0u);
  ASSERT_EQ(root->GetChildrenCount(), 2u);
  FCDSceneNode* pivot = root->GetChild(1);
  EXPECT_EQ(pivot->GetName(), "root_pivot");
  EXPECT_EQ(pivot->GetDaeId(), "root_pivot");
  EXPECT_EQ(pivot->GetParent(), root);
  ASSERT_EQ(pivot->GetInstanceCount(), 1u);
  EXPECT_EQ(pivot->GetInstance(0)->GetEntity(), doc->GetCameraLibrary()->GetEntity(0));
  EXPECT_EQ(pivot->GetInstance(0)->GetParent(), pivot);
  ASSERT_EQ(pivot->GetTransformCount(), 1u);
  ASSERT_EQ(pivot->GetTransform(0)->GetType(), FCDTransform::ROTATION);
  ExpectVec(Vec(pivot->GetTransform(0)), 1, 0, 0);
  EXPECT_EQ(*pivot->GetTransform(0)->GetAnimated()->GetValue(3), -90.0f);

  // A leaf with one instance gets the rotation appended.
  FCDSceneNode* lamp = FindNode(*doc, "lampNode");
  ASSERT_EQ(lamp->GetTransformCount(), 2u);
  ExpectVec(Vec(lamp->GetTransform(0)), 0, 1, 0);
  EXPECT_EQ(*lamp->GetTransform(1)->GetAnimated()->GetValue(3), -90.0f);
  // The lamp's local -Z (its light direction) still points down the old -Z, now -Y.
  const FMVector3 direction = lamp->CalculateWorldTransform().TransformVector({0, 0, -1});
  ExpectVec(direction, 0, -1, 0);

  // A leaf whose last rotation is the opposite one loses it instead.
  FCDSceneNode* camera = FindNode(*doc, "camNode");
  EXPECT_EQ(camera->GetTransformCount(), 0u);
  EXPECT_EQ(camera->GetInstanceCount(), 1u);
}

TEST(ColladaStandardise, AxisAndUnitTable) {
  // One translate (1, 2, 3) and scale (1, 2, 3) per document; the result per source axis and target unit.
  const struct {
    const char* name;
    const char* up;
    const char* meter;
    float target_unit;
    FMVector3 translate;
    FMVector3 scale;
  } kCases[] = {
      {"Y up, same unit", "Y_UP", "1", 1.0f, {1, 2, 3}, {1, 2, 3}},
      {"Y up, centimetres to metres", "Y_UP", "0.01", 1.0f, {0.01f, 0.02f, 0.03f}, {1, 2, 3}},
      {"Y up, metres to centimetres", "Y_UP", "1", 0.01f, {100, 200, 300}, {1, 2, 3}},
      {"Z up, keep the unit", "Z_UP", "0.01", 0.0f, {1, 3, -2}, {1, 3, 2}},
      {"X up", "X_UP", "1", 1.0f, {-2, 1, 3}, {2, 1, 3}},
      {"no asset: Y up, metres", nullptr, nullptr, 2.0f, {0.5f, 1, 1.5f}, {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = "<COLLADA version=\"1.4.1\">";
    if (c.up)
      text += std::string("<asset><unit meter=\"") + c.meter + "\"/><up_axis>" + c.up + "</up_axis></asset>";
    text +=
        "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\"><translate>1 2 3</translate>"
        "<scale>1 2 3</scale></node></visual_scene></library_visual_scenes></COLLADA>";
    FCDocument doc;
    ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
    FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, c.target_unit);
    FCDSceneNode* node = doc.GetVisualSceneLibrary()->GetEntity(0)->GetChild(0);
    ExpectVec(Vec(node->GetTransform(0)), c.translate.x, c.translate.y, c.translate.z);
    ExpectVec(Vec(node->GetTransform(1)), c.scale.x, c.scale.y, c.scale.z);
  }
}

TEST(ColladaStandardise, EntityAssetsOverrideTheDocumentUnitAndAxis) {
  // A centimetre Z-up document whose geometry states metres and Y up, and whose node "m" states metres
  // (inherited by its child "c") but keeps Z up.
  const std::string text =
      "<COLLADA version=\"1.4.1\"><asset><unit meter=\"0.01\"/><up_axis>Z_UP</up_axis></asset>"
      "<library_geometries><geometry id=\"g\"><asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset><mesh>"
      "<source id=\"p\"><float_array count=\"3\">1 2 3</float_array><technique_common>"
      "<accessor count=\"1\" stride=\"3\"/></technique_common></source>"
      "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices></mesh></geometry>"
      "<geometry id=\"h\"><mesh><source id=\"q\"><float_array count=\"3\">1 2 "
      "3</float_array><technique_common>"
      "<accessor count=\"1\" stride=\"3\"/></technique_common></source>"
      "<vertices id=\"w\"><input semantic=\"POSITION\" source=\"#q\"/></vertices></mesh></geometry>"
      "</library_geometries><library_visual_scenes><visual_scene id=\"s\">"
      "<node id=\"m\"><asset><unit meter=\"1\"/></asset><translate>1 2 3</translate>"
      "<node id=\"c\"><translate>1 2 3</translate></node></node>"
      "<node id=\"d\"><translate>1 2 3</translate></node></visual_scene></library_visual_scenes></COLLADA>";
  FCDocument doc;
  ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
  FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
  const float* own = doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetSource(0)->GetData();
  ExpectVec({own[0], own[1], own[2]}, 1, 2, 3);
  const float* inherited = doc.GetGeometryLibrary()->GetEntity(1)->GetMesh()->GetSource(0)->GetData();
  ExpectVec({inherited[0], inherited[1], inherited[2]}, 0.01f, 0.03f, -0.02f);
  ExpectVec(Vec(FindNode(doc, "m")->GetTransform(0)), 1, 3, -2);
  ExpectVec(Vec(FindNode(doc, "c")->GetTransform(0)), 1, 3, -2);
  ExpectVec(Vec(FindNode(doc, "d")->GetTransform(0)), 0.01f, 0.03f, -0.02f);

  // A second standardisation to the same target changes nothing, entity assets included.
  FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
  ExpectVec({own[0], own[1], own[2]}, 1, 2, 3);
  ExpectVec({inherited[0], inherited[1], inherited[2]}, 0.01f, 0.03f, -0.02f);
  ExpectVec(Vec(FindNode(doc, "c")->GetTransform(0)), 1, 3, -2);
}

TEST(ColladaStandardise, MatricesConvertAllAxesThenTheTranslation) {
  // A Z-up matrix: rotation of 90 degrees about Z, translation (1, 2, 3), in centimetres.
  const std::string text =
      "<COLLADA version=\"1.4.1\"><asset><unit meter=\"0.01\"/><up_axis>Z_UP</up_axis></asset>"
      "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\">"
      "<matrix>0 -1 0 1  1 0 0 2  0 0 1 3  0 0 0 "
      "1</matrix></node></visual_scene></library_visual_scenes></COLLADA>";
  FCDocument doc;
  ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
  const FMMatrix44 before = doc.GetVisualSceneLibrary()->GetEntity(0)->GetChild(0)->CalculateLocalTransform();
  FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
  const FMMatrix44 after = doc.GetVisualSceneLibrary()->GetEntity(0)->GetChild(0)->CalculateLocalTransform();
  // A rotation about old Z is one about new Y: x axis (0, 1, 0) -> (0, 0, -1); translation (0.01, 0.03,
  // -0.02).
  EXPECT_TRUE(MatrixNear(after, {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0.01f, 0.03f, -0.02f, 1}));
  // The same rotation expressed in the new frame: P·M·Pᵀ for the rotation part.
  FMMatrix44 p;
  p.m[1][1] = 0, p.m[1][2] = -1, p.m[2][1] = 1, p.m[2][2] = 0;  // (x, y, z) -> (x, z, -y)
  FMMatrix44 expected = p * before * p.Transposed();
  expected.SetTranslation(expected.GetTranslation() * 0.01f);
  EXPECT_TRUE(MatrixNear(
      after, {expected.data()[0], expected.data()[1], expected.data()[2], expected.data()[3],
              expected.data()[4], expected.data()[5], expected.data()[6], expected.data()[7],
              expected.data()[8], expected.data()[9], expected.data()[10], expected.data()[11],
              expected.data()[12], expected.data()[13], expected.data()[14], expected.data()[15]}));
}

TEST(ColladaStandardise, RealZupFilesGetPivotNodes) {
  // lights.dae and cameras.dae are Z up: every light and camera instance is on a leaf with one instance.
  for (const char* path :
       {"/usr/share/assimp/models/Collada/lights.dae", "/usr/share/assimp/models/Collada/cameras.dae"}) {
    SCOPED_TRACE(path);
    FCDocument doc;
    ASSERT_TRUE(doc.LoadFromFile(path)) << doc.GetLoadError();
    std::vector<size_t> counts_before;
    FCDSceneNode* root = doc.GetVisualSceneInstance();
    ASSERT_NE(root, nullptr);
    for (size_t i = 0; i < root->GetChildrenCount(); ++i)
      counts_before.push_back(root->GetChild(i)->GetTransformCount());
    FCDocumentTools::StandardizeUpAxisAndLength(&doc, {0, 1, 0}, 1.0f);
    size_t pivoted = 0;
    for (size_t i = 0; i < root->GetChildrenCount(); ++i) {
      FCDSceneNode* node = root->GetChild(i);
      bool has_light_or_camera = false;
      for (size_t k = 0; k < node->GetInstanceCount(); ++k)
        has_light_or_camera = has_light_or_camera || node->GetInstance(k)->GetEntityType() == FCDEntity::LIGHT
                              || node->GetInstance(k)->GetEntityType() == FCDEntity::CAMERA;
      if (!has_light_or_camera) continue;
      ++pivoted;
      EXPECT_EQ(node->GetTransformCount(), counts_before[i] + 1) << node->GetName();
      const FCDTransform* last = node->GetTransform(node->GetTransformCount() - 1);
      EXPECT_EQ(last->GetType(), FCDTransform::ROTATION);
      EXPECT_EQ(*last->GetAnimated()->GetValue(3), -90.0f);
    }
    EXPECT_GT(pivoted, 0u);
  }
}

}  // namespace
}  // namespace tarvi
