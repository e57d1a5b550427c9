// FBX meshes: the vertex list's tolerance welding against a plain linear search, and the mesh walk over the
// fixture scenes of tests/fixtures/fbx into editable meshes.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/math_types.h"
#include "base/name_hash.h"
#include "platform/fbx/fbx_scene.h"
#include "tests/support/figure_test_resources.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/fbx_load.h"

namespace tarvi {
namespace {

// ---- the vertex list ----

// The plain reference: the first earlier vertex whose compared values all lie within 0.0001 and whose
// joints are the same, found by walking the whole list.
bool LinearEqual(const ImportedVertex& a, const ImportedVertex& b) {
  auto near = [](const float* x, const float* y, int n) {
    for (int i = 0; i < n; ++i)
      if (!(std::fabs(x[i] - y[i]) < 0.0001f)) return false;
    return true;
  };
  bool equal = near(a.position, b.position, 3) && near(a.normal, b.normal, 3) && near(a.tangent, b.tangent, 4)
               && near(a.color, b.color, 4) && near(a.weights, b.weights, 4);
  for (int k = 0; k < 4; ++k) equal = equal && near(a.uv[k], b.uv[k], 2);
  return equal && std::memcmp(a.joints, b.joints, sizeof(a.joints)) == 0;
}

int LinearFindOrAdd(std::vector<ImportedVertex>* list, const ImportedVertex& vertex) {
  for (size_t i = 0; i < list->size(); ++i)
    if (LinearEqual((*list)[i], vertex)) return static_cast<int>(i);
  list->push_back(vertex);
  return static_cast<int>(list->size()) - 1;
}

TEST(FbxVertexList, NewVertexIsZeroWithoutJoints) {
  const ImportedVertex v = MakeImportedVertex();
  const float* words = reinterpret_cast<const float*>(&v);
  for (size_t i = 0; i < offsetof(ImportedVertex, joints) / 4; ++i) EXPECT_EQ(words[i], 0.0f) << i;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v.joints[i], -1);
    EXPECT_EQ(v.weights[i], 0.0f);
  }
}

TEST(FbxVertexList, DotFloatsAddsInArrayOrderInSinglePrecision) {
  // 1e8 + 1 rounds back to 1e8 in float: in array order the sum is 0, any other order or a double sum 1.
  const float a[] = {1e8f, 1.0f, -1e8f};
  const float b[] = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(DotFloats(a, b, 3), 0.0f);
  const float c[] = {1.0f, 2.0f, 3.0f};
  const float d[] = {4.0f, -5.0f, 6.0f};
  EXPECT_EQ(DotFloats(c, d, 3), 12.0f);
  EXPECT_EQ(DotFloats(c, d, 1), 4.0f);
  EXPECT_EQ(DotFloats(c, d, 0), 0.0f);
}

// A second vertex that differs from the first in one value: merged or kept apart.
TEST(FbxVertexList, ToleranceOfEveryComparedValue) {
  struct Row {
    const char* what;
    void (*change)(ImportedVertex*);
    bool merges;
  };
  const Row rows[] = {
      {"identical", [](ImportedVertex*) {}, true},
      {"position x +0.00005", [](ImportedVertex* v) { v->position[0] += 0.00005f; }, true},
      {"position x +0.0002", [](ImportedVertex* v) { v->position[0] += 0.0002f; }, false},
      {"position z -0.0002", [](ImportedVertex* v) { v->position[2] -= 0.0002f; }, false},
      {"normal y +0.0002", [](ImportedVertex* v) { v->normal[1] += 0.0002f; }, false},
      {"tangent w sign", [](ImportedVertex* v) { v->tangent[3] = -1.0f; }, false},
      {"uv 0 u +0.00005", [](ImportedVertex* v) { v->uv[0][0] += 0.00005f; }, true},
      {"uv 0 u +0.0002", [](ImportedVertex* v) { v->uv[0][0] += 0.0002f; }, false},
      {"uv 3 v +0.0002", [](ImportedVertex* v) { v->uv[3][1] += 0.0002f; }, false},
      {"uv 1 third value", [](ImportedVertex* v) { v->uv[1][2] = 5.0f; }, true},
      {"colour alpha +0.0002", [](ImportedVertex* v) { v->color[3] += 0.0002f; }, false},
      {"binormal", [](ImportedVertex* v) { v->binormal[0] = 1.0f; }, true},
      {"weight +0.00005", [](ImportedVertex* v) { v->weights[1] += 0.00005f; }, true},
      {"weight +0.0002", [](ImportedVertex* v) { v->weights[1] += 0.0002f; }, false},
      {"other joint", [](ImportedVertex* v) { v->joints[2] = 7; }, false},
      {"NaN normal", [](ImportedVertex* v) { v->normal[0] = std::numeric_limits<float>::quiet_NaN(); },
       false},
  };
  for (const Row& row : rows) {
    ImportedVertex first = MakeImportedVertex();
    first.position[0] = 0.3f, first.position[1] = -2.0f, first.position[2] = 7.5f;
    first.uv[0][0] = 0.25f, first.uv[3][1] = 0.75f;
    first.color[3] = 1.0f;
    first.joints[0] = 3, first.joints[1] = 5;
    first.weights[0] = 0.6f, first.weights[1] = 0.4f;
    ImportedVertex second = first;
    row.change(&second);
    ImportedVertexList list;
    ASSERT_EQ(list.FindOrAddVertex(first), 0) << row.what;
    EXPECT_EQ(list.FindOrAddVertex(second), row.merges ? 0 : 1) << row.what;
    EXPECT_EQ(list.Vertices().size(), row.merges ? 1u : 2u) << row.what;
  }
}

