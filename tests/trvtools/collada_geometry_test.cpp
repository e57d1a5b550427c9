// COLLADA geometry: polygon sets into meshes (attributes, triangles, unique and welded vertices, tangent
// signs) and the sets that give no mesh.
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_vertex_map.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::FloatSource;
using testing::Geometry;
using testing::LoadColladaText;
using testing::MeshAttribute;
using testing::TriangleIndex;
using testing::VertexFloat;

// Builds a scene node whose id and name are both `name` and which instances the geometry with id
// `geometry`. The loaded mesh takes this node name, as the first test's `nameHash` and `meshNames`
// checks show.
std::string Node(const std::string& name, const std::string& geometry) {
  return "<node id=\"" + name + "\" name=\"" + name + "\"><instance_geometry url=\"#" + geometry
         + "\"/></node>";
}

// Reads all `numTriangles * 3` entries of the index list through `TriangleIndex`, so a test can
// compare the whole list in one expectation instead of triangle by triangle.
std::vector<uint32_t> Indices(const EditableMesh& mesh) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < size_t{mesh.numTriangles} * 3; ++i) out.push_back(TriangleIndex(mesh, i));
  return out;
}

// The polylist gives two faces over nine distinct points: a quad on vertices 0 to 3 and a pentagon
// on vertices 4 to 8. Each face fans from its first corner, so the quad gives (0,1,2),(0,2,3) and
// the pentagon gives (4,5,6),(4,6,7),(4,7,8).
TEST(ColladaMeshes, QuadAndPentagonAreFannedFromTheirFirstCorner) {
  const std::string geometry =
      Geometry("g", "0 0 0 1 0 0 1 1 0 0 1 0 2 0 0 3 0 0 3 1 0 2 2 0 2 1 0", "",
               "<polylist count=\"2\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
               "<vcount>4 5</vcount><p>0 1 2 3 4 5 6 7 8</p></polylist>");
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document(geometry, Node("shape", "g")), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(figure->meshes.size(), 1u);
  const EditableMesh& mesh = *figure->meshes[0];
  EXPECT_EQ(Indices(mesh), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 4, 7, 8}));
  EXPECT_EQ(mesh.numTriangles, 5u);
  // Five triangles make 15 indices, and at four bytes each (`indexSize`) that is 60 bytes.
  EXPECT_EQ(mesh.indexBytes, 60u);
  EXPECT_EQ(mesh.indexSize, 4u);
  EXPECT_EQ(mesh.primitiveMode, 4u);
  EXPECT_EQ(mesh.numVertices, 9u);
  EXPECT_EQ(mesh.gpuRecordIndex, -1);
  EXPECT_EQ(mesh.alpha, 1.0f);
  EXPECT_EQ(mesh.nameHash, NameHash("shape"));
  EXPECT_EQ(figure->meshNames, std::vector<std::string>{"shape"});
  // Position then Indices and Weights; vertex 6 is (3, 1, 0).
  ASSERT_EQ(mesh.numAttributes, 3u);
  // A vertex takes 3 words of position plus 4 of joint indices plus 4 of weights, so the stride is
  // 11 words. Over nine vertices at four bytes per word that is 396 bytes of vertex data.
  EXPECT_EQ(mesh.stride, 11u);
  EXPECT_EQ(mesh.vertexBytes, 11u * 9 * 4);
  // Each of the nine vertices holds 16 bytes of joint indices.
  EXPECT_EQ(mesh.jointIndexBytes, 9u * 16);
  // Word 0 of a vertex is its x and word 1 its y, because position is the first attribute.
  EXPECT_EQ(VertexFloat(mesh, 6, 0), 3.0f);
  EXPECT_EQ(VertexFloat(mesh, 6, 1), 1.0f);
}

