// Vector and matrix operations of the COLLADA document model.
#include "platform/collada/fcd_math.h"

#include <cmath>

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tarvi {

float FMVector3::Length() const {
  // Computed in float, with no guard against overflow of the squares.
  return std::sqrt(x * x + y * y + z * z);
}

FMVector3 FMVector3::Normalized() const {
  const float length = Length();
  // The negated test also catches NaN, so a zero or NaN length returns the vector unchanged
  // instead of dividing by it.
  if (!(length > 0.0f)) return *this;
  return {x / length, y / length, z / length};
}

FMVector3 operator+(const FMVector3& a, const FMVector3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
FMVector3 operator-(const FMVector3& a, const FMVector3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
FMVector3 operator*(const FMVector3& a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
float Dot(const FMVector3& a, const FMVector3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
FMVector3 Cross(const FMVector3& a, const FMVector3& b) {
  // Right-handed: Cross((1,0,0), (0,1,0)) = (0,0,1).
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Element r*4+c of the input is row r, column c and lands in m[c][r]; values16[3], row 0 column 3,
// becomes m[3][0], the x translation that GetTranslation reads.
FMMatrix44 FMMatrix44::FromRowMajor(const float* values16) {
  FMMatrix44 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.m[c][r] = values16[r * 4 + c];
  return out;
}

// The exact inverse of FromRowMajor, so a round trip returns the same floats.
void FMMatrix44::ToRowMajor(float* out_values16) const {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out_values16[r * 4 + c] = m[c][r];
}

FMMatrix44 FMMatrix44::Translation(const FMVector3& t) {
  FMMatrix44 out;
  out.SetTranslation(t);
  return out;
}

FMMatrix44 FMMatrix44::Scale(const FMVector3& s) {
  // Starting from the identity keeps m[3][3] at 1 and every other entry at 0.
  FMMatrix44 out;
  out.m[0][0] = s.x;
  out.m[1][1] = s.y;
  out.m[2][2] = s.z;
  return out;
}

FMMatrix44 FMMatrix44::AxisRotation(const FMVector3& axis, float angle_degrees) {
  FMMatrix44 out;
  const FMVector3 a = axis.Normalized();
  // Normalized leaves a zero axis zero, so it fails this test and the identity comes back.
  if (!(a.Length() > 0.0f)) return out;
  // Angles in double so that 90 degrees gives exact zeros after the cast.
  const double radians = static_cast<double>(angle_degrees) * (3.14159265358979323846 / 180.0);
  const double c = std::cos(radians), s = std::sin(radians), t = 1.0 - c;
  const double x = a.x, y = a.y, z = a.z;
  // The axis-angle rotation matrix written row by row as r[row][col]; the loop below stores it
  // transposed into the column-major m.
  const double r[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                          {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                          {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      double v = r[row][col];
      // Snaps rounding residue to zero: cos of 90° in double is about 6e-17, which would otherwise
      // survive as a tiny nonzero float.
      if (std::fabs(v) < 1e-12) v = 0.0;
      out.m[col][row] = static_cast<float>(v);
    }
  return out;
}

FMVector3 FMMatrix44::TransformCoordinate(const FMVector3& p) const {
  // p is a point with w = 1, so column 3 adds the translation; the bottom row is ignored and there
  // is no divide by w.
  return {m[0][0] * p.x + m[1][0] * p.y + m[2][0] * p.z + m[3][0],
          m[0][1] * p.x + m[1][1] * p.y + m[2][1] * p.z + m[3][1],
          m[0][2] * p.x + m[1][2] * p.y + m[2][2] * p.z + m[3][2]};
}

FMVector3 FMMatrix44::TransformVector(const FMVector3& v) const {
  // A direction: the translation column is left out.
  return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
          m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
}

FMMatrix44 FMMatrix44::Inverted(bool* out_ok) const {
  // Gauss-Jordan elimination with partial pivoting, in double.
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Builds the augmented matrix [M | I] with a[r][c] as row r, column c of M.
      a[r][c] = m[c][r];
      a[r][c + 4] = (r == c) ? 1.0 : 0.0;
    }
  for (int col = 0; col < 4; ++col) {
    // Partial pivoting: the row with the largest magnitude in this column becomes the pivot, which
    // limits rounding growth.
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The negated test also rejects NaN; a pivot this small counts as singular and the default
    // identity is returned.
    if (!(std::fabs(a[pivot][col]) > 1e-30)) {
      if (out_ok) *out_ok = false;
      return FMMatrix44{};
    }
    if (pivot != col)
      for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[col][c]);
    const double inv = 1.0 / a[col][col];
    for (int c = 0; c < 8; ++c) a[col][c] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0.0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  FMMatrix44 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.m[c][r] = static_cast<float>(a[r][c + 4]);
  if (out_ok) *out_ok = true;
  return out;
}

FMMatrix44 FMMatrix44::Transposed() const {
  FMMatrix44 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.m[c][r] = m[r][c];
  return out;
}

// The negated comparison makes any NaN entry fail the test.
bool FMMatrix44::IsIdentity(float tolerance) const {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      const float expected = (r == c) ? 1.0f : 0.0f;
      if (!(std::fabs(m[c][r] - expected) <= tolerance)) return false;
    }
  return true;
}

FMMatrix44 operator*(const FMMatrix44& a, const FMMatrix44& b) {
  FMMatrix44 out;
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  // A column of out four rows at a time: each lane adds the same products in the same order as the loop
  // below, from 0, so the two give equal bits.
  const __m128 a0 = _mm_loadu_ps(a.m[0]), a1 = _mm_loadu_ps(a.m[1]), a2 = _mm_loadu_ps(a.m[2]),
               a3 = _mm_loadu_ps(a.m[3]);
  for (int c = 0; c < 4; ++c) {
    __m128 sum = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(a0, _mm_set1_ps(b.m[c][0])));
    sum = _mm_add_ps(sum, _mm_mul_ps(a1, _mm_set1_ps(b.m[c][1])));
    sum = _mm_add_ps(sum, _mm_mul_ps(a2, _mm_set1_ps(b.m[c][2])));
    sum = _mm_add_ps(sum, _mm_mul_ps(a3, _mm_set1_ps(b.m[c][3])));
    _mm_storeu_ps(out.m[c], sum);
  }
#else
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float sum = 0.0f;
      // Entry (r, c) of the product is the sum over k of a(r, k)·b(k, c), read from column-major
      // storage.
      for (int k = 0; k < 4; ++k) sum += a.m[k][r] * b.m[c][k];
      out.m[c][r] = sum;
    }
#endif
  return out;
}

bool operator==(const FMMatrix44& a, const FMMatrix44& b) {
  // Exact float comparison: a NaN entry never matches, while -0 and +0 do.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (a.m[c][r] != b.m[c][r]) return false;
  return true;
}

}  // namespace tarvi