TEST(FbxVertexList, NonFiniteVerticesNeverMerge) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    ImportedVertex v = MakeImportedVertex();
    v.position[1] = bad;
    ImportedVertexList list;
    EXPECT_EQ(list.FindOrAddVertex(v), 0);
    EXPECT_EQ(list.FindOrAddVertex(v), 1);
    EXPECT_EQ(list.Vertices().size(), 2u);
  }
}

// Two earlier vertices both within tolerance of a third, in different position cells: the earlier wins
// whichever cell is searched first.
TEST(FbxVertexList, EarliestEqualVertexWinsAcrossCells) {
  for (float first_x : {0.00034f, 0.00046f}) {
    ImportedVertexList list;
    ImportedVertex a = MakeImportedVertex(), b = MakeImportedVertex(), c = MakeImportedVertex();
    a.position[0] = first_x;
    b.position[0] = 0.00080f - first_x;  // the other side of 0.0004, 0.00012 from a: apart
    c.position[0] = 0.0004f;
    ASSERT_EQ(list.FindOrAddVertex(a), 0);
    ASSERT_EQ(list.FindOrAddVertex(b), 1);
    EXPECT_EQ(list.FindOrAddVertex(c), 0) << first_x;
  }
}

// Random vertices whose values sit on and around the tolerance and the cell borders: the list returns what
// the linear search returns, vertex for vertex, and keeps the same vertices.
TEST(FbxVertexList, MatchesLinearSearchOnRandomNearTolerances) {
  const float offsets[] = {0.0f,    0.00005f, -0.00005f, 0.00009f, -0.00009f, 0.0000999f,
                           0.0001f, -0.0001f, 0.00011f,  0.0002f,  -0.0002f,  0.0003f};
  const float bases[] = {0.0f, 0.0004f, 0.0008f, -0.0004f, 1.0f, 1000.0f};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](auto const& values) {
      return values[std::uniform_int_distribution<size_t>(0, std::size(values) - 1)(random)];
    };
    auto value = [&] { return pick(bases) + pick(offsets); };
    auto rarely = [&](int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random) == 0; };

    ImportedVertexList list;
    std::vector<ImportedVertex> reference;
    for (int n = 0; n < 1500; ++n) {
      ImportedVertex v = MakeImportedVertex();
      for (int i = 0; i < 3; ++i) v.position[i] = value();
      if (rarely(2)) v.normal[1] = pick(offsets);
      if (rarely(3)) v.tangent[3] = rarely(2) ? 1.0f : -1.0f;
      if (rarely(2)) v.uv[seed % 4][n % 2] = pick(offsets);
      if (rarely(4)) v.color[n % 4] = pick(offsets);
      if (rarely(3)) v.joints[0] = static_cast<int32_t>(seed % 3);
      if (rarely(3)) v.weights[0] = 0.5f + pick(offsets);
      if (rarely(200)) v.position[n % 3] = std::numeric_limits<float>::quiet_NaN();
      const int expected = LinearFindOrAdd(&reference, v);
      ASSERT_EQ(list.FindOrAddVertex(v), expected) << "seed " << seed << " vertex " << n;
    }
    ASSERT_EQ(list.Vertices().size(), reference.size());
    EXPECT_EQ(
        std::memcmp(list.Vertices().data(), reference.data(), reference.size() * sizeof(ImportedVertex)), 0);
    EXPECT_LT(reference.size(), 1500u);  // the sets do merge
  }
}

