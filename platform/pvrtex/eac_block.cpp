// EAC alpha block decoder and encoder: per modifier table, the multiplier that spans the block's range and
// base values around the one that centres it, with a wider window as the effort grows.
#include "platform/pvrtex/eac_block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "platform/pvrtex/detail/eac_search.h"

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TRV_NO_SIMD)
#include <immintrin.h>
#define TRV_EAC_WIDE 1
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

constexpr int clamp255(int v) {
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

// The block's 48 index bits: each texel on the first of the 8 values nearest to its alpha, texel (x, y) at
// bits 47-3i .. 45-3i, i = 4x + y.
uint64_t indexBits(const uint8_t* alpha16, int base, int mult, int table) {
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
  // The first nearest value's index: the number of values before it, counted while no value has hit.
  __m128i index = _mm_setzero_si128(), missed = _mm_set1_epi8(-1);
  for (int k = 0; k < 7; ++k) {
    missed = _mm_andnot_si128(_mm_cmpeq_epi8(distance[k], nearest), missed);
    index = _mm_sub_epi8(index, missed);
  }
  // Row-major to column-major (byte i = 4x + y): two rounds of interleaving the halves.
  index = _mm_unpacklo_epi8(index, _mm_srli_si128(index, 8));
  index = _mm_unpacklo_epi8(index, _mm_srli_si128(index, 8));
  // Neighbours joined, the earlier one above: 3-bit fields into 6 bits per 16-bit lane, 12 per 32-bit lane,
  // 24 per 64-bit lane.
  index =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(index, _mm_set1_epi16(0xFF)), 3), _mm_srli_epi16(index, 8));
  index = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(index, _mm_set1_epi32(0xFFFF)), 6),
                       _mm_srli_epi32(index, 16));
  index = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(index, _mm_set1_epi64x(0xFFFFFFFF)), 12),
                       _mm_srli_epi64(index, 32));
  const uint64_t early = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
  const uint64_t late = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(index, index)));
  return (early << 24) | late;
#else
  int values[8];
  modifiedValues(base, mult, table, values);
  EacBlock b;
  for (int p = 0; p < 16; ++p) {
    int best = std::numeric_limits<int>::max(), index = 0;
    for (int k = 0; k < 8; ++k) {
      const int d = values[k] - alpha16[p];
      if (d * d < best) best = d * d, index = k;
    }
    b.setPixelIndex(p % 4, p / 4, static_cast<uint32_t>(index));
  }
  return b.word;
#endif
}

// A table's lowest plus highest modifier (negative for every table).
constexpr std::array<int, 16> kMidpointTwice = [] {
  std::array<int, 16> m{};
  for (int t = 0; t < 16; ++t) m[t] = kEacModifiers[t][3] + kEacModifiers[t][7];
  return m;
}();

// Per block range (highest alpha minus lowest) and table, the multiplier that spans the range:
// round(range / span) clamped to 1-15, span being the table's highest minus lowest modifier. A range's 16
// multipliers are one 16-byte row.
struct alignas(16) SpanningMultipliers {
  uint8_t of[256][16];
};
constexpr SpanningMultipliers kSpanningMultiplier = [] {
  SpanningMultipliers m{};
  for (int t = 0; t < 16; ++t) {
    const int span = kEacModifiers[t][7] - kEacModifiers[t][3];
    for (int range = 0; range < 256; ++range)
      m.of[range][t] = static_cast<uint8_t>(std::clamp((range + span / 2) / span, 1, 15));
  }
  return m;
}();

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
// Table-major 16-bit rows for the all-tables fit: lane t of row k is table t's modifier k (tables 0-7 in
// half 0, 8-15 in half 1), and the same for the midpoints.
struct alignas(32) TableLanes {
  int16_t modifier[8][2][8];
  int16_t midpoint_twice[2][8];
};
constexpr TableLanes kTableLanes = [] {
  TableLanes l{};
  for (int t = 0; t < 16; ++t) {
    for (int k = 0; k < 8; ++k) l.modifier[k][t / 8][t % 8] = static_cast<int16_t>(kEacModifiers[t][k]);
    l.midpoint_twice[t / 8][t % 8] = static_cast<int16_t>(kMidpointTwice[t]);
  }
  return l;
}();

__m128i loadLanes(const int16_t* lanes) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
}

