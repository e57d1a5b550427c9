// A plain EAC encoder at effort 1, kept as the oracle of the fast one (tests) and as the comparison for
// its speed (benchmarks): per table, the multiplier nearest to the block's range over the table's span
// (1-15) and the base that centres the block; each texel takes its first nearest value, and the first table
// of least squared error wins. A block of one value is the zero-modifier table's exact block.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/pvrtex/eac_block.h"

namespace tarvi::pvrtex::testing {

inline EacBlock referenceEacEffortOne(const uint8_t* alpha16) {
  const int lo = *std::min_element(alpha16, alpha16 + 16), hi = *std::max_element(alpha16, alpha16 + 16);
  int best_base = lo, best_mult = 1, best_table = 13;
  uint32_t best_err = lo == hi ? 0 : UINT32_MAX;
  int values[8];
  auto setValues = [&](int base, int mult, int table) {
    for (int k = 0; k < 8; ++k) values[k] = std::clamp(base + kEacModifiers[table][k] * mult, 0, 255);
  };
  // Index of the first value nearest to a, and its squared distance.
  auto nearest = [&](int a, uint32_t* squared) {
    int best = 0;
    for (int k = 1; k < 8; ++k)
      if ((values[k] - a) * (values[k] - a) < (values[best] - a) * (values[best] - a)) best = k;
    *squared = static_cast<uint32_t>((values[best] - a) * (values[best] - a));
    return best;
  };
  for (int table = 0; table < 16 && best_err > 0; ++table) {
    const int mn = kEacModifiers[table][3], mx = kEacModifiers[table][7], span = mx - mn;
    const int mult = std::clamp((hi - lo + span / 2) / span, 1, 15);
    const int base = std::clamp(((lo + hi) - (mn + mx) * mult + 1) / 2, 0, 255);
    setValues(base, mult, table);
    uint32_t err = 0, squared = 0;
    for (int p = 0; p < 16; ++p) nearest(alpha16[p], &squared), err += squared;
    if (err < best_err) best_err = err, best_base = base, best_mult = mult, best_table = table;
  }
  EacBlock b;
  b.set(EacBlock::kBase, static_cast<uint32_t>(best_base));
  b.set(EacBlock::kMultiplier, static_cast<uint32_t>(best_mult));
  b.set(EacBlock::kTable, static_cast<uint32_t>(best_table));
  setValues(best_base, best_mult, best_table);
  uint32_t squared = 0;
  for (int p = 0; p < 16; ++p)
    b.setPixelIndex(p % 4, p / 4, static_cast<uint32_t>(nearest(alpha16[p], &squared)));
  return b;
}

}  // namespace tarvi::pvrtex::testing
