/*
 * Checks that blockStats and its portable version compute the same per-channel statistics of a 4x4
 * RGBA block as a texel-by-texel definition. The statistics are each channel's minimum and
 * maximum, its 2x2 quadrant sums, its least-squares plane sums and a scaled plane-fit residual.
 * The cases cover extremes, an exact plane, a checker and random blocks.
 */
#include "platform/pvrtex/detail/etc2_block_stats.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarvi::pvrtex::detail {
namespace {

// The statistics written out from their definition, texel by texel (the oracle of both versions).
BlockStats statsByDefinition(const std::array<uint8_t, 64>& px) {
  // Value-initialised so the quadrant sums start at zero before accumulating.
  BlockStats st{};
  for (int ch = 0; ch < 3; ++ch) {
    st.lo[ch] = 255, st.hi[ch] = 0;
    int64_t sum = 0, squares = 0, sx = 0, sy = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Texels are four bytes each in row-major order; alpha, at offset 3, is never read.
        const int v = px[4 * (4 * y + x) + ch];
        st.lo[ch] = std::min(st.lo[ch], v), st.hi[ch] = std::max(st.hi[ch], v);
        st.quad[(y / 2) * 2 + x / 2][ch] += v;
        // The weights 2x - 3 and 2y - 3 run -3, -1, 1, 3, so sx and sy are the centred slope sums.
        sum += v, squares += v * v, sx += (2 * x - 3) * v, sy += (2 * y - 3) * v;
      }
    st.plane[ch][0] = static_cast<int>(sum), st.plane[ch][1] = static_cast<int>(sx);
    st.plane[ch][2] = static_cast<int>(sy);
    // Each weight set's squares total 80 over the block (4 * (9 + 1 + 1 + 9)), so this is 80 times
    // the plane fit's squared residual, kept in integers.
    st.plane_residual80 += static_cast<int>(80 * squares - 5 * sum * sum - sx * sx - sy * sy);
  }
  return st;
}

void expectEqualStats(const BlockStats& got, const BlockStats& want, const std::string& what) {
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(got.lo[ch], want.lo[ch]) << what << " channel " << ch;
    EXPECT_EQ(got.hi[ch], want.hi[ch]) << what << " channel " << ch;
    for (int q = 0; q < 4; ++q) EXPECT_EQ(got.quad[q][ch], want.quad[q][ch]) << what << " quadrant " << q;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got.plane[ch][i], want.plane[ch][i]) << what << " plane sum " << i;
  }
  EXPECT_EQ(got.plane_residual80, want.plane_residual80) << what;
}

// Extremes (every channel at 0 or 255, alpha varying so that it must be ignored), a plane that leaves no
// residual, a checker of the extremes (the largest sums and squares) and random blocks.
TEST(Etc2BlockStats, BothVersionsMatchTheDefinition) {
  struct Case {
    std::string name;
    std::array<uint8_t, 64> px;
  };
  std::vector<Case> cases;
  std::array<uint8_t, 64> px{};
  // Alpha runs 0..255 across texels, so any version that read it would disagree.
  for (int p = 0; p < 16; ++p) px[4 * p + 3] = static_cast<uint8_t>(17 * p);
  cases.push_back({"black", px});
  for (int p = 0; p < 16; ++p) px[4 * p] = px[4 * p + 1] = px[4 * p + 2] = 255;
  cases.push_back({"white", px});
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch)
      px[4 * p + ch] = static_cast<uint8_t>(20 + 30 * (p & 3) + 40 * (p >> 2) + ch);
  // Linear in x and y (at most 232), so the plane fits exactly.
  cases.push_back({"plane", px});
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch) px[4 * p + ch] = ((p & 3) + (p >> 2) + ch) % 2 ? 255 : 0;
  cases.push_back({"checker", px});
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    for (uint8_t& v : px) v = static_cast<uint8_t>(random());
    cases.push_back({"random " + std::to_string(i), px});
  }
  for (const Case& c : cases) {
    const BlockStats want = statsByDefinition(c.px);
    expectEqualStats(blockStats(c.px.data()), want, c.name);
    expectEqualStats(blockStatsPortable(c.px.data()), want, c.name + " (portable)");
  }
  // Index 2 is the "plane" case.
  EXPECT_EQ(statsByDefinition(cases[2].px).plane_residual80, 0);
}

}  // namespace
}  // namespace tarvi::pvrtex::detail