// Twice the signed area about +z of each triangle of a mesh whose first attribute is its position.
std::vector<double> TurnsAboutZ(const EditableMesh& mesh) {
  std::vector<double> turns;
  for (size_t t = 0; t < size_t{mesh.numTriangles} * 3; t += 3) {
    const uint32_t a = TriangleIndex(mesh, t), b = TriangleIndex(mesh, t + 1), c = TriangleIndex(mesh, t + 2);
    auto at = [&](uint32_t v, uint32_t word) { return double{VertexFloat(mesh, v, word)}; };
    turns.push_back((at(b, 0) - at(a, 0)) * (at(c, 1) - at(a, 1))
                    - (at(b, 1) - at(a, 1)) * (at(c, 0) - at(a, 0)));
  }
  return turns;
}

// Polygons that their fans do not cover are cut into triangles that cover them once, wound as the file
// winds them, whether read from a <polylist> (corners found through their tuples: here position and
// normal) or <polygons>; a <trifans> keeps the fans it lists (tests/fixtures/collada_load/
// concave_polygons.dae).
TEST(ColladaMeshes, ConcavePolygonsAreCutIntoTrianglesThatCoverThem) {
  // The fixture path comes from the `TRV_FIXTURES_DIR` macro. The whole file is read into one
  // string and handed to the same text loader that the other tests use.
  std::ifstream file(std::string(TRV_FIXTURES_DIR) + "/collada_load/concave_polygons.dae");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty string means the fixture could not be read. Stopping here keeps that case from
  // showing up later as a loader failure.
  ASSERT_FALSE(text.empty());
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(text, *figure);
  ASSERT_TRUE(result.ok) << result.log;
  // The fixture gives three meshes in this order: the `<polylist>` set, the `<polygons>` set and
  // the `<trifans>` set. The loop below checks the first two, and the fan mesh is checked on its
  // own.
  ASSERT_EQ(figure->meshes.size(), 3u);
  const struct {
    const char* name;
    size_t triangles;
    double area;
  } sets[] = {{"polylist", 4 + 10, 3 + 11}, {"polygons", 8, 12}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sets[i].name);
    const std::vector<double> turns = TurnsAboutZ(*figure->meshes[i]);
    ASSERT_EQ(turns.size(), sets[i].triangles);
    double area = 0;
    for (double turn : turns) {
      // No triangle may turn clockwise. Combined with the area sum matching below, this checks
      // that the cut triangles keep the file's winding and cover each polygon exactly once,
      // neither overlapping nor leaving gaps.
      EXPECT_GE(turn, 0);
      area += turn / 2;
    }
    EXPECT_NEAR(area, sets[i].area, 1e-6);
  }
  const EditableMesh& fan = *figure->meshes[2];
  // The listed fans are kept as given: four triangles sharing vertex 0 over six vertices.
  EXPECT_EQ(Indices(fan), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}));
  double covered = 0;
  // Absolute values are used because the fans are kept as listed rather than re-cut, so the check
  // asks only that they cover an area of 4, not how they are wound.
  for (double turn : TurnsAboutZ(fan)) covered += std::fabs(turn) / 2;
  EXPECT_NEAR(covered, 4, 1e-6);
}

TEST(ColladaMeshes, SharedTuplesShareAVertexAndEqualDataIsWelded) {
  // Corners 0 and 3 share the tuple (0, 0); corner 5 has the tuple (2, 1) whose normal equals normal 0,
  // so its vertex is welded to corner 2's (2, 0).
  const std::string geometry = Geometry(
      "g", "0 0 0 1 0 0 0 1 0 1 1 0", FloatSource("g-n", "0 0 1 0 0 1", 3),
      "<triangles count=\"2\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
      "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"1\"/><p>0 0 1 0 2 0 0 0 3 0 2 1</p></triangles>");
  auto figure = testing::NewFigure();
  // With inputs at offsets 0 and 1, each corner in `<p>` is a (position, normal) pair, so the
  // twelve numbers describe six corners and two triangles.
  ASSERT_TRUE(LoadColladaText(Document(geometry, Node("n", "g")), *figure).ok);
  const EditableMesh& mesh = *figure->meshes[0];
  EXPECT_EQ(mesh.numVertices, 5u);  // tuples (0,0) (1,0) (2,0) (3,0) (2,1); welding keeps the count
  // Corner 3 reuses vertex 0 because its tuple is the same. The last index is 2 rather than 4
  // because the welded tuple (2, 1) points at vertex 2's data.
  EXPECT_EQ(Indices(mesh), (std::vector<uint32_t>{0, 1, 2, 0, 3, 2}));
}

