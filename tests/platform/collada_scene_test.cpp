// Scene graph of the COLLADA document model: nodes, several parents, pre-order iteration, the six
// transform kinds, local and world matrices, extras and the frame rate.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

using testing::FindNode;
using testing::LoadColladaFixture;
using testing::MatrixNear;

// The shared node appears once in the pre-order list even though it hangs under both arm and
// other, and the root itself comes first.
TEST(ColladaScene, PreOrderIterationIncludesTheRootAndVisitsSharedNodesOnce) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  FCDSceneNode* root = doc->GetVisualSceneInstance();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), "scene");
  EXPECT_EQ(root->GetParentCount(), 0u);
  EXPECT_EQ(doc->GetVisualSceneLibrary()->GetEntityCount(), 1u);
  std::vector<std::string> order;
  // GetNode is valid until IsDone, and Next advances in pre-order.
  for (FCDSceneNodeIterator it(root); !it.IsDone(); it.Next()) order.push_back(it.GetNode()->GetDaeId());
  EXPECT_EQ(order, (std::vector<std::string>{"scene", "body", "arm", "shared", "eye", "sheared", "other"}));
  // The false third argument leaves the root out, so iteration starts at body.
  FCDSceneNodeIterator without_root(root, FCDSceneNodeIterator::DEPTH_FIRST_PREORDER, false);
  EXPECT_EQ(without_root.GetNode()->GetDaeId(), "body");
}

TEST(ColladaScene, InstanceNodeGivesSeveralParentsWithTheDocumentPlaceFirst) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  FCDSceneNode* shared = doc->GetNodeLibrary()->GetEntity(0);
  ASSERT_NE(shared, nullptr);
  // The node library entity gets one parent for each place it is used: first the node it is
  // written under, then the node that instances it.
  ASSERT_EQ(shared->GetParentCount(), 2u);
  EXPECT_EQ(shared->GetParent(0)->GetDaeId(), "arm");
  EXPECT_EQ(shared->GetParent(1)->GetDaeId(), "other");
  // Both parents list the very same object as their child.
  EXPECT_EQ(FindNode(*doc, "arm")->GetChild(0), shared);
  EXPECT_EQ(FindNode(*doc, "other")->GetChild(0), shared);
}

TEST(ColladaScene, NodePropertiesNamesSidsAndJointFlags) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  FCDSceneNode* body = FindNode(*doc, "body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->GetSubId(), "body");
  EXPECT_TRUE(body->GetJointFlag());
  EXPECT_FALSE(FindNode(*doc, "eye")->GetJointFlag());
  EXPECT_EQ(FindNode(*doc, "eye")->GetName(), "eye");  // no name attribute: the id
  ASSERT_EQ(body->GetTransformCount(), 3u);
  EXPECT_EQ(body->GetTransform(0)->GetType(), FCDTransform::TRANSLATION);
  EXPECT_EQ(body->GetTransform(1)->GetSubId(), "rotateZ");
  EXPECT_EQ(body->GetTransform(2)->GetSubId(), "scale");
  // Animated value lists: scale x is value 0, rotate angle is value 3, matrix element [0][3] is value 3.
  EXPECT_EQ(*body->GetTransform(2)->GetAnimated()->GetValue(0), 2.0f);
  EXPECT_EQ(*body->GetTransform(1)->GetAnimated()->GetValue(3), 90.0f);
  FCDTransform* matrix = FindNode(*doc, "arm")->GetTransform(0);
  EXPECT_EQ(*matrix->GetAnimated()->GetValue(0), 1.0f);
  EXPECT_EQ(*matrix->GetAnimated()->GetValue(3), 10.0f);
  // Qualifiers name an element by row and column of the matrix text: value 7 is 1 * 4 + 3, hence
  // "(1)(3)".
  EXPECT_EQ(matrix->GetAnimated()->GetQualifier(7), "(1)(3)");
  // IsAnimated is false here even though the matrix exposes an animated value list.
  EXPECT_FALSE(matrix->IsAnimated());
}