// ---- the mesh walk ----

using Values = std::vector<float>;

// One figure mesh read back: its attributes in order, its vertices' values per attribute id, its joints and
// its triangles.
struct MeshData {
  std::vector<VertexAttribute> attributes;
  uint32_t vertex_count = 0;
  std::vector<std::array<int32_t, 4>> joints;
  std::vector<std::array<uint32_t, 3>> triangles;
  const EditableMesh* mesh = nullptr;

  // The values of attribute id for vertex v; empty when the mesh lacks the attribute.
  Values Get(int id, uint32_t v) const {
    for (const VertexAttribute& a : attributes) {
      if (a.id != id) continue;
      const float* at = reinterpret_cast<const float*>(mesh->vertices + size_t{v} * mesh->stride + a.offset);
      return Values(at, at + a.components);
    }
    return {};
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const VertexAttribute& a : attributes) ids.push_back(a.id);
    return ids;
  }
  // The vertex at position (x, y, z), or -1.
  int Find(float x, float y, float z) const {
    for (uint32_t v = 0; v < vertex_count; ++v) {
      const Values p = Get(AttributePosition, v);
      if (std::fabs(p[0] - x) < 1e-5f && std::fabs(p[1] - y) < 1e-5f && std::fabs(p[2] - z) < 1e-5f)
        return static_cast<int>(v);
    }
    return -1;
  }
};

::testing::AssertionResult Near(const Values& actual, const Values& expected, float tolerance = 1e-5f) {
  bool equal = actual.size() == expected.size();
  for (size_t i = 0; equal && i < actual.size(); ++i) equal = std::fabs(actual[i] - expected[i]) <= tolerance;
  if (equal) return ::testing::AssertionSuccess();
  auto text = [](const Values& values) {
    std::string out = "(";
    for (float value : values) out += std::to_string(value) + " ";
    return out + ")";
  };
  return ::testing::AssertionFailure() << text(actual) << " is not " << text(expected);
}

class FbxMeshWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
    testing::RegisterTestShader(testing::UniqueDescriptor(1801), {}, {AttributePosition});
  }

  // Reads the fixture, gives the figure a material for every material a mesh node lists (as the materials
  // walk does) and the joints named (parent index, name), then walks the meshes.
  void Load(const char* name, const std::vector<std::pair<int, const char*>>& joints = {}) {
    figure_ = testing::NewFigure();
    const std::string path = std::string(TRV_FIXTURES_DIR) + "/fbx/" + name;
    fbx::IOSettings settings("IOSRoot");
    fbx::Importer importer;
    ASSERT_TRUE(importer.Initialize(path.c_str(), -1, &settings)) << importer.GetStatus().error_text;
    scene_ = std::make_unique<fbx::Scene>("My Scene");
    ASSERT_TRUE(importer.Import(scene_.get()));
    AddMaterials(scene_->GetRootNode());
    for (const auto& [parent, joint] : joints) ASSERT_TRUE(figure_->AddJoint(parent, Joint(), true, joint));
    LoadFbxMeshes(scene_->GetRootNode(), figure_.get());
  }

  void AddMaterials(const fbx::Node* node) {
    for (int i = 0; i < node->GetMaterialCount(); ++i)
      ASSERT_TRUE(figure_->SetMaterial(node->GetMaterial(i)->GetName(), testing::UniqueDescriptor(1801)));
    for (int i = 0; i < node->GetChildCount(); ++i) AddMaterials(node->GetChild(i));
  }

  // (mesh name, material name) of every figure mesh, in order.
  std::vector<std::pair<std::string, std::string>> Meshes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < figure_->meshes.size(); ++i) {
      std::string material = "?";
      for (size_t m = 0; m < figure_->materials.size(); ++m)
        if (figure_->materials[m]->nameHash == figure_->meshes[i]->materialHash)
          material = figure_->materialNames[m];
      out.emplace_back(figure_->meshNames[i], material);
    }
    return out;
  }

  MeshData Mesh(size_t index) const {
    MeshData data;
    const EditableMesh* m = figure_->meshes.at(index);
    data.mesh = m;
    data.attributes.assign(m->attributes, m->attributes + m->numAttributes);
    data.vertex_count = m->numVertices;
    for (uint32_t v = 0; v < m->numVertices; ++v) {
      std::array<int32_t, 4> j;
      std::memcpy(j.data(), m->jointIndices + size_t{v} * 4, sizeof(j));
      data.joints.push_back(j);
    }
    EXPECT_TRUE(m->numTriangles == 0 || m->indexSize == 4);
    const auto* indices = static_cast<const uint32_t*>(m->indices);
    for (uint32_t t = 0; t < m->numTriangles; ++t)
      data.triangles.push_back({indices[t * 3], indices[t * 3 + 1], indices[t * 3 + 2]});
    return data;
  }

  std::unique_ptr<fbx::Scene> scene_;
  std::unique_ptr<tarviEditableFigure> figure_;
};