// Inputs POSITION, NORMAL, TEXCOORD, TEXTANGENT, TEXBINORMAL, COLOR on two triangles: the second's binormal
// is flipped, so its tangent sign is -1.
std::string TangentGeometry(const std::string& inputs, const std::string& p) {
  // There are three positions. The normal, tangent, texture coordinate and colour sources each
  // hold a single element, so every index into them must be 0. The binormal source holds (0,3,0)
  // and (0,−1,0), so the index that picks the binormal decides each triangle's handedness.
  return Geometry("g", "0 0 0 1 0 0 0 1 0",
                  FloatSource("g-n", "0 0 1", 3) + FloatSource("g-t", "2 0 0", 3)
                      + FloatSource("g-b", "0 3 0 0 -1 0", 3) + FloatSource("g-uv", "0.5 0.25", 2)
                      + FloatSource("g-c", "0.1 0.2 0.3 0.4", 4),
                  "<triangles count=\"2\">" + inputs + "<p>" + p + "</p></triangles>");
}

// The inputs use offsets 0, 1 and 2, so each corner is three numbers: position, the shared index 0
// for normal, texcoord, tangent and colour, and the binormal. The first triangle's corners pick
// binormal 0, (0,3,0); the second triangle's pick binormal 1, (0,−1,0), which points the opposite
// way.
TEST(ColladaMeshes, AttributeLayoutAndTangentHandedness) {
  const std::string inputs =
      "<input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
      "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"1\"/>"
      "<input semantic=\"TEXCOORD\" source=\"#g-uv\" offset=\"1\" set=\"0\"/>"
      "<input semantic=\"TEXTANGENT\" source=\"#g-t\" offset=\"1\"/>"
      "<input semantic=\"TEXBINORMAL\" source=\"#g-b\" offset=\"2\"/>"
      "<input semantic=\"COLOR\" source=\"#g-c\" offset=\"1\"/>";
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(
      Document(TangentGeometry(inputs, "0 0 0 1 0 0 2 0 0  0 0 1 1 0 1 2 0 1"), Node("n", "g")), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(figure->meshes.size(), 1u);
  const EditableMesh& mesh = *figure->meshes[0];
  // Offsets are counted in four-byte words: position 3 at 0, normal 3 at 3, texcoord 2 at 6,
  // tangent 4 at 8, colour 4 at 12, joint indices 4 at 16 and weights 4 at 20. That totals the
  // stride of 24. The binormal gets no attribute of its own and only feeds the tangent's fourth
  // component.
  const struct {
    int id;
    int normalised, components, type, offset;
  } expected[] = {
      {AttributePosition, 0, 3, 0x1406, 0},  {AttributeNormal, 1, 3, 0x1406, 3},
      {AttributeTexcoord0, 0, 2, 0x1406, 6}, {AttributeTangent, 1, 4, 0x1406, 8},
      {AttributeColor, 0, 4, 0x1406, 12},    {AttributeIndices, 0, 4, 0x1404, 16},
      {AttributeWeights, 0, 4, 0x1406, 20},
  };
  ASSERT_EQ(mesh.numAttributes, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mesh.attributes[i].id, expected[i].id);
    EXPECT_EQ(mesh.attributes[i].normalised, expected[i].normalised);
    EXPECT_EQ(mesh.attributes[i].components, expected[i].components);
    EXPECT_EQ(mesh.attributes[i].type, expected[i].type);
    EXPECT_EQ(mesh.attributes[i].offset, expected[i].offset);
  }
  EXPECT_EQ(mesh.stride, 24u);
  // No two corners share a tuple, since each pairs a different position with a binormal choice. So
  // six corners give six vertices and nothing is welded.
  ASSERT_EQ(mesh.numVertices, 6u);
  for (uint32_t v = 0; v < 6; ++v) {
    SCOPED_TRACE(v);
    // The tangent stays as written (not normalised); its fourth component is the handedness.
    EXPECT_EQ(VertexFloat(mesh, v, 8), 2.0f);
    // Word 11 is the tangent's fourth component. It is +1 for vertices 0 to 2, which come from
    // binormal 0, and −1 for vertices 3 to 5, which come from binormal 1.
    EXPECT_EQ(VertexFloat(mesh, v, 11), v < 3 ? 1.0f : -1.0f);
    // Word 6 is the first texture coordinate, 12 is the colour's first channel and 15 is its
    // fourth.
    EXPECT_EQ(VertexFloat(mesh, v, 6), 0.5f);
    EXPECT_EQ(VertexFloat(mesh, v, 12), 0.1f);
    EXPECT_EQ(VertexFloat(mesh, v, 15), 0.4f);
  }
}

