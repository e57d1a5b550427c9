#include "animation/world_matrices.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "animation/detail/world_matrices_scalar.h"

#if !defined(TRV_NO_SIMD) && defined(__SSE2__)
#define TRV_WORLD_MATRICES_SSE 1
#include <emmintrin.h>
#else
#define TRV_WORLD_MATRICES_SSE 0
#endif

namespace tarvi {
namespace {

// The 4x4 row-vector form of a joint: rotation rows times the matching scale component, row 3 the
// translation (or (0, 0, 0, 1) without it).
void jointRowMatrix(const Joint& joint, bool withTranslation, float* m) {
  const float x = joint.rotation.X(), y = joint.rotation.Y(), z = joint.rotation.Z(), w = joint.rotation.W();
  const float sx = joint.scale[0], sy = joint.scale[1], sz = joint.scale[2];
  m[0] = (1.0f - 2.0f * y * y - 2.0f * z * z) * sx;
  m[1] = (2.0f * x * y + 2.0f * w * z) * sx;
  m[2] = (2.0f * x * z - 2.0f * w * y) * sx;
  m[3] = 0.0f;
  m[4] = (2.0f * x * y - 2.0f * w * z) * sy;
  m[5] = (1.0f - 2.0f * x * x - 2.0f * z * z) * sy;
  m[6] = (2.0f * y * z + 2.0f * w * x) * sy;
  m[7] = 0.0f;
  m[8] = (2.0f * x * z + 2.0f * w * y) * sz;
  m[9] = (2.0f * y * z - 2.0f * w * x) * sz;
  m[10] = (1.0f - 2.0f * x * x - 2.0f * y * y) * sz;
  m[11] = 0.0f;
  m[12] = withTranslation ? joint.translation[0] : 0.0f;
  m[13] = withTranslation ? joint.translation[1] : 0.0f;
  m[14] = withTranslation ? joint.translation[2] : 0.0f;
  m[15] = 1.0f;
}

// 4x4 row-vector form <-> 3x4 column-vector form: world row r is column r of the 4x4.
void rowToWorld(const float* m, float* world) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) world[r * 4 + c] = m[c * 4 + r];
  }
}

void worldToRow(const float* world, float* m) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) m[c * 4 + r] = world[r * 4 + c];
  }
  m[3] = m[7] = m[11] = 0.0f;
  m[15] = 1.0f;
}

// out = b × a (affine, row-vector form), out distinct from a and b. Row 3 of b is a point: it picks up
// a's translation row; rows 0-2 are directions.
void multiplyAffine(const float* a, float* out, const float* b) {
  for (int i = 0; i < 4; ++i) {
    const float b0 = b[i * 4], b1 = b[i * 4 + 1], b2 = b[i * 4 + 2];
    for (int j = 0; j < 3; ++j) {
      float v = b0 * a[j] + b1 * a[4 + j] + b2 * a[8 + j];
      if (i == 3) v += a[12 + j];
      out[i * 4 + j] = v;
    }
    out[i * 4 + 3] = i == 3 ? 1.0f : 0.0f;
  }
}

// The factor that removes a parent's own scale component s from its basis: 1/s, or 1 where that would not
// be a finite number (s zero, infinite, NaN or so small that 1/s overflows).
float compensation(float s) {
  const float c = 1.0f / s;
  return std::isfinite(s) && std::isfinite(c) ? c : 1.0f;
}

// The factors a pair's parent word removes from the parent's basis: (1, 1, 1) when bit 15 asks for plain
// inheritance, otherwise the compensations of the parent's own local scale (the root joint's for bit 14).
void compensationOf(uint16_t p, const Joint* local, const Joint* root, float* c) {
  c[0] = c[1] = c[2] = 1.0f;
  if ((p & kParentNoScaleCompensation) != 0) return;
  const Vec<4>& s = (p & kParentIsRoot) != 0 ? root->scale : local[p & kParentIndexMask].scale;
  for (int i = 0; i < 3; ++i) c[i] = compensation(s[i]);
}

// The row form of a child's world matrix under its parent's full row form `parent`: the child's position
// is its translation carried by the full parent, so it follows the parent's scale; its orientation and size
// take the parent's basis with row i multiplied by c[i] (the parent's own scale removed). out is distinct
// from parent.
void childWorld(const float* parent, const float* c, const Joint& joint, float* out) {
  // P': the compensated basis, its translation row the child's world position.
  float compensated[16];
  const Vec<3>& t = joint.translation;
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) compensated[row * 4 + col] = parent[row * 4 + col] * c[row];
    compensated[12 + col] =
        t[0] * parent[col] + t[1] * parent[4 + col] + t[2] * parent[8 + col] + parent[12 + col];
  }
  float l[16];
  jointRowMatrix(joint, false, l);
  multiplyAffine(compensated, out, l);
}

