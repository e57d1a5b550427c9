// Blend tree evaluation: tree checks, post-order flattening, the three-stage op pipeline and the blend
// kernels.
#include "animation/blend_tree.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "animation/animation_block.h"
#include "animation/detail/blend_tree_scalar.h"
#include "animation/frame_set_decoder.h"
#include "base/engine_log.h"

#if !defined(TRV_NO_SIMD) && defined(__SSE2__)
// With SSE2 available and TRV_NO_SIMD left undefined, BlendJointsLinear takes joints four at a
// time through BlendFourJointsLinear, and detail::BlendKernelsUseSimd reports 1.
#define TRV_BLEND_KERNELS_SSE 1
#include <emmintrin.h>

#include "animation/detail/quat_lanes.h"
#else
// Without SSE2, BlendJointsLinear is exactly the scalar loop in detail::BlendJointsLinearScalar.
#define TRV_BLEND_KERNELS_SSE 0
#endif

namespace tarvi {

namespace {

// The reciprocal of 255, to single precision. It turns a weight byte of 0 to 255 into a float from
// 0 to about 1.
constexpr float kInverse255 = 0.003921569f;
// Above this cosine the angle is so small that sin(theta) in Slerp's denominator nears zero, so
// Slerp switches to the linear weights 1 - t and t.
constexpr float kSlerpLinearDot = 0.999f;

// ---- kernels ----

uint32_t WeightOf(const uint8_t* weights, uint32_t i) {
  // A pose without a weight array counts every joint or channel as fully weighted, so each index
  // reads as 255.
  return weights != nullptr ? weights[i] : 255u;
}

// A null output array means the result keeps no weights, so the write is dropped.
void PutWeight(uint8_t* weights, uint32_t i, uint32_t w) {
  if (weights != nullptr) weights[i] = static_cast<uint8_t>(w);
}

// A weight byte from a blended weight in 0-1: rounded, clamped to 0-255 (NaN as 0).
uint32_t WeightByte(float blended) {
  // Worked through: blended 0.5 gives v = 128.0 and the byte 128; blended 1.0 gives 255.5 and is
  // capped at 255; a negative blend gives v <= 0 and the byte 0. NaN fails the test v > 0 and also
  // gives 0.
  const float v = blended * 255.0f + 0.5f;
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// The rotation, translation x y z and the four scale floats; the fourth translation float stays.
void CopyJoint(Joint* out, const Joint& in) {
  out->rotation = in.rotation;
  // Only three translation floats are copied, so the fourth float of out[i].translation keeps its
  // value. The four-lane kernel keeps it the same way.
  for (int i = 0; i < 3; ++i) out->translation[i] = in.translation[i];
  out->scale = in.scale;
}

// From `from` towards `to` by t along the shorter arc: sines when the dot is below 0.999, else the linear
// weights; not normalised.
Quat Slerp(const Quat& from, const Quat& to, float t) {
  // The copy lets the start quaternion be negated without touching `from`.
  Quat a = from;
  float d = a[0] * to[0] + a[1] * to[1] + a[2] * to[2] + a[3] * to[3];
  // q and -q are the same rotation. A negative dot means the arc is the long one, so the start is
  // flipped, e.g. d = -0.5 becomes 0.5 with `a` negated.
  if (d < 0.0f) {
    for (int i = 0; i < 4; ++i) a[i] = -a[i];
    d = -d;
  }
  float wa, wb;
  // Spherical weights: t = 0 gives wb = 0 and wa = 1, the start; t = 1 gives wb =
  // sin(theta)/sin(theta) = 1 and wa = 0, the target.
  if (d < kSlerpLinearDot) {
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    wb = std::sin(t * theta) / s;
    wa = std::sin((1.0f - t) * theta) / s;
  } else {
    // For nearly equal quaternions the straight blend is used, so the result can be slightly
    // shorter than unit length.
    wb = t;
    wa = 1.0f - t;
  }
  Quat r;
  for (int i = 0; i < 4; ++i) r[i] = to[i] * wb + a[i] * wa;
  return r;
}

// The Hamilton product p·q, with x y z in elements 0 to 2 and the scalar part in element 3.
Quat Hamilton(const Quat& p, const Quat& q) {
  return Quat(p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1],
              p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0],
              p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3],
              p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2]);
}

// e of the linear kernels: how far towards the second value, from the two weights and the factor.
float LinearAmount(float a, float b, float factor) {
  // Callers pass only nonzero a and b, so neither division is by zero. Equal weights give e =
  // factor. With a = 0.5, b = 1 and factor 0.5: (1 - 0.5 + 0.25) / 1 = 0.75. With a = 1, b = 0.5:
  // 0.5 × 0.5 / 1 = 0.25. The more weighted side pulls the result towards itself.
  return b > a ? (b - a + a * factor) / b : b * factor / a;
}

// Bit 0 of a channel's flags clamps its value to 0-1. Bit 1 is read only by the additive channel
// kernel.
float ClampChannel(float v, uint8_t flags) {
  if ((flags & 1u) == 0) return v;
  return std::min(std::max(v, 0.0f), 1.0f);
}

}  // namespace

namespace {

// One joint of the linear kernel.
[[gnu::always_inline]] inline void BlendJointLinear(Joint* out, uint8_t* outWeights, const Joint* first,
                                                    const uint8_t* firstWeights, const Joint* second,
                                                    const uint8_t* secondWeights, float factor, uint32_t i) {
  // There are three cases per joint: no weight on either side, a weight on one side only, or
  // weights on both.
  const uint32_t wf = WeightOf(firstWeights, i), ws = WeightOf(secondWeights, i);
  // out[i] itself is left as it was; only its weight becomes 0.
  if (wf == 0 && ws == 0) {
    PutWeight(outWeights, i, 0);
    return;
  }
  // The joint that has a weight is taken whole, together with its weight byte. It is read into
  // `source` before out[i] is written, since out may be one of the inputs.
  if (wf == 0 || ws == 0) {
    const Joint source = wf == 0 ? second[i] : first[i];
    CopyJoint(&out[i], source);
    PutWeight(outWeights, i, wf == 0 ? ws : wf);
    return;
  }
  // Here both weights are nonzero, so a and b lie in about 1/255 to 1 and LinearAmount never
  // divides by zero.
  const float a = static_cast<float>(wf) * kInverse255, b = static_cast<float>(ws) * kInverse255;
  const float e = LinearAmount(a, b, factor);
  // Copies are taken because BlendPoses is called with the output slot equal to one of the input
  // slots, so out[i] may be first[i] or second[i].
  const Joint f = first[i], s = second[i];
  out[i].rotation = Slerp(f.rotation, s.rotation, e);
  for (int k = 0; k < 3; ++k)
    out[i].translation[k] = f.translation[k] + (s.translation[k] - f.translation[k]) * e;
  for (int k = 0; k < 4; ++k) out[i].scale[k] = f.scale[k] + (s.scale[k] - f.scale[k]) * e;
  // The blended weight is the mix of a and b at e. With a = 0.5, b = 1 and e = 0.75: 0.125 + 0.75
  // = 0.875, v = 223.6, and the byte is 223.
  PutWeight(outWeights, i, WeightByte((1.0f - e) * a + e * b));
}

#if TRV_BLEND_KERNELS_SSE

// Weights i to i + 3 as four 32-bit lanes (255 each without weights).
[[gnu::always_inline]] inline __m128i FourWeights(const uint8_t* weights, uint32_t i) {
  // This matches WeightOf: a pose without weights is 255 in each lane.
  if (weights == nullptr) return _mm_set1_epi32(255);
  uint32_t word;
  // The read is unaligned and covers weights i to i + 3. The caller only calls with i + 4 <= n.
  std::memcpy(&word, weights + i, 4);
  const __m128i zero = _mm_setzero_si128();
  // Zero-extending bytes to 16 and then 32 bits puts weights[i + l] in lane l, since the load is
  // little-endian.
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero);
}

