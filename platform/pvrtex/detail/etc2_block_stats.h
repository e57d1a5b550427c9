// Block statistics of the ETC2 fast path (private to platform/pvrtex): one pass over a 4x4 block that
// gives what the fast path decides by before it fits any mode.
#pragma once

#include <cstdint>

namespace tarvi::pvrtex::detail {

// What the fast path reads of a block before it fits anything: each channel's range, the channel sums of
// the four 2x2 quadrants (0 top left, 1 top right, 2 bottom left, 3 bottom right) and 80 times the
// squared error the least-squares plane of each channel leaves, unquantised, summed over the channels:
// per channel 80 (sum c^2) - 5 (sum c)^2 - (sum (2x - 3) c)^2 - (sum (2y - 3) c)^2 (the x and y weights
// are orthogonal, each of squared norm 80). plane[ch] holds the three sums the plane is made of:
// {sum c, sum (2x - 3) c, sum (2y - 3) c}.
struct BlockStats {
  int lo[3], hi[3];
  int quad[4][3];
  int plane[3][3];
  int plane_residual80;
};

// The statistics of 16 RGBA texels (row-major, alpha ignored). blockStats uses SSE2 where the target has
// it (and the build does not define TRV_NO_SIMD); blockStatsPortable is plain C++; the two give equal
// results for every block.
BlockStats blockStats(const uint8_t* rgba64);
BlockStats blockStatsPortable(const uint8_t* rgba64);

}  // namespace tarvi::pvrtex::detail