using Triangles = std::vector<std::array<uint32_t, 3>>;

// Welding over whole meshes: shared corners merge within tolerance, seams stay apart; fan triangles.
TEST_F(FbxMeshWalk, WeldingAndTriangles) {
  const struct {
    const char* file;
    uint32_t vertices;
    Triangles triangles;
  } rows[] = {
      {"mesh_quad.fbx", 4, {{0, 1, 2}, {0, 2, 3}}},     {"mesh_shared_edge.fbx", 4, {{0, 1, 2}, {2, 1, 3}}},
      {"mesh_seam.fbx", 6, {{0, 1, 2}, {3, 4, 5}}},     {"mesh_uv_near.fbx", 4, {{0, 1, 2}, {2, 1, 3}}},
      {"mesh_uv_apart.fbx", 6, {{0, 1, 2}, {3, 4, 5}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Load(row.file);
    ASSERT_EQ(figure_->meshes.size(), 1u);
    const MeshData mesh = Mesh(0);
    EXPECT_EQ(mesh.vertex_count, row.vertices);
    EXPECT_EQ(mesh.triangles, row.triangles);
  }
}

// The attribute list: Position, Normal when there are normals, one Texcoord per UV set, Tangent, Color,
// and always Indices and Weights, each with its own components, type and normalised flag.
TEST_F(FbxMeshWalk, AttributeLists) {
  const struct {
    const char* file;
    std::vector<int> ids;
  } rows[] = {
      {"mesh_quad.fbx",
       {AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeColor, AttributeIndices,
        AttributeWeights}},
      {"mesh_uv_sets.fbx",
       {AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeTexcoord1, AttributeIndices,
        AttributeWeights}},
      {"mesh_tangents_only.fbx",
       {AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeTangent, AttributeIndices,
        AttributeWeights}},
      {"mesh_normals_by_polygon.fbx", {AttributePosition, AttributeIndices, AttributeWeights}},
      {"mesh_no_material.fbx",
       {AttributePosition, AttributeNormal, AttributeTexcoord0, AttributeIndices, AttributeWeights}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Load(row.file);
    ASSERT_EQ(figure_->meshes.size(), 1u);
    const MeshData mesh = Mesh(0);
    EXPECT_EQ(mesh.Ids(), row.ids);
    for (const VertexAttribute& a : mesh.attributes) {
      SCOPED_TRACE(AttributeName(a.id));
      const int components = a.id == AttributePosition || a.id == AttributeNormal       ? 3
                             : a.id >= AttributeTexcoord0 && a.id <= AttributeTexcoord3 ? 2
                                                                                        : 4;
      EXPECT_EQ(a.components, components);
      EXPECT_EQ(a.type, a.id == AttributeIndices ? 0x1404 : 0x1406);
      EXPECT_EQ(a.normalised != 0,
                a.id == AttributeNormal || a.id == AttributeTangent || a.id == AttributeColor);
    }
  }
}

// Values per vertex: the quad's corners carry their own normal, UV and colour; a mesh without skin or
// joint carries no joint and no weight.
TEST_F(FbxMeshWalk, QuadCornerValues) {
  Load("mesh_quad.fbx");
  ASSERT_EQ(Meshes(), (std::vector<std::pair<std::string, std::string>>{{"quad", "quadPaint"}}));
  const MeshData mesh = Mesh(0);
  const struct {
    Values position, normal, uv, color;
  } corners[] = {
      {{0, 0, 0}, {0, 0, 1}, {0, 0}, {1, 0, 0, 1}},
      {{1, 0, 0}, {0, 0.6f, 0.8f}, {1, 0}, {0, 1, 0, 1}},
      {{1, 1, 0}, {0, 0.8f, 0.6f}, {1, 1}, {0, 0, 1, 1}},
      {{0, 1, 0}, {0.6f, 0, 0.8f}, {0, 1}, {1, 1, 1, 0.5f}},
  };
  for (uint32_t v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(Near(mesh.Get(AttributePosition, v), corners[v].position));
    EXPECT_TRUE(Near(mesh.Get(AttributeNormal, v), corners[v].normal));
    EXPECT_TRUE(Near(mesh.Get(AttributeTexcoord0, v), corners[v].uv));
    EXPECT_TRUE(Near(mesh.Get(AttributeColor, v), corners[v].color));
    EXPECT_EQ(mesh.joints[v], (std::array<int32_t, 4>{-1, -1, -1, -1}));
    EXPECT_TRUE(Near(mesh.Get(AttributeWeights, v), {0, 0, 0, 0}));
  }
}

// Normals stored by control point are read, each point its own.
TEST_F(FbxMeshWalk, NormalsByControlPoint) {
  Load("mesh_normals_by_control_point.fbx");
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData mesh = Mesh(0);
  EXPECT_EQ(mesh.vertex_count, 4u);
  const struct {
    float x, y, z;
    Values normal;
  } points[] = {{0, 0, 0, {0, 0, 1}},
                {1, 0, 0, {0.6f, 0, 0.8f}},
                {0, 1, 0, {0, 0.6f, 0.8f}},
                {1, 1, 1, {0.48f, 0.6f, 0.64f}}};
  for (const auto& point : points) {
    const int v = mesh.Find(point.x, point.y, point.z);
    ASSERT_GE(v, 0);
    EXPECT_TRUE(Near(mesh.Get(AttributeNormal, static_cast<uint32_t>(v)), point.normal)) << v;
  }
}

// A second UV set is read through its own index array, not the first set's.
TEST_F(FbxMeshWalk, EveryUvSetThroughItsOwnIndices) {
  Load("mesh_uv_sets.fbx");
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData mesh = Mesh(0);
  ASSERT_EQ(mesh.vertex_count, 4u);
  const Values first[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Values second[] = {{0.1f, 0.9f}, {0.5f, 0.5f}, {0.9f, 0.1f}, {0.5f, 0.5f}};
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_TRUE(Near(mesh.Get(AttributeTexcoord0, v), first[v])) << v;
    EXPECT_TRUE(Near(mesh.Get(AttributeTexcoord1, v), second[v])) << v;
  }
}

// Tangents without binormals: the binormal is n x t, so every tangent's handedness is +1.
TEST_F(FbxMeshWalk, TangentsOnlyAreRightHanded) {
  Load("mesh_tangents_only.fbx");
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData mesh = Mesh(0);
  ASSERT_EQ(mesh.vertex_count, 3u);
  for (uint32_t v = 0; v < 3; ++v) EXPECT_TRUE(Near(mesh.Get(AttributeTangent, v), {1, 0, 0, 1})) << v;
}

// Materials by polygon 1, -1, 0: one mesh per material in first use, polygons without material in
// "DefaultMaterial"; a mesh without any material too. The figure holds only the materials the nodes list.
TEST_F(FbxMeshWalk, SubMeshPerMaterial) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Load("mesh_material_by_polygon.fbx");
  ASSERT_EQ(Meshes(),
            (Pairs{{"patchwork", "green"}, {"patchwork", "DefaultMaterial"}, {"patchwork", "red"}}));
  const std::vector<std::array<float, 3>> first_corner = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}};
  const std::vector<std::array<float, 3>> last_corner = {{0, 1, 0}, {0, 1, 0}, {1, 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const MeshData mesh = Mesh(i);
    ASSERT_EQ(mesh.triangles.size(), 1u);
    EXPECT_EQ(mesh.vertex_count, 3u);
    const auto& f = first_corner[i];
    const auto& l = last_corner[i];
    EXPECT_TRUE(Near(mesh.Get(AttributePosition, mesh.triangles[0][0]), {f[0], f[1], f[2]}));
    EXPECT_TRUE(Near(mesh.Get(AttributePosition, mesh.triangles[0][2]), {l[0], l[1], l[2]}));
  }

  Load("mesh_no_material.fbx");
  EXPECT_EQ(Meshes(), (Pairs{{"bare", "DefaultMaterial"}}));
}

// Skin weights by bone name: the bones' figure indices, whatever the clusters' order; vertices equal in
// everything but their skin stay apart.
TEST_F(FbxMeshWalk, SkinJointsAreTheBonesFigureIndices) {
  // Clusters head, root, spine; joints root 0, spine 1, head 2.
  // "hat" (under head, so first in the walk) is rigid: bound to its own joint 3.
  Load("joints_chain.fbx", {{-1, "root"}, {0, "spine"}, {1, "head"}, {2, "hat"}});
  ASSERT_EQ(Meshes(), (std::vector<std::pair<std::string, std::string>>{{"hat", "skin"}, {"body", "skin"}}));
  for (const auto& joints : Mesh(0).joints) EXPECT_EQ(joints, (std::array<int32_t, 4>{3, -1, -1, -1}));
  const MeshData body = Mesh(1);
  const struct {
    float x, y, z;
    int32_t joint;
  } points[] = {{0, 0, 0, 0}, {1, 1, 0, 1}, {0, 2, 0, 2}};
  for (const auto& point : points) {
    const int v = body.Find(point.x, point.y, point.z);
    ASSERT_GE(v, 0);
    EXPECT_EQ(body.joints[static_cast<size_t>(v)], (std::array<int32_t, 4>{point.joint, -1, -1, -1}));
    EXPECT_TRUE(Near(body.Get(AttributeWeights, static_cast<uint32_t>(v)), {1, 0, 0, 0}));
  }

  // "right" first, so that joint indices and cluster positions differ.
  Load("mesh_skin_split.fbx", {{-1, "right"}, {-1, "left"}});
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData hinge = Mesh(0);
  EXPECT_EQ(hinge.vertex_count, 6u);
  EXPECT_EQ(hinge.triangles, (Triangles{{0, 1, 2}, {3, 4, 5}}));
  for (uint32_t v = 0; v < 6; ++v)
    EXPECT_EQ(hinge.joints[v], (std::array<int32_t, 4>{v < 3 ? 1 : 0, -1, -1, -1})) << v;
}

// Of five influences on one point the four largest stay, largest first, scaled to sum 1.
TEST_F(FbxMeshWalk, FourLargestInfluencesNormalised) {
  Load("skin_five_clusters.fbx", {{-1, "b0"}, {-1, "b1"}, {-1, "b2"}, {-1, "b3"}, {-1, "b4"}});
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData web = Mesh(0);
  const int v = web.Find(0, 0, 0);
  ASSERT_GE(v, 0);
  EXPECT_EQ(web.joints[static_cast<size_t>(v)], (std::array<int32_t, 4>{1, 2, 3, 0}));
  EXPECT_TRUE(Near(web.Get(AttributeWeights, static_cast<uint32_t>(v)), {0.4f, 0.3f, 0.2f, 0.1f}));
}

// Influences on bones that are no joint, and weights that are not positive, are dropped before the four
// largest are chosen; equal weights keep the earlier bone first; the kept weights are scaled to sum 1.
TEST_F(FbxMeshWalk, InfluenceSelection) {
  // w5 is no joint; joint indices run backwards so that they differ from the bones' positions.
  Load("mesh_skin_weights.fbx", {{-1, "w6"}, {-1, "w4"}, {-1, "w3"}, {-1, "w2"}, {-1, "w1"}, {-1, "w0"}});
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData fan = Mesh(0);
  const struct {
    float x, y;
    std::array<int32_t, 4> joints;
    Values weights;
  } points[] = {
      {0, 0, {4, 3, 5, 1}, {1 / 3.0f, 1 / 3.0f, 1 / 6.0f, 1 / 6.0f}},  // w1, w2, w0, w4
      {1, 0, {5, -1, -1, -1}, {1, 0, 0, 0}},  // only w5: the root-most joint of the skin, w0 first on a tie
      {0, 1, {5, -1, -1, -1}, {1, 0, 0, 0}},  // w0 weighing 3
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.x + 2 * point.y);
    const int v = fan.Find(point.x, point.y, 0);
    ASSERT_GE(v, 0);
    EXPECT_EQ(fan.joints[static_cast<size_t>(v)], point.joints);
    EXPECT_TRUE(Near(fan.Get(AttributeWeights, static_cast<uint32_t>(v)), point.weights));
  }
}

