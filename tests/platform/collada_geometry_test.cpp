// Geometry and controllers of the COLLADA document model: sources, every primitive kind, <vertices>
// expanded in place, shared index lists, holes, skins and morphs.
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

using testing::LoadColladaFixture;
using testing::MatrixNear;

// Copies an input's index list into a vector, so whole lists compare in one EXPECT_EQ and print on
// failure. It reads pointer plus count, so an input with no indices gives an empty vector.
std::vector<uint32_t> Indices(const FCDGeometryPolygonsInput* input) {
  return std::vector<uint32_t>(input->GetIndices(), input->GetIndices() + input->GetIndexCount());
}

// Gathers the corner count of each face-vertex-count entry in order. Hole entries are in this list
// too, which is why the hole case below has three counts but only two faces.
std::vector<uint32_t> FaceCounts(const FCDGeometryPolygons* polygons) {
  std::vector<uint32_t> counts;
  for (size_t i = 0; i < polygons->GetFaceVertexCountCount(); ++i)
    counts.push_back(polygons->GetFaceVertexCount(i));
  return counts;
}

// Checks the three sources of the first mesh: their strides and counts, and the semantic each
// takes from the first input that uses it. It also checks which sources the mesh treats as vertex
// sources.
TEST(ColladaGeometry, SourcesKeepStrideCountsAndTheSemanticOfTheirFirstInput) {
  auto doc = LoadColladaFixture("primitives.dae");
  ASSERT_TRUE(doc);
  FCDGeometry* geometry = doc->GetGeometryLibrary()->GetEntity(0);
  ASSERT_TRUE(geometry->IsMesh());
  FCDGeometryMesh* mesh = geometry->GetMesh();
  ASSERT_EQ(mesh->GetSourceCount(), 3u);
  const FCDGeometrySource* uv = mesh->GetSource(2);
  EXPECT_EQ(uv->GetDaeId(), "uv");
  EXPECT_EQ(uv->GetStride(), 2u);
  // Eight floats at stride 2 give 4 values, so the value count is the data count divided by the
  // stride.
  EXPECT_EQ(uv->GetDataCount(), 8u);
  EXPECT_EQ(uv->GetValueCount(), 4u);
  EXPECT_EQ(uv->GetType(), FUDaeGeometryInput::TEXCOORD);
  EXPECT_EQ(mesh->GetSource(0)->GetType(), FUDaeGeometryInput::POSITION);
  EXPECT_EQ(mesh->GetSource(1)->GetType(), FUDaeGeometryInput::NORMAL);
  EXPECT_EQ(mesh->GetPositionSource(), mesh->GetSource(0));
  // Position and normal both come from the vertices element, so these two are the vertex sources
  // and the texcoord is not.
  EXPECT_EQ(mesh->GetVertexSourceCount(), 2u);
  // Positions have stride 3, so float 3 × 6 + 1 = 19 is the y component of position 6.
  EXPECT_EQ(mesh->GetSource(0)->GetData()[3 * 6 + 1], 1.0f);  // position 6 = (1, 1, 1)
}