// Joints i to i + 3 of the linear kernel, whose weights are wf and ws (FourWeights): the same float
// operations as BlendJointLinear, four joints at a time (the sines per lane). A joint with a zero weight is
// blended as if both its weights were 255 and then given what BlendJointLinear gives it: the other pose's
// joint, or nothing but the weight 0.
void BlendFourJointsLinear(Joint* out, uint8_t* outWeights, const Joint* first, const Joint* second,
                           __m128i wf, __m128i ws, float factor, uint32_t i) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi32(255);
  // A lane is all ones when either weight of that joint is zero. Such joints take the copy path at
  // the end, not the blend.
  const __m128i lacking = _mm_or_si128(_mm_cmpeq_epi32(wf, zero), _mm_cmpeq_epi32(ws, zero));
  // movemask sets bit l for lane l, so `copies`, `firstZeros` and `secondZeros` are 4-bit masks
  // read per joint in the store loop.
  const int copies = _mm_movemask_ps(_mm_castsi128_ps(lacking));  // lanes with a zero weight
  const int firstZeros = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(wf, zero)));
  const int secondZeros = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(ws, zero)));
  const __m128 k = _mm_set1_ps(kInverse255), f = _mm_set1_ps(factor), one = _mm_set1_ps(1.0f);
  // Zero-weight lanes are computed as 255 so the division in e never divides by zero. Their
  // blended results are then thrown away.
  const __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(detail::SelectInt(lacking, full, wf)), k);
  const __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(detail::SelectInt(lacking, full, ws)), k);
  // LinearAmount: b > a ? (b - a + a × factor) / b : b × factor / a
  const __m128 e =
      detail::Select(_mm_cmpgt_ps(b, a), _mm_div_ps(_mm_add_ps(_mm_sub_ps(b, a), _mm_mul_ps(a, f)), b),
                     _mm_div_ps(_mm_mul_ps(b, f), a));
  // Loaded before anything is stored: out may be first or second.
  __m128 p[4], q[4], fr[4], sr[4], ft[4], st[4], fs[4], ss[4], keep[4];
  // All four joints of both inputs, and out's current translations, are loaded before anything is
  // stored, because out may alias first or second.
  for (uint32_t l = 0; l < 4; ++l) {
    p[l] = fr[l] = _mm_loadu_ps(first[i + l].rotation.P());
    q[l] = sr[l] = _mm_loadu_ps(second[i + l].rotation.P());
    ft[l] = _mm_loadu_ps(first[i + l].translation.P());
    st[l] = _mm_loadu_ps(second[i + l].translation.P());
    fs[l] = _mm_loadu_ps(first[i + l].scale.P());
    ss[l] = _mm_loadu_ps(second[i + l].scale.P());
    // `keep` holds out's own translation so its fourth float can be written back unchanged.
    keep[l] = _mm_loadu_ps(out[i + l].translation.P());
  }
  // After the transpose, p[c] holds component c of the four first quaternions (q the same for
  // second), so SlerpFour works on components across lanes.
  _MM_TRANSPOSE4_PS(p[0], p[1], p[2], p[3]);
  _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
  __m128 r[4];
  detail::SlerpFour(r, p, q, e);
  // This transposes back to one result quaternion per register for the per-joint stores.
  _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
  alignas(16) float el[4];
  // e is spilled to scalars so each joint's lerp can broadcast its own amount.
  _mm_store_ps(el, e);
  if (outWeights != nullptr) {
    // WeightByte((1 - e) × a + e × b): v = blended × 255 + 0.5, 0 unless v > 0 (NaN included), 255 from
    // 255 on, else v truncated; the lanes with a zero weight take the sum of their two weights.
    const __m128 blended = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, e), a), _mm_mul_ps(e, b));
    const __m128 v = _mm_add_ps(_mm_mul_ps(blended, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
    const __m128i truncated = _mm_cvttps_epi32(v);
    __m128i bytes =
        detail::SelectInt(_mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(255.0f))), full, truncated);
    bytes = _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps())), bytes);
    // For a lane with a zero weight, wf + ws is the other weight, or 0 when both are zero. This is
    // the weight BlendJointLinear writes in those cases.
    bytes = detail::SelectInt(lacking, _mm_add_epi32(wf, ws), bytes);
    // Packing 32 to 16 bits (signed) and then 16 to 8 bits (unsigned saturating) leaves the four
    // values, already 0-255, as the low four bytes.
    bytes = _mm_packus_epi16(_mm_packs_epi32(bytes, zero), zero);
    const auto word = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(outWeights + i, &word, 4);
  }
  // Only the highest lane is set, since _mm_set_epi32 lists lanes from highest to lowest. That
  // lane is the fourth translation float, which Select takes from `keep`.
  const __m128 fourth = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (uint32_t l = 0; l < 4; ++l) {
    if ((copies >> l & 1) != 0) [[unlikely]] {
      // CopyJoint of the joint that has a weight; nothing when neither has.
      const bool firstZero = (firstZeros >> l & 1) != 0, secondZero = (secondZeros >> l & 1) != 0;
      // With both weights zero, out[i + l] stays untouched; the weight byte 0 was already stored
      // above.
      if (firstZero && secondZero) continue;
      const bool fromFirst = !firstZero;
      _mm_storeu_ps(out[i + l].rotation.P(), fromFirst ? fr[l] : sr[l]);
      _mm_storeu_ps(out[i + l].translation.P(), detail::Select(fourth, keep[l], fromFirst ? ft[l] : st[l]));
      _mm_storeu_ps(out[i + l].scale.P(), fromFirst ? fs[l] : ss[l]);
      continue;
    }
    // The joint's blend amount, copied to all four lanes for the translation and scale lerps.
    const __m128 el4 = _mm_set1_ps(el[l]);
    _mm_storeu_ps(out[i + l].rotation.P(), r[l]);
    // first + (second - first) × e; the fourth translation float keeps its value.
    const __m128 t = _mm_add_ps(ft[l], _mm_mul_ps(_mm_sub_ps(st[l], ft[l]), el4));
    _mm_storeu_ps(out[i + l].translation.P(), detail::Select(fourth, keep[l], t));
    _mm_storeu_ps(out[i + l].scale.P(), _mm_add_ps(fs[l], _mm_mul_ps(_mm_sub_ps(ss[l], fs[l]), el4)));
  }
}