TEST(ColladaScene, LocalAndWorldMatricesAreColumnMajorWithTranslationAt12) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  // T(1,2,3) · Rz(90) · S(2,3,4): x axis (0,2,0), y axis (-3,0,0), z axis (0,0,4).
  EXPECT_TRUE(MatrixNear(FindNode(*doc, "body")->CalculateLocalTransform(),
                         {0, 2, 0, 0, -3, 0, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1}));
  EXPECT_TRUE(MatrixNear(FindNode(*doc, "arm")->CalculateLocalTransform(),
                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}));
  // The world transform is body local times arm local. Its translation is 10 * (0,2,0) + 20 *
  // (-3,0,0) + 30 * (0,0,4) + (1,2,3) = (-59, 22, 123), and the axes stay body's because arm's
  // local matrix has no rotation or scale.
  EXPECT_TRUE(MatrixNear(FindNode(*doc, "arm")->CalculateWorldTransform(),
                         {0, 2, 0, 0, -3, 0, 0, 0, 0, 0, 4, 0, -59, 22, 123, 1}));
  // Through the first parent (arm), not through "other".
  FCDSceneNode* shared = doc->GetNodeLibrary()->GetEntity(0);
  EXPECT_TRUE(
      MatrixNear(shared->CalculateWorldTransform(), {0, 2, 0, 0, -3, 0, 0, 0, 0, 0, 4, 0, -59, 22, 143, 1}));
  // lookat: eye (0,0,5) looking at the origin, Y up: no rotation.
  EXPECT_TRUE(MatrixNear(FindNode(*doc, "eye")->CalculateLocalTransform(),
                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1}));
  // skew 45 degrees along x by y: the y axis becomes (1, 1, 0).
  EXPECT_TRUE(MatrixNear(FindNode(*doc, "sheared")->CalculateLocalTransform(),
                         {1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

// The matrix product is the sum over k of a(row, k) * b(k, column), added in order of k from 0, as the plain
// loop below adds them: equal bits whatever the values (signed zeros, infinities, subnormals; NaN for NaN).
TEST(ColladaScene, MatrixProductGivesThePlainLoopsBits) {
  // Reference product, with m indexed [column][row]. Each out(r, c) starts at +0.0f and adds a(r,
  // k) * b(k, c) for k from 0 to 3, so four -0 products sum to +0 and a * b must give that too.
  auto plain = [](const FMMatrix44& a, const FMMatrix44& b) {
    FMMatrix44 out;
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += a.m[k][r] * b.m[c][k];
        out.m[c][r] = sum;
      }
    return out;
  };
  // These values make bit-exact results hard: both zeros, exact small numbers, near-maximum values
  // whose products overflow, a subnormal, both infinities, NaN and an inexact third.
  const float kSpecial[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.5f,
                            3.0e38f,
                            -3.0e38f,
                            1.0e-40f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            1.0f / 3.0f};
  std::mt19937 random(40);
  std::uniform_real_distribution<float> spread(-100.0f, 100.0f);
  // The range 0 to 36 has 37 outcomes, 12 of which choose a special value, so about a third of the
  // entries are special in mixed rounds.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kSpecial)) * 3);
  std::uniform_int_distribution<int> pick_special(0, static_cast<int>(std::size(kSpecial)) - 1);
  bool specials_only = false;  // every other round: the special values alone, so that zeros meet often
  auto fill = [&](FMMatrix44& matrix) {
    float* values = matrix.data();
    for (int i = 0; i < 16; ++i) {
      const int choice = specials_only ? pick_special(random) : pick(random);
      values[i] = choice < static_cast<int>(std::size(kSpecial)) ? kSpecial[choice] : spread(random);
    }
  };
  for (int round = 0; round < 2000; ++round) {
    FMMatrix44 a, b;
    specials_only = round % 2 == 1;
    if (round > 0) fill(a);  // the first round multiplies identities
    // Round 1 multiplies a filled matrix by the identity; from round 2 both are filled.
    if (round > 1) fill(b);
    // a * b is the product under test, and plain gives the expected bits.
    const FMMatrix44 product = a * b, expected = plain(a, b);
    for (int i = 0; i < 16; ++i) {
      const float got = product.data()[i], want = expected.data()[i];
      // A NaN's sign and payload depend on which operand the compiler puts first (x86 keeps the first
      // NaN): any NaN matches a NaN; every other value, signed zeros included, matches bit for bit.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << "round " << round << ", value " << i;
        continue;
      }
      // memcmp is used rather than == so that -0 against +0 counts as a mismatch.
      ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << "round " << round << ", value " << i;
    }
  }
}

TEST(ColladaScene, ExtraTechniquesAndFrameRate) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  // The extra type found under the empty name holds the techniques; looking up an absent technique
  // or child node gives null.
  FCDEType* type = FindNode(*doc, "arm")->GetExtra()->FindType("");
  ASSERT_NE(type, nullptr);
  FCDETechnique* maya = type->FindTechnique("MAYA");
  ASSERT_NE(maya, nullptr);
  FCDENode* compensate = maya->FindChildNode("segment_scale_compensate");
  ASSERT_NE(compensate, nullptr);
  EXPECT_STREQ(compensate->GetContent(), "1");
  EXPECT_EQ(maya->FindChildNode("missing"), nullptr);
  EXPECT_EQ(type->FindTechnique("MAX3D"), nullptr);
  // transforms.dae reads as 24 frames per second and primitives.dae as 30, and primitives.dae has
  // no visual scene instance.
  EXPECT_EQ(doc->GetFrameRate(), 24.0f);
  auto plain = LoadColladaFixture("primitives.dae");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetFrameRate(), 30.0f);
  EXPECT_EQ(plain->GetVisualSceneInstance(), nullptr);
}

