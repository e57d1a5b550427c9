// COLLADA skinning: four largest influences per vertex, rigid binding, the two load-ending skin errors and
// the inverse-bind matrices.
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/skinned_positions.h"
#include "tests/trvtools/collada_test_documents.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::FloatSource;
using testing::Geometry;
using testing::LoadColladaText;
using testing::MeshAttribute;
using testing::VertexFloat;

constexpr uint32_t kNone = kJointIndexNone;

std::string JointNodes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string name = "j" + std::to_string(i);
    out += "<node id=\"" + name + "\" name=\"" + name + "\" sid=\"" + name + "\" type=\"JOINT\"/>";
  }
  return out;
}

// Six positions (two triangles), one influence list per position.
std::string SkinnedGeometry(const std::string& id) {
  return Geometry(id, "0 0 0 1 0 0 0 1 0 2 0 0 3 0 0 2 1 0", "",
                  "<triangles count=\"2\"><input semantic=\"VERTEX\" source=\"#" + id
                      + "-v\" offset=\"0\"/><p>0 1 2 3 4 5</p></triangles>");
}

// A skin of geometry with the named joints (Name_array), inverse bind poses, weights, vcount and v.
std::string Skin(const std::string& id, const std::string& geometry, const std::string& joints,
                 int joint_count, const std::string& matrices, const std::string& weights,
                 const std::string& vcount, const std::string& v) {
  return "<controller id=\"" + id + "\"><skin source=\"#" + geometry + "\">" + "<source id=\"" + id
         + "-j\"><Name_array id=\"" + id + "-ja\" count=\"" + std::to_string(joint_count) + "\">" + joints
         + "</Name_array></source>" + FloatSource(id + "-m", matrices, 16)
         + FloatSource(id + "-w", weights, 1) + "<joints><input semantic=\"JOINT\" source=\"#" + id
         + "-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#" + id + "-m\"/></joints>"
         + "<vertex_weights count=\"6\"><input semantic=\"JOINT\" source=\"#" + id
         + "-j\" offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#" + id + "-w\" offset=\"1\"/><vcount>"
         + vcount + "</vcount><v>" + v + "</v></vertex_weights></skin></controller>";
}

std::string Identities(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
  return out;
}

std::string SkinnedNode(const std::string& name, const std::string& controller) {
  return "<node id=\"" + name + "\" name=\"" + name + "\"><instance_controller url=\"#" + controller
         + "\"/></node>";
}

struct VertexSkin {
  std::vector<uint32_t> joints;
  std::vector<float> weights;
};

VertexSkin SkinOf(const EditableMesh& mesh, uint32_t v) {
  const uint32_t offset = MeshAttribute(mesh, AttributeWeights)->offset;
  VertexSkin out;
  for (uint32_t i = 0; i < 4; ++i) {
    out.joints.push_back(mesh.jointIndices[v * 4 + i]);
    out.weights.push_back(VertexFloat(mesh, v, offset + i));
  }
  return out;
}

