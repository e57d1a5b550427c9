#include "trvtools/collada_load_context.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/platform/collada_test_support.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::ExportOptions;
using testing::FindById;
using testing::LoadFixture;
using testing::MatrixNear;
using testing::Names;

std::vector<float> Floats(const FCDGeometrySource* source) {
  return std::vector<float>(source->GetData(), source->GetData() + source->GetDataCount());
}

FCDGeometrySource* Source(FCDocument& doc, const char* geometry, FUDaeGeometryInput::Semantic type) {
  FCDGeometryMesh* mesh = doc.GetGeometryLibrary()->FindDaeId(geometry)->GetMesh();
  for (size_t i = 0; i < mesh->GetSourceCount(); ++i)
    if (mesh->GetSource(i)->GetType() == type) return mesh->GetSource(i);
  return nullptr;
}

void ExpectFloats(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "float " << i;
}

TEST(ColladaLoadContext, CountsKitInitialisationsAndOwnsTheDocument) {
  const int before = FCollada::GetInitializationCount();
  {
    ColladaLoadContext outer;
    EXPECT_EQ(FCollada::GetInitializationCount(), before + 1);
    {
      ColladaLoadContext inner;
      EXPECT_EQ(FCollada::GetInitializationCount(), before + 2);
      EXPECT_EQ(inner.document, nullptr);
      EXPECT_TRUE(inner.name.empty());
    }
    EXPECT_EQ(FCollada::GetInitializationCount(), before + 1);
  }
  EXPECT_EQ(FCollada::GetInitializationCount(), before);
}

TEST(ColladaLoadContext, FailuresOfLoadDocument) {
  ExportOptions options;
  const struct {
    std::string path;
    bool document_error;  // the document names the fault
    const char* reason;   // what follows "<path>: " in the reason
  } cases[] = {
      {LoadFixture("missing.dae"), true, "cannot open (No such file or directory)"},
      {LoadFixture("broken.dae"), true,
       "geometry 'tri': <triangles>: index 1 at offset 0 is past source 'tri-pos'"},
      // valid COLLADA, but no instanced visual scene
      {LoadFixture("no_scene_instance.dae"), false, "the document instances no visual scene"},
      // 2^20 places of n20 through <instance_node> links that double at each level
      {LoadFixture("instance_doubling.dae"), false, "<instance_node> links of node 'n"},
      {std::string(5000, 'a') + ".dae", false,
       "cannot open (the full path is too long)"},  // no full path fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 100));
    ColladaLoadContext context;
    std::string reason;
    EXPECT_FALSE(context.LoadDocument(c.path.c_str(), &reason));
    EXPECT_TRUE(context.nodes.empty());
    EXPECT_EQ(reason.substr(0, c.path.size() + 2 + std::strlen(c.reason)), c.path + ": " + c.reason);
    if (c.document_error) {
      ASSERT_NE(context.document, nullptr);
      EXPECT_EQ(reason, context.document->GetLoadError());
    }
    ColladaLoadContext without_reason;
    EXPECT_FALSE(without_reason.LoadDocument(c.path.c_str()));
  }
  ColladaLoadContext context;
  EXPECT_FALSE(context.LoadDocument(nullptr));
}

TEST(ColladaLoadContext, LightRangeTable) {
  ExportOptions options;
  options.BaseScale(2.0f);
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument(LoadFixture("light_ranges.dae").c_str()));
  const std::map<std::string, float> expected = {
      {"l_scale", 2.5f * 2.0f},   // "Volume" in any case, a scale with the sid "scale": its x factor
      {"l_matrix", 3.0f * 2.0f},  // a matrix with the sid "transform": its first element
      {"l_other_sid", 1.0f},      // no transform with either sid: the range stays
      {"l_case_sid", 1.0f},       // sids compare case-sensitively
      {"l_first", 6.0f * 2.0f},   // the first transform with either sid
      {"l_plain", 10000.0f},      // other point lights
      {"l_spot", 1.0f},           // spot, ambient and directional lights keep their range
      {"l_ambient", 1.0f},       {"l_sun", 1.0f},
  };
  FCDLibrary<FCDLight>* lights = context.document->GetLightLibrary();
  ASSERT_EQ(lights->GetEntityCount(), expected.size());
  for (const auto& [id, range] : expected) EXPECT_FLOAT_EQ(lights->FindDaeId(id)->GetRange(), range) << id;
}