#if TRV_WORLD_MATRICES_SSE
template <int k>
__m128 splat(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(k, k, k, k));
}

// The 4x4 forms of the four joints of one hierarchy entry, one joint per lane: element (r, c) of joint k is
// lane k of m[r][c] (column 3 is implied). The products keep the scalar form's order, so the results are
// the same floats.
struct FourJointMatrices {
  __m128 m[4][3];
};

void fourJointMatrices(const Joint* a, const Joint* b, const Joint* c, const Joint* d,
                       FourJointMatrices* out) {
  __m128 x = _mm_loadu_ps(a->rotation.P()), y = _mm_loadu_ps(b->rotation.P());
  __m128 z = _mm_loadu_ps(c->rotation.P()), w = _mm_loadu_ps(d->rotation.P());
  _MM_TRANSPOSE4_PS(x, y, z, w);
  __m128 tx = _mm_loadu_ps(a->translation.P()), ty = _mm_loadu_ps(b->translation.P());
  __m128 tz = _mm_loadu_ps(c->translation.P()), tw = _mm_loadu_ps(d->translation.P());
  _MM_TRANSPOSE4_PS(tx, ty, tz, tw);
  __m128 sx = _mm_loadu_ps(a->scale.P()), sy = _mm_loadu_ps(b->scale.P());
  __m128 sz = _mm_loadu_ps(c->scale.P()), sw = _mm_loadu_ps(d->scale.P());
  _MM_TRANSPOSE4_PS(sx, sy, sz, sw);
  const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  const __m128 x2 = _mm_mul_ps(two, x), y2 = _mm_mul_ps(two, y), z2 = _mm_mul_ps(two, z),
               w2 = _mm_mul_ps(two, w);
  const __m128 xx = _mm_mul_ps(x2, x), yy = _mm_mul_ps(y2, y), zz = _mm_mul_ps(z2, z);
  const __m128 xy = _mm_mul_ps(x2, y), xz = _mm_mul_ps(x2, z), yz = _mm_mul_ps(y2, z);
  const __m128 wx = _mm_mul_ps(w2, x), wy = _mm_mul_ps(w2, y), wz = _mm_mul_ps(w2, z);
  out->m[0][0] = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(one, yy), zz), sx);
  out->m[0][1] = _mm_mul_ps(_mm_add_ps(xy, wz), sx);
  out->m[0][2] = _mm_mul_ps(_mm_sub_ps(xz, wy), sx);
  out->m[1][0] = _mm_mul_ps(_mm_sub_ps(xy, wz), sy);
  out->m[1][1] = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(one, xx), zz), sy);
  out->m[1][2] = _mm_mul_ps(_mm_add_ps(yz, wx), sy);
  out->m[2][0] = _mm_mul_ps(_mm_add_ps(xz, wy), sz);
  out->m[2][1] = _mm_mul_ps(_mm_sub_ps(yz, wx), sz);
  out->m[2][2] = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(one, xx), yy), sz);
  out->m[3][0] = tx;
  out->m[3][1] = ty;
  out->m[3][2] = tz;
}

// The compensation factors of a pair's parent word (see compensationOf) in lanes 0-2.
__m128 compensationOfSse(uint16_t p, const Joint* local, const Joint* root) {
  const __m128 one = _mm_set1_ps(1.0f);
  if ((p & kParentNoScaleCompensation) != 0) return one;
  const Vec<4>& scale = (p & kParentIsRoot) != 0 ? root->scale : local[p & kParentIndexMask].scale;
  const __m128 s = _mm_loadu_ps(scale.P());
  const __m128 c = _mm_div_ps(one, s);
  // x - x is 0 exactly when x is finite.
  const __m128 zero = _mm_setzero_ps();
  const __m128 finite =
      _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(s, s), zero), _mm_cmpeq_ps(_mm_sub_ps(c, c), zero));
  return _mm_or_ps(_mm_and_ps(finite, c), _mm_andnot_ps(finite, one));
}