#endif  // TRV_BLEND_KERNELS_SSE

}  // namespace

void detail::BlendJointsLinearScalar(Joint* out, uint8_t* outWeights, const Joint* first,
                                     const uint8_t* firstWeights, const Joint* second,
                                     const uint8_t* secondWeights, float factor, uint32_t n) {
  // The reference per-joint loop; the SIMD path falls back to the same BlendJointLinear for tails
  // and for groups it does not blend.
  for (uint32_t i = 0; i < n; ++i)
    BlendJointLinear(out, outWeights, first, firstWeights, second, secondWeights, factor, i);
}

// Reports which kernel path this build compiled.
bool detail::BlendKernelsUseSimd() {
  return TRV_BLEND_KERNELS_SSE != 0;
}

void BlendJointsLinear(Joint* out, uint8_t* outWeights, const Joint* first, const uint8_t* firstWeights,
                       const Joint* second, const uint8_t* secondWeights, float factor, uint32_t n) {
#if TRV_BLEND_KERNELS_SSE
  uint32_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  // Whole groups of four go through here; a remainder of n mod 4 is left for the tail loop, e.g. n
  // = 10 gives groups at 0 and 4 and single joints 8 and 9.
  for (; i + 4 <= n; i += 4) {
    const __m128i wf = FourWeights(firstWeights, i), ws = FourWeights(secondWeights, i);
    // Whether a joint has both weights, which the four-lane form blends.
    const __m128i lacking = _mm_or_si128(_mm_cmpeq_epi32(wf, zero), _mm_cmpeq_epi32(ws, zero));
    // A mask of 15 means every joint in the group lacks a weight. Those are pure copies or skips,
    // so they go through the scalar joint code; otherwise the four-lane kernel handles the whole
    // group.
    if (_mm_movemask_ps(_mm_castsi128_ps(lacking)) != 15) {
      BlendFourJointsLinear(out, outWeights, first, second, wf, ws, factor, i);
    } else {
      for (uint32_t l = 0; l < 4; ++l)
        BlendJointLinear(out, outWeights, first, firstWeights, second, secondWeights, factor, i + l);
    }
  }
  // These are the tail joints that do not fill a group of four.
  for (; i < n; ++i) BlendJointLinear(out, outWeights, first, firstWeights, second, secondWeights, factor, i);
#else
  // The scalar build uses the plain loop.
  detail::BlendJointsLinearScalar(out, outWeights, first, firstWeights, second, secondWeights, factor, n);
#endif
}

void BlendJointsAdditive(Joint* out, uint8_t* outWeights, const Joint* first, const uint8_t* firstWeights,
                         const Joint* second, const uint8_t* secondWeights, float factor, uint32_t kind,
                         uint32_t n) {
  // Remove is a full-strength kind as well, so d is 1 for both Full and Remove.
  const bool remove = kind == kAdditiveRemove;
  const bool full = kind == kAdditiveFull || remove;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t wf = WeightOf(firstWeights, i), ws = WeightOf(secondWeights, i);
    // A joint missing from the first pose takes the second pose's joint only for Full. Weighted
    // and Remove leave out[i] untouched with weight 0.
    if (wf == 0) {
      if (ws != 0 && kind == kAdditiveFull) {
        const Joint source = second[i];
        CopyJoint(&out[i], source);
        PutWeight(outWeights, i, ws);
      } else {
        PutWeight(outWeights, i, 0);
      }
      continue;
    }
    // A joint missing from the second pose is dropped by Remove (weight 0). The other kinds keep
    // the first pose's joint and weight.
    if (ws == 0) {
      if (remove) {
        PutWeight(outWeights, i, 0);
      } else {
        const Joint source = first[i];
        CopyJoint(&out[i], source);
        PutWeight(outWeights, i, wf);
      }
      continue;
    }
    // The weighted kind scales by the second weight and the factor, e.g. ws = 255 and factor 0.5
    // give d ≈ 0.5; an additive delta at half strength.
    const float d = full ? 1.0f : static_cast<float>(ws) * kInverse255 * factor;
    const Joint f = first[i], s = second[i];
    // The conjugate of s, which is its inverse when s has unit length.
    const Quat conjS(-s.rotation[0], -s.rotation[1], -s.rotation[2], s.rotation[3]);
    // Adding composes f·s. Removing composes conj(s)·f, undoing a rotation applied on the left.
    const Quat target = remove ? Hamilton(conjS, f.rotation) : Hamilton(f.rotation, s.rotation);
    // d = 1 reaches the composed rotation itself; a smaller d stops part of the way along the arc
    // from f.
    out[i].rotation = Slerp(f.rotation, target, d);
    for (int k = 0; k < 3; ++k)
      out[i].translation[k] = f.translation[k] + d * (remove ? -s.translation[k] : s.translation[k]);
    for (int k = 0; k < 4; ++k) {
      // Scales compose by product, or by quotient when removing, and are then lerped from f by d
      // like the other parts.
      const float t = remove ? f.scale[k] / s.scale[k] : f.scale[k] * s.scale[k];
      out[i].scale[k] = f.scale[k] + (t - f.scale[k]) * d;
    }
    // Weights add and saturate, e.g. 200 + 100 gives 255.
    PutWeight(outWeights, i, std::min(wf + ws, 255u));
  }
}

void BlendUserChannels(float* out, uint8_t* outWeights, const float* first, const uint8_t* firstWeights,
                       const float* second, const uint8_t* secondWeights, const uint8_t* channelFlags,
                       float factor, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t wf = WeightOf(firstWeights, i), ws = WeightOf(secondWeights, i);
    // Without a flags section no channel is clamped, and the additive kernel uses sums.
    const uint8_t c = channelFlags != nullptr ? channelFlags[i] : 0;
    float value;
    uint32_t weight;
    if (wf != 0 && ws != 0) {
      const float a = static_cast<float>(wf) * kInverse255, b = static_cast<float>(ws) * kInverse255;
      const float g = LinearAmount(a, b, factor);
      value = first[i] + (second[i] - first[i]) * g;
      weight = WeightByte((1.0f - g) * a + g * b);
    } else if (wf != 0) {
      value = first[i];
      weight = wf;
    } else {
      // Unlike joints, a channel with neither weight is written, as 0 with weight 0.
      value = ws != 0 ? second[i] : 0.0f;
      weight = ws;
    }
    out[i] = ClampChannel(value, c);
    PutWeight(outWeights, i, weight);
  }
}