// The second NORMAL input is dropped and only TEXCOORD sets 0 to 3 become attributes. Both
// outcomes show up in the attribute id list and in where the colour lands.
TEST(ColladaMeshes, TexcoordsBeyondTheFourthAndSecondNormalsAreIgnored) {
  std::string inputs =
      "<input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
      "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"1\"/>"
      "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"1\"/>";
  // This adds six TEXCOORD inputs numbered set 0 to set 5, all at offset 1, so two of them are
  // beyond the fourth.
  for (int set = 0; set < 6; ++set)
    inputs +=
        "<input semantic=\"TEXCOORD\" source=\"#g-uv\" offset=\"1\" set=\"" + std::to_string(set) + "\"/>";
  inputs += "<input semantic=\"COLOR\" source=\"#g-c\" offset=\"1\"/>";
  auto figure = testing::NewFigure();
  // Two offsets make each corner a (position, shared index) pair, so the twelve numbers describe
  // two triangles.
  ASSERT_TRUE(
      LoadColladaText(Document(TangentGeometry(inputs, "0 0 1 0 2 0 0 0 1 0 2 0"), Node("n", "g")), *figure)
          .ok);
  const EditableMesh& mesh = *figure->meshes[0];
  std::vector<int> ids;
  for (uint32_t i = 0; i < mesh.numAttributes; ++i) ids.push_back(mesh.attributes[i].id);
  EXPECT_EQ(ids, (std::vector<int>{AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeTexcoord1,
                                   AttributeTexcoord2, AttributeTexcoord3, AttributeColor, AttributeIndices,
                                   AttributeWeights}));
  // The colour starts at word 14 = 3 position + 3 normal + 4 × 2 texture coordinates. That count
  // holds only if the extra normal and sets 4 and 5 took no space.
  EXPECT_EQ(MeshAttribute(mesh, AttributeColor)->offset, 14u);
  EXPECT_EQ(VertexFloat(mesh, 0, 14), 0.1f);  // the colour, not a texture coordinate
}