// The one fit per table of effort 1 for all 16 tables at once, a table per byte lane: each table's
// spanning multiplier and centring base (clamped to 255) and its 8 values (clamped by the unsigned pack);
// then, over the 8 texels of even index, the distance to the nearest value squared and summed per table in
// 32-bit lanes (pairs of texels through one multiply-add). Half the texels' error is a lower bound on the
// whole block's. Fills the tables' bounds and bases (their multipliers are kSpanningMultiplier's row).
void centredFitBounds(const uint8_t* alpha16, int lo, int hi, uint32_t* bounds, int16_t* bases) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mult8 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpanningMultiplier.of[hi - lo]));
  const __m128i mult[2] = {_mm_unpacklo_epi8(mult8, zero), _mm_unpackhi_epi8(mult8, zero)};
  const __m128i sum = _mm_set1_epi16(static_cast<int16_t>(lo + hi + 1)), top = _mm_set1_epi16(255);
  __m128i base[2];
  for (int h = 0; h < 2; ++h) {
    // lo + hi + 1 - midpoint_twice * mult is positive (every midpoint is negative): the shift halves it.
    const __m128i twice =
        _mm_sub_epi16(sum, _mm_mullo_epi16(loadLanes(kTableLanes.midpoint_twice[h]), mult[h]));
    base[h] = _mm_min_epi16(_mm_srai_epi16(twice, 1), top);
  }
  __m128i values[8];
  for (int k = 0; k < 8; ++k)
    values[k] = _mm_packus_epi16(
        _mm_add_epi16(base[0], _mm_mullo_epi16(loadLanes(kTableLanes.modifier[k][0]), mult[0])),
        _mm_add_epi16(base[1], _mm_mullo_epi16(loadLanes(kTableLanes.modifier[k][1]), mult[1])));
  auto nearest = [&](uint8_t alpha) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(alpha));
    auto distance = [&](__m128i v) { return _mm_or_si128(_mm_subs_epu8(a, v), _mm_subs_epu8(v, a)); };
    return _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(distance(values[0]), distance(values[1])),
                                     _mm_min_epu8(distance(values[2]), distance(values[3]))),
                        _mm_min_epu8(_mm_min_epu8(distance(values[4]), distance(values[5])),
                                     _mm_min_epu8(distance(values[6]), distance(values[7]))));
  };
  __m128i acc[4] = {zero, zero, zero, zero};  // tables 0-3, 4-7, 8-11, 12-15
  for (int p = 0; p < 16; p += 4) {
    const __m128i n0 = nearest(alpha16[p]), n1 = nearest(alpha16[p + 2]);
    const __m128i pairs[2] = {_mm_unpacklo_epi8(n0, n1), _mm_unpackhi_epi8(n0, n1)};
    for (int h = 0; h < 2; ++h) {
      const __m128i first = _mm_unpacklo_epi8(pairs[h], zero), second = _mm_unpackhi_epi8(pairs[h], zero);
      acc[2 * h] = _mm_add_epi32(acc[2 * h], _mm_madd_epi16(first, first));
      acc[2 * h + 1] = _mm_add_epi32(acc[2 * h + 1], _mm_madd_epi16(second, second));
    }
  }
  for (int q = 0; q < 4; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(bounds + 4 * q), acc[q]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bases), base[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bases + 8), base[1]);
}
#endif

#if defined(TRV_EAC_WIDE)
// Per texel pair (p, q), the shuffle that broadcasts texel p to the low 16 bytes and q to the high 16.
struct alignas(32) PairBroadcasts {
  uint8_t control[8][32];
};
constexpr PairBroadcasts kPairBroadcasts = [] {
  PairBroadcasts b{};
  for (int pair = 0; pair < 8; ++pair)
    for (int i = 0; i < 16; ++i)
      b.control[pair][i] = static_cast<uint8_t>(2 * pair),
      b.control[pair][16 + i] = static_cast<uint8_t>(2 * pair + 1);
  return b;
}();

// |a - v| per byte.
__attribute__((target("avx2"))) inline __m256i distanceWide(__m256i a, __m256i v) {
  return _mm256_or_si256(_mm256_subs_epu8(a, v), _mm256_subs_epu8(v, a));
}

