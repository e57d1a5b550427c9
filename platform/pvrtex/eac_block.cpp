// EAC alpha block decoder and encoder: per modifier table, the multiplier that spans the block's range and
// base values around the one that centres it, with a wider window as the effort grows.
#include "platform/pvrtex/eac_block.h"

#include <algorithm>
#include <array>
#include <limits>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tarvi::pvrtex {

constexpr int kEacModifiers[16][8] = {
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

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// The modifier tables as 16-bit lanes, one row per 16-byte load.
struct alignas(16) Modifiers16 {
  int16_t row[16][8];
};
constexpr Modifiers16 kModifiers16 = [] {
  Modifiers16 m{};
  for (int t = 0; t < 16; ++t)
    for (int k = 0; k < 8; ++k) m.row[t][k] = static_cast<int16_t>(kEacModifiers[t][k]);
  return m;
}();

// The 8 values (base, multiplier, table) can give, as bytes in two registers: base + modifier * mult in
// 16-bit lanes (-225 to 465), clamped to 0-255 by the unsigned pack, then each byte repeated four times:
// values 0-3 in *first and 4-7 in *last, 32 bits each. Value k is then one shuffle away.
void modifiedValues(int base, int mult, int table, __m128i* first, __m128i* last) {
  const __m128i mods = _mm_load_si128(reinterpret_cast<const __m128i*>(kModifiers16.row[table]));
  const __m128i wide = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)),
                                     _mm_mullo_epi16(mods, _mm_set1_epi16(static_cast<int16_t>(mult))));
  const __m128i bytes = _mm_packus_epi16(wide, wide);     // v0..v7 twice
  const __m128i pairs = _mm_unpacklo_epi8(bytes, bytes);  // v0 v0 v1 v1 .. v7 v7
  *first = _mm_unpacklo_epi16(pairs, pairs);
  *last = _mm_unpackhi_epi16(pairs, pairs);
}

// |alpha - value| per byte, value being the 32-bit lane `lane` of quad broadcast.
template <int lane>
__m128i distanceTo(__m128i alpha, __m128i quad) {
  const __m128i value = _mm_shuffle_epi32(quad, lane * 0x55);
  return _mm_or_si128(_mm_subs_epu8(alpha, value), _mm_subs_epu8(value, alpha));
}
#else
// The 8 values (base, multiplier, table) can give.
void modifiedValues(int base, int mult, int table, int* values) {
  for (int k = 0; k < 8; ++k) values[k] = clamp255(base + kEacModifiers[table][k] * mult);
}
#endif

// Squared error of (base, multiplier, table) over the block. Once it reaches limit, any total at or past
// limit may be returned (the plain form stops there, the SSE2 form sums every texel): callers only ask
// whether it is below limit, and below limit both forms give the exact total.
uint32_t eacError(const uint8_t* alpha16, int base, int mult, int table, uint32_t limit) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // The 16 texels as bytes: |value - alpha| from two saturating differences, the least over the 8 values,
  // then the squares summed in 32-bit lanes (each square at most 255^2).
  (void)limit;
  __m128i first, last;
  modifiedValues(base, mult, table, &first, &last);
  const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16));
  const __m128i nearest =
      _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(distanceTo<0>(alpha, first), distanceTo<1>(alpha, first)),
                                _mm_min_epu8(distanceTo<2>(alpha, first), distanceTo<3>(alpha, first))),
                   _mm_min_epu8(_mm_min_epu8(distanceTo<0>(alpha, last), distanceTo<1>(alpha, last)),
                                _mm_min_epu8(distanceTo<2>(alpha, last), distanceTo<3>(alpha, last))));
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(nearest, zero), high = _mm_unpackhi_epi8(nearest, zero);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
  int values[8];
  modifiedValues(base, mult, table, values);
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
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  __m128i first, last;
  modifiedValues(base, mult, table, &first, &last);
  const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16));
  const __m128i distance[8] = {distanceTo<0>(alpha, first), distanceTo<1>(alpha, first),
                               distanceTo<2>(alpha, first), distanceTo<3>(alpha, first),
                               distanceTo<0>(alpha, last),  distanceTo<1>(alpha, last),
                               distanceTo<2>(alpha, last),  distanceTo<3>(alpha, last)};
  __m128i nearest = distance[0];
  for (int k = 1; k < 8; ++k) nearest = _mm_min_epu8(nearest, distance[k]);
  // From the last value to the first, so that the first nearest one is written last.
  __m128i index = _mm_setzero_si128();
  for (int k = 7; k >= 0; --k) {
    const __m128i hit = _mm_cmpeq_epi8(distance[k], nearest);
    index =
        _mm_or_si128(_mm_andnot_si128(hit, index), _mm_and_si128(hit, _mm_set1_epi8(static_cast<char>(k))));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out16), index);