void BlendUserChannelsAdditive(float* out, uint8_t* outWeights, const float* first,
                               const uint8_t* firstWeights, const float* second, const uint8_t* secondWeights,
                               const uint8_t* channelFlags, float factor, uint32_t kind, uint32_t n) {
  const bool remove = kind == kAdditiveRemove;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t wf = WeightOf(firstWeights, i), ws = WeightOf(secondWeights, i);
    const uint8_t c = channelFlags != nullptr ? channelFlags[i] : 0;
    float value;
    uint32_t weight;
    if (wf == 0) {
      // Only Full brings in a channel the first pose lacks; otherwise the channel becomes 0 with
      // weight 0.
      const bool take = kind == kAdditiveFull && ws != 0;
      value = take ? second[i] : 0.0f;
      weight = take ? ws : 0;
    } else if (ws == 0) {
      // Remove clears a channel absent from the second pose. The other kinds keep the first value
      // and weight.
      value = remove ? 0.0f : first[i];
      weight = remove ? 0 : wf;
    } else {
      // Bit 1 clear: the second value is added or subtracted, scaled by d. Bit 1 set: the channel
      // combines by max when adding and by min when removing.
      if ((c & 2u) == 0) {
        const float d =
            kind == kAdditiveFull || remove ? 1.0f : static_cast<float>(ws) * kInverse255 * factor;
        value = first[i] + (remove ? -second[i] : second[i]) * d;
      } else {
        // For example, first 0.3 and second 0.7 give 0.7 when adding and 0.3 when removing.
        value = remove ? std::min(first[i], second[i]) : std::max(first[i], second[i]);
      }
      weight = std::min(wf + ws, 255u);
    }
    out[i] = ClampChannel(value, c);
    PutWeight(outWeights, i, weight);
  }
}

// Each entry gives both joints of a pair their mirrored counterpart's rotation and translation.
// The two joints are copied before either is written, so both results come from the original
// values. Scale is left unchanged, and the weight array is not read.
void MirrorJoints(Joint* joints, const uint8_t* /*jointWeights*/, const MirrorEntry* entries, int count) {
  for (int k = 0; k < count; ++k) {
    const MirrorEntry& m = entries[k];
    const Joint a = joints[m.jointA], b = joints[m.jointB];
    auto pick = [&](const float* other, uint32_t shift) {
      // For each component, `control` holds a 2-bit source index at `shift` and a negate bit at
      // `shift + 3`. For example, index bits 2 with the negate bit set give -other[2].
      const float v = other[(m.control >> shift) & 3u];
      return ((m.control >> (shift + 3)) & 1u) != 0 ? -v : v;
    };
    for (int i = 0; i < 4; ++i) {
      joints[m.jointA].rotation[i] = pick(b.rotation.P(), kMirrorRotationShift[i]);
    }
    for (int i = 0; i < 3; ++i)
      joints[m.jointA].translation[i] = pick(b.translation.P(), kMirrorTranslationShift[i]);
    for (int i = 0; i < 4; ++i) joints[m.jointB].rotation[i] = pick(a.rotation.P(), kMirrorRotationShift[i]);
    for (int i = 0; i < 3; ++i)
      joints[m.jointB].translation[i] = pick(a.translation.P(), kMirrorTranslationShift[i]);
  }
}

namespace {

// The skeleton blob's header fields the evaluator reads (offsets from the blob start; section offsets count
// from their own field; 0 = the section is absent).
constexpr std::size_t kBlobJointCount = 16;              // u16
// Read as u16 at offset 18, like the joint count at 16.
constexpr std::size_t kBlobUserChannelCount = 18;        // u16
// This section holds the skeleton's base pose, copied into every freshly evaluated leaf pose.
constexpr std::size_t kBlobBasePoseOffset = 24;          // u32, self-relative
// This section holds one flags byte per user channel, passed to the channel kernels.
constexpr std::size_t kBlobUserChannelFlagsOffset = 44;  // u32, self-relative

// memcpy allows an unaligned field and reads it in native byte order.
uint32_t BlobU16(const uint8_t* blob, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, blob + at, 2);
  return v;
}

// The offset counts from the field itself, e.g. field 24 holding 100 points at blob + 124. An
// offset of 0 gives null.
const uint8_t* BlobSection(const uint8_t* blob, std::size_t field) {
  uint32_t offset;
  std::memcpy(&offset, blob + field, 4);
  return offset == 0 ? nullptr : blob + field + offset;
}

uint32_t BlobJoints(const uint8_t* blob) {
  return BlobU16(blob, kBlobJointCount);
}
uint32_t BlobUserChannels(const uint8_t* blob) {
  return BlobU16(blob, kBlobUserChannelCount);
}

}  // namespace

// The blended result goes to slot `out`; the evaluator passes out = 1, equal to one of the inputs.
void BlendPoses(PoseStack* stack, uint32_t out, uint32_t first, uint32_t second, uint32_t mode, float factor,
                const uint8_t* skeletonBlob) {
  PoseSlot o, f, s;
  GetPoseSlotPointers(stack, &o, out);
  GetPoseSlotPointers(stack, &f, first);
  GetPoseSlotPointers(stack, &s, second);
  const uint32_t joints = BlobJoints(skeletonBlob);
  const uint32_t channels = BlobUserChannels(skeletonBlob);
  // A pose's weight arrays are used only while its valid flag is set. Otherwise the kernels see
  // null and treat everything as weight 255.
  const uint8_t* fj = (*f.flags & kPoseJointWeightsValid) != 0 ? f.jointWeights : nullptr;
  const uint8_t* sj = (*s.flags & kPoseJointWeightsValid) != 0 ? s.jointWeights : nullptr;
  const uint8_t* fc = (*f.flags & kPoseChannelWeightsValid) != 0 ? f.channelWeights : nullptr;
  const uint8_t* sc = (*s.flags & kPoseChannelWeightsValid) != 0 ? s.channelWeights : nullptr;
  // The flags section is looked up only when there are channels to blend.
  const uint8_t* channelFlags =
      channels > 0 ? BlobSection(skeletonBlob, kBlobUserChannelFlagsOffset) : nullptr;
  // Mode values above the last known mode are blended as a plain lerp here.
  if (mode == kBlendModeLerp || mode > kBlendModeLast) {
    BlendJointsLinear(o.joints, o.jointWeights, f.joints, fj, s.joints, sj, factor, joints);
    if (channels > 0)
      BlendUserChannels(o.channels, o.channelWeights, f.channels, fc, s.channels, sc, channelFlags, factor,
                        channels);
  } else {
    // The additive kind follows from where the mode falls in the mode ordering: up to the swapped
    // weighted add gives Weighted, up to the swapped additive gives Full, and the rest give
    // Remove.
    const uint32_t kind = mode <= kBlendModeWeightedAddSwapped ? kAdditiveWeighted
                          : mode <= kBlendModeAdditiveSwapped  ? kAdditiveFull
                                                               : kAdditiveRemove;
    BlendJointsAdditive(o.joints, o.jointWeights, f.joints, fj, s.joints, sj, factor, kind, joints);
    if (channels > 0) {
      BlendUserChannelsAdditive(o.channels, o.channelWeights, f.channels, fc, s.channels, sc, channelFlags,
                                factor, kind, channels);
    }
  }
  *o.flags = *o.flags | kPoseJointWeightsValid | kPoseChannelWeightsValid
             | ((*f.flags | *s.flags) & kPoseStoredFlag);
}