// For texels 2 pair and 2 pair + 1 (low and high half) of alpha (the block in both halves), the distance
// to the nearest of the 8 values of each table.
__attribute__((target("avx2"))) inline __m256i nearestWide(__m256i alpha, const __m256i* values, int pair) {
  const __m256i a = _mm256_shuffle_epi8(
      alpha, _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairBroadcasts.control[pair])));
  return _mm256_min_epu8(
      _mm256_min_epu8(_mm256_min_epu8(distanceWide(a, values[0]), distanceWide(a, values[1])),
                      _mm256_min_epu8(distanceWide(a, values[2]), distanceWide(a, values[3]))),
      _mm256_min_epu8(_mm256_min_epu8(distanceWide(a, values[4]), distanceWide(a, values[5])),
                      _mm256_min_epu8(distanceWide(a, values[6]), distanceWide(a, values[7]))));
}

// The one fit per table of effort 1, for all 16 tables over all 16 texels at once (AVX2): as
// centredFitBounds, with every 16-byte row of values repeated in both halves of a 32-byte register and a
// pair of texels per register (texel 2i in the low half, 2i + 1 in the high one); four texels go through
// each multiply-add. Returns the first table of least error and sets *out_base to its base.
__attribute__((target("avx2"))) int centredFitWide(const uint8_t* alpha16, int lo, int hi, int* out_base) {
  const __m256i mult =
      _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(kSpanningMultiplier.of[hi - lo])));
  const __m256i twice = _mm256_sub_epi16(
      _mm256_set1_epi16(static_cast<int16_t>(lo + hi + 1)),
      _mm256_mullo_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTableLanes.midpoint_twice)),
                         mult));
  const __m256i base = _mm256_min_epi16(_mm256_srai_epi16(twice, 1), _mm256_set1_epi16(255));
  __m256i values[8];
  for (int k = 0; k < 8; ++k) {
    const __m256i wide = _mm256_add_epi16(
        base, _mm256_mullo_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTableLanes.modifier[k])),
                                 mult));
    // Pack (tables 0-7 twice in the low half, 8-15 twice in the high one), then quarters 0, 2, 0, 2.
    values[k] = _mm256_permute4x64_epi64(_mm256_packus_epi16(wide, wide), 0x88);
  }
  const __m256i alpha =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16)));
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[4] = {zero, zero, zero, zero};  // tables 0-3, 4-7, 8-11, 12-15
  for (int pair = 0; pair < 8; pair += 2) {
    const __m256i n0 = nearestWide(alpha, values, pair), n1 = nearestWide(alpha, values, pair + 1);
    const __m256i halves[2] = {_mm256_unpacklo_epi8(n0, n1), _mm256_unpackhi_epi8(n0, n1)};
    for (int h = 0; h < 2; ++h) {
      const __m256i first = _mm256_unpacklo_epi8(halves[h], zero),
                    second = _mm256_unpackhi_epi8(halves[h], zero);
      acc[2 * h] = _mm256_add_epi32(acc[2 * h], _mm256_madd_epi16(first, first));
      acc[2 * h + 1] = _mm256_add_epi32(acc[2 * h + 1], _mm256_madd_epi16(second, second));
    }
  }
  // The first table of least error: the least total broadcast, then the lowest lane equal to it.
  __m128i totals[4];
  for (int q = 0; q < 4; ++q)
    totals[q] = _mm_add_epi32(_mm256_castsi256_si128(acc[q]), _mm256_extracti128_si256(acc[q], 1));
  __m128i least = _mm_min_epu32(_mm_min_epu32(totals[0], totals[1]), _mm_min_epu32(totals[2], totals[3]));
  least = _mm_min_epu32(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
  least = _mm_min_epu32(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
  unsigned equal = 0;
  for (int q = 0; q < 4; ++q)
    equal |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(totals[q], least))))
             << (4 * q);
  const int table = __builtin_ctz(equal);
  alignas(32) int16_t base16[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(base16), base);
  *out_base = base16[table];
  return table;
}

bool processorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::atomic<bool> g_use_wide{true};

// The least and greatest of the 16 values.
void blockRange(const uint8_t* alpha16, int* lo, int* hi) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  __m128i least = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha16)), most = least;
  least = _mm_min_epu8(least, _mm_srli_si128(least, 8)), most = _mm_max_epu8(most, _mm_srli_si128(most, 8));
  least = _mm_min_epu8(least, _mm_srli_si128(least, 4)), most = _mm_max_epu8(most, _mm_srli_si128(most, 4));
  least = _mm_min_epu8(least, _mm_srli_si128(least, 2)), most = _mm_max_epu8(most, _mm_srli_si128(most, 2));
  least = _mm_min_epu8(least, _mm_srli_si128(least, 1)), most = _mm_max_epu8(most, _mm_srli_si128(most, 1));
  *lo = _mm_cvtsi128_si32(least) & 0xFF, *hi = _mm_cvtsi128_si32(most) & 0xFF;