#else
  int values[8];
  modifiedValues(base, mult, table, values);
  for (int p = 0; p < 16; ++p) {
    int best = std::numeric_limits<int>::max();
    for (int k = 0; k < 8; ++k) {
      const int d = values[k] - alpha16[p];
      if (d * d < best) best = d * d, out16[p] = static_cast<uint8_t>(k);
    }
  }
#endif
}

// A table's lowest plus highest modifier (negative for every table).
constexpr std::array<int, 16> kMidpointTwice = [] {
  std::array<int, 16> m{};
  for (int t = 0; t < 16; ++t) m[t] = kEacModifiers[t][3] + kEacModifiers[t][7];
  return m;
}();

// Per table and block range (highest alpha minus lowest), the multiplier that spans the range:
// round(range / span) clamped to 1-15, span being the table's highest minus lowest modifier.
struct SpanningMultipliers {
  uint8_t of[16][256];
};
constexpr SpanningMultipliers kSpanningMultiplier = [] {
  SpanningMultipliers m{};
  for (int t = 0; t < 16; ++t) {
    const int span = kEacModifiers[t][7] - kEacModifiers[t][3];
    for (int range = 0; range < 256; ++range)
      m.of[t][range] = static_cast<uint8_t>(std::clamp((range + span / 2) / span, 1, 15));
  }
  return m;
}();

EacBlock finishBlock(const uint8_t* alpha16, int base, int mult, int table) {
  EacBlock b;
  b.set(EacBlock::kBase, static_cast<uint32_t>(base));
  b.set(EacBlock::kMultiplier, static_cast<uint32_t>(mult));
  b.set(EacBlock::kTable, static_cast<uint32_t>(table));
  uint8_t indices[16];
  nearestIndices(alpha16, base, mult, table, indices);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.setPixelIndex(x, y, indices[4 * y + x]);
  return b;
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
  if (effort <= 1) {
    // One fit per table: the multiplier that spans the block's range and the base that centres it, as
    // below with no window and no refinement, from the table of spanning multipliers.
    const int range = hi - lo;
    for (int table = 0; table < 16 && best_err > 0; ++table) {
      const int mult = kSpanningMultiplier.of[table][range];
      const int base = clamp255(((lo + hi) - kMidpointTwice[table] * mult + 1) / 2);
      const uint32_t err = eacError(alpha16, base, mult, table, best_err);
      if (err < best_err) best_err = err, best_base = base, best_mult = mult, best_table = table;
    }
    return finishBlock(alpha16, best_base, best_mult, best_table);
  }
  const int mult_radius = effort >= 3 ? 2 : (effort >= 2 ? 1 : 0);
  const int base_radius = effort >= 4 ? 4 : (effort >= 3 ? 2 : (effort >= 2 ? 1 : 0));
  const int refinements = effort >= 4 ? 2 : (effort >= 3 ? 1 : 0);
  for (int table = 0; table < 16 && best_err > 0; ++table) {
    int t_base = 0, t_mult = 1;
    uint32_t t_err = std::numeric_limits<uint32_t>::max();
    auto tryFit = [&](int base, int mult) {
      const uint32_t err = eacError(alpha16, base, mult, table, t_err);
      if (err < t_err) t_err = err, t_base = base, t_mult = mult;
    };
    // The multiplier that spans the block's range, and the base that puts the block's midpoint at the
    // table's midpoint.
    const int mult0 = kSpanningMultiplier.of[table][hi - lo];
    for (int mult = std::max(1, mult0 - mult_radius); mult <= std::min(15, mult0 + mult_radius); ++mult) {
      const int centre = clamp255(((lo + hi) - kMidpointTwice[table] * mult + 1) / 2);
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
  return finishBlock(alpha16, best_base, best_mult, best_table);
}

}  // namespace tarvi::pvrtex