// Nodes a, b, c and d instance, in order, the set with holes, the tangent set without normals, the
// `<lines>` set and the plain triangle. Only d gives a mesh, yet the load as a whole still
// succeeds.
TEST(ColladaMeshes, SetsThatGiveNoMeshAreDiscardedAndTheOthersKept) {
  const std::string good =
      Geometry("ok", "0 0 0 1 0 0 0 1 0", "",
               "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#ok-v\" offset=\"0\"/>"
               "<p>0 1 2</p></triangles>");
  const std::string holes =
      Geometry("holes", "0 0 0 4 0 0 0 4 0 1 1 0 2 1 0 1 2 0", "",
               "<polygons count=\"1\"><input semantic=\"VERTEX\" source=\"#holes-v\" offset=\"0\"/>"
               "<ph><p>0 1 2</p><h>3 4 5</h></ph></polygons>");
  // TEXTANGENT and TEXBINORMAL are present but there is no NORMAL input, so no tangent sign can be
  // worked out for this set.
  const std::string no_normals = TangentGeometry(
      "<input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/><input semantic=\"TEXTANGENT\" "
      "source=\"#g-t\" "
      "offset=\"1\"/><input semantic=\"TEXBINORMAL\" source=\"#g-b\" offset=\"1\"/>",
      "0 0 1 0 2 0 0 0 1 0 2 0");
  const std::string no_faces =
      Geometry("lines", "0 0 0 1 0 0", "",
               "<lines count=\"1\"><input semantic=\"VERTEX\" source=\"#lines-v\" offset=\"0\"/>"
               "<p>0 1</p></lines>");
  auto figure = testing::NewFigure();
  const auto result =
      LoadColladaText(Document(good + holes + no_normals + no_faces,
                               Node("a", "holes") + Node("b", "g") + Node("c", "lines") + Node("d", "ok")),
                      *figure);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(figure->meshNames, std::vector<std::string>{"d"});
  // One `Triangles == 0` line is printed for each of the three discarded instances a, b and c.
  EXPECT_EQ(result.printed, "Triangles == 0\nTriangles == 0\nTriangles == 0\n");
  EXPECT_NE(result.log.find("no support for polygons with holes"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("Can't compute a flip factor for tangents without normals and binormals"),
            std::string::npos)
      << result.log;
  // Each message once, exactly as the engine has always written it (no newline), in instance order.
  EXPECT_EQ(result.log,
            "no support for polygons with holes"
            "Can't compute a flip factor for tangents without normals and binormals");
}

// The base and target geometries are both plain triangles. The controller morphs `base` toward
// `target` with weight 0.5, and node b instances the target geometry directly.
TEST(ColladaMeshes, MorphTargetsGiveNoMesh) {
  const std::string base =
      Geometry("base", "0 0 0 1 0 0 0 1 0", "",
               "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#base-v\" offset=\"0\"/>"
               "<p>0 1 2</p></triangles>");
  const std::string target =
      Geometry("target", "0 0 1 1 0 1 0 1 1", "",
               "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#target-v\" "
               "offset=\"0\"/><p>0 1 2</p></triangles>");
  const std::string morph =
      "<controller id=\"m\"><morph source=\"#base\" method=\"NORMALIZED\">"
      "<source id=\"m-t\"><IDREF_array id=\"m-ta\" count=\"1\">target</IDREF_array></source>"
      "<source id=\"m-w\"><float_array id=\"m-wa\" count=\"1\">0.5</float_array></source>"
      "<targets><input semantic=\"MORPH_TARGET\" source=\"#m-t\"/><input semantic=\"MORPH_WEIGHT\" "
      "source=\"#m-w\"/></targets></morph></controller>";
  auto figure = testing::NewFigure();
  // The third `Document` argument carries the controller text. Node a instances the controller,
  // not a geometry.
  const auto result = LoadColladaText(
      Document(base + target,
               "<node id=\"a\" name=\"a\"><instance_controller url=\"#m\"/></node>" + Node("b", "target"),
               morph),
      *figure);
  ASSERT_TRUE(result.ok) << result.log;
  // The morph controller's base geometry is converted; the target, even instanced by a node, is not.
  ASSERT_EQ(figure->meshNames, std::vector<std::string>{"a"});
  // A controller instance without a skin binds no joint.
  const EditableMesh& mesh = *figure->meshes[0];
  // Every vertex has four joint slots, and all of them hold `kJointIndexNone`.
  for (uint32_t i = 0; i < mesh.numVertices * 4; ++i) EXPECT_EQ(mesh.jointIndices[i], kJointIndexNone);
}

// The set names material symbol m, but neither `instance_geometry` binds it. Each of the two
// instances therefore gives its own mesh, and both carry the hash of `default`.
TEST(ColladaMeshes, UnboundMaterialGetsADefaultMaterialOfItsOwn) {
  const std::string geometry = Geometry("g", "0 0 0 1 0 0 0 1 0", "",
                                        "<triangles count=\"1\" material=\"m\"><input semantic=\"VERTEX\" "
                                        "source=\"#g-v\" offset=\"0\"/><p>0 1 2</p></triangles>");
  auto figure = testing::NewFigure();
  ASSERT_TRUE(LoadColladaText(Document(geometry, Node("n1", "g") + Node("n2", "g")), *figure).ok);
  ASSERT_EQ(figure->meshes.size(), 2u);
  EXPECT_EQ(figure->meshes[0]->materialHash, NameHash("default"));
  EXPECT_EQ(figure->meshes[1]->materialHash, NameHash("default"));
}

// Indices that do not fit their sources after a document rewrite: the set is discarded with a message,
// never read past the source.
TEST(ColladaMeshes, IndicesPastTheirSourceDiscardTheSet) {
  // At load time the normal source holds three normals, and both inputs share offset 0. That makes
  // index 2 valid for both, so the document parses and the set is collected.
  const std::string text =
      Document(Geometry("g", "0 0 0 1 0 0 0 1 0", FloatSource("g-n", "0 0 1 0 0 1 0 0 1", 3),
                        "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
                        "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"0\"/><p>0 1 2</p></triangles>"),
               Node("n", "g"));
  FCDocument document;
  ASSERT_TRUE(document.LoadFromMemory(text.data(), text.size())) << document.GetLoadError();
  FCDSceneNode* root = document.GetVisualSceneInstance();
  std::vector<PolygonsInstance> instances;
  // This gathers every polygon set instanced under the visual scene's root node. The loader is
  // then driven by hand so the source can be changed between collecting and converting.
  CollectNodePolygons(root, instances, {});
  ASSERT_EQ(instances.size(), 1u);
  // Input 1 is the NORMAL input, the second one declared.
  FCDGeometrySource* normals = instances[0].polygons->GetInput(1)->GetSource();
  normals->SetData({0, 0, 1, 0, 0, 1}, 3);  // two normals for indices up to 2

  EditableMesh mesh{};
  // `ends_load` starts true so the expectation below proves `CreateScene` wrote false to it,
  // rather than leaving it untouched.
  bool ends_load = true;
  std::string error;
  testing::LogCapture log;
  // `CreateScene` reports the out-of-range index through its return value and `error` string. The
  // triangle count stays 0 and nothing reaches the log.
  EXPECT_FALSE(tarviColladaLoader::CreateScene(instances[0], {}, &mesh, &ends_load, &error));
  EXPECT_FALSE(ends_load);
  EXPECT_EQ(error, "polygon set: input 1 index 2 is past its source's 2 elements\n");
  EXPECT_EQ(mesh.numTriangles, 0u);
  EXPECT_EQ(log.text(), "");  // the caller logs the reason
}

TEST(ColladaMeshes, FacesOfFewerThanThreeCornersGiveNoTriangles) {
  // Faces of 3, 0, 1, 2 and 4 corners over ten distinct points: the 1- and 2-corner faces still number
  // their vertices (3, 4 and 5, left unused), and the (convex) quad after them is fanned.
  const std::string geometry =
      Geometry("g", "0 0 0 1 0 0 1 1 0 0 1 0 2 0 0 3 0 0 3 1 0 2 2 0 2 1 0 3 0.5 0", "",
               "<polylist count=\"5\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
               "<vcount>3 0 1 2 4</vcount><p>0 1 2 3 4 5 6 7 8 9</p></polylist>");
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document(geometry, Node("shape", "g")), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(figure->meshes.size(), 1u);
  const EditableMesh& mesh = *figure->meshes[0];
  // The triangle face uses vertices 0 to 2 and the 0-corner face uses none. The 1- and 2-corner
  // faces take 3, 4 and 5 and give no triangles. The quad takes 6 to 9 and fans from 6:
  // (6,7,8),(6,8,9). Nine indices at four bytes make 36.
  EXPECT_EQ(Indices(mesh), (std::vector<uint32_t>{0, 1, 2, 6, 7, 8, 6, 8, 9}));
  EXPECT_EQ(mesh.indexBytes, 36u);
  EXPECT_EQ(mesh.numVertices, 10u);
}

// The set declares `count="0"`, so although `<p>` holds numbers it yields no face. The load still
// succeeds, with no mesh and no error.
TEST(ColladaMeshes, ASetWithoutCornersGivesNoMesh) {
  // No face, so no vertex: the set's attributes have nothing to fill (a fuzz find, with sanitizers).
  const std::string geometry =
      Geometry("g", "0 0 0 1 0 0 0 1 0", FloatSource("g-n", "0 0 1", 3),
               "<triangles count=\"0\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
               "<input semantic=\"NORMAL\" source=\"#g-n\" offset=\"1\"/><p>0 0 1 0 2 0</p></triangles>");
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document(geometry, Node("shape", "g")), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(figure->meshes.empty());
}

// Each corner is a (position, texcoord) pair. The tuples (3,0), (1,1), (2,2) are numbered 0, 1, 2
// as they first appear. The last face reuses (2,2) and (1,1) and adds (0,3) as 3, so it reads 2,
// 1, 3.
TEST(ColladaMeshes, VertexMapNumbersTuplesInOrderOfFirstAppearance) {
  const std::string text =
      Document(Geometry("g", "0 0 0 1 0 0 0 1 0 1 1 0", "",
                        "<polylist count=\"3\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
                        "<input semantic=\"TEXCOORD\" source=\"#g-p\" offset=\"1\"/>"
                        "<vcount>3 0 3</vcount><p>3 0 1 1 2 2  2 2 1 1 0 3</p></polylist>"),
               Node("n", "g"));
  FCDocument document;
  ASSERT_TRUE(document.LoadFromMemory(text.data(), text.size())) << document.GetLoadError();
  std::vector<PolygonsInstance> instances;
  CollectNodePolygons(document.GetVisualSceneInstance(), instances, {});
  ASSERT_EQ(instances.size(), 1u);
  ColladaVertexMap map;
  os::ScratchVector<int> runs;
  std::string error;
  ASSERT_TRUE(tarviColladaLoader::GetVertexesAndPolygons(instances[0].polygons, &map, &runs, &error))
      << error;
  // Each face's vertex numbers are followed by −1. There are three −1 entries for three faces, and
  // the 0-corner face contributes no vertex number.
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.end()), (std::vector<int>{0, 1, 2, -1, 2, 1, 3, -1, -1}));
  ASSERT_EQ(map.Size(), 4u);
  // Width is the number of indices per tuple, one per distinct input offset, so 2 here.
  ASSERT_EQ(map.Width(), 2u);
  const std::vector<std::vector<uint32_t>> tuples = {{3, 0}, {1, 1}, {2, 2}, {0, 3}};
  for (uint32_t v = 0; v < 4; ++v)
    EXPECT_EQ(std::vector<uint32_t>(map.Tuple(v), map.Tuple(v) + 2), tuples[v]) << "vertex " << v;
}