// ---- flattening ----

namespace {

// At the limit nothing is written. A leaf that fits pushes a stored pose or an evaluation,
// followed by a mirror op when it is flagged and there is room.
AnimOp* AppendLeaf(AnimOp* cursor, const AnimOp* limit, const BlendTreeLeaf* leaf) {
  if (cursor == limit) return cursor;
  const bool stored = (leaf->flags & (kLeafStoredSlot | kLeafStoredRounded)) != 0;
  *cursor++ = {stored ? kAnimOpPushStoredPose : kAnimOpPushLeaf, leaf};
  if ((leaf->flags & kLeafMirror) != 0 && cursor != limit) *cursor++ = {kAnimOpMirror, leaf};
  return cursor;
}

AnimOp* FlattenBranch(AnimOp* cursor, const AnimOp* limit, uint32_t branchIndex,
                      const BlendTreeBranch* branches, const BlendTreeLeaf* leaves,
                      std::ptrdiff_t depthBudget) {
  // Each branch on the path adds one op of its own, so a path longer than the room left cannot fit: stop
  // there rather than follow a cycle.
  if (depthBudget <= 0) return const_cast<AnimOp*>(limit);
  const BlendTreeBranch& branch = branches[branchIndex];
  // Both children are flattened before the branch's own blend op (post-order), so at blend time
  // the first child's pose lies below the second's on the stack. A reference with neither bit set
  // adds nothing.
  for (const uint16_t child : {branch.firstChild, branch.secondChild}) {
    if ((child & kBlendBranchRef) != 0) {
      cursor =
          FlattenBranch(cursor, limit, child & ~kBlendBranchRef & 0x3FFFu, branches, leaves, depthBudget - 1);
    } else if ((child & kBlendLeafRef) != 0) {
      cursor = AppendLeaf(cursor, limit, &leaves[child & 0x7FFFu]);
    }
    // Once the list is full, no blend op is appended for this branch or any branch above it.
    if (cursor == limit) return cursor;
  }
  *cursor++ = {kAnimOpBlend, &branch};
  if ((branch.flags & kBranchMirror) != 0 && cursor != limit) *cursor++ = {kAnimOpMirror, &branch};
  return cursor;
}

}  // namespace

// There is no room at all, so nothing is written and the cursor comes back as it was.
AnimOp* FlattenBlendTree(AnimOp* cursor, const AnimOp* limit, uint32_t branchIndex,
                         const BlendTreeBranch* branches, const BlendTreeLeaf* leaves) {
  if (cursor >= limit) return cursor;
  // The depth budget equals the free op slots, since each nested branch needs at least its own op.
  return FlattenBranch(cursor, limit, branchIndex, branches, leaves, limit - cursor);
}

// Each push adds a pose; each blend merges two into one. For example, leaf, leaf, blend, leaf,
// blend gives depths 1, 2, 1, 2, 1 and a peak of 2. Mirror ops do not change the depth.
uint32_t PeakPoseDepth(const AnimOp* ops) {
  int64_t depth = 0, peak = 0;
  for (; ops->op != kAnimOpEnd; ++ops) {
    if (ops->op == kAnimOpPushLeaf || ops->op == kAnimOpPushStoredPose) peak = std::max(peak, ++depth);
    if (ops->op == kAnimOpBlend) --depth;
  }
  return static_cast<uint32_t>(peak);
}

// ---- the pipeline ----

namespace {

template <typename T>
T ReadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Where a copy of `source` lands at or after `position` so that it keeps the source's offset modulo 128.
uint8_t* Aligned128(uint8_t* position, const void* source) {
  // Worked through: a source at 0x1234 (0x34 mod 128) and a position of 0x5010 give (delta & 0x7F)
  // = 0x24, so the copy lands at 0x5034, which is also 0x34 mod 128. The shift is always 0 to 127
  // bytes, which is why TreeCheck asks for headerSize + 127 to fit a buffer.
  const auto delta = reinterpret_cast<uintptr_t>(source) - reinterpret_cast<uintptr_t>(position);
  return position + (delta & 0x7Fu);
}

// One op travelling through the pipeline with its block buffer.
struct StageState {
  const AnimOp* op = nullptr;
  uint32_t buffer = 0;                  // 0-2
  uint8_t* header = nullptr;            // header copy (ops 1, 2)
  uint32_t headerCopied = 0;            // bytes of it
  const uint8_t* headerRead = nullptr;  // what the later stages read: the copy, or the block in place
  const uint8_t* frameSet = nullptr;    // frame-set copy, or the set in place
  uint32_t frameSetSize = 0;
  FrameSetInfoEntry set{0, 0};
  float frame = 0.0f;       // time × rate, clamped to [0, frame count - 1]
  uint32_t planBuffer = 0;  // read in place: the block buffer that keeps the header's plans
};

struct Pipeline {
  PoseStack* stack;
  const uint8_t* blob;
  const MirrorEntry* mirrorTable;
  uint32_t mirrorCount;
  BranchCallback branchCallback;
  LeafCallback leafCallback;
  UserOpCallback userOpCallback;
  // Without callbacks nothing looks at the block buffers: the header and the frame set are read where they
  // lie in the block, with the sizes the copies would have had, and the buffers are plan areas (leaf
  // evaluation k of the list keeps its header's plans in buffer k mod 3).
  bool inPlace;

  // Each stage owns one of the three block buffers for as long as its op is in flight.
  uint8_t* Buffer(const StageState& s) const { return stack->buffers[s.buffer]; }
  // When extraSize is nonzero, each buffer has extra bytes past bufferSize. Only callbacks get
  // them.
  uint8_t* Extra(const StageState& s) const {
    return stack->extraSize != 0 ? stack->buffers[s.buffer] + stack->bufferSize : nullptr;
  }
  // The tag tells callbacks which of the three buffers the op holds.
  uint32_t Tag(const StageState& s) const { return kBlockBufferTag + s.buffer; }

  // `header` is non-null only when Process passes the leaf's header buffer position.
  void Callbacks(const StageState& s, int32_t stage, const uint8_t* header) const {
    const uint16_t code = s.op->op;
    if (code == kAnimOpEvaluateLeaf || code == kAnimOpPushLeaf || code == kAnimOpPushStoredPose) {
      if (leafCallback != nullptr) {
        leafCallback(stack, static_cast<const BlendTreeLeaf*>(s.op->node), header, blob, stage, Tag(s),
                     Extra(s));
      }
    } else if (code == kAnimOpBlend) {
      if (branchCallback != nullptr) {
        branchCallback(stack, static_cast<const BlendTreeBranch*>(s.op->node), blob, stage, Tag(s), Extra(s));
      }
    } else if (code >= kAnimOpFirstUser && userOpCallback != nullptr) {
      userOpCallback(stack, s.op, blob, stage, Tag(s), Extra(s));
    }
  }

  // A stored-pose push copies a pose instead of decoding a block, so it gets no header or
  // frame-set work.
  static bool IsLeafEvaluation(uint16_t code) {
    return code == kAnimOpEvaluateLeaf || code == kAnimOpPushLeaf;
  }