// Rows of joint k's world matrix: its 4x4 form (lane k of l) × the parent's rows, rows 0-2 of the parent
// multiplied by lanes 0-2 of c first (the translation row takes the full parent). The products keep
// childWorld's order. Column 3 of the result is not kept meaningful: nothing reads it.
template <int k>
void multiplyLane(const FourJointMatrices& l, const float* parent, __m128 c, float* out) {
  const __m128 p0 = _mm_load_ps(parent), p1 = _mm_load_ps(parent + 4);
  const __m128 p2 = _mm_load_ps(parent + 8), p3 = _mm_load_ps(parent + 12);
  const __m128 c0 = _mm_mul_ps(p0, splat<0>(c)), c1 = _mm_mul_ps(p1, splat<1>(c));
  const __m128 c2 = _mm_mul_ps(p2, splat<2>(c));
  for (int r = 0; r < 3; ++r) {
    const __m128 row =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(splat<k>(l.m[r][0]), c0), _mm_mul_ps(splat<k>(l.m[r][1]), c1)),
                   _mm_mul_ps(splat<k>(l.m[r][2]), c2));
    _mm_store_ps(out + 4 * r, row);
  }
  const __m128 position =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(splat<k>(l.m[3][0]), p0), _mm_mul_ps(splat<k>(l.m[3][1]), p1)),
                 _mm_mul_ps(splat<k>(l.m[3][2]), p2));
  _mm_store_ps(out + 12, _mm_add_ps(position, p3));
}

void localToWorld4x4Sse(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                        uint32_t pairCount, float* worldOut, uint32_t jointCount) {
  float* scratch = MatrixScratchList::ThisThread().Grow(jointCount);
  alignas(16) float rootMatrix[16];
  jointRowMatrix(*root, true, rootMatrix);
  const uint32_t entryCount = (pairCount + 3) / 4;
  for (uint32_t e = 0; e < entryCount; ++e) {
    const auto& pairs = entries[e].pairs;
    for (int k = 0; k < 4; ++k) {
      assert(pairs[k][0] < jointCount
             && ((pairs[k][1] & kParentIsRoot) != 0 || (pairs[k][1] & kParentIndexMask) < jointCount));
    }
    FourJointMatrices l;
    fourJointMatrices(local + pairs[0][0], local + pairs[1][0], local + pairs[2][0], local + pairs[3][0], &l);
    // No joint of an entry is the parent of another in it, so the four products are independent.
    auto parentOf = [&](int k) {
      const uint16_t p = pairs[k][1];
      return (p & kParentIsRoot) != 0 ? rootMatrix : scratch + 16 * (p & kParentIndexMask);
    };
    auto compensationOfLane = [&](int k) { return compensationOfSse(pairs[k][1], local, root); };
    multiplyLane<0>(l, parentOf(0), compensationOfLane(0), scratch + 16 * pairs[0][0]);
    multiplyLane<1>(l, parentOf(1), compensationOfLane(1), scratch + 16 * pairs[1][0]);
    multiplyLane<2>(l, parentOf(2), compensationOfLane(2), scratch + 16 * pairs[2][0]);
    multiplyLane<3>(l, parentOf(3), compensationOfLane(3), scratch + 16 * pairs[3][0]);
  }
  for (uint32_t i = 0; i < jointCount; ++i) {
    const float* m = scratch + 16 * i;
    __m128 r0 = _mm_load_ps(m), r1 = _mm_load_ps(m + 4), r2 = _mm_load_ps(m + 8), r3 = _mm_load_ps(m + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(worldOut + 12 * i, r0);
    _mm_storeu_ps(worldOut + 12 * i + 4, r1);
    _mm_storeu_ps(worldOut + 12 * i + 8, r2);
  }
}

void computeSkinningMatricesSse(float* out, const float* world, const float* inverseBind, uint32_t count) {
  const __m128 lastLane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (uint32_t i = 0; i < count; ++i) {
    const float* a = world + 12 * i;
    const float* b = inverseBind + 12 * i;
    const __m128 b0 = _mm_loadu_ps(b), b1 = _mm_loadu_ps(b + 4), b2 = _mm_loadu_ps(b + 8);
    const __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4), a2 = _mm_loadu_ps(a + 8);
    auto row = [&](__m128 ar) {
      const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(splat<0>(ar), b0), _mm_mul_ps(splat<1>(ar), b1)),
                                    _mm_mul_ps(splat<2>(ar), b2));
      return _mm_add_ps(sum, _mm_and_ps(ar, lastLane));
    };
    const __m128 r0 = row(a0), r1 = row(a1), r2 = row(a2);
    _mm_storeu_ps(out + 12 * i, r0);
    _mm_storeu_ps(out + 12 * i + 4, r1);
    _mm_storeu_ps(out + 12 * i + 8, r2);
  }
}
#endif

}  // namespace

