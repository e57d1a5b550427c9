// Out-of-line math: matrix products and inverses, quaternion extraction, joint decomposition.
#include "base/math_types.h"

#include <cmath>

namespace tarvi {

void MultiplyMatrices(const float* a, const float* b, int n, int m, float* out) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < m; ++k) sum += b[i * m + k] * a[k * n + j];
      out[i * n + j] = sum;
    }
  }
}

void InvertMatrix(const float* m, int n, float* out) {
  if (n == 3) {
    // Cofactors c[r][c]; the inverse is their transpose over the determinant.
    const float c00 = m[4] * m[8] - m[5] * m[7];
    const float c01 = m[5] * m[6] - m[3] * m[8];
    const float c02 = m[3] * m[7] - m[4] * m[6];
    const float c10 = m[2] * m[7] - m[1] * m[8];
    const float c11 = m[0] * m[8] - m[2] * m[6];
    const float c12 = m[1] * m[6] - m[0] * m[7];
    const float c20 = m[1] * m[5] - m[2] * m[4];
    const float c21 = m[2] * m[3] - m[0] * m[5];
    const float c22 = m[0] * m[4] - m[1] * m[3];
    // Expansion along the last row.
    const float inverse_det = 1.0f / (m[6] * c20 + m[7] * c21 + m[8] * c22);
    const float r[9] = {c00, c10, c20, c01, c11, c21, c02, c12, c22};
    ScaleFloats(r, inverse_det, 9, out);
    return;
  }
  if (n != 4) return;

  const float a00 = m[0], a01 = m[1], a02 = m[2], a03 = m[3];
  const float a10 = m[4], a11 = m[5], a12 = m[6], a13 = m[7];
  const float a20 = m[8], a21 = m[9], a22 = m[10], a23 = m[11];
  const float a30 = m[12], a31 = m[13], a32 = m[14], a33 = m[15];
  // 2x2 sub-determinants of rows 0-1 (s) and rows 2-3 (c).
  const float s0 = a00 * a11 - a10 * a01;
  const float s1 = a00 * a12 - a10 * a02;
  const float s2 = a00 * a13 - a10 * a03;
  const float s3 = a01 * a12 - a11 * a02;
  const float s4 = a01 * a13 - a11 * a03;
  const float s5 = a02 * a13 - a12 * a03;
  const float c0 = a20 * a31 - a30 * a21;
  const float c1 = a20 * a32 - a30 * a22;
  const float c2 = a20 * a33 - a30 * a23;
  const float c3 = a21 * a32 - a31 * a22;
  const float c4 = a21 * a33 - a31 * a23;
  const float c5 = a22 * a33 - a32 * a23;
  // The adjugate, row-major: r[i][j] is the cofactor of element (j, i).
  const float r[16] = {
      a11 * c5 - a12 * c4 + a13 * c3,  -a01 * c5 + a02 * c4 - a03 * c3, a31 * s5 - a32 * s4 + a33 * s3,
      -a21 * s5 + a22 * s4 - a23 * s3, -a10 * c5 + a12 * c2 - a13 * c1, a00 * c5 - a02 * c2 + a03 * c1,
      -a30 * s5 + a32 * s2 - a33 * s1, a20 * s5 - a22 * s2 + a23 * s1,  a10 * c4 - a11 * c2 + a13 * c0,
      -a00 * c4 + a01 * c2 - a03 * c0, a30 * s4 - a31 * s2 + a33 * s0,  -a20 * s4 + a21 * s2 - a23 * s0,
      -a10 * c3 + a11 * c1 - a12 * c0, a00 * c3 - a01 * c1 + a02 * c0,  -a30 * s3 + a31 * s1 - a32 * s0,
      a20 * s3 - a21 * s1 + a22 * s0,
  };
  // Expansion along the first column: element (k, 0) against its cofactor r[0][k].
  const float inverse_det = 1.0f / (a00 * r[0] + a10 * r[1] + a20 * r[2] + a30 * r[3]);
  ScaleFloats(r, inverse_det, 16, out);
}

void QuatFromMatrix(const float* m3x3, float* q) {
  const float m00 = m3x3[0], m01 = m3x3[1], m02 = m3x3[2];
  const float m10 = m3x3[3], m11 = m3x3[4], m12 = m3x3[5];
  const float m20 = m3x3[6], m21 = m3x3[7], m22 = m3x3[8];
  // The largest of w, x, y, z is found from the trace and the diagonal and taken from a square root, the
  // others from the off-diagonal sums and differences, so no component divides by a small number. Ties
  // between diagonal elements go to the lower index.
  float x, y, z, w;
  if (m00 + m11 + m22 >= 0.0f) {
    const float t = 1.0f + m00 + m11 + m22;
    const float s = static_cast<float>(0.5 / std::sqrt(static_cast<double>(t)));
    x = (m12 - m21) * s;
    y = (m20 - m02) * s;
    z = (m01 - m10) * s;
    w = t * s;
  } else if (m00 >= m11 && m00 >= m22) {
    const float t = 1.0f + m00 - m11 - m22;
    const float s = static_cast<float>(0.5 / std::sqrt(static_cast<double>(t)));
    x = t * s;
    y = (m01 + m10) * s;
    z = (m20 + m02) * s;
    w = (m12 - m21) * s;
  } else if (m11 >= m22) {
    const float t = 1.0f - m00 + m11 - m22;
    const float s = static_cast<float>(0.5 / std::sqrt(static_cast<double>(t)));
    x = (m01 + m10) * s;
    y = t * s;
    z = (m12 + m21) * s;
    w = (m20 - m02) * s;
  } else {
    const float t = 1.0f - m00 - m11 + m22;
    const float s = static_cast<float>(0.5 / std::sqrt(static_cast<double>(t)));
    x = (m20 + m02) * s;
    y = (m12 + m21) * s;
    z = t * s;
    w = (m01 - m10) * s;
  }
  q[0] = x;
  q[1] = y;
  q[2] = z;
  q[3] = w;
}

Joint::Joint(const float* m) : Joint() {
  scale = Vec<4>(std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]),
                 std::sqrt(m[1] * m[1] + m[5] * m[5] + m[9] * m[9]),
                 std::sqrt(m[2] * m[2] + m[6] * m[6] + m[10] * m[10]), 1.0f);
  translation = Vec<3>(m[3], m[7], m[11]);
  // The normalised columns are the textbook rotation's columns, hence the rows of the row-vector matrix.
  float rows[9];
  for (int c = 0; c < 3; ++c) {
    const float column[3] = {m[c], m[4 + c], m[8 + c]};
    DivideFloats(column, scale[c], 3, rows + 3 * c);
  }
  QuatFromMatrix(rows, rotation.P());
}

}  // namespace tarvi