// A negative entry of the polygon-vertex list ends its polygon: a polygon ended after two corners draws
// nothing and the next one starts after it. A corner past the control points makes the reader drop the
// mesh with an error: the walk finds no mesh.
TEST_F(FbxMeshWalk, PolygonEndsAndBadCorners) {
  Load("mesh_polygon_ends_early.fbx");
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData stub = Mesh(0);
  ASSERT_EQ(stub.triangles.size(), 1u);
  const Values corners[] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Near(stub.Get(AttributePosition, stub.triangles[0][i]), corners[i])) << i;

  Load("bad_polygon_index.fbx");
  EXPECT_TRUE(figure_->meshes.empty());
}

// Concave polygons are cut into triangles that cover each polygon once, all wound about +z as the file
// winds the polygons: the L's area 3 (its fan would cover 4) and the star's 10 sin 36 degrees.
TEST_F(FbxMeshWalk, ConcavePolygonsAreCoveredByTheirTriangles) {
  Load("mesh_concave.fbx");
  ASSERT_EQ(figure_->meshes.size(), 1u);
  const MeshData notched = Mesh(0);
  ASSERT_EQ(notched.triangles.size(), 4u + 8u);
  double areas[2] = {0, 0};  // the L's triangles, then the star's (from x = 5)
  for (const auto& triangle : notched.triangles) {
    const Values a = notched.Get(AttributePosition, triangle[0]);
    const Values b = notched.Get(AttributePosition, triangle[1]);
    const Values c = notched.Get(AttributePosition, triangle[2]);
    const double z =
        (double{b[0]} - a[0]) * (double{c[1]} - a[1]) - (double{b[1]} - a[1]) * (double{c[0]} - a[0]);
    EXPECT_GE(z, -1e-9);
    areas[a[0] > 2.5f ? 1 : 0] += z / 2;
  }
  EXPECT_NEAR(areas[0], 3.0, 1e-5);
  EXPECT_NEAR(areas[1], 10 * std::sin(3.14159265358979323846 / 5), 1e-5);
}