// ToBoolean reads null, empty, "0" and the false spellings shown as false, and every other listed
// text, "yes" and "2" included, as true.
TEST(ColladaScene, BooleanTextRule) {
  const struct {
    const char* text;
    bool value;
  } kCases[] = {{nullptr, false}, {"", false}, {"0", false},   {"false", false}, {"FALSE", false},
                {"f", false},     {"1", true}, {"true", true}, {"yes", true},    {"2", true}};
  for (const auto& c : kCases) {
    // SCOPED_TRACE needs a string, so a null case shows as "(null)".
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(FUStringConversion::ToBoolean(c.text), c.value);
  }
}

TEST(ColladaScene, AddAndRemoveChildRefuseCyclesAndKeepLinksSymmetric) {
  auto doc = LoadColladaFixture("transforms.dae");
  ASSERT_TRUE(doc);
  FCDSceneNode* body = FindNode(*doc, "body");
  FCDSceneNode* arm = FindNode(*doc, "arm");
  FCDSceneNode* root = doc->GetVisualSceneInstance();
  EXPECT_FALSE(arm->AddChildNode(body));  // body is arm's ancestor
  EXPECT_FALSE(arm->AddChildNode(arm));
  EXPECT_FALSE(body->AddChildNode(arm));  // already a child
  // Reparent arm under the root, keeping its world transform question to the caller.
  EXPECT_TRUE(body->RemoveChildNode(arm));
  // A second removal fails because arm is no longer body's child.
  EXPECT_FALSE(body->RemoveChildNode(arm));
  // A removed node keeps no parent link, so it stays detached until it is added again.
  EXPECT_EQ(arm->GetParentCount(), 0u);
  // The detached node can be added again, and it becomes the root's last child.
  EXPECT_TRUE(root->AddChildNode(arm));
  EXPECT_EQ(arm->GetParent(), root);
  EXPECT_EQ(root->GetChild(root->GetChildrenCount() - 1), arm);
  // With no argument, AddChildNode creates a new node under arm in the same document.
  FCDSceneNode* created = arm->AddChildNode();
  EXPECT_EQ(created->GetParent(), arm);
  EXPECT_EQ(created->GetDocument(), doc.get());
}