  // Prefetch places the header at the block's own alignment mod 128 inside the buffer and copies
  // as much of it as fits.
  void Prefetch(StageState& s) const {
    if (IsLeafEvaluation(s.op->op)) {
      const auto* leaf = static_cast<const BlendTreeLeaf*>(s.op->node);
      uint8_t* buffer = Buffer(s);
      s.header = Aligned128(buffer, leaf->source);
      // The room left after the alignment shift can be less than the header; headerCopied then
      // falls short, and the later stages skip the leaf.
      const uint32_t room = stack->bufferSize - static_cast<uint32_t>(s.header - buffer);
      s.headerCopied = std::min<uint32_t>(leaf->headerSize, room);
      if (inPlace) {
        s.headerRead = static_cast<const uint8_t*>(leaf->source);
      } else {
        std::memcpy(s.header, leaf->source, s.headerCopied);
        s.headerRead = s.header;
      }
      // The frame-set fields are reset so nothing from the buffer's earlier op carries over.
      s.frameSet = nullptr;
      s.frameSetSize = 0;
      s.set = {0, 0};
    }
    Callbacks(s, kStagePrefetch, nullptr);
  }

  void Fetch(StageState& s) const {
    // The leaf is decoded only when the whole fixed header came through Prefetch.
    if (IsLeafEvaluation(s.op->op) && s.headerCopied >= sizeof(AnimationBlockHeader)) {
      const auto* leaf = static_cast<const BlendTreeLeaf*>(s.op->node);
      const auto* block = static_cast<const uint8_t*>(leaf->source);
      const uint8_t* h = s.headerRead;
      if (ReadAt<uint32_t>(h + offsetof(AnimationBlockHeader, tag)) != kAnimationBlockTag) {
        // A tag mismatch is only reported; evaluation goes on.
        std::fputs("anim: unexpected animation tag\n", stdout);
      }
      const float rate = ReadAt<float>(h + offsetof(AnimationBlockHeader, sampleRate));
      const uint32_t frameCount = ReadAt<uint16_t>(h + offsetof(AnimationBlockHeader, frameCount));
      const uint32_t setCount = ReadAt<uint16_t>(h + offsetof(AnimationBlockHeader, frameSetCount));
      // Clamped before any integer conversion: negative and NaN times give frame 0, times past the end the
      // last frame; a 16-bit frame number never wraps to an early set.
      float frame = leaf->time * rate;
      // Worked through: time 2.5 at rate 30 gives frame 75.0. With 50 frames it is clamped to
      // 49.0.
      if (!(frame > 0.0f)) frame = 0.0f;
      const float last = frameCount > 0 ? static_cast<float>(frameCount - 1) : 0.0f;
      if (frame > last) frame = last;
      s.frame = frame;
      const uint32_t dmaField = offsetof(AnimationBlockHeader, frameSetDmaOffset);
      const uint32_t infoField = offsetof(AnimationBlockHeader, frameSetInfoOffset);
      const uint64_t dmaAt = uint64_t{dmaField} + ReadAt<uint32_t>(h + dmaField);
      const uint64_t infoAt = uint64_t{infoField} + ReadAt<uint32_t>(h + infoField);
      // The tables are read only when both lie inside the copied header bytes. Otherwise the set
      // stays {0, 0} and frameSet stays null.
      if (setCount > 0 && dmaAt + 8u * setCount <= s.headerCopied
          && infoAt + 4u * setCount <= s.headerCopied) {
        const auto f = static_cast<uint32_t>(frame);
        // An info entry is 4 bytes: a u16 first frame, then a u16 intra-frame count. A transfer
        // entry is 8 bytes, with a u16 size at +2 and a u32 block offset at +4.
        auto start = [&](uint32_t i) { return ReadAt<uint16_t>(h + infoAt + 4u * i); };
        // The last set holds only the end pose of the set before it: it is chosen only when alone.
        uint32_t lo = 0, hi = setCount - 1;
        // hi never drops below... the search keeps f >= start(lo) apart from set 0. With starts 0,
        // 10, 20, 30 and f = 25 it steps lo 0 → 1 → 2 and stops at set 2; f = 35 also ends at 2,
        // since hi starts at the last set.
        while (lo + 1 < hi) {
          const uint32_t mid = (lo + hi) >> 1;
          if (f < start(mid)) {
            hi = mid;
          } else {
            lo = mid;
          }
        }
        s.set = {start(lo), ReadAt<uint16_t>(h + infoAt + 4u * lo + 2)};
        const uint32_t size = ReadAt<uint16_t>(h + dmaAt + 8u * lo + 2);
        const uint32_t offset = ReadAt<uint32_t>(h + dmaAt + 8u * lo + 4);
        // The set lands over the transfer-entry table; the header before it stays intact.
        uint8_t* table = s.header + dmaAt;
        uint8_t* at = Aligned128(table, block + offset);
        uint8_t* end = Buffer(s) + stack->bufferSize;
        // The size is cut to the bytes left before the buffer's end, or 0 when the aligned
        // position is already past it.
        s.frameSetSize = at < end ? std::min<uint32_t>(size, static_cast<uint32_t>(end - at)) : 0;
        if (inPlace) {
          s.frameSet = block + offset;
        } else {
          if (s.frameSetSize > 0) std::memcpy(at, block + offset, s.frameSetSize);
          s.frameSet = at;
        }
      }
    }
    Callbacks(s, kStageFetch, nullptr);
  }

  // The leaf is written into the current top slot, which Process pushed for this op.
  void EvaluateLeaf(const StageState& s) const {
    const auto* leaf = static_cast<const BlendTreeLeaf*>(s.op->node);
    const auto* block = static_cast<const uint8_t*>(leaf->source);
    const uint32_t joints = BlobJoints(blob);
    const uint32_t channels = BlobUserChannels(blob);
    PoseSlot top;
    GetPoseSlotPointers(stack, &top, 0);
    const uint8_t* h = s.headerRead;
    const uint32_t weightsSize = ReadAt<uint32_t>(h + offsetof(AnimationBlockHeader, weightsSize));
    // A block with a weights section makes both weight arrays valid. Up to the joint and channel
    // weight bytes are copied, starting at the slot's joint weights.
    if (weightsSize != 0) {
      *top.flags |= kPoseJointWeightsValid | kPoseChannelWeightsValid;
      // Header word 80 (replacement weights) is never followed: the weights are the block's own section.
      const uint32_t from = ReadAt<uint32_t>(h + offsetof(AnimationBlockHeader, weightsFromBlock));
      const uint32_t room = stack->jointWeightBytes + stack->channelWeightBytes;
      std::memcpy(top.jointWeights, block + from, std::min(weightsSize, room));
    } else {
      *top.flags &= ~(kPoseJointWeightsValid | kPoseChannelWeightsValid);
    }
    // The base pose fills every joint first; the frame-set decode then writes over it.
    if (joints > 0) {
      std::memcpy(static_cast<void*>(top.joints), BlobSection(blob, kBlobBasePoseOffset),
                  std::size_t{joints} * sizeof(Joint));
    }
    // Channels start at 0 before decoding.
    std::fill(top.channels, top.channels + channels, 0.0f);
    // Worked through: frame 25.4 in a set starting at 20 gives local 5.4, c = 5, x = 0.4. If that
    // set has n = 4 intra frames, c > n, so the index becomes 4 and x becomes 1.
    float local = s.frame - static_cast<float>(s.set.firstFrame);
    if (!(local > 0.0f)) local = 0.0f;
    const auto c = static_cast<uint32_t>(local);
    const uint32_t n = s.set.intraFrameCount;
    const float x = c > n ? 1.0f : local - static_cast<float>(c);
    // Reading in place, the decoder also gets the plan buffer this leaf evaluation was given,
    // where its header's plans are kept.
    if (inPlace) {
      DecompressFrameSet(top.joints, top.channels, h, s.frameSet, s.frameSetSize, n, std::min(n, c), x,
                         stack->buffers[s.planBuffer], stack->bufferSize);
    } else {
      DecompressFrameSet(top.joints, top.channels, h, s.frameSet, s.frameSetSize, n, std::min(n, c), x);
    }
  }