void LocalToWorld3x4(float* worldOut, const Joint* local, const Joint* root,
                     const SimdHierarchyEntry* entries, uint32_t pairCount) {
  float rootMatrix[16];
  jointRowMatrix(*root, true, rootMatrix);
  const uint32_t entryCount = (pairCount + 3) / 4;
  for (uint32_t e = 0; e < entryCount; ++e) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t j = entries[e].pairs[k][0];
      const uint16_t p = entries[e].pairs[k][1];
      const uint16_t parent = p & kParentIndexMask;
      float parentMatrix[16];
      const float* full = rootMatrix;
      if ((p & kParentIsRoot) == 0) {
        worldToRow(worldOut + 12 * parent, parentMatrix);
        full = parentMatrix;
      }
      float c[3];
      compensationOf(p, local, root, c);
      float w[16];
      childWorld(full, c, local[j], w);
      rowToWorld(w, worldOut + 12 * j);
    }
  }
}

MatrixScratchList& MatrixScratchList::ThisThread() {
  static thread_local MatrixScratchList list;
  return list;
}

float* MatrixScratchList::Grow(uint32_t count) {
  if (count > matrices_.size()) matrices_.resize(count);
  return matrices_.empty() ? nullptr : matrices_[0].m;
}

void detail::LocalToWorld4x4Scalar(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                                   uint32_t pairCount, float* worldOut, uint32_t jointCount) {
  float* scratch = MatrixScratchList::ThisThread().Grow(jointCount);
  float rootMatrix[16];
  jointRowMatrix(*root, true, rootMatrix);
  const uint32_t entryCount = (pairCount + 3) / 4;
  for (uint32_t e = 0; e < entryCount; ++e) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t j = entries[e].pairs[k][0];
      const uint16_t p = entries[e].pairs[k][1];
      assert(j < jointCount && ((p & kParentIsRoot) != 0 || (p & kParentIndexMask) < jointCount));
      const float* parent = (p & kParentIsRoot) != 0 ? rootMatrix : scratch + 16 * (p & kParentIndexMask);
      float c[3];
      compensationOf(p, local, root, c);
      childWorld(parent, c, local[j], scratch + 16 * j);
    }
  }
  for (uint32_t i = 0; i < jointCount; ++i) rowToWorld(scratch + 16 * i, worldOut + 12 * i);
}

void detail::ComputeSkinningMatricesScalar(float* out, const float* world, const float* inverseBind,
                                           uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const float* a = world + 12 * i;
    const float* b = inverseBind + 12 * i;
    float r[12];
    for (int row = 0; row < 3; ++row) {
      const float a0 = a[row * 4], a1 = a[row * 4 + 1], a2 = a[row * 4 + 2];
      for (int col = 0; col < 4; ++col) r[row * 4 + col] = a0 * b[col] + a1 * b[4 + col] + a2 * b[8 + col];
      r[row * 4 + 3] += a[row * 4 + 3];
    }
    std::memcpy(out + 12 * i, r, sizeof(r));
  }
}

void LocalToWorld4x4(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                     uint32_t pairCount, float* worldOut, uint32_t jointCount) {
#if TRV_WORLD_MATRICES_SSE
  localToWorld4x4Sse(local, root, entries, pairCount, worldOut, jointCount);
#else
  detail::LocalToWorld4x4Scalar(local, root, entries, pairCount, worldOut, jointCount);
#endif
}

void ComputeSkinningMatrices(float* out, const float* world, const float* inverseBind, uint32_t count) {
#if TRV_WORLD_MATRICES_SSE
  computeSkinningMatricesSse(out, world, inverseBind, count);
#else
  detail::ComputeSkinningMatricesScalar(out, world, inverseBind, count);
#endif
}

bool detail::WorldMatricesUseSimd() {
  return TRV_WORLD_MATRICES_SSE != 0;
}

void MultiplyAffine3x4(const float* a, float* out, const float* b) {
  float r[16];
  multiplyAffine(a, r, b);
  std::memcpy(out, r, sizeof(r));
}

void RotationTranslationMatrix(float* out, const Quat& rotation, const Vec<3>& translation) {
  Joint joint;
  joint.rotation = rotation;
  joint.translation = translation;
  jointRowMatrix(joint, true, out);
}

}  // namespace tarvi