// Each tuple {i % 7, i, 0xFFFFFFFF − i} differs from every other because it contains i. The second
// round repeats the same 1000 tuples and must get back the numbers the first round gave.
TEST(ColladaVertexMap, EqualTuplesShareANumberThroughGrowth) {
  ColladaVertexMap map;
  map.Reset(3, 1);  // grows many times below
  std::vector<uint32_t> numbers;
  for (uint32_t round = 0; round < 2; ++round)
    for (uint32_t i = 0; i < 1000; ++i) {
      const uint32_t tuple[3] = {i % 7, i, 0xFFFFFFFFu - i};
      numbers.push_back(map.Insert(tuple));
    }
  EXPECT_EQ(map.Size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(numbers[i], i);
    EXPECT_EQ(numbers[1000 + i], i);
  }
  EXPECT_EQ(map.Tuple(999)[1], 999u);

  // Without its lookup table the map keeps its tuples; a reset map numbers afresh.
  map.DropTable();
  EXPECT_EQ(map.Size(), 1000u);
  EXPECT_EQ(map.Tuple(999)[2], 0xFFFFFFFFu - 999);
  // Resetting to width 1 starts numbering from 0 again.
  map.Reset(1, 0);
  const uint32_t one[1] = {9}, other[1] = {4};
  EXPECT_EQ(map.Insert(one), 0u);
  EXPECT_EQ(map.Insert(other), 1u);
  EXPECT_EQ(map.Insert(one), 0u);
}

