// FBX meshes: the vertex list's tolerance welding against a plain linear search, and the mesh walk over the
// fixture scenes of tests/fixtures/fbx into editable meshes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvi
