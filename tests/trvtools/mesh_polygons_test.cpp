#include "trvtools/mesh_polygons.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

std::vector<int> Triangulate(const std::vector<int>& runs, const VertexPositions* positions = nullptr) {
  int* triangles = nullptr;
  int count = -1;
  EXPECT_TRUE(TriangulatePolygonRuns(runs.data(), runs.size(), positions, &triangles, &count));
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
  EXPECT_TRUE(TriangulatePolygonRuns(nullptr, 0, nullptr, &triangles, &count));
  EXPECT_EQ(triangles, nullptr);
  EXPECT_EQ(count, 0);
}

// ---- polygons with positions ----

struct Point {
  double u, v;
};

// A polygon drawn in a plane of (u, v) coordinates, with its area worked by hand (negative when it winds
// clockwise); simple when it does not cross itself, so that its triangles must cover it exactly.
struct PolygonCase {
  const char* name;
  std::vector<Point> corners;
  double area;
  bool simple;
};

// The planes a case is placed in: (u, v) onto an orthonormal pair of axes, and the unit normal u x v.
struct Plane {
  const char* name;
  double origin[3], u[3], v[3], normal[3];
};
constexpr Plane kPlanes[] = {
    {"xy", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {"x = 5, as the y z plane", {5, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
    {"tilted", {-1, 2, 3}, {1, 0, 0}, {0, 0.6, 0.8}, {0, -0.8, 0.6}},
};

constexpr double kPi = 3.14159265358979323846;
const double kInner = std::cos(0.4 * kPi) / std::cos(0.2 * kPi);

std::vector<PolygonCase> PolygonCases() {
  std::vector<Point> star;  // outer radius 2, inner radius 1, ten corners
  for (int k = 0; k < 10; ++k) {
    const double angle = kPi * (0.5 + k / 5.0);
    const double radius = k % 2 == 0 ? 2.0 : 1.0;
    star.push_back({radius * std::cos(angle), radius * std::sin(angle)});
  }
  std::vector<Point> pentagram;  // the five points of a regular pentagon joined every second one
  for (int k = 0; k < 5; ++k) {
    const double angle = kPi * (0.5 + 0.8 * k);
    pentagram.push_back({std::cos(angle), std::sin(angle)});
  }
  return {
      // The fan from (2, 0) covers 4: its triangle (2, 0) (1, 1) (1, 2) turns back over the notch.
      {"L from the corner beside its notch", {{2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 0}}, 3, true},
      {"L clockwise", {{0, 0}, {0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}}, -3, true},
      // Ten triangles (centre, outer, inner) of area 2 x 1 x sin 36 degrees / 2.
      {"star", star, 10 * std::sin(kPi / 5), true},
      {"L with repeated corners", {{2, 0}, {2, 1}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 0}, {0, 0}}, 3, true},
      {"L with corners along its edges",
       {{2, 0}, {2, 1}, {1.5, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 1}, {0, 0.5}, {0, 0}, {1, 0}},
       3,
       true},
      // A base 5 x 1 with three teeth 1 x 2.
      {"comb",
       {{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}},
       11,
       true},
      // A 4 x 4 square less a 2 x 2 hole, joined by a cut from (0, 0) to (1, 1) walked both ways.
      {"square with a hole through a cut",
       {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {1, 1}, {1, 3}, {3, 3}, {3, 1}, {1, 1}},
       12,
       true},
      {"collinear", {{0, 0}, {1, 0}, {3, 0}, {2, 0}, {0.5, 0}}, 0, false},
      {"all at one point", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0, false},
      // The lobes' areas, 1 each, wind opposite ways.
      {"bow tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 0, false},
      // The inner pentagon, of radius r = cos 72 / cos 36 degrees, is wound twice: the star's ten
      // triangles (centre, point, inner corner) of area r sin 36 / 2 and the inner pentagon once more.
      {"pentagram", pentagram, 5 * kInner * std::sin(0.2 * kPi) + 2.5 * kInner * kInner * std::sin(0.4 * kPi),
       false},
  };
}

// The triangles of one polygon whose corner i is vertex number 100 + i, read through an index table.
std::vector<int> CutPolygon(const std::vector<std::array<float, 3>>& corners) {
  // Elements of four floats (the fourth not read), listed backwards; vertex number n's element is
  // index[2 n].
  const int n = static_cast<int>(corners.size());
  std::vector<float> elements;
  for (int i = n - 1; i >= 0; --i)
    elements.insert(elements.end(), {corners[i][0], corners[i][1], corners[i][2], 7});
  std::vector<uint32_t> index(2 * (100 + n), 0xFFFFFFFFu);
  for (int i = 0; i < n; ++i) index[2 * (100 + i)] = static_cast<uint32_t>(n - 1 - i);
  VertexPositions positions;
  positions.data = elements.data();
  positions.stride = 4;
  positions.index = index.data();
  positions.index_stride = 2;
  std::vector<int> runs;
  for (int i = 0; i < n; ++i) runs.push_back(100 + i);
  runs.push_back(-1);
  return Triangulate(runs, &positions);
}

double Cross2(const Point& a, const Point& b, const Point& c) {
  return (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
}

// Even-odd rule.
bool InsidePolygon(const std::vector<Point>& polygon, const Point& p) {
  bool inside = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    if ((a.v > p.v) != (b.v > p.v) && p.u < a.u + (p.v - a.v) * (b.u - a.u) / (b.v - a.v)) inside = !inside;
  }
  return inside;
}

TEST(TriangulatePolygonRuns, CutsPolygonsIntoTrianglesThatCoverThemInAnyPlane) {
  for (const PolygonCase& c : PolygonCases()) {
    for (const Plane& plane : kPlanes) {
      SCOPED_TRACE(std::string(c.name) + " in plane " + plane.name);
      std::vector<std::array<float, 3>> corners;
      for (const Point& p : c.corners) {
        std::array<float, 3> corner;
        for (int k = 0; k < 3; ++k)
          corner[k] = static_cast<float>(plane.origin[k] + p.u * plane.u[k] + p.v * plane.v[k]);
        corners.push_back(corner);
      }
      const std::vector<int> triangles = CutPolygon(corners);
      ASSERT_EQ(triangles.size(), 3 * (c.corners.size() - 2));
      for (int corner : triangles)
        ASSERT_TRUE(corner >= 100 && corner < 100 + static_cast<int>(corners.size()));

      // The signed areas along the plane's normal, in space, add up to the polygon's.
      double area = 0;
      for (size_t t = 0; t < triangles.size(); t += 3) {
        const auto& a = corners[triangles[t] - 100];
        const auto& b = corners[triangles[t + 1] - 100];
        const auto& d = corners[triangles[t + 2] - 100];
        const double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double f[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
        area +=
            0.5
            * (plane.normal[0] * (e[1] * f[2] - e[2] * f[1]) + plane.normal[1] * (e[2] * f[0] - e[0] * f[2])
               + plane.normal[2] * (e[0] * f[1] - e[1] * f[0]));
      }
      EXPECT_NEAR(area, c.area, 1e-5);
      if (!c.simple) continue;

      // Every point of a grid over the polygon lies in exactly one triangle inside it, and in none outside.
      double low_u = 1e9, low_v = 1e9, high_u = -1e9, high_v = -1e9;
      for (const Point& p : c.corners) {
        low_u = std::min(low_u, p.u), high_u = std::max(high_u, p.u);
        low_v = std::min(low_v, p.v), high_v = std::max(high_v, p.v);
      }
      int wrong = 0;
      constexpr int kSteps = 50;
      for (int i = 0; i < kSteps; ++i) {
        for (int j = 0; j < kSteps; ++j) {
          // Off every grid line the polygons' corners lie on.
          const Point p{low_u - 0.5 + (high_u - low_u + 1) * (i + 0.3183) / kSteps,
                        low_v - 0.5 + (high_v - low_v + 1) * (j + 0.5772) / kSteps};
          int covering = 0;
          for (size_t t = 0; t < triangles.size(); t += 3) {
            const Point& a = c.corners[triangles[t] - 100];
            const Point& b = c.corners[triangles[t + 1] - 100];
            const Point& d = c.corners[triangles[t + 2] - 100];
            const double x = Cross2(a, b, p), y = Cross2(b, d, p), z = Cross2(d, a, p);
            covering += (x > 0 && y > 0 && z > 0) || (x < 0 && y < 0 && z < 0);
          }
          wrong += covering != (InsidePolygon(c.corners, p) ? 1 : 0);
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(TriangulatePolygonRuns, KeepsTheFanOfAPolygonItCovers) {
  const struct {
    const char* name;
    std::vector<std::array<float, 3>> corners;
  } cases[] = {
      {"hexagon", {{2, 0, 0}, {1, 1.7f, 0}, {-1, 1.7f, 0}, {-2, 0, 0}, {-1, -1.7f, 0}, {1, -1.7f, 0}}},
      {"quad out of its plane", {{0, 0, 0}, {1, 0, 0.1f}, {1, 1, 0}, {0, 1, 0.1f}}},
      {"square with a corner rounded off its edge",
       {{0, 0, 0}, {1, 0, 0}, {2, 1e-7f, 0}, {3, 0, 0}, {3, 3, 0}}},
      // Concave, but every fan triangle from its first corner turns its way.
      {"L from its outer corner", {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fan;
    for (int i = 2; i < static_cast<int>(c.corners.size()); ++i)
      fan.insert(fan.end(), {100, 99 + i, 100 + i});
    EXPECT_EQ(CutPolygon(c.corners), fan);
  }
}

TEST(TriangulatePolygonRuns, PositionsBeyondNumbersStillGiveEveryTriangle) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const std::vector<std::array<float, 3>> cases[] = {
      {{2, 0, 0}, {2, 1, 0}, {1, 1, nan}, {1, 2, 0}, {0, 2, 0}, {0, 0, 0}},
      {{2, 0, 0}, {2, inf, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}, {0, 0, 0}},
      {{big, 0, 0}, {big, big, 0}, {1, 1, 0}, {1, big, 0}, {-big, big, 0}, {-big, -big, 0}},
  };
  for (const auto& corners : cases) EXPECT_EQ(CutPolygon(corners).size(), 3 * (corners.size() - 2));
}

TEST(TriangulateFaces, CutsEachFaceAsTheRunListWould) {
  // Two faces: the notched L and a quad, each followed by its separator.
  const std::vector<float> positions = {2, 0, 0, 2, 1, 0, 1, 1, 0, 1, 2, 0, 0, 2, 0,
                                        0, 0, 0, 5, 0, 0, 6, 0, 0, 6, 1, 0, 5, 1, 0};
  VertexPositions where;
  where.data = positions.data();
  const std::vector<int> runs = {0, 1, 2, 3, 4, 5, -1, 6, 7, 8, 9, -1, -1};
  const uint32_t counts[] = {6, 4};
  int* triangles = nullptr;
  int count = 0;
  ASSERT_TRUE(TriangulateFaces(runs.data(), counts, 2, &where, &triangles, &count));
  const std::vector<int> faces(triangles, triangles + 3 * count);
  std::free(triangles);
  EXPECT_EQ(faces, Triangulate(runs, &where));
  ASSERT_EQ(count, 6);
  EXPECT_EQ(std::vector<int>(faces.end() - 6, faces.end()), (std::vector<int>{6, 7, 8, 6, 8, 9}));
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