#else
  const auto [lo_it, hi_it] = std::minmax_element(alpha16, alpha16 + 16);
  *lo = *lo_it, *hi = *hi_it;
#endif
}

// The block of one value v at every effort: base v, multiplier 1, the zero-modifier table, each texel on
// the first of its values equal to v.
constexpr std::array<uint64_t, 256> kFlatBlocks = [] {
  std::array<uint64_t, 256> words{};
  for (int v = 0; v < 256; ++v) {
    int index = 0;
    while (clamp255(v + kEacModifiers[kExactTable][index]) != v) ++index;
    EacBlock b;
    b.set(EacBlock::kBase, static_cast<uint32_t>(v));
    b.set(EacBlock::kMultiplier, 1);
    b.set(EacBlock::kTable, kExactTable);
    for (int i = 0; i < 16; ++i) b.setPixelIndex(i / 4, i % 4, static_cast<uint32_t>(index));
    words[v] = b.word;
  }
  return words;
}();

EacBlock finishBlock(const uint8_t* alpha16, int base, int mult, int table) {
  EacBlock b;
  b.set(EacBlock::kBase, static_cast<uint32_t>(base));
  b.set(EacBlock::kMultiplier, static_cast<uint32_t>(mult));
  b.set(EacBlock::kTable, static_cast<uint32_t>(table));
  b.word |= indexBits(alpha16, base, mult, table);
  return b;
}

}  // namespace

EacBlock EacBlock::fromBytes(const uint8_t* in8) {
  return EacBlock{loadBigEndian64(in8)};
}

void EacBlock::toBytes(uint8_t* out8) const {
  storeBigEndian64(word, out8);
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
  int lo = 0, hi = 0;
  blockRange(alpha16, &lo, &hi);
  if (lo == hi) return EacBlock{kFlatBlocks[lo]};
  int best_base = lo, best_mult = 1, best_table = kExactTable;
  uint32_t best_err = std::numeric_limits<uint32_t>::max();
  if (effort <= 1) {
    // One fit per table: the multiplier that spans the block's range and the base that centres it, as
    // below with no window and no refinement, from the table of spanning multipliers.
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#if defined(TRV_EAC_WIDE)
    if (processorHasAvx2() && g_use_wide.load(std::memory_order_relaxed)) {
      int base = 0;
      const int table = centredFitWide(alpha16, lo, hi, &base);
      return finishBlock(alpha16, base, kSpanningMultiplier.of[hi - lo][table], table);
    }
#endif
    // The table of least bound first, then every table whose bound leaves it a chance: any other cannot
    // give less error, nor the same error at a lower table. The winner is the search's, the first table of
    // least error.
    uint32_t bounds[16];
    int16_t bases[16];
    centredFitBounds(alpha16, lo, hi, bounds, bases);
    const uint8_t* mults = kSpanningMultiplier.of[hi - lo];
    int first = 0;
    for (int table = 1; table < 16; ++table)
      if (bounds[table] < bounds[first]) first = table;
    auto consider = [&](int table) {
      const uint32_t err = eacError(alpha16, bases[table], mults[table], table, best_err);
      if (err < best_err || (err == best_err && table < best_table))
        best_err = err, best_base = bases[table], best_mult = mults[table], best_table = table;
    };
    consider(first);
    for (int table = 0; table < 16; ++table)
      if (table != first && (bounds[table] < best_err || (bounds[table] == best_err && table < best_table)))
        consider(table);
#else
    for (int table = 0; table < 16 && best_err > 0; ++table) {
      const int mult = kSpanningMultiplier.of[hi - lo][table];
      const int base = clamp255(((lo + hi) - kMidpointTwice[table] * mult + 1) / 2);
      const uint32_t err = eacError(alpha16, base, mult, table, best_err);
      if (err < best_err) best_err = err, best_base = base, best_mult = mult, best_table = table;
    }
#endif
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
    const int mult0 = kSpanningMultiplier.of[hi - lo][table];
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

namespace detail {

bool wideEacSearchAvailable() {
#if defined(TRV_EAC_WIDE)
  return processorHasAvx2();
#else
  return false;
#endif
}

bool useWideEacSearch(bool use) {
  return g_use_wide.exchange(use);
}

}  // namespace detail

}  // namespace tarvi::pvrtex