  // Process runs the op on the pose stack, then gives the process-stage callbacks their turn.
  void Process(const StageState& s) const {
    const uint16_t code = s.op->op;
    if (code == kAnimOpEnd) return;
    const uint8_t* header = nullptr;
    // An evaluating push opens a new top slot; a plain evaluate-leaf op writes over the existing
    // top.
    if (code == kAnimOpPushLeaf) PushPose(stack);
    if (IsLeafEvaluation(code)) {
      // A header that did not fully fit is never decoded; the slot keeps whatever it held.
      if (s.headerCopied >= sizeof(AnimationBlockHeader)) EvaluateLeaf(s);
      header = s.header;
    } else if (code == kAnimOpBlend) {
      const auto* branch = static_cast<const BlendTreeBranch*>(s.op->node);
      if (branch->mode <= kBlendModeLast) {
        const bool swapped = branch->mode == kBlendModeWeightedAddSwapped
                             || branch->mode == kBlendModeAdditiveSwapped
                             || branch->mode == kBlendModeSubtractSwapped;
        // Slot 1 is the first child and slot 0, the top, the second; swapped modes exchange them.
        // The result lands in slot 1, and the pop then leaves it on top. A mode above the last is
        // not blended, but the pop still happens.
        BlendPoses(stack, 1, swapped ? 0 : 1, swapped ? 1 : 0, branch->mode, branch->factor, blob);
      }
      PopPose(stack);
    } else if (code == kAnimOpMirror) {
      PoseSlot top;
      GetPoseSlotPointers(stack, &top, 0);
      MirrorJoints(top.joints, top.jointWeights, mirrorTable, static_cast<int>(mirrorCount));
    } else if (code == kAnimOpPushStoredPose) {
      const auto* leaf = static_cast<const BlendTreeLeaf*>(s.op->node);
      PushPose(stack);
      PoseSlot top;
      GetPoseSlotPointers(stack, &top, 0);
      // The rounded kind copies slotSize rounded down to a multiple of 16, e.g. 1000 gives 992.
      // The other copies the whole slot.
      const uint32_t size = (leaf->flags & kLeafStoredSlot) != 0 ? stack->slotSize : stack->slotSize & ~15u;
      std::memcpy(static_cast<void*>(top.joints), leaf->source, size);
    }
    Callbacks(s, kStageProcess, header);
  }
};

}  // namespace

// Runs a three-deep pipeline: in each round, Prefetch works on op k, Fetch on op k - 1 and Process
// on op k - 2. Each op keeps its block buffer through all three stages.
void RunAnimationOps(PoseStack* stack, const AnimOp* ops, const uint8_t* skeletonBlob,
                     const MirrorEntry* mirrorTable, uint32_t mirrorCount, BranchCallback branchCallback,
                     LeafCallback leafCallback, UserOpCallback userOpCallback) {
  // The end op fills the stages that have no op yet, so the first two rounds fetch and process
  // nothing.
  static constexpr AnimOp kEnd{kAnimOpEnd, nullptr};
  const bool inPlace = branchCallback == nullptr && leafCallback == nullptr && userOpCallback == nullptr;
  const Pipeline pipeline{stack,          skeletonBlob, mirrorTable,    mirrorCount,
                          branchCallback, leafCallback, userOpCallback, inPlace};
  // Staged, the buffers take copies and go to callbacks: whatever plans they kept are forgotten first.
  if (!inPlace) {
    // Cleared once before the run, since staged copies and callbacks write into these buffers.
    for (uint8_t* buffer : stack->buffers) ClearPlanArea(buffer);
  }
  uint32_t leafEvaluations = 0;
  StageState prefetch, fetch, process;
  prefetch.op = ops;
  prefetch.buffer = 0;
  // Plan buffers go round-robin over leaf evaluations only, matching "leaf evaluation k keeps its
  // plans in buffer k mod 3".
  if (Pipeline::IsLeafEvaluation(prefetch.op->op)) prefetch.planBuffer = leafEvaluations++ % 3;
  fetch.op = &kEnd;
  fetch.buffer = 1;
  process.op = &kEnd;
  process.buffer = 2;
  for (;;) {
    pipeline.Prefetch(prefetch);
    pipeline.Fetch(fetch);
    pipeline.Process(process);
    // The loop stops after processing the op behind two end ops. For [A, End]: round 1 prefetches
    // A; round 2 fetches A; round 3 processes A and stops.
    if (prefetch.op->op == kAnimOpEnd && fetch.op->op == kAnimOpEnd) break;
    // Each op moves on with its buffer; the prefetch stage takes the buffer the process stage released.
    const uint32_t released = process.buffer;
    process = fetch;
    fetch = prefetch;
    prefetch = StageState{};
    // Once the end op is reached, prefetch stays on it and never steps past the list.
    prefetch.op = fetch.op->op == kAnimOpEnd ? fetch.op : fetch.op + 1;
    // The buffer just freed by Process goes to the newly prefetched op, so the three buffers keep
    // rotating.
    prefetch.buffer = released;
    if (Pipeline::IsLeafEvaluation(prefetch.op->op)) prefetch.planBuffer = leafEvaluations++ % 3;
  }
}

// ---- evaluation ----

namespace {

// One EngineLog line naming the refused node and value; always false.
__attribute__((format(printf, 1, 2))) bool Refuse(const char* format, ...) {
  // Longer messages are cut to 199 characters by vsnprintf.
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  EngineLog("EvaluateBlendTree: %s\n", text);
  return false;
}

// A depth-first walk of the tree from the root. It refuses bad references, cycles and leaf headers
// that cannot be staged, and counts in `ops` the ops flattening will produce.
struct TreeCheck {
  const BlendTreeBranch* branches;
  uint32_t branchCount;
  const BlendTreeLeaf* leaves;
  uint32_t leafCount;
  uint32_t bufferSize;
  // There is one bit per possible 14-bit branch index, so a masked index always fits.
  std::bitset<0x4000> onPath;
  uint32_t ops = 0;