TEST(ColladaLoadContext, BindShapeIsBakedWithoutFreezeGeometory) {
  ExportOptions options;
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument(LoadFixture("bind_shape.dae").c_str()));
  FCDocument& doc = *context.document;

  // (x, y, z) -> 2 (x, y, z) + (0, 0, 5); the normal by the upper 3x3, not normalised.
  ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::POSITION)), {2, 0, 5, 0, 2, 5, 0, 0, 7});
  ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::NORMAL)), {0, 2, 0});
  FCDController* controller = doc.GetControllerLibrary()->GetEntity(0);
  EXPECT_TRUE(controller->GetSkinController()->GetBindShapeTransform().IsIdentity(0.0f));
  EXPECT_TRUE(controller->GetDirtyFlag());

  // The skinned node is baked: its transforms reset and it sits under the scene root.
  FCDSceneNode* root = doc.GetVisualSceneInstance();
  FCDSceneNode* skinned = FindById(doc, "skinned");
  EXPECT_TRUE(skinned->CalculateWorldTransform().IsIdentity(0.0f));
  EXPECT_EQ(skinned->GetParent(), root);
  // The plain geometry and its node are untouched without FREEZE_GEOMETORY.
  ExpectFloats(Floats(Source(doc, "plain", FUDaeGeometryInput::POSITION)), {1, 2, 3});
  EXPECT_TRUE(MatrixNear(FindById(doc, "placed")->CalculateWorldTransform(),
                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 4, 1}));
}

