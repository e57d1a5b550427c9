// EAC alpha block decoder and encoder: per modifier table, the multiplier that spans the block's range and
// base values around the one that centres it, with a wider window as the effort grows.
#include "platform/pvrtex/eac_block.h"

#include <algorithm>
#include <limits>

namespace tarvi::pvrtex {

const int kEacModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

namespace {

constexpr int kExactTable = 13;  // the table holding a zero modifier, at index 4
constexpr uint32_t kExactIndex = 4;

int clamp255(int v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Squared error of (base, multiplier, table) over the block, stopping once it reaches limit.
uint32_t eacError(const uint8_t* alpha16, int base, int mult, int table, uint32_t limit) {
  int values[8];
  for (int k = 0; k < 8; ++k) values[k] = clamp255(base + kEacModifiers[table][k] * mult);
  uint32_t total = 0;
  for (int p = 0; p < 16; ++p) {
    uint32_t best = std::numeric_limits<uint32_t>::max();
    for (int k = 0; k < 8; ++k) {
      const int d = values[k] - alpha16[p];
      best = std::min(best, static_cast<uint32_t>(d * d));
    }
    total += best;
    if (total >= limit) return total;
  }
  return total;
}

}  // namespace

EacBlock EacBlock::fromBytes(const uint8_t* in8) {
  EacBlock b;
  for (int i = 0; i < 8; ++i) b.word = (b.word << 8) | in8[i];
  return b;
}

void EacBlock::toBytes(uint8_t* out8) const {
  for (int i = 0; i < 8; ++i) out8[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
}

void decodeEacBlock(const uint8_t* in8, uint8_t* out_alpha16) {
  const EacBlock b = EacBlock::fromBytes(in8);
  const int base = static_cast<int>(b.get(EacBlock::kBase));
  const int mult = static_cast<int>(b.get(EacBlock::kMultiplier));
  const int table = static_cast<int>(b.get(EacBlock::kTable));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      out_alpha16[4 * y + x] =
          static_cast<uint8_t>(clamp255(base + kEacModifiers[table][b.pixelIndex(x, y)] * mult));
}

EacBlock encodeEacBlock(const uint8_t* alpha16, int effort) {
  const auto [lo_it, hi_it] = std::minmax_element(alpha16, alpha16 + 16);
  const int lo = *lo_it, hi = *hi_it;
  int best_base = lo, best_mult = 1, best_table = kExactTable;
  uint32_t best_err = lo == hi ? 0 : std::numeric_limits<uint32_t>::max();
  const int mult_radius = effort >= 3 ? 2 : (effort >= 2 ? 1 : 0);
  const int base_radius = effort >= 4 ? 4 : (effort >= 3 ? 2 : (effort >= 2 ? 1 : 0));
  const int refinements = effort >= 4 ? 2 : (effort >= 3 ? 1 : 0);
  for (int table = 0; table < 16 && best_err > 0; ++table) {
    const int mn = kEacModifiers[table][3], mx = kEacModifiers[table][7];
    const int span = mx - mn;
    int t_base = 0, t_mult = 1;
    uint32_t t_err = std::numeric_limits<uint32_t>::max();
    auto tryFit = [&](int base, int mult) {
      const uint32_t err = eacError(alpha16, base, mult, table, t_err);
      if (err < t_err) t_err = err, t_base = base, t_mult = mult;
    };
    // The multiplier that spans the block's range, and the base that puts the block's midpoint at the
    // table's midpoint (mn + mx < 0 for every table).
    const int mult0 = std::clamp((hi - lo + span / 2) / span, 1, 15);
    for (int mult = std::max(1, mult0 - mult_radius); mult <= std::min(15, mult0 + mult_radius); ++mult) {
      const int centre = clamp255(((lo + hi) - (mn + mx) * mult + 1) / 2);
      for (int base = std::max(0, centre - base_radius); base <= std::min(255, centre + base_radius); ++base)
        tryFit(base, mult);
    }
    // Least-squares base and multiplier for the indices the fit chose: finds blocks whose values do not
    // reach the table's extremes.
    for (int round = 0; round < refinements && t_err > 0; ++round) {
      double s_m = 0, s_mm = 0, s_v = 0, s_mv = 0;
      for (int p = 0; p < 16; ++p) {
        int bm = 0, be = std::numeric_limits<int>::max();
        for (int k = 0; k < 8; ++k) {
          const int d = clamp255(t_base + kEacModifiers[table][k] * t_mult) - alpha16[p];
          if (d * d < be) be = d * d, bm = kEacModifiers[table][k];
        }
        s_m += bm, s_mm += bm * bm, s_v += alpha16[p], s_mv += bm * alpha16[p];
      }
      const double det = 16 * s_mm - s_m * s_m;
      if (det <= 0) break;
      const double mult_ls = (16 * s_mv - s_m * s_v) / det;
      const int m0 = std::clamp(static_cast<int>(mult_ls + 0.5), 1, 15);
      for (int mult = std::max(1, m0 - 1); mult <= std::min(15, m0 + 1); ++mult) {
        const int b0 = static_cast<int>((s_v - mult * s_m) / 16 + 0.5);
        for (int base = std::max(0, b0 - 1); base <= std::min(255, b0 + 1); ++base) tryFit(base, mult);
      }
    }
    if (t_err < best_err) best_err = t_err, best_base = t_base, best_mult = t_mult, best_table = table;
  }
  EacBlock b;
  b.set(EacBlock::kBase, static_cast<uint32_t>(best_base));
  b.set(EacBlock::kMultiplier, static_cast<uint32_t>(best_mult));
  b.set(EacBlock::kTable, static_cast<uint32_t>(best_table));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int a = alpha16[4 * y + x];
      uint32_t bk = kExactIndex;
      int be = std::numeric_limits<int>::max();
      for (uint32_t k = 0; k < 8; ++k) {
        const int d = clamp255(best_base + kEacModifiers[best_table][k] * best_mult) - a;
        if (d * d < be) be = d * d, bk = k;
      }
      b.setPixelIndex(x, y, bk);
    }
  return b;
}

}  // namespace tarvi::pvrtex