TEST(ColladaGeometry, VertexInputExpandsInPlaceAndSharesItsIndexList) {
  auto doc = LoadColladaFixture("primitives.dae");
  ASSERT_TRUE(doc);
  FCDGeometryMesh* mesh = doc->GetGeometryLibrary()->GetEntity(0)->GetMesh();
  // There are seven primitive lists, one per kind, in the same order as the table in the next
  // test.
  ASSERT_EQ(mesh->GetPolygonsCount(), 7u);
  const FCDGeometryPolygons* triangles = mesh->GetPolygons(0);
  EXPECT_EQ(triangles->GetMaterialSemantic(), "matA");
  ASSERT_EQ(triangles->GetInputCount(), 3u);
  EXPECT_EQ(triangles->GetInput(0)->GetSemantic(), FUDaeGeometryInput::POSITION);
  EXPECT_EQ(triangles->GetInput(1)->GetSemantic(), FUDaeGeometryInput::NORMAL);
  EXPECT_EQ(triangles->GetInput(2)->GetSemantic(), FUDaeGeometryInput::TEXCOORD);
  EXPECT_EQ(triangles->GetInput(2)->GetSet(), 0);
  // Position and normal both expand from the single VERTEX input, so they share one index array by
  // pointer.
  EXPECT_EQ(triangles->GetInput(0)->GetIndices(), triangles->GetInput(1)->GetIndices());
  EXPECT_NE(triangles->GetInput(0)->GetIndices(), triangles->GetInput(2)->GetIndices());
  EXPECT_EQ(Indices(triangles->GetInput(0)), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  // The texcoord list has the same values as the position list but lives in its own array, as the
  // inequality above proves.
  EXPECT_EQ(Indices(triangles->GetInput(2)), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(FaceCounts(triangles), (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(triangles->FindInput(FUDaeGeometryInput::NORMAL), triangles->GetInput(1));
  // FindInput returns null for a semantic no input of this list carries.
  EXPECT_EQ(triangles->FindInput(FUDaeGeometryInput::COLOR), nullptr);
}

TEST(ColladaGeometry, EveryPrimitiveKindBecomesFacesOrNone) {
  auto doc = LoadColladaFixture("primitives.dae");
  ASSERT_TRUE(doc);
  FCDGeometryMesh* mesh = doc->GetGeometryLibrary()->GetEntity(0)->GetMesh();
  const struct {
    const char* name;
    FCDGeometryPolygons::PrimitiveType type;
    std::vector<uint32_t> faces;
    std::vector<uint32_t> holes;
    std::vector<uint32_t> indices;
  } kCases[] = {
      {"triangles", FCDGeometryPolygons::POLYGONS, {3, 3}, {}, {0, 1, 2, 0, 2, 3}},
      {"polylist (empty face dropped)", FCDGeometryPolygons::POLYGONS, {4, 3}, {}, {0, 1, 2, 3, 4, 5, 6}},
      {"polygons with a hole",
       FCDGeometryPolygons::POLYGONS,
       {4, 4, 3},
       {2},
       {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2}},
      {"tristrips into triangles",
       FCDGeometryPolygons::TRIANGLE_STRIPS,
       {3, 3, 3},
       {},
       {0, 1, 2, 2, 1, 3, 2, 3, 4}},
      {"trifans into one polygon", FCDGeometryPolygons::TRIANGLE_FANS, {5}, {}, {0, 1, 2, 3, 4}},
      {"lines", FCDGeometryPolygons::LINES, {}, {}, {0, 1, 2, 3}},
      {"linestrips", FCDGeometryPolygons::LINE_STRIPS, {}, {}, {0, 1, 2}},
  };
  // Case i is checked against primitive list i, so the table order must match the order of the
  // lists in the fixture.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const FCDGeometryPolygons* polygons = mesh->GetPolygons(i);
    EXPECT_EQ(polygons->GetPrimitiveType(), kCases[i].type);
    // A strip 0 1 2 3 4 becomes the triangles 0 1 2, then 2 1 3, then 2 3 4. Every second triangle
    // swaps its first two corners so all keep one winding. A fan stays one polygon of all its
    // corners. Line kinds give no face counts at all.
    EXPECT_EQ(FaceCounts(polygons), kCases[i].faces);
    EXPECT_EQ(polygons->GetHoleFaces(), kCases[i].holes);
    EXPECT_EQ(polygons->GetHoleFaceCount(), kCases[i].holes.size());
    // Hole entries sit in the count list but are not faces: 3 entries minus 1 hole leaves 2 faces.
    EXPECT_EQ(polygons->GetFaceCount(), kCases[i].faces.size() - kCases[i].holes.size());
    // This is an ASSERT because GetInput(0) on the next line needs at least one input to exist.
    ASSERT_GE(polygons->GetInputCount(), 2u);  // POSITION and NORMAL from <vertices> first
    EXPECT_EQ(Indices(polygons->GetInput(0)), kCases[i].indices);
  }
}

// Several index lists over two offsets: a fan of fewer than 3 vertices drops its indices, strips turn every
// second triangle, and the <h> of a <ph> whose <p> is empty are not read.
TEST(ColladaGeometry, ListsOfSeveralPrimitivesOverTwoOffsets) {
  // Wraps one primitive element in a minimal document with six positions, a vertices element and a
  // texcoord source. Each case below then differs only in its primitive.
  const auto mesh = [](const std::string& primitive) {
    return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh><source id=\"pos\">"
           "<float_array id=\"pa\" count=\"18\">0 0 0 1 0 0 0 1 0 1 1 0 2 0 0 2 1 0</float_array>"
           "<technique_common><accessor source=\"#pa\" count=\"6\" stride=\"3\"/></technique_common></source>"
           "<source id=\"uv\"><float_array id=\"ua\" count=\"4\">0 0 1 1</float_array></source>"
           "<vertices id=\"vtx\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>"
           + primitive + "</mesh></geometry></library_geometries></COLLADA>";
  };
  // Position enters through VERTEX at offset 0 and the texcoord at offset 1. Each corner in a p
  // element is therefore a pair: 0 0 1 1 means corners (position 0, uv 0) and (position 1, uv 1).
  const std::string kInputs =
      "<input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><input semantic=\"TEXCOORD\" "
      "source=\"#uv\" offset=\"1\"/>";
  // Trifans: the first p gives a 4-corner face, the two-corner p is dropped, and the third gives a
  // triangle of positions 1 2 3 with uvs 0 1 0. Tristrips: the same p elements give (0 1 2), (2 1
  // 3) and (1 2 3). Polygons: the first ph, with an empty p, is skipped with its h unread. The
  // second ph's hole adds a third count after its face.
  const struct {
    const char* name;
    std::string primitive;
    std::vector<uint32_t> faces;
    std::vector<uint32_t> positions;
    std::vector<uint32_t> texcoords;
  } kCases[] = {
      {"trifans",
       "<trifans count=\"3\">" + kInputs + "<p>0 0 1 1 2 2 3 3</p><p>4 0 5 1</p><p>1 0 2 1 3 0</p></trifans>",
       {4, 3},
       {0, 1, 2, 3, 1, 2, 3},
       {0, 1, 2, 3, 0, 1, 0}},
      {"tristrips",
       "<tristrips count=\"2\">" + kInputs
           + "<p>0 0 1 1 2 2 3 3</p><p>4 0 5 1</p><p>1 0 2 1 3 0</p></tristrips>",
       {3, 3, 3},
       {0, 1, 2, 2, 1, 3, 1, 2, 3},
       {0, 1, 2, 2, 1, 3, 0, 1, 0}},
      {"polygons",
       "<polygons count=\"3\">" + kInputs
           + "<ph><p></p><h>x</h></ph><p>0 1 1 2 2 3</p>"
             "<ph><p>3 0 4 1 5 2</p><h>0 0 1 1 2 2</h></ph></polygons>",
       {3, 3, 3},
       {0, 1, 2, 3, 4, 5, 0, 1, 2},
       {1, 2, 3, 0, 1, 2, 0, 1, 2}},
  };
  // Each case loads a fresh document from memory. A failed load prints its load error with the
  // failure.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = mesh(c.primitive);
    FCDocument doc;
    ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
    // Only list 0 is read, since each snippet holds exactly one primitive element.
    const FCDGeometryPolygons* polygons = doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetPolygons(0);
    EXPECT_EQ(FaceCounts(polygons), c.faces);
    ASSERT_EQ(polygons->GetInputCount(), 2u);
    EXPECT_EQ(Indices(polygons->GetInput(0)), c.positions);
    EXPECT_EQ(Indices(polygons->GetInput(1)), c.texcoords);
  }
}

// Checks the skin controller and the node that instances it. It covers the base geometry, the bind
// shape matrix, the one joint and its inverse bind pose, the influences (including the bind-shape
// pair and an empty vertex), and the skeleton root.
TEST(ColladaGeometry, SkinJointsInverseBindPosesAndInfluences) {
  auto doc = LoadColladaFixture("zup_centimeters.dae");
  ASSERT_TRUE(doc);
  FCDController* controller = doc->GetControllerLibrary()->GetEntity(0);
  ASSERT_TRUE(controller->IsSkin());
  EXPECT_FALSE(controller->IsMorph());
  // Both the base target and the base geometry resolve to the library's first geometry.
  EXPECT_EQ(controller->GetBaseTarget(), doc->GetGeometryLibrary()->GetEntity(0));
  EXPECT_EQ(controller->GetBaseGeometry(), doc->GetGeometryLibrary()->GetEntity(0));
  FCDSkinController* skin = controller->GetSkinController();
  // Row-major text, stored column-major: the translation lands in floats 12-14.
  EXPECT_TRUE(
      MatrixNear(skin->GetBindShapeTransform(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 200, 300, 1}));
  ASSERT_EQ(skin->GetJointCount(), 1u);
  EXPECT_EQ(skin->GetJoint(0)->GetId(), "root");
  // A pure translation whose inverse has -50 in float 14 undoes a move of +50 along the third
  // axis.
  EXPECT_TRUE(MatrixNear(skin->GetJoint(0)->GetBindPoseInverse(),
                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -50, 1}));
  // There are three influences, so index 3 below is past the end and returns null instead of
  // failing.
  ASSERT_EQ(skin->GetInfluenceCount(), 3u);
  ASSERT_EQ(skin->GetVertexInfluence(0)->GetPairCount(), 1u);
  EXPECT_EQ(skin->GetVertexInfluence(0)->GetPair(0)->jointIndex, 0);
  EXPECT_EQ(skin->GetVertexInfluence(0)->GetPair(0)->weight, 1.0f);
  ASSERT_EQ(skin->GetVertexInfluence(1)->GetPairCount(), 2u);
  EXPECT_EQ(skin->GetVertexInfluence(1)->GetPair(1)->jointIndex, -1);  // the bind shape
  EXPECT_EQ(skin->GetVertexInfluence(1)->GetPair(1)->weight, 0.5f);
  // A vertex with no pairs still counts as one of the three influences.
  EXPECT_EQ(skin->GetVertexInfluence(2)->GetPairCount(), 0u);
  EXPECT_EQ(skin->GetVertexInfluence(3), nullptr);

  // The cast comes before the type checks on the following lines, so the mesh node's first
  // instance must really be a controller instance.
  FCDSceneNode* mesh_node = testing::FindNode(*doc, "mesh");
  auto* instance = static_cast<FCDControllerInstance*>(mesh_node->GetInstance(0));
  EXPECT_EQ(instance->GetType(), FCDEntityInstance::CONTROLLER);
  EXPECT_EQ(instance->GetEntityType(), FCDEntity::CONTROLLER);
  ASSERT_EQ(instance->GetSkeletonRootCount(), 1u);
  EXPECT_EQ(instance->GetSkeletonRoot(0)->GetDaeId(), "root");
}

TEST(ColladaGeometry, MorphTargetsWeightsAndMethod) {
  auto doc = LoadColladaFixture("animation.dae");
  ASSERT_TRUE(doc);
  FCDController* controller = doc->GetControllerLibrary()->GetEntity(0);
  ASSERT_TRUE(controller->IsMorph());
  FCDMorphController* morph = controller->GetMorphController();
  EXPECT_EQ(morph->GetMethod(), FCDMorphController::RELATIVE);
  EXPECT_EQ(controller->GetBaseGeometry()->GetDaeId(), "base");
  ASSERT_EQ(morph->GetTargetCount(), 2u);
  EXPECT_EQ(morph->GetTarget(0)->GetGeometry()->GetDaeId(), "t1");
  EXPECT_EQ(morph->GetTarget(1)->GetWeight(), 0.75f);
  // The second target's weight is also animated. GetValue returns a pointer to the animated float,
  // which holds the same 0.75 as the static weight.
  ASSERT_NE(morph->GetTarget(1)->GetAnimated(), nullptr);
  EXPECT_EQ(morph->GetTarget(1)->GetAnimated()->GetValueCount(), 1u);
  EXPECT_EQ(*morph->GetTarget(1)->GetAnimated()->GetValue(0), 0.75f);
}

// Checks that the same cube gives element-equal sources when stored in two encodings. It then
// re-encodes a local fixture as big-endian UTF-16 in memory and loads it.
TEST(ColladaGeometry, ByteOrderMarksAndUtf16ReadLikeUtf8) {
  // assimp-testmodels ships the same cube as UTF-8 with a BOM and as UTF-16LE with a BOM.
  FCDocument utf8, utf16;
  ASSERT_TRUE(utf8.LoadFromFile("/usr/share/assimp/models/Collada/cube_UTF8BOM.dae")) << utf8.GetLoadError();
  ASSERT_TRUE(utf16.LoadFromFile("/usr/share/assimp/models/Collada/cube_UTF16LE.dae"))
      << utf16.GetLoadError();
  // Equal counts are asserted before both documents' first geometry is read, and equal source
  // counts before the loop indexes both by s.
  ASSERT_EQ(utf8.GetGeometryLibrary()->GetEntityCount(), utf16.GetGeometryLibrary()->GetEntityCount());
  const FCDGeometryMesh* a = utf8.GetGeometryLibrary()->GetEntity(0)->GetMesh();
  const FCDGeometryMesh* b = utf16.GetGeometryLibrary()->GetEntity(0)->GetMesh();
  ASSERT_EQ(a->GetSourceCount(), b->GetSourceCount());
  for (size_t s = 0; s < a->GetSourceCount(); ++s) {
    ASSERT_EQ(a->GetSource(s)->GetDataCount(), b->GetSource(s)->GetDataCount());
    for (size_t i = 0; i < a->GetSource(s)->GetDataCount(); ++i)
      EXPECT_EQ(a->GetSource(s)->GetData()[i], b->GetSource(s)->GetData()[i]);
  }

  // Our own fixture transcoded to UTF-16 big-endian with a BOM.
  std::FILE* in = std::fopen(testing::ColladaFixture("transforms.dae").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string text;
  for (int c; (c = std::fgetc(in)) != EOF;) text += static_cast<char>(c);
  std::fclose(in);
  const std::string declaration = "encoding=\"utf-8\"";
  // The declared encoding must change along with the bytes. The fixture must contain exactly this
  // declaration text, or find fails.
  text.replace(text.find(declaration), declaration.size(), "encoding=\"UTF-16\"");
  // The bytes FE FF form a byte order mark that marks the text as big-endian UTF-16.
  std::string wide = "\xFE\xFF";
  // Each ASCII byte becomes a zero high byte followed by itself, which is its big-endian UTF-16
  // code unit.
  for (char c : text) wide += '\0', wide += c;  // the fixture is ASCII
  FCDocument big_endian;
  ASSERT_TRUE(big_endian.LoadFromMemory(wide.data(), wide.size())) << big_endian.GetLoadError();
  // Four top-level children and 24 frames per second show that the scene and its settings came
  // through the transcoding.
  EXPECT_EQ(big_endian.GetVisualSceneInstance()->GetChildrenCount(), 4u);
  EXPECT_EQ(big_endian.GetFrameRate(), 24.0f);
}

}  // namespace
}  // namespace tarvi