TEST(ColladaLoadContext, FreezeGeometoryRewritesEachGeometryOnceAndKeepsPlacements) {
  ExportOptions options;
  options.Set("FREEZE_GEOMETORY");
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument(LoadFixture("freeze.dae").c_str()));
  FCDocument& doc = *context.document;
  FCDSceneNode* root = doc.GetVisualSceneInstance();

  // The shared triangle holds the parent's world transform T(10, 0, 0) S(2) once (a second rewrite for
  // the child would give 32, 10, 0 ...); the normal is scaled, not normalised; texture coordinates stay.
  ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::POSITION)), {12, 0, 0, 10, 2, 0, 10, 0, 2});
  ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::NORMAL)), {0, 0, 2});
  ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::TEXCOORD)), {0, 0, 1, 0, 0, 1});

  // The parent's translate and scale (not only matrices) are reset; it moved under the root.
  FCDSceneNode* parent = FindById(doc, "parent");
  EXPECT_EQ(parent->GetParent(), root);
  EXPECT_EQ(parent->GetTransformCount(), 2u);
  EXPECT_TRUE(parent->CalculateLocalTransform().IsIdentity(0.0f));

  // The child's world was T(10, 10, 0) S(2): with the geometry baked for the parent it keeps T(0, 10, 0),
  // so the triangle lands where it stood.
  FCDSceneNode* child = FindById(doc, "child");
  EXPECT_EQ(child->GetParent(), root);
  EXPECT_TRUE(
      MatrixNear(child->CalculateWorldTransform(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 10, 0, 1}));

  // The lamp stays below the parent and keeps its world position (10, 0, 6).
  FCDSceneNode* lamp = FindById(doc, "lamp");
  EXPECT_EQ(lamp->GetParent(), parent);
  EXPECT_TRUE(MatrixNear(lamp->CalculateWorldTransform(), {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 0, 6, 1}));

  // A rotation alone is baked too, and its angle reset.
  ExpectFloats(Floats(Source(doc, "quad", FUDaeGeometryInput::POSITION)), {0, 1, 0});
  FCDSceneNode* turned = FindById(doc, "turned");
  EXPECT_TRUE(turned->CalculateLocalTransform().IsIdentity(1e-6f));
  EXPECT_EQ(turned->GetTransformCount(), 1u);

  // Without the option nothing is rewritten.
  ExportOptions plain;
  ColladaLoadContext unfrozen;
  ASSERT_TRUE(unfrozen.LoadDocument(LoadFixture("freeze.dae").c_str()));
  ExpectFloats(Floats(Source(*unfrozen.document, "tri", FUDaeGeometryInput::POSITION)),
               {1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(FindById(*unfrozen.document, "child")->GetParent(), FindById(*unfrozen.document, "parent"));
}

TEST(ColladaLoadContext, ZupCentimetresBecomeYupInBaseScaleUnits) {
  const struct {
    float base_scale;
    float length;  // document units (centimetres) per target unit
  } cases[] = {{1.0f, 0.01f}, {0.01f, 1.0f}, {0.1f, 0.1f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_scale);
    ExportOptions options;
    options.BaseScale(c.base_scale);
    ColladaLoadContext context;
    ASSERT_TRUE(
        context.LoadDocument((std::string(TRV_FIXTURES_DIR) + "/collada/zup_centimeters.dae").c_str()));
    FCDocument& doc = *context.document;
    const float l = c.length;

    // Transforms: translate (1, 2, 3) -> (1, 3, -2).
    FCDSceneNode* root = FindById(doc, "root");
    const FCDAnimated* translate = root->GetTransform(0)->GetAnimated();
    EXPECT_NEAR(*translate->GetValue(0), 1 * l, 1e-6f);
    EXPECT_NEAR(*translate->GetValue(1), 3 * l, 1e-6f);
    EXPECT_NEAR(*translate->GetValue(2), -2 * l, 1e-6f);
    // Curves: the key 50 on translate.Y drives Z as -50.
    ASSERT_EQ(translate->GetCurves()[2].size(), 1u);
    EXPECT_NEAR(translate->GetCurves()[2][0]->GetKey(1)->output, -50 * l, 1e-5f);
    // Sources: the skin's bind shape T(100, 200, 300) is converted, then baked into the positions.
    ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::POSITION)),
                 {100 * l, 300 * l, -200 * l, 200 * l, 300 * l, -200 * l, 100 * l, 500 * l, -300 * l});
    ExpectFloats(Floats(Source(doc, "tri", FUDaeGeometryInput::NORMAL)), {0, 1, 0});
    EXPECT_FLOAT_EQ(doc.GetAsset()->GetUnitConversionFactor(), c.base_scale);
    // The camera on the root got a pivot node, which is kept and named as it stands.
    EXPECT_EQ(Names(context.nodes), (std::vector<std::string>{"root", "root_pivot", "lampNode", "camNode"}));
  }
}

TEST(ColladaLoadContext, CollectsInstancesMaterialsAndLights) {
  ExportOptions options;
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument(LoadFixture("scene_nodes.dae").c_str()));
  context.CollectPolygonsInstances();
  // hand, skinned (the controller's base geometry), shared under each of its two holders, a, a, a; the
  // external reference is skipped.
  ASSERT_EQ(context.polygonsInstances.size(), 7u);
  EXPECT_EQ(context.polygonsInstances[1].instance->GetType(), FCDEntityInstance::CONTROLLER);
  EXPECT_EQ(context.polygonsInstances[2].instance->GetParent()->GetParent()->GetName(), "holder1");
  EXPECT_EQ(context.polygonsInstances[3].instance->GetParent()->GetParent()->GetName(), "holder2");
  // No set binds its symbol "mat": each gets a "default" white lambert material of its own.
  EXPECT_EQ(context.materialHashes.size(), 7u);
  for (const PolygonsInstance& record : context.polygonsInstances) {
    EXPECT_EQ(record.material->GetName(), "default");
    EXPECT_EQ(context.materialHashes.at(record.material), NameHash("default"));
    const auto* profile = static_cast<const FCDEffectStandard*>(record.material->GetEffect()->GetProfile(0));
    EXPECT_EQ(profile->GetLightingType(), FCDEffectStandard::LAMBERT);
    EXPECT_EQ(profile->GetDiffuseColor().w, 1.0f);
  }
  EXPECT_EQ(Names(context.externalReferenceNodes), (std::vector<std::string>{"xref"}));
  // Lights of the kept nodes, in node order (the spot-only node is not kept).
  std::vector<std::string> lights;
  for (const FCDLight* light : context.sceneLights) lights.push_back(light->GetName());
  EXPECT_EQ(lights, (std::vector<std::string>{"ambient", "ambient", "point", "point", "sun"}));
  EXPECT_TRUE(context.physicsInstances.empty());
  EXPECT_EQ(context.asset, context.document->GetAsset());
}