TEST(ColladaScene, InstancesResolveSkipMissingEntitiesAndKeepExternalReferences) {
  auto doc = LoadColladaFixture("materials.dae");
  ASSERT_TRUE(doc);
  FCDSceneNode* model = FindNode(*doc, "model");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->GetInstanceCount(), 2u);  // "#noSuchGeometry" is skipped
  FCDEntityInstance* local = model->GetInstance(0);
  EXPECT_EQ(local->GetType(), FCDEntityInstance::GEOMETRY);
  EXPECT_EQ(local->GetEntityType(), FCDEntity::GEOMETRY);
  EXPECT_FALSE(local->IsExternalReference());
  ASSERT_NE(local->GetEntity(), nullptr);
  EXPECT_EQ(local->GetEntity()->GetDaeId(), "tri");
  FCDEntityInstance* external = model->GetInstance(1);
  // An external reference resolves to no entity in this document.
  EXPECT_TRUE(external->IsExternalReference());
  EXPECT_EQ(external->GetEntity(), nullptr);

  // The static_cast relies on the GEOMETRY instance type checked above.
  auto* geometry_instance = static_cast<FCDGeometryInstance*>(local);
  // matA binds lambertMat with one vertex input binding on set 1. matB is bound but its material
  // does not resolve, and matC is not bound at all.
  FCDMaterialInstance* bound = geometry_instance->FindMaterialInstance("matA");
  ASSERT_NE(bound, nullptr);
  ASSERT_NE(bound->GetMaterial(), nullptr);
  EXPECT_EQ(bound->GetMaterial()->GetName(), "lambertMat");
  ASSERT_EQ(bound->GetVertexInputBindings().size(), 1u);
  EXPECT_EQ(bound->GetVertexInputBindings()[0].input_set, 1);
  ASSERT_NE(geometry_instance->FindMaterialInstance("matB"), nullptr);
  EXPECT_EQ(geometry_instance->FindMaterialInstance("matB")->GetMaterial(), nullptr);
  EXPECT_EQ(geometry_instance->FindMaterialInstance("matC"), nullptr);

  FCDSceneNode* lights = FindNode(*doc, "lights");
  ASSERT_EQ(lights->GetInstanceCount(), 4u);
  // Light instances are SIMPLE instances; their entity type tells them apart from camera
  // instances.
  EXPECT_EQ(lights->GetInstance(0)->GetType(), FCDEntityInstance::SIMPLE);
  EXPECT_EQ(lights->GetInstance(0)->GetEntityType(), FCDEntity::LIGHT);
  EXPECT_EQ(FindNode(*doc, "cameras")->GetInstance(1)->GetEntityType(), FCDEntity::CAMERA);
}

TEST(ColladaScene, KitInitialisationIsCounted) {
  // Other tests may already have initialised the kit, so counts are checked relative to before.
  // Release returns the count left after it.
  const int before = FCollada::GetInitializationCount();
  FCollada::Initialize();
  FCollada::Initialize();
  EXPECT_EQ(FCollada::GetInitializationCount(), before + 2);
  EXPECT_EQ(FCollada::Release(), before + 1);
  EXPECT_EQ(FCollada::Release(), before);
  // The document comes from the kit and is freed with its own Release. A null path is refused
  // rather than loaded.
  FCDocument* doc = FCollada::NewTopDocument();
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(FCollada::LoadDocumentFromFile(doc, testing::ColladaFixture("transforms.dae").c_str()));
  EXPECT_FALSE(FCollada::LoadDocumentFromFile(doc, nullptr));
  doc->Release();
}

}  // namespace
}  // namespace tarvi
