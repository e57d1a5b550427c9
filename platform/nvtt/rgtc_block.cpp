#include "platform/nvtt/rgtc_block.h"

#include <algorithm>

#include "platform/image/bc_decode.h"

namespace tarvi::nvtt {
namespace {

// How far the thorough search moves each endpoint inwards from (or, in the six-value mode, around) the
// block's extremes.
constexpr int kSearchReach = 6;

// Fills the indices of `block` (endpoints set) with each value's nearest entry and returns the squared
// error. Ties take the lowest index.
int assignIndices(const std::uint8_t values[16], RgtcBlock* block) {
  int palette[8];
  channelBlockPalette(static_cast<int>(block->get(RgtcBlock::kEnd0)),
                      static_cast<int>(block->get(RgtcBlock::kEnd1)), palette);
  int total = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0;
    int best_error = 1 << 30;
    for (int k = 0; k < 8; ++k) {
      const int d = palette[k] - values[i];
      if (d * d < best_error) {
        best_error = d * d;
        best = k;
      }
    }
    block->set(RgtcBlock::indexField(i), static_cast<std::uint32_t>(best));
    total += best_error;
  }
  return total;
}

RgtcBlock withEnds(int end0, int end1) {
  RgtcBlock b;
  b.set(RgtcBlock::kEnd0, static_cast<std::uint32_t>(end0));
  b.set(RgtcBlock::kEnd1, static_cast<std::uint32_t>(end1));
  return b;
}

}  // namespace

RgtcBlock RgtcBlock::fromBytes(const std::uint8_t* in8) {
  RgtcBlock b;
  for (int i = 7; i >= 0; --i) b.word = (b.word << 8) | in8[i];
  return b;
}

void RgtcBlock::toBytes(std::uint8_t* out8) const {
  for (int i = 0; i < 8; ++i) out8[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

RgtcBlock encodeRgtcBlock(const std::uint8_t values[16], bool thorough) {
  const auto [lo_it, hi_it] = std::minmax_element(values, values + 16);
  const int lo = *lo_it, hi = *hi_it;
  // end0 > end1 selects the eight-value mode; equal ends are one value (every index 0 decodes it).
  RgtcBlock best = withEnds(hi, lo);
  int best_error = assignIndices(values, &best);
  if (!thorough || best_error == 0) return best;
  auto consider = [&](int end0, int end1) {
    RgtcBlock candidate = withEnds(end0, end1);
    const int error = assignIndices(values, &candidate);
    if (error < best_error) {
      best_error = error;
      best = candidate;
    }
  };
  // Eight values: both ends moved inwards.
  for (int d0 = 0; d0 <= kSearchReach; ++d0) {
    for (int d1 = 0; d1 <= kSearchReach; ++d1) {
      const int end0 = hi - d0, end1 = lo + d1;
      if (end0 > end1) consider(end0, end1);
    }
  }
  // Six values and the exact 0 and 255: ends around the extremes of the other values.
  int inner_lo = 256, inner_hi = -1;
  for (int i = 0; i < 16; ++i) {
    if (values[i] == 0 || values[i] == 255) continue;
    inner_lo = std::min(inner_lo, static_cast<int>(values[i]));
    inner_hi = std::max(inner_hi, static_cast<int>(values[i]));
  }
  if (inner_hi < 0) {
    consider(0, 0);  // only 0 and 255: entries 6 and 7
  } else {
    for (int d0 = -kSearchReach / 2; d0 <= kSearchReach / 2; ++d0) {
      for (int d1 = -kSearchReach / 2; d1 <= kSearchReach / 2; ++d1) {
        const int end0 = std::clamp(inner_lo + d0, 0, 255), end1 = std::clamp(inner_hi + d1, 0, 255);
        if (end0 <= end1) consider(end0, end1);
      }
    }
  }
  return best;
}

std::vector<std::uint8_t> encodeRgtcImage(std::span<const std::uint8_t> rgba, int w, int h, int channels,
                                          bool thorough) {
  const int bw = (w + 3) / 4, bh = (h + 3) / 4;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh)
                                * static_cast<std::size_t>(channels) * 8);
  std::uint8_t* block = out.data();
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      for (int c = 0; c < channels; ++c, block += 8) {
        std::uint8_t values[16];
        for (int y = 0; y < 4; ++y) {
          for (int x = 0; x < 4; ++x) {
            const int sx = std::min(bx * 4 + x, w - 1), sy = std::min(by * 4 + y, h - 1);
            values[y * 4 + x] = rgba[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(w)
                                      + static_cast<std::size_t>(sx))
                                         * 4
                                     + static_cast<std::size_t>(c)];
          }
        }
        encodeRgtcBlock(values, thorough).toBytes(block);
      }
    }
  }
  return out;
}

}  // namespace tarvi::nvtt
