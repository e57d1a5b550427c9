// Four quaternions at a time, component-major in SSE2 lanes, with the float operations of the one-at-a-time
// forms in the same order so that results are the same bits. Internal to the animation library's vector
// paths (frame-set decoding and the blend kernels); only included where TRV_NO_SIMD is not defined and
// SSE2 is available.
#pragma once

#include <cmath>

#include <emmintrin.h>

namespace tarvi::detail {

// yes where the mask's lanes are all ones, no where they are zero.
inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128i SelectInt(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Four rotations from p[l] towards q[l] by x[l] (lanes of component-major vectors) along the shorter arc:
// p negated when the dot is negative, sines (the library's, per lane) when the dot is below 0.999, else
// the linear weights; r = q × wq + p × wp, not normalised. p is left negated where it was flipped.
[[gnu::always_inline]] inline void SlerpFour(__m128 r[4], __m128 p[4], const __m128 nq[4], __m128 x) {
  __m128 d = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(p[0], nq[0]), _mm_mul_ps(p[1], nq[1])), _mm_mul_ps(p[2], nq[2])),
      _mm_mul_ps(p[3], nq[3]));
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 negative = _mm_cmplt_ps(d, _mm_setzero_ps());
  const __m128 flip = _mm_and_ps(negative, sign);
  for (int k = 0; k < 4; ++k) p[k] = _mm_xor_ps(p[k], flip);
  d = _mm_xor_ps(d, flip);
  __m128 wp = _mm_sub_ps(_mm_set1_ps(1.0f), x), wn = x;
  const int arcs = _mm_movemask_ps(_mm_cmplt_ps(d, _mm_set1_ps(0.999f)));
  if (arcs != 0) {
    alignas(16) float dl[4], xl[4], wpl[4], wnl[4];
    _mm_store_ps(dl, d);
    _mm_store_ps(xl, x);
    _mm_store_ps(wpl, wp);
    _mm_store_ps(wnl, wn);
    for (int l = 0; l < 4; ++l) {
      if ((arcs >> l & 1) == 0) continue;
      const float theta = std::acos(dl[l]);
      const float s = std::sin(theta);
      wpl[l] = std::sin((1.0f - xl[l]) * theta) / s;
      wnl[l] = std::sin(xl[l] * theta) / s;
    }
    wp = _mm_load_ps(wpl);
    wn = _mm_load_ps(wnl);
  }
  for (int k = 0; k < 4; ++k) r[k] = _mm_add_ps(_mm_mul_ps(nq[k], wn), _mm_mul_ps(p[k], wp));
}

}  // namespace tarvi::detail
