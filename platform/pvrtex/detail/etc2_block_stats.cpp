// Block statistics of the ETC2 fast path: an SSE2 pass and the plain one it must equal.
#include "platform/pvrtex/detail/etc2_block_stats.h"

#include <algorithm>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tarvi::pvrtex::detail {

BlockStats blockStatsPortable(const uint8_t* rgba64) {
  BlockStats st{};
  int squares = 0, cols[4][3] = {}, rows[4][3] = {};
  for (int ch = 0; ch < 3; ++ch) st.lo[ch] = 255, st.hi[ch] = 0;
  for (int p = 0; p < 16; ++p)
    for (int ch = 0; ch < 3; ++ch) {
      const int v = rgba64[4 * p + ch];
      st.lo[ch] = std::min(st.lo[ch], v);
      st.hi[ch] = std::max(st.hi[ch], v);
      st.quad[((p >> 3) << 1) | ((p >> 1) & 1)][ch] += v;
      squares += v * v;
      cols[p & 3][ch] += v;
      rows[p >> 2][ch] += v;
    }
  int residual = 80 * squares;
  for (int ch = 0; ch < 3; ++ch) {
    const int sum = cols[0][ch] + cols[1][ch] + cols[2][ch] + cols[3][ch];
    const int sx = 3 * (cols[3][ch] - cols[0][ch]) + cols[2][ch] - cols[1][ch];
    const int sy = 3 * (rows[3][ch] - rows[0][ch]) + rows[2][ch] - rows[1][ch];
    st.plane[ch][0] = sum, st.plane[ch][1] = sx, st.plane[ch][2] = sy;
    residual -= 5 * sum * sum + sx * sx + sy * sy;
  }
  st.plane_residual80 = residual;
  return st;
}

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
namespace {

// The same statistics with SSE2: each row of four texels is one vector; texels widen to 16 bits.
BlockStats blockStatsSse2(const uint8_t* rgba64) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rgb_mask = _mm_set1_epi32(0x00FFFFFF);
  __m128i row_bytes[4], lo = _mm_set1_epi8(-1), hi = zero;
  __m128i left[4], right[4], squares = zero;
  for (int y = 0; y < 4; ++y) {
    row_bytes[y] =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba64 + 16 * y)), rgb_mask);
    lo = _mm_min_epu8(lo, row_bytes[y]);
    hi = _mm_max_epu8(hi, row_bytes[y]);
    left[y] = _mm_unpacklo_epi8(row_bytes[y], zero);   // texels x = 0, 1 as 16-bit RGBA
    right[y] = _mm_unpackhi_epi8(row_bytes[y], zero);  // texels x = 2, 3
    squares = _mm_add_epi32(
        squares, _mm_add_epi32(_mm_madd_epi16(left[y], left[y]), _mm_madd_epi16(right[y], right[y])));
  }
  // Fold the four texels of the range vectors onto the first.
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
  squares = _mm_add_epi32(squares, _mm_srli_si128(squares, 8));
  squares = _mm_add_epi32(squares, _mm_srli_si128(squares, 4));
  // Texel pairs fold onto lanes 0..2 (the pair's sum): v + v >> 64.
  auto fold = [](__m128i v) { return _mm_add_epi16(v, _mm_srli_si128(v, 8)); };
  const __m128i top_l = _mm_add_epi16(left[0], left[1]), top_r = _mm_add_epi16(right[0], right[1]);
  const __m128i bottom_l = _mm_add_epi16(left[2], left[3]), bottom_r = _mm_add_epi16(right[2], right[3]);
  // Columns: cols_l holds x = 0 | x = 1, cols_r x = 2 | x = 3; each column sum is at most 1020.
  const __m128i cols_l = _mm_add_epi16(top_l, bottom_l), cols_r = _mm_add_epi16(top_r, bottom_r);
  const __m128i c0 = cols_l, c1 = _mm_srli_si128(cols_l, 8), c2 = cols_r, c3 = _mm_srli_si128(cols_r, 8);
  __m128i r[4];
  for (int y = 0; y < 4; ++y) r[y] = fold(_mm_add_epi16(left[y], right[y]));
  auto weighted = [](__m128i a0, __m128i a1, __m128i a2, __m128i a3) {  // 3 (a3 - a0) + a2 - a1
    const __m128i outer = _mm_sub_epi16(a3, a0);
    return _mm_add_epi16(_mm_add_epi16(outer, _mm_add_epi16(outer, outer)), _mm_sub_epi16(a2, a1));
  };
  // Lanes 0..2 of each: the channels' sum (at most 4080), X and Y (each within +-4080).
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(c0, c1), _mm_add_epi16(c2, c3));
  const __m128i sx = weighted(c0, c1, c2, c3), sy = weighted(r[0], r[1], r[2], r[3]);
  alignas(16) int16_t quads[4][8], plane[3][8];
  const __m128i q[4] = {top_l, top_r, bottom_l, bottom_r};
  for (int i = 0; i < 4; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(quads[i]), fold(q[i]));
  _mm_store_si128(reinterpret_cast<__m128i*>(plane[0]), sum);
  _mm_store_si128(reinterpret_cast<__m128i*>(plane[1]), sx);
  _mm_store_si128(reinterpret_cast<__m128i*>(plane[2]), sy);
  BlockStats st;
  const uint32_t lo_word = static_cast<uint32_t>(_mm_cvtsi128_si32(lo));
  const uint32_t hi_word = static_cast<uint32_t>(_mm_cvtsi128_si32(hi));
  int residual = 80 * _mm_cvtsi128_si32(squares);
  for (int ch = 0; ch < 3; ++ch) {
    st.lo[ch] = static_cast<int>((lo_word >> (8 * ch)) & 0xFF);
    st.hi[ch] = static_cast<int>((hi_word >> (8 * ch)) & 0xFF);
    for (int i = 0; i < 4; ++i) st.quad[i][ch] = quads[i][ch];
    const int s = plane[0][ch], x = plane[1][ch], y = plane[2][ch];
    st.plane[ch][0] = s, st.plane[ch][1] = x, st.plane[ch][2] = y;
    residual -= 5 * s * s + x * x + y * y;
  }
  st.plane_residual80 = residual;
  return st;
}

}  // namespace
#endif

BlockStats blockStats(const uint8_t* rgba64) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  return blockStatsSse2(rgba64);
#else
  return blockStatsPortable(rgba64);
#endif
}

}  // namespace tarvi::pvrtex::detail
