#include "trvtools/mesh_polygons.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

std::vector<int> Triangulate(const std::vector<int>& runs) {
  int* triangles = nullptr;
  int count = -1;
  EXPECT_TRUE(TriangulatePolygonRuns(runs.data(), runs.size(), &triangles, &count));
  std::vector<int> out(triangles, triangles + 3 * count);
  std::free(triangles);
  return out;
}

TEST(TriangulatePolygonRuns, FansEachRunFromItsFirstCorner) {
  const struct {
    const char* name;
    std::vector<int> runs;
    std::vector<int> triangles;
  } cases[] = {
      {"quad", {0, 1, 2, 3, -1, -1}, {0, 1, 2, 0, 2, 3}},
      {"pentagon", {4, 5, 6, 7, 8, -1, -1}, {4, 5, 6, 4, 6, 7, 4, 7, 8}},
      {"triangle then quad", {0, 1, 2, -1, 3, 4, 5, 6, -1, -1}, {0, 1, 2, 3, 4, 5, 3, 5, 6}},
      {"runs of one and two corners give nothing", {0, -1, 1, 2, -1, 3, 4, 5, -1, -1}, {3, 4, 5}},
      {"no faces", {-1}, {}},
      // A face without corners leaves an empty run in the middle; the faces after it are kept.
      {"zero-corner face", {0, 1, 2, -1, -1, 3, 4, 5, -1, -1}, {0, 1, 2, 3, 4, 5}},
      {"leading empty run", {-1, 0, 1, 2, -1, -1}, {0, 1, 2}},
      {"last run without its -1", {0, 1, 2, 3}, {0, 1, 2, 0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Triangulate(c.runs), c.triangles);
  }
}

TEST(TriangulatePolygonRuns, EmptyListGivesNullAndZero) {
  int* triangles = reinterpret_cast<int*>(1);
  int count = 7;
  EXPECT_TRUE(TriangulatePolygonRuns(nullptr, 0, &triangles, &count));
  EXPECT_EQ(triangles, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(SortUnique, SortsAndKeepsDistinctValues) {
  std::vector<int> values = {5, -3, 5, INT_MAX, 0, INT_MIN, -3, 0};
  const unsigned kept = SortUnique(values.data(), static_cast<unsigned>(values.size()));
  ASSERT_EQ(kept, 5u);
  EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + kept),
            (std::vector<int>{INT_MIN, -3, 0, 5, INT_MAX}));
  EXPECT_EQ(SortUnique(values.data(), 0), 0u);
}

TEST(CompareInts, OrdersExtremesWithoutOverflow) {
  const int low = INT_MIN, high = INT_MAX, zero = 0;
  EXPECT_LT(CompareInts(&low, &high), 0);
  EXPECT_GT(CompareInts(&high, &low), 0);
  EXPECT_EQ(CompareInts(&zero, &zero), 0);
}

// A mesh of float vertices (stride words each), optional joint indices, 32-bit triangles.
struct TestMesh {
  EditableMesh mesh{};
  std::vector<uint32_t> vertices;
  std::vector<uint32_t> joints;
  std::vector<uint32_t> indices;

  TestMesh(uint32_t stride, const std::vector<float>& data, std::vector<uint32_t> triangle_indices,
           std::vector<uint32_t> joint_indices = {})
      : joints(std::move(joint_indices)), indices(std::move(triangle_indices)) {
    vertices.resize(data.size());
    std::memcpy(vertices.data(), data.data(), data.size() * 4);
    mesh.stride = stride;
    mesh.numVertices = static_cast<uint32_t>(data.size() / stride);
    mesh.vertices = vertices.data();
    mesh.jointIndices = joints.empty() ? nullptr : joints.data();
    mesh.indices = indices.data();
    mesh.indexSize = 4;
    mesh.numTriangles = static_cast<uint32_t>(indices.size() / 3);
  }
};

TEST(WeldVertices, PointsDuplicatesAtTheFirstEqualVertex) {
  // Vertices 0 and 3 are equal, 1 and 4 are equal; 2 differs from 5 in one word.
  TestMesh m(2, {0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 2}, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(WeldVertices(&m.mesh), 2);
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 5}));
  EXPECT_EQ(m.mesh.numVertices, 6u);  // merged vertices stay in the data
}

TEST(WeldVertices, VerticesSkinnedToDifferentJointsStayApart) {
  const uint32_t none = kJointIndexNone;
  TestMesh m(1, {7, 7, 7, 7}, {0, 1, 2, 3, 2, 1},
             {1, none, none, none, 2, none, none, none, 1, none, none, none, 2, none, none, none});
  EXPECT_EQ(WeldVertices(&m.mesh), 2);  // 2 -> 0 and 3 -> 1 only
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1}));
}

TEST(WeldVertices, EveryWordAndJointIndexKeepsVerticesApart) {
  // For each stride and each word (then each joint index): vertex 1 equals vertex 0, vertex 2 differs from
  // it in that word alone, and vertex 3 equals vertex 2.
  const uint32_t none = kJointIndexNone;
  for (uint32_t stride = 1; stride <= 11; ++stride) {
    for (uint32_t word = 0; word < stride + 4; ++word) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << ", word " << word);
      std::vector<float> data;
      for (int v = 0; v < 4; ++v)
        for (uint32_t w = 0; w < stride; ++w) data.push_back(static_cast<float>(w) + 0.5f);
      std::vector<uint32_t> joints;
      for (int v = 0; v < 4; ++v) joints.insert(joints.end(), {3, 1, none, none});
      if (word < stride) {
        data[2 * stride + word] = data[3 * stride + word] = -1.0f;
      } else {
        joints[2 * 4 + word - stride] = joints[3 * 4 + word - stride] = 9;
      }
      TestMesh m(stride, data, {0, 1, 2, 3, 2, 1}, joints);
      EXPECT_EQ(WeldVertices(&m.mesh), 2);  // 1 -> 0 and 3 -> 2
      EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 0, 2, 2, 2, 0}));
      // A hash of fewer words, or of no joint index, compares every word all the same.
      for (uint32_t hashed = 0; hashed <= stride; hashed += stride) {
        TestMesh part(stride, data, {0, 1, 2, 3, 2, 1}, joints);
        EXPECT_EQ(WeldVerticesHashing(&part.mesh, hashed, false), 2);
        EXPECT_EQ(part.indices, m.indices);
      }
    }
  }
}

TEST(WeldVertices, LeavesMeshesItCannotReadAlone) {
  TestMesh past(1, {1, 1}, {0, 1, 2});  // index 2 is past the two vertices
  EXPECT_EQ(WeldVertices(&past.mesh), 0);
  EXPECT_EQ(past.indices, (std::vector<uint32_t>{0, 1, 2}));
  TestMesh empty(1, {1}, {});
  EXPECT_EQ(WeldVertices(&empty.mesh), 0);
  EXPECT_EQ(WeldVertices(nullptr), 0);
}

TEST(WeldVertices, SixteenBitIndices) {
  std::vector<uint16_t> indices = {0, 1, 2, 2, 1, 3};
  std::vector<float> data = {5, 6, 5, 6};
  EditableMesh mesh{};
  mesh.stride = 1;
  mesh.numVertices = 4;
  mesh.vertices = reinterpret_cast<uint32_t*>(data.data());
  mesh.indices = indices.data();
  mesh.indexSize = 2;
  mesh.numTriangles = 2;
  EXPECT_EQ(WeldVertices(&mesh), 2);
  EXPECT_EQ(indices, (std::vector<uint16_t>{0, 1, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace tarvi