// The id list finds what a search of the node list finds: the first node of an id, or the node count.
TEST(KeptNodeIds, FindsTheFirstNodeOfAnIdAsTheListSearchDoes) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"a"},
      {"b", "a", "c"},
      {"a", "b", "a", "c", "b", "a"},
      {"", "x", "", "x-Pivot", "x"},
      {"Box001", "Box001-Pivot", "Box002", "Box002-Pivot", "Box0010", "Box00"},
  };
  const std::vector<std::string> asked = {"a", "b", "c", "", "x", "x-Pivot", "Box001", "Box00", "Box0", "z"};
  for (const auto& ids : lists) {
    FCDocument doc;
    FCDSceneNode* root = doc.GetVisualSceneLibrary()->AddEntity();
    std::vector<FCDSceneNode*> nodes;
    for (const std::string& id : ids) {
      nodes.push_back(root->AddChildNode());
      nodes.back()->SetDaeId(id);
    }
    const KeptNodeIds index(nodes);
    for (const std::string& id : asked) {
      size_t expected = 0;
      while (expected < nodes.size() && nodes[expected]->GetDaeId() != id) ++expected;
      EXPECT_EQ(index.Find(id), expected) << "'" << id << "' of " << ids.size() << " nodes";
    }
  }
}

TEST(tarviColladaLoader, LoadColladaSucceedsWithoutGeometryAndFailsWithoutTouchingTheFigure) {
  ExportOptions options;
  tarviColladaLoader loader;
  {
    tarviEditableFigure figure;
    figure.Build();  // a load stores materials, which waits for the build
    EXPECT_TRUE(loader.LoadCollada(LoadFixture("light_ranges.dae").c_str(), &figure));
    ASSERT_NE(figure.skeleton, nullptr);
    EXPECT_EQ(figure.skeleton->dirty, 1);
    ASSERT_NE(figure.baseAnimation, nullptr);
    EXPECT_EQ(figure.baseAnimation->dirty, 1);
    EXPECT_EQ(figure.baseAnimation->nameIndex, 0);  // every field but the dirty flag is zero
    EXPECT_TRUE(figure.meshes.empty());
  }
  for (const char* name : {"no_scene_instance.dae", "broken.dae", "missing.dae"}) {
    tarviEditableFigure figure;
    figure.Build();  // a load stores materials, which waits for the build
    EXPECT_FALSE(loader.LoadCollada(LoadFixture(name).c_str(), &figure)) << name;
    EXPECT_EQ(figure.skeleton, nullptr) << name;
    EXPECT_EQ(figure.baseAnimation, nullptr) << name;
  }
  // A skeleton the figure holds is kept, not replaced.
  tarviEditableFigure figure;
  figure.Build();  // a load stores materials, which waits for the build
  figure.skeleton = std::make_unique<EditableSkeleton>();
  const EditableSkeleton* held = figure.skeleton.get();
  EXPECT_TRUE(loader.LoadCollada(LoadFixture("freeze.dae").c_str(), &figure));
  EXPECT_EQ(figure.skeleton.get(), held);
  // The scene loader routes ".dae" to the same road.
  tarviSceneLoader scene_loader;
  EXPECT_TRUE(scene_loader.LoadModel(LoadFixture("freeze.dae").c_str(), &figure));
}

}  // namespace
}  // namespace tarvi
