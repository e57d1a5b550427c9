// EAC alpha block decoder and encoder: per modifier table, the multiplier that spans the block's range and
// base values around the one that centres it, with a wider window as the effort grows.
#include "platform/pvrtex/eac_block.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tarvi::pvrtex {

const int kEacModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

namespace {

constexpr int kExactTable = 13;  // the table holding a zero modifier

int clamp255(int v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// The 8 values (base, multiplier, table) can give.
void modifiedValues(int base, int mult, int table, int* values) {
  for (int k = 0; k < 8; ++k) values[k] = clamp255(base + kEacModifiers[table][k] * mult);
}

// Squared error of (base, multiplier, table) over the block. Once it reaches limit, any total at or past
// limit may be returned (the plain form stops there, the SSE2 form sums every texel): callers only ask
// whether it is below limit, and below limit both forms give the exact total.
uint32_t eacError(const uint8_t* alpha16, int base, int mult, int table, uint32_t limit) {
  int values[8];
  modifiedValues(base, mult, table, values);
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // The 16 texels as bytes: |value - alpha| from two saturating differences, the least over the 8 values,
  // then the squares summed in 32-bit lanes (each square at most 255^2).
  (void)limit;
  const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16));
  __m128i nearest = _mm_set1_epi8(static_cast<char>(0xFF));
  for (int k = 0; k < 8; ++k) {
    const __m128i value = _mm_set1_epi8(static_cast<char>(values[k]));
    const __m128i distance = _mm_or_si128(_mm_subs_epu8(alpha, value), _mm_subs_epu8(value, alpha));
    nearest = _mm_min_epu8(nearest, distance);
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(nearest, zero), high = _mm_unpackhi_epi8(nearest, zero);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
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
#endif
}

// Each texel's index (row-major): the first of the 8 values nearest to its alpha.
void nearestIndices(const uint8_t* alpha16, int base, int mult, int table, uint8_t* out16) {
  int values[8];
  modifiedValues(base, mult, table, values);
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16));
  __m128i distance[8];
  __m128i nearest = _mm_set1_epi8(static_cast<char>(0xFF));
  for (int k = 0; k < 8; ++k) {
    const __m128i value = _mm_set1_epi8(static_cast<char>(values[k]));
    distance[k] = _mm_or_si128(_mm_subs_epu8(alpha, value), _mm_subs_epu8(value, alpha));
    nearest = _mm_min_epu8(nearest, distance[k]);
  }
  // From the last value to the first, so that the first nearest one is written last.
  __m128i index = _mm_setzero_si128();
  for (int k = 7; k >= 0; --k) {
    const __m128i hit = _mm_cmpeq_epi8(distance[k], nearest);
    index =
        _mm_or_si128(_mm_andnot_si128(hit, index), _mm_and_si128(hit, _mm_set1_epi8(static_cast<char>(k))));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out16), index);
#else
  for (int p = 0; p < 16; ++p) {
    int best = std::numeric_limits<int>::max();
    for (int k = 0; k < 8; ++k) {
      const int d = values[k] - alpha16[p];
      if (d * d < best) best = d * d, out16[p] = static_cast<uint8_t>(k);
    }
  }
#endif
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
  uint8_t indices[16];
  nearestIndices(alpha16, best_base, best_mult, best_table, indices);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.setPixelIndex(x, y, indices[4 * y + x]);
  return b;
}

}  // namespace tarvi::pvrtex