TEST(ColladaSkin, InfluenceTable) {
  static_assert(std::bit_cast<uint32_t>(0.002941176761f) == 0x3B40C0C2u);
  // weights: 0 0.5, 1 0.3, 2 0.15, 3 0.05, 4 0.002, 5 0.6, 6 the threshold, 7 just below it
  const std::string weights = "0.5 0.3 0.15 0.05 0.002 0.6 0.002941176761 0.002941176528";
  const std::string vcount = "5 2 1 2 2 0";
  const std::string v =
      "0 0 1 1 2 2 3 3 4 4 "  // five influences: the smallest is beyond the fourth place
      "3 5 7 5 "              // two equal weights: the greater joint index first
      "1 4 "                  // a single small weight
      "2 0 5 6 "              // a weight at the threshold is kept
      "2 0 5 7";              // one just below it is dropped
  const std::string text =
      Document(SkinnedGeometry("g"), JointNodes(8) + SkinnedNode("body", "c"),
               Skin("c", "g", "j0 j1 j2 j3 j4 j5 j6 j7", 8, Identities(8), weights, vcount, v));
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(text, *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(figure->meshes.size(), 1u);
  const EditableMesh& mesh = *figure->meshes[0];
  ASSERT_EQ(mesh.numVertices, 6u);
  const float at = 0.002941176761f;
  const struct {
    const char* name;
    std::vector<uint32_t> joints;
    std::vector<float> weights;
  } expected[] = {
      {"five influences", {0, 1, 2, 3}, {1.0f - (0.3f + 0.15f + 0.05f), 0.3f, 0.15f, 0.05f}},
      {"tie", {7, 3, kNone, kNone}, {0.5f, 0.5f, 0, 0}},
      // No influence left: weight 1 on the skin's root-most joint (all eight are roots: the first).
      {"single small weight", {0, kNone, kNone, kNone}, {1, 0, 0, 0}},
      {"at the threshold",
       {2, 5, kNone, kNone},
       {1.0f - at * (1.0f / (0.5f + at)), at * (1.0f / (0.5f + at)), 0, 0}},
      {"below the threshold", {2, kNone, kNone, kNone}, {1, 0, 0, 0}},
      {"no influence", {0, kNone, kNone, kNone}, {1, 0, 0, 0}},
  };
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(expected[i].name);
    const VertexSkin skin = SkinOf(mesh, i);
    EXPECT_EQ(skin.joints, expected[i].joints);
    EXPECT_EQ(skin.weights, expected[i].weights);
  }
  // The inverse-bind list has one matrix per kept node (the eight joints; the skinned node is not kept).
  EXPECT_EQ(figure->inverseBindMatrices.size(), 8u);
  ASSERT_TRUE(figure->skeleton);
  EXPECT_EQ(figure->skeleton->numJoints, 8u);
}