// After the table is dropped, `Insert` still returns 2 and 0 for tuples it already holds and gives
// the next number, 3, to a new one. {1, 5} counts as new because element order matters, so it
// differs from {5, 1}.
TEST(ColladaVertexMap, NumbersSurviveTheDroppedTable) {
  ColladaVertexMap map;
  map.Reset(2, 4);
  const uint32_t tuples[][2] = {{5, 1}, {0, 0}, {5, 2}};
  for (const auto& tuple : tuples) map.Insert(tuple);
  map.DropTable();
  EXPECT_EQ(map.Insert(tuples[2]), 2u);
  const uint32_t fresh[2] = {1, 5};
  EXPECT_EQ(map.Insert(fresh), 3u);
  EXPECT_EQ(map.Insert(tuples[0]), 0u);
  EXPECT_EQ(map.Size(), 4u);
  EXPECT_EQ(map.Tuple(1)[0], 0u);
  EXPECT_EQ(map.Tuple(3)[1], 5u);
}

// Elements are compared one by one and the first difference decides. 5 is less than 0xFFFFFFFF,
// which holds only when elements compare as unsigned. Equal tuples give false, as a strict
// ordering requires.
TEST(UniqueVertCompare, FirstDifferingElementDecidesAsUnsigned) {
  const UniqueVertCompare less;
  EXPECT_TRUE(less({1, 2, 3}, {1, 3, 0}));
  EXPECT_FALSE(less({1, 3, 0}, {1, 2, 3}));
  EXPECT_TRUE(less({5, 0}, {0xFFFFFFFFu, 0}));
  EXPECT_FALSE(less({4, 4}, {4, 4}));
}

