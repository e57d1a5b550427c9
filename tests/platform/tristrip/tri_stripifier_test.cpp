/*
 * Tests GenerateTriangleStrips by reading both its output groups and the input list through
 * StripTriangles and comparing the drawn triangles as sorted multisets. Fixed meshes, random
 * soups, the length of one grid row and bad inputs are checked, with stitching both on and off.
 * Stitched output is expected to be a single group.
 */
#include "platform/tristrip/tri_stripifier.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// The drawn (non-degenerate) triangles of a list, canonical and sorted.
std::vector<std::array<uint32_t, 3>> ListTriangles(const std::vector<uint32_t>& list) {
  std::vector<std::array<uint32_t, 3>> out;
  // The `t + 2 < size` bound skips a trailing partial triangle instead of reading past the end.
  for (size_t t = 0; t + 2 < list.size(); t += 3) {
    const std::vector<uint32_t> one = {list[t], list[t + 1], list[t + 2]};
    const auto strip = StripTriangles(one);  // a single triangle reads the same as a strip
    out.insert(out.end(), strip.begin(), strip.end());
  }
  // Sorting makes the comparison independent of order but keeps duplicates, so equality is a
  // multiset check.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::array<uint32_t, 3>> GroupTriangles(const std::vector<TriStripGroup>& groups) {
  std::vector<std::array<uint32_t, 3>> out;
  for (const TriStripGroup& g : groups) {
    const auto t = StripTriangles(g.indices);
    out.insert(out.end(), t.begin(), t.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A w x h grid of quads, two triangles each, counter-clockwise.
std::vector<uint32_t> Grid(uint32_t w, uint32_t h) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Vertices are numbered row by row, w + 1 per row: b is right of a, c above a, d above b.
      // For w = 2, x = y = 0 this gives a=0, b=1, c=3, d=4 and triangles (0,1,4), (0,4,3).
      const uint32_t a = y * (w + 1) + x, b = a + 1, c = a + w + 1, d = c + 1;
      out.insert(out.end(), {a, b, d, a, d, c});
    }
  return out;
}

TEST(GenerateTriangleStrips, StripTrianglesAreExactlyTheInputs) {
  std::mt19937 random(7);
  // Only the order of triangles is shuffled; each triangle keeps its vertex order, so windings are
  // unchanged.
  std::vector<uint32_t> shuffled = Grid(6, 5);
  {
    std::vector<std::array<uint32_t, 3>> tris;
    for (size_t t = 0; t < shuffled.size(); t += 3)
      tris.push_back({shuffled[t], shuffled[t + 1], shuffled[t + 2]});
    std::shuffle(tris.begin(), tris.end(), random);
    shuffled.clear();
    for (const auto& t : tris) shuffled.insert(shuffled.end(), t.begin(), t.end());
  }
  const struct {
    const char* name;
    std::vector<uint32_t> list;
  } cases[] = {
      {"one triangle", {0, 1, 2}},
      {"quad", {0, 1, 2, 0, 2, 3}},
      {"grid", Grid(8, 4)},
      {"shuffled grid", shuffled},
      {"disjoint triangles", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"both windings of one triangle", {0, 1, 2, 0, 2, 1}},
      {"a repeated triangle", {0, 1, 2, 0, 1, 2, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stitch : {true, false}) {
      std::vector<TriStripGroup> groups;
      ASSERT_TRUE(GenerateTriangleStrips(c.list, TriStripSettings{stitch}, &groups, nullptr));
      EXPECT_EQ(GroupTriangles(groups), ListTriangles(c.list)) << "stitch " << stitch;
      if (stitch) {
        // With stitching, every triangle lands in one group, including disjoint ones.
        EXPECT_EQ(groups.size(), 1u);
      }
    }
  }
}

// Random triangle soups (repeated, mirrored and degenerate triangles included) over dense and over sparse
// index ranges: the strips draw the input's triangles as a multiset, stitched or not; stitched within the
// 5-indices-per-triangle bound; unstitched groups hold no degenerate triangle past a leading one.
TEST(GenerateTriangleStrips, RandomMeshesKeepEveryTriangleAndWinding) {
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    // The first 200 rounds use few vertices, so repeated, mirrored and degenerate triangles are
    // common; later rounds are larger.
    const auto vertex_count = static_cast<uint32_t>(3 + random() % (round < 200 ? 12 : 600));
    const auto triangle_count = static_cast<uint32_t>(1 + random() % (round < 200 ? 24 : 2000));
    const bool sparse = round % 4 == 3;  // indices spread up to the top of the range
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < triangle_count * 3; ++i) {
      const auto v = static_cast<uint32_t>(random() % vertex_count);
      // For v below 600, v * 0x10001 stays below 2^32, so distinct v stay distinct while indices
      // sit near the top of the uint32 range.
      list.push_back(sparse ? 0xFFFFFFFFu - v * 0x10001u : v);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<TriStripGroup> groups;
    ASSERT_TRUE(GenerateTriangleStrips(list, TriStripSettings{true}, &groups, nullptr));
    const auto expected = ListTriangles(list);
    EXPECT_EQ(GroupTriangles(groups), expected);
    // A soup whose triangles are all degenerate produces no group at all.
    ASSERT_EQ(groups.size(), expected.empty() ? 0u : 1u);
    if (!groups.empty()) {
      EXPECT_LE(groups[0].indices.size(), expected.size() * 5);
    }
    ASSERT_TRUE(GenerateTriangleStrips(list, TriStripSettings{false}, &groups, nullptr));
    EXPECT_EQ(GroupTriangles(groups), expected);
    for (const TriStripGroup& g : groups) {
      ASSERT_GE(g.indices.size(), 3u);
      // A group may open with a repeated index, which is one leading degenerate. Every later index
      // must draw a triangle. For example, 5 indices with a leading pair give 5 - 2 - 1 = 2 drawn.
      const size_t first_drawn = g.indices[0] == g.indices[1] ? 1 : 0;
      EXPECT_EQ(StripTriangles(g.indices).size(), g.indices.size() - 2 - first_drawn);
    }
  }
}

TEST(GenerateTriangleStrips, AGridRowBecomesOneShortStrip) {
  std::vector<TriStripGroup> groups;
  ASSERT_TRUE(GenerateTriangleStrips(Grid(4, 1), TriStripSettings{false}, &groups, nullptr));
  ASSERT_EQ(groups.size(), 1u);
  // One strip of n triangles takes n + 2 indices, so the row's 4 quads must form a single unbroken
  // strip.
  EXPECT_EQ(groups[0].indices.size(), 10u);  // 8 triangles in 10 indices
}

TEST(GenerateTriangleStrips, DegenerateInputsAndBadCounts) {
  std::vector<TriStripGroup> groups;
  // Both (0,0,1) and (2,2,2) are degenerate, so the call succeeds with no groups.
  ASSERT_TRUE(GenerateTriangleStrips(std::vector<uint32_t>{0, 0, 1, 2, 2, 2}, {}, &groups, nullptr));
  EXPECT_TRUE(groups.empty());
  std::string error;
  // Four indices are not a whole number of triangles, so the call fails and fills the error
  // string.
  EXPECT_FALSE(GenerateTriangleStrips(std::vector<uint32_t>{0, 1, 2, 3}, {}, &groups, &error));
  EXPECT_EQ(error, "strips: 4 indices is not a whole number of triangles");
}

}  // namespace
}  // namespace tarvi