// A mesh without skin is bound whole to its node's joint; without such a joint it stays unbound.
TEST_F(FbxMeshWalk, RigidMeshBindsToItsNodesJoint) {
  const struct {
    std::vector<std::pair<int, const char*>> joints;
    std::array<int32_t, 4> indices;
    Values weights;
  } rows[] = {
      {{{-1, "holder"}, {0, "prop"}}, {1, -1, -1, -1}, {1, 0, 0, 0}},
      {{{-1, "holder"}}, {-1, -1, -1, -1}, {0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    Load("mesh_rigid_under_joint.fbx", row.joints);
    ASSERT_EQ(figure_->meshes.size(), 1u);
    const MeshData prop = Mesh(0);
    ASSERT_EQ(prop.vertex_count, 3u);
    for (uint32_t v = 0; v < 3; ++v) {
      EXPECT_EQ(prop.joints[v], row.indices) << v;
      EXPECT_TRUE(Near(prop.Get(AttributeWeights, v), row.weights)) << v;
    }
  }
}

// The geometric transform moves the node's own geometry: positions by the matrix, normals by its
// inverse-transpose, made unit length again. The node's local transform is not applied.
TEST_F(FbxMeshWalk, GeometricTransformIsApplied) {
  Load("mesh_geometric_transform.fbx");
  ASSERT_EQ(figure_->meshes.size(), 2u);
  const struct {
    const char* mesh;
    Values corners[3];
    Values normal;
  } rows[] = {
      {"moved", {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}}, {0, 0, 1}},
      // Scaled (1, 2, 1), then turned 90 degrees about x.
      {"turned", {{0, 0, 0}, {1, 0, 0}, {0, 0, 2}}, {0, -1, 0}},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].mesh);
    ASSERT_EQ(figure_->meshNames[i], rows[i].mesh);
    const MeshData mesh = Mesh(i);
    ASSERT_EQ(mesh.vertex_count, 3u);
    for (uint32_t v = 0; v < 3; ++v) {
      EXPECT_TRUE(Near(mesh.Get(AttributePosition, v), rows[i].corners[v])) << v;
      EXPECT_TRUE(Near(mesh.Get(AttributeNormal, v), rows[i].normal)) << v;
    }
  }
}

}  // namespace
}  // namespace tarvi
