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
  alignas(16) int16_t cols[2][8], quads[4][8], rows[4][8];
  const __m128i top_l = _mm_add_epi16(left[0], left[1]), top_r = _mm_add_epi16(right[0], right[1]);
  const __m128i bottom_l = _mm_add_epi16(left[2], left[3]), bottom_r = _mm_add_epi16(right[2], right[3]);
  _mm_store_si128(reinterpret_cast<__m128i*>(cols[0]), _mm_add_epi16(top_l, bottom_l));
  _mm_store_si128(reinterpret_cast<__m128i*>(cols[1]), _mm_add_epi16(top_r, bottom_r));
  const __m128i q[4] = {top_l, top_r, bottom_l, bottom_r};
  for (int i = 0; i < 4; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(quads[i]), q[i]);
  for (int y = 0; y < 4; ++y)
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[y]), _mm_add_epi16(left[y], right[y]));
  BlockStats st;
  const uint32_t lo_word = static_cast<uint32_t>(_mm_cvtsi128_si32(lo));
  const uint32_t hi_word = static_cast<uint32_t>(_mm_cvtsi128_si32(hi));
  int residual = 80 * _mm_cvtsi128_si32(squares);
  for (int ch = 0; ch < 3; ++ch) {
    st.lo[ch] = static_cast<int>((lo_word >> (8 * ch)) & 0xFF);
    st.hi[ch] = static_cast<int>((hi_word >> (8 * ch)) & 0xFF);
    for (int i = 0; i < 4; ++i) st.quad[i][ch] = quads[i][ch] + quads[i][ch + 4];
    const int c0 = cols[0][ch], c1 = cols[0][ch + 4], c2 = cols[1][ch], c3 = cols[1][ch + 4];
    int r[4];
    for (int y = 0; y < 4; ++y) r[y] = rows[y][ch] + rows[y][ch + 4];
    const int sum = c0 + c1 + c2 + c3;
    const int sx = 3 * (c3 - c0) + c2 - c1, sy = 3 * (r[3] - r[0]) + r[2] - r[1];
    st.plane[ch][0] = sum, st.plane[ch][1] = sx, st.plane[ch][2] = sy;
    residual -= 5 * sum * sum + sx * sx + sy * sy;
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