  // index < leafCount.
  bool Leaf(uint32_t index) {
    const BlendTreeLeaf& leaf = leaves[index];
    if (leaf.source == nullptr) return Refuse("leaf %u has no source", index);
    // Stored-pose leaves copy a slot and have no block header to check.
    if ((leaf.flags & (kLeafStoredSlot | kLeafStoredRounded)) == 0) {
      const uint16_t own = ReadAt<uint16_t>(static_cast<const uint8_t*>(leaf.source)
                                            + offsetof(AnimationBlockHeader, headerSize));
      // The leaf's header size must equal the block's own and cover the fixed header. Fetch and
      // EvaluateLeaf read fields up to that size.
      if (leaf.headerSize != own || leaf.headerSize < sizeof(AnimationBlockHeader)) {
        return Refuse("leaf %u: header size %u is not its block's %u", index, unsigned{leaf.headerSize},
                      unsigned{own});
      }
      // 127 is the largest shift Aligned128 can add before the header copy.
      if (leaf.headerSize + 127u > bufferSize) {
        return Refuse("leaf %u: header of %u bytes does not fit a block buffer of %u", index,
                      unsigned{leaf.headerSize}, bufferSize);
      }
    }
    // The same counts AppendLeaf writes: one op, two with a mirror.
    ops += (leaf.flags & kLeafMirror) != 0 ? 2 : 1;
    return true;
  }

  bool Child(uint16_t reference, uint32_t branch) {
    // The branch bit is tested first, in the same order as FlattenBranch.
    if ((reference & kBlendBranchRef) != 0) return Branch(reference & 0x3FFFu, branch);
    if ((reference & kBlendLeafRef) != 0) {
      const uint32_t index = reference & 0x7FFFu;
      if (index >= leafCount) return Refuse("branch %u names leaf %u of %u", branch, index, leafCount);
      return Leaf(index);
    }
    // A reference with neither bit set is refused here, whereas flattening would quietly skip it.
    return Refuse("branch %u has a missing child (reference 0x%04x)", branch, unsigned{reference});
  }

  bool Branch(uint32_t index, uint32_t parent) {
    if (index >= branchCount) return Refuse("branch %u names branch %u of %u", parent, index, branchCount);
    // A branch is on the path only while its children are checked. A cycle is refused, but a
    // branch shared by two parents is allowed and counted each time.
    if (onPath[index]) return Refuse("branch %u is its own descendant (through branch %u)", index, parent);
    // Each branch adds an op; a path this long cannot be flattened into the op room anyway.
    if (ops >= kMaxBlendTreeOps)
      return Refuse("the tree flattens to more than %u operations", kMaxBlendTreeOps - 1);
    onPath[index] = true;
    const BlendTreeBranch& b = branches[index];
    // On failure onPath is not cleared, but the check ends there.
    if (!Child(b.firstChild, index) || !Child(b.secondChild, index)) return false;
    onPath[index] = false;
    ops += (b.flags & kBranchMirror) != 0 ? 2 : 1;
    return true;
  }
};

}  // namespace

bool EvaluateBlendTree(PoseStack* stack, uint32_t root, const BlendTreeBranch* branches, uint32_t branchCount,
                       const BlendTreeLeaf* leaves, uint32_t leafCount, const uint8_t* skeletonBlob,
                       const MirrorEntry* mirrorTable, uint32_t mirrorCount, BranchCallback branchCallback,
                       LeafCallback leafCallback) {
  // The root uses the same reference bits as a child. A root with neither bit means an empty tree,
  // so there is nothing to do and it succeeds.
  const bool branchRoot = (root & kBlendBranchRef) != 0,
             leafRoot = !branchRoot && (root & kBlendLeafRef) != 0;
  if (!branchRoot && !leafRoot) return true;
  if (stack == nullptr || stack->slotCount == 0) return Refuse("the pose stack is not set up");
  if (skeletonBlob == nullptr) return Refuse("no skeleton blob for root 0x%04x", root);
  const uint32_t joints = BlobJoints(skeletonBlob);
  const uint32_t channels = BlobUserChannels(skeletonBlob);
  // The pose slots must hold the skeleton's joints and channels, since every leaf evaluation and
  // blend writes them in full.
  if (PoseJointBytes(joints) > stack->jointBytes || PoseChannelBytes(channels) > stack->channelBytes)
    return Refuse("pose slots too small for %u joints and %u user channels", joints, channels);
  if (mirrorCount > 0 && mirrorTable == nullptr)
    return Refuse("%u mirror entries but no mirror table", mirrorCount);
  // Each mirror entry must name joints inside the skeleton, since MirrorJoints indexes with them
  // unchecked.
  for (uint32_t i = 0; i < mirrorCount; ++i) {
    if (mirrorTable[i].jointA >= joints || mirrorTable[i].jointB >= joints)
      return Refuse("mirror entry %u names joint %u of %u", i,
                    unsigned{std::max(mirrorTable[i].jointA, mirrorTable[i].jointB)}, joints);
  }

  TreeCheck check{branches, branchCount, leaves, leafCount, stack->bufferSize, {}};
  // The low 14 bits of the root give the branch or leaf index.
  const uint32_t index = root & 0x3FFFu;
  if (branchRoot) {
    if (!check.Branch(index, index)) return false;
  } else if (index >= leafCount) {
    return Refuse("root names leaf %u of %u", index, leafCount);
  } else if (!check.Leaf(index)) {
    return false;
  }
  // The extra op is the end marker.
  if (check.ops + 1 > kMaxBlendTreeOps)
    return Refuse("the tree flattens to more than %u operations", kMaxBlendTreeOps - 1);

  std::array<AnimOp, kMaxBlendTreeOps> list;
  AnimOp* cursor = list.data();
  // Holding one element back means the end op can always be written after flattening.
  const AnimOp* limit = list.data() + list.size() - 1;  // the end op always has room
  cursor = branchRoot ? FlattenBlendTree(cursor, limit, index, branches, leaves)
                      : AppendLeaf(cursor, limit, &leaves[index]);
  *cursor = {kAnimOpEnd, nullptr};

  const uint32_t peak = PeakPoseDepth(list.data());
  // The sum is taken in 64 bits so it cannot wrap. For example, depth 3 with peak 4 against 6
  // slots and no cache slots needs 7 and is refused.
  if (uint64_t{stack->depth} + peak > uint64_t{stack->slotCount} + stack->cacheSlotCount)
    return Refuse("peak depth %u over the stack's %u pushes exceeds its room of %u poses", peak, stack->depth,
                  stack->slotCount + stack->cacheSlotCount);

  // The flattened list holds no user ops, so no user-op callback is passed.
  RunAnimationOps(stack, list.data(), skeletonBlob, mirrorTable, mirrorCount, branchCallback, leafCallback,
                  nullptr);
  return true;
}

}  // namespace tarvi