// The six points form a 3 × 2 grid, and the four triangles cover its two squares.
TEST(ColladaMeshes, ConvertTryStripStoresAStripOfTheSameTriangles) {
  const std::string geometry =
      Geometry("g", "0 0 0 1 0 0 2 0 0 0 1 0 1 1 0 2 1 0", "",
               "<triangles count=\"4\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/>"
               "<p>0 1 4 0 4 3 1 2 5 1 5 4</p></triangles>");
  auto figure = testing::NewFigure();
  ASSERT_TRUE(LoadColladaText(Document(geometry, Node("n", "g")), *figure).ok);
  tarviColladaLoader::ConvertTryStrip(figure.get());
  const EditableMesh& mesh = *figure->meshes[0];
  ASSERT_NE(mesh.extraBlock, nullptr);
  // The strip in `extraBlock` holds `extraWord` indices: four triangles + 2 = 6.
  EXPECT_EQ(mesh.extraWord, 6u);  // four triangles in six indices
  const auto* strip = static_cast<const uint32_t*>(mesh.extraBlock);
  EXPECT_EQ(std::vector<uint32_t>(strip, strip + mesh.extraWord), (std::vector<uint32_t>{3, 0, 2, 1, 5, 4}));
}

}  // namespace
}  // namespace tarvi