// Vertices left without influence (none listed, or only one below the threshold) are bound with weight 1
// to the skin's root-most joint, "hip", though "knee" comes first in the skin: skinned in the bind pose,
// every vertex lies where the document puts it, and the draw can name every joint.
TEST(ColladaSkin, AVertexNoJointWeighsStaysAtItsBindPosition) {
  const std::string joints =
      "<node id=\"hip\" name=\"hip\" sid=\"hip\" type=\"JOINT\"><translate>0 0.5 0</translate>"
      "<node id=\"knee\" name=\"knee\" sid=\"knee\" type=\"JOINT\"><translate>1 0 "
      "0</translate></node></node>";
  // knee: vertices 1 and 3; hip: vertices 0 and 4; vertex 2 none; vertex 5 only 0.001 on knee.
  const std::string skin = Skin("c", "g", "knee hip", 2,
                                "1 0 0 -1 0 1 0 -0.5 0 0 1 0 0 0 0 1 "
                                "1 0 0 0 0 1 0 -0.5 0 0 1 0 0 0 0 1",
                                "1 0.001", "1 1 0 1 1 1", "1 0 0 0 0 0 1 0 0 1");
  auto figure = testing::NewFigure();
  const auto result =
      LoadColladaText(Document(SkinnedGeometry("g"), joints + SkinnedNode("body", "c"), skin), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(figure->meshes.size(), 1u);
  const EditableMesh& mesh = *figure->meshes[0];
  ASSERT_EQ(mesh.numVertices, 6u);
  const uint32_t hip = static_cast<uint32_t>(figure->GetJointIndex(NameHash("hip")));
  const uint32_t knee = static_cast<uint32_t>(figure->GetJointIndex(NameHash("knee")));
  const uint32_t expected[6] = {hip, knee, hip, knee, hip, hip};
  for (uint32_t v = 0; v < 6; ++v) {
    SCOPED_TRACE(v);
    const VertexSkin vertex = SkinOf(mesh, v);
    EXPECT_EQ(vertex.joints, (std::vector<uint32_t>{expected[v], kNone, kNone, kNone}));
    EXPECT_EQ(vertex.weights, (std::vector<float>{1, 0, 0, 0}));
  }
  EXPECT_NE(result.log.find("body: 2 vertices that no joint weighs are bound to joint 'hip' with weight 1\n"),
            std::string::npos)
      << result.log;
  const testing::SkinnedMesh skinned = testing::SkinnedPositions(*figure, 0);
  ASSERT_EQ(skinned.problem, "");
  for (uint32_t v = 0; v < 6; ++v) {
    const std::array<float, 3> p = testing::StoredPosition(mesh, v);
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(skinned.positions[v][a], p[a], 1e-6) << v;
  }
}

TEST(ColladaSkin, SkinErrorsEndTheLoad) {
  const std::string rigid = Geometry("r", "0 0 0 1 0 0 0 1 0", "",
                                     "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#r-v\" "
                                     "offset=\"0\"/><p>0 1 2</p></triangles>");
  const std::string rigid_node = "<node id=\"first\" name=\"first\"><instance_geometry url=\"#r\"/></node>";
  const struct {
    const char* name;
    std::string skin;
    const char* message;
  } cases[] = {
      {"joint without a node",
       Skin("c", "g", "j0 zz", 2, Identities(2), "1", "1 1 1 1 1 1", "1 0 1 0 1 0 1 0 1 0 1 0"),
       "skin joint was not found in skeleton joint list"},
      {"no joints", Skin("c", "g", "", 0, "", "1", "0 0 0 0 0 0", ""),
       "Found skinning data, but no joints (known ColladaMaya problem)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = testing::NewFigure();
    const auto result = LoadColladaText(
        Document(rigid + SkinnedGeometry("g"), JointNodes(1) + rigid_node + SkinnedNode("body", "c"), c.skin),
        *figure);
    EXPECT_FALSE(result.ok);
    // The reason names the file; the figure is left as it was (nothing of the file is kept).
    EXPECT_NE(result.reason.find(c.message), std::string::npos) << result.reason;
    EXPECT_NE(result.reason.find("model.dae: "), std::string::npos) << result.reason;
    EXPECT_TRUE(figure->meshNames.empty());
    EXPECT_TRUE(figure->materials.empty());
    EXPECT_TRUE(figure->inverseBindMatrices.empty());
    EXPECT_FALSE(figure->skeleton);
    EXPECT_FALSE(figure->baseAnimation);
  }
}

TEST(ColladaSkin, RigidMeshIsBoundToItsNode) {
  const std::string rigid = Geometry("r", "0 0 0 1 0 0 0 1 0 1 1 0", "",
                                     "<triangles count=\"2\"><input semantic=\"VERTEX\" source=\"#r-v\" "
                                     "offset=\"0\"/><p>0 1 2 2 1 3</p></triangles>");
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(
      Document(rigid,
               JointNodes(5) + "<node id=\"rigid\" name=\"rigid\"><instance_geometry url=\"#r\"/></node>"),
      *figure);
  ASSERT_TRUE(result.ok) << result.log;
  const EditableMesh& mesh = *figure->meshes[0];
  for (uint32_t v = 0; v < mesh.numVertices; ++v) {
    SCOPED_TRACE(v);
    const VertexSkin skin = SkinOf(mesh, v);
    EXPECT_EQ(skin.joints, (std::vector<uint32_t>{5, kNone, kNone, kNone}));
    EXPECT_EQ(skin.weights, (std::vector<float>{1, 0, 0, 0}));
  }
}

// Two skins whose every position is on j0 (j1 and j2 listed but unused); skin d's inverse bind pose of j0
// is m0.
std::string TwoSkins(const std::string& m0) {
  const std::string c_matrices = "1 0 0 -1 0 1 0 -2 0 0 1 -3 0 0 0 1 " + Identities(2);
  const std::string d_matrices = m0 + " " + Identities(2);
  const std::string first = "0 0 0 0 0 0 0 0 0 0 0 0";
  return Skin("c", "g", "j0 j1 j2", 3, c_matrices, "1", "1 1 1 1 1 1", first)
         + Skin("d", "h", "j0 j1 j2", 3, d_matrices, "1", "1 1 1 1 1 1", first);
}

TEST(ColladaSkin, InverseBindMatricesFromTheSkins) {
  const struct {
    const char* name;
    std::string m0;
    bool warning;
  } cases[] = {
      {"equal inverse bind poses", "1 0 0 -1 0 1 0 -2 0 0 1 -3 0 0 0 1", false},
      {"different inverse bind poses", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = testing::NewFigure();
    const auto result = LoadColladaText(
        Document(SkinnedGeometry("g") + SkinnedGeometry("h"),
                 JointNodes(3) + SkinnedNode("a", "c") + SkinnedNode("b", "d"), TwoSkins(c.m0)),
        *figure);
    ASSERT_TRUE(result.ok) << result.log;
    const std::string warning =
        "WARNING: SaveInvBindMatrices - meshes with different shape transforms are influenced by the same "
        "joint(s).\n";
    EXPECT_EQ(result.log.find(warning) != std::string::npos, c.warning) << result.log;
    EXPECT_EQ(result.log.find(warning), result.log.rfind(warning));  // at most once
    ASSERT_EQ(figure->inverseBindMatrices.size(), 3u);
    // The last skin's matrix stays; j1 and j2 (unused) keep the identity.
    const float* m0 = figure->inverseBindMatrices[0].P();
    const std::vector<float> last = c.warning ? std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}
                                              : std::vector<float>{1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3};
    EXPECT_EQ(std::vector<float>(m0, m0 + 12), last);
    for (int j = 1; j < 3; ++j) {
      const float* m = figure->inverseBindMatrices[static_cast<size_t>(j)].P();
      EXPECT_EQ(std::vector<float>(m, m + 12), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    }
  }
}

TEST(ColladaSkin, BindShapeIsBakedAndTheInverseBindListFollowsEachLoad) {
  // The bind shape moves the geometry by (0, 0, 5); it is baked into the positions before the inverse-bind
  // matrices are read, so they are the inverse bind poses alone.
  std::string skin = Skin("c", "g", "j0 j1 j2", 3, "1 0 0 -1 0 1 0 -2 0 0 1 -3 0 0 0 1 " + Identities(2), "1",
                          "1 1 1 1 1 1", "0 0 0 0 0 0 0 0 0 0 0 0");
  skin.insert(skin.find("<source"), "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 5 0 0 0 1</bind_shape_matrix>");
  auto figure = testing::NewFigure();
  ASSERT_TRUE(
      LoadColladaText(Document(SkinnedGeometry("g"), JointNodes(3) + SkinnedNode("a", "c"), skin), *figure)
          .ok);
  ASSERT_EQ(figure->inverseBindMatrices.size(), 3u);
  EXPECT_EQ(figure->inverseBindMatrices[0][2][3], -3.0f);
  EXPECT_EQ(VertexFloat(*figure->meshes[0], 0, 2), 5.0f);

  // A second load into the same figure joins it: its joint is appended with its own inverse bind (the
  // identity), and the first load's matrices stay.
  const std::vector<float> first(figure->inverseBindMatrices[0].P(), figure->inverseBindMatrices[0].P() + 12);
  const std::string rigid = Geometry("r", "0 0 0 1 0 0 0 1 0", "",
                                     "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#r-v\" "
                                     "offset=\"0\"/><p>0 1 2</p></triangles>");
  ASSERT_TRUE(
      LoadColladaText(Document(rigid, "<node id=\"x\" name=\"x\"><instance_geometry url=\"#r\"/></node>"),
                      *figure)
          .ok);
  EXPECT_EQ(figure->skeleton->numJoints, 4u);
  ASSERT_EQ(figure->inverseBindMatrices.size(), 4u);
  EXPECT_EQ(std::vector<float>(figure->inverseBindMatrices[0].P(), figure->inverseBindMatrices[0].P() + 12),
            first);
  const float* m = figure->inverseBindMatrices[3].P();
  EXPECT_EQ(std::vector<float>(m, m + 12), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(figure->meshes.size(), 2u);
  EXPECT_EQ(figure->meshes[1]->jointIndices[0], 3u);  // the rigid mesh is bound to its node's joint
}

}  // namespace
}  // namespace tarvi
