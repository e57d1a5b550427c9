// Engine value types for geometry and animation: vectors, row-major matrices, the quaternion, the joint
// transform, and the float-array helpers they are built on.
//
// Two matrix conventions meet here:
// - Row vectors (p' = p·M): `Quat::ToMatrix`, `Quat(const Mat<3, 3>&)`, `QuatFromMatrix` and the product of
//   a `Mat<4, 4>` with a `Vec<3>`. Their rotation matrices are the transpose of the textbook ones.
// - Column vectors, 3x4 affine (p' = M·(x, y, z, 1)): `Joint::JointMatrix` and `Joint(const float*)`. The
//   upper 3x3 block is the textbook rotation with column c scaled by scale component c; column 3 is the
//   translation. Joint, pose, world, skinning and inverse-bind matrices have this shape.
//
// All types are plain values (no virtual operations, no base class), safe to use from any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace tarvi {

// ---- Float-array helpers ----
// n is a signed element count; n <= 0 does nothing. Source and destination may be the same array (except
// for MultiplyMatrices). Each result is the element-wise single-precision operation stated.

// dst[i] = src[i], copied forwards.
inline void CopyFloats(const float* src, int n, float* dst) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

// dst[i] = src[i]·s.
inline void ScaleFloats(const float* src, float s, int n, float* dst) {
  for (int i = 0; i < n; ++i) dst[i] = src[i] * s;
}

// dst[i] = src[i] / s: a true division per element, not a product with 1/s. No test for s = 0.
inline void DivideFloats(const float* src, float s, int n, float* dst) {
  for (int i = 0; i < n; ++i) dst[i] = src[i] / s;
}

// out[i] = a[i] + b[i].
inline void AddFloats(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// out[i] = a[i] − b[i].
inline void SubtractFloats(const float* a, const float* b, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

// dst[i] = src[i]·(1/len), len the Euclidean length of src, its reciprocal taken once in single precision.
// A zero vector gives non-finite values (no guard).
inline void NormalizeFloats(const float* src, int n, float* dst) {
  if (n <= 0) return;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += src[i] * src[i];
  const float inverse = 1.0f / std::sqrt(sum);
  for (int i = 0; i < n; ++i) dst[i] = src[i] * inverse;
}

// out (n x n) = b·a, row-major: out[i][j] = Σ(k < m) b[i][k]·a[k][j], with b an n x m and a an m x n array.
// With row vectors, b is applied first and a second. out must not overlap a or b.
void MultiplyMatrices(const float* a, const float* b, int n, int m, float* out);

// out = inverse of the n x n row-major matrix m for n = 3 or 4 (adjugate over determinant); any other n
// writes nothing. out may be m. A singular matrix gives non-finite values (no test for a zero determinant).
void InvertMatrix(const float* m, int n, float* out);

// q (x, y, z, w) = the quaternion of the row-vector rotation matrix m3x3 (row-major, as `Quat::ToMatrix`
// writes it), by the largest-diagonal method; not normalised. The result may be the negation of the
// quaternion the matrix was made from.
void QuatFromMatrix(const float* m3x3, float* q);

template <int N>
class Vec;
template <int R, int C>
class Mat;

// ---- Vectors ----
// Vector equality: every component differs by less than 0.0001 (absolute).
inline constexpr float kVecEqualTolerance = 0.0001f;
// Quaternion equality: every component differs by less than 0.00001 (absolute).
inline constexpr float kQuatEqualTolerance = 0.00001f;

template <>
class Vec<2> {
 public:
  Vec() : v_{0.0f, 0.0f} {}

  float& operator[](int i) { return v_[i]; }
  float operator[](int i) const { return v_[i]; }
  float* P() { return v_; }
  const float* P() const { return v_; }

  bool operator==(const Vec& b) const {
    return std::fabs(v_[0] - b.v_[0]) < kVecEqualTolerance && std::fabs(v_[1] - b.v_[1]) < kVecEqualTolerance;
  }

 private:
  float v_[2];
};

// x, y, z stored four floats wide. The fourth float is a spare slot that no operation reads: the value
// constructors set it to 0, the copy constructor copies it (so a Vec<3> passes in registers), and copy
// assignment copies three floats and leaves it alone (assigning into a Vec<3> laid over a packed xyz array
// never touches the next element); `W` does nothing. Bytes written from a Vec<3> are thus deterministic.
template <>
class Vec<3> {
 public:
  Vec() : v_{0.0f, 0.0f, 0.0f, 0.0f} {}
  Vec(float x, float y, float z) : v_{x, y, z, 0.0f} {}
  Vec(const Vec&) = default;
  Vec& operator=(const Vec& b) {
    v_[0] = b.v_[0];
    v_[1] = b.v_[1];
    v_[2] = b.v_[2];
    return *this;
  }

  float& operator[](int i) { return v_[i]; }
  float operator[](int i) const { return v_[i]; }
  float* P() { return v_; }
  const float* P() const { return v_; }
  float X() const { return v_[0]; }
  float Y() const { return v_[1]; }
  float Z() const { return v_[2]; }
  void X(float x) { v_[0] = x; }
  void Y(float y) { v_[1] = y; }
  void Z(float z) { v_[2] = z; }
  void W(float) {}  // the spare slot is not a component

  Vec operator+(const Vec& b) const {
    Vec r;
    AddFloats(v_, b.v_, 3, r.v_);
    return r;
  }
  Vec operator-(const Vec& b) const {
    Vec r;
    SubtractFloats(v_, b.v_, 3, r.v_);
    return r;
  }
  Vec operator*(float s) const {
    Vec r;
    ScaleFloats(v_, s, 3, r.v_);
    return r;
  }
  // True division per component; no test for 0.
  Vec operator/(float s) const {
    Vec r;
    DivideFloats(v_, s, 3, r.v_);
    return r;
  }

  static float Dot(const Vec& a, const Vec& b) {
    return a.v_[0] * b.v_[0] + a.v_[1] * b.v_[1] + a.v_[2] * b.v_[2];
  }
  static float LengthSqr(const Vec& v) { return Dot(v, v); }
  static float Length(const Vec& v) { return std::sqrt(LengthSqr(v)); }
  float Length() const { return Length(*this); }
  // Through NormalizeFloats over three floats: a zero vector gives non-finite components.
  void Normalize() { NormalizeFloats(v_, 3, v_); }
  static Vec Normalize(const Vec& v) {
    Vec r;
    NormalizeFloats(v.v_, 3, r.v_);
    return r;
  }

  bool operator==(const Vec& b) const {
    return std::fabs(v_[0] - b.v_[0]) < kVecEqualTolerance && std::fabs(v_[1] - b.v_[1]) < kVecEqualTolerance
           && std::fabs(v_[2] - b.v_[2]) < kVecEqualTolerance;
  }
  // Ordering for sorted containers: components closer than 0.0001 count as equal and the next one decides,
  // so two vectors equal within the tolerance are neither less nor greater than each other.
  bool operator<(const Vec& b) const {
    for (int i = 0; i < 3; ++i) {
      if (!(std::fabs(v_[i] - b.v_[i]) < kVecEqualTolerance)) return v_[i] < b.v_[i];
    }
    return false;
  }

 private:
  float v_[4];
};

template <>
class Vec<4> {
 public:
  Vec() : v_{0.0f, 0.0f, 0.0f, 0.0f} {}
  Vec(float x, float y, float z, float w) : v_{x, y, z, w} {}
  Vec(Vec<3> v, float w) : v_{v.X(), v.Y(), v.Z(), w} {}

  float& operator[](int i) { return v_[i]; }
  float operator[](int i) const { return v_[i]; }
  float* P() { return v_; }
  const float* P() const { return v_; }
  float X() const { return v_[0]; }
  float Y() const { return v_[1]; }
  float Z() const { return v_[2]; }
  void X(float x) { v_[0] = x; }
  void Y(float y) { v_[1] = y; }
  void Z(float z) { v_[2] = z; }
  void W(float w) { v_[3] = w; }

  float Length() const { return std::sqrt(v_[0] * v_[0] + v_[1] * v_[1] + v_[2] * v_[2] + v_[3] * v_[3]); }

  bool operator==(const Vec& b) const {
    return std::fabs(v_[0] - b.v_[0]) < kVecEqualTolerance && std::fabs(v_[1] - b.v_[1]) < kVecEqualTolerance
           && std::fabs(v_[2] - b.v_[2]) < kVecEqualTolerance
           && std::fabs(v_[3] - b.v_[3]) < kVecEqualTolerance;
  }

 private:
  template <int R, int C>
  friend class Mat;
  struct NoInit {};
  explicit Vec(NoInit) {}  // rows of a default-constructed Mat stay uninitialised

  float v_[4];
};

// ---- Matrices (row-major; element (r, c) of a k-column matrix is float r·k + c) ----
// Default construction leaves the elements uninitialised.

template <>
class Mat<3, 3> {
 public:
  Mat() {}  // elements deliberately uninitialised
  // The vectors become rows 0, 1, 2.
  Mat(Vec<3> r0, Vec<3> r1, Vec<3> r2)
      : m_{r0.X(), r0.Y(), r0.Z(), r1.X(), r1.Y(), r1.Z(), r2.X(), r2.Y(), r2.Z()} {}
  Mat(const Mat&) = default;
  Mat(Mat&&) = default;
  Mat& operator=(const Mat&) = default;
  Mat& operator=(Mat&&) = default;

  float* P() { return m_; }
  const float* P() const { return m_; }

 private:
  float m_[9];
};

template <>
class Mat<3, 4> {
 public:
  Mat() : rows_{Vec<4>(Vec<4>::NoInit{}), Vec<4>(Vec<4>::NoInit{}), Vec<4>(Vec<4>::NoInit{})} {}
  Mat(const Mat&) = default;
  Mat(Mat&&) = default;
  Mat& operator=(const Mat&) = default;
  Mat& operator=(Mat&&) = default;

  // Rows (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0).
  static Mat Identity() {
    Mat r;
    r.rows_[0] = Vec<4>(1.0f, 0.0f, 0.0f, 0.0f);
    r.rows_[1] = Vec<4>(0.0f, 1.0f, 0.0f, 0.0f);
    r.rows_[2] = Vec<4>(0.0f, 0.0f, 1.0f, 0.0f);
    return r;
  }

  Vec<4>& operator[](int i) { return rows_[i]; }
  const Vec<4>& operator[](int i) const { return rows_[i]; }
  float* P() { return reinterpret_cast<float*>(this); }
  const float* P() const { return reinterpret_cast<const float*>(this); }

 private:
  Vec<4> rows_[3];
};

template <>
class Mat<4, 4> {
 public:
  Mat()
      : rows_{Vec<4>(Vec<4>::NoInit{}), Vec<4>(Vec<4>::NoInit{}), Vec<4>(Vec<4>::NoInit{}),
              Vec<4>(Vec<4>::NoInit{})} {}
  // The vectors become rows 0-3.
  Mat(const Vec<4>& r0, const Vec<4>& r1, const Vec<4>& r2, const Vec<4>& r3) : rows_{r0, r1, r2, r3} {}
  Mat(const Mat&) = default;
  Mat(Mat&&) = default;
  Mat& operator=(const Mat&) = default;
  Mat& operator=(Mat&&) = default;

  const Vec<4>& operator[](int i) const { return rows_[i]; }
  Vec<4>& GetVec(int i) { return rows_[i]; }
  const Vec<4>& GetVec(int i) const { return rows_[i]; }
  float* P() { return reinterpret_cast<float*>(this); }
  const float* P() const { return reinterpret_cast<const float*>(this); }

  // Row-vector transform of the point v: the first three components of (x, y, z, 1)·M, without division by
  // the fourth.
  Vec<3> operator*(Vec<3> v) const {
    Vec<3> r;
    for (int c = 0; c < 3; ++c) {
      r[c] = v[0] * rows_[0][c] + v[1] * rows_[1][c] + v[2] * rows_[2][c] + rows_[3][c];
    }
    return r;
  }

  // a * b is the row-major product b·a (R[i][j] = Σk b[i][k]·a[k][j]): with row vectors, b is applied
  // first and a second. Same result as MultiplyMatrices(a, b, 4, 4, R).
  Mat operator*(const Mat& b) const {
    Mat r;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        r.rows_[i][j] = b.rows_[i][0] * rows_[0][j] + b.rows_[i][1] * rows_[1][j]
                        + b.rows_[i][2] * rows_[2][j] + b.rows_[i][3] * rows_[3][j];
      }
    }
    return r;
  }

 private:
  Vec<4> rows_[4];
};

// ---- Quaternion: x, y, z, w with w the scalar part ----
class Quat {
 public:
  Quat() : q_{0.0f, 0.0f, 0.0f, 1.0f} {}
  // The components as given, not normalised.
  Quat(float x, float y, float z, float w) : q_{x, y, z, w} {}
  // The rotation of a row-vector rotation matrix (QuatFromMatrix).
  explicit Quat(const Mat<3, 3>& m) { QuatFromMatrix(m.P(), q_); }

  float& operator[](int i) { return q_[i]; }
  float operator[](int i) const { return q_[i]; }
  float* P() { return q_; }
  const float* P() const { return q_; }
  float X() const { return q_[0]; }
  float Y() const { return q_[1]; }
  float Z() const { return q_[2]; }
  float W() const { return q_[3]; }
  void X(float x) { q_[0] = x; }
  void Y(float y) { q_[1] = y; }
  void Z(float z) { q_[2] = z; }
  void W(float w) { q_[3] = w; }

  // Through NormalizeFloats over four floats: a zero quaternion gives non-finite components.
  void Normalize() { NormalizeFloats(q_, 4, q_); }
  static Quat Normalize(const Quat& q) {
    Quat r;
    NormalizeFloats(q.q_, 4, r.q_);
    return r;
  }

  bool operator==(const Quat& b) const {
    return std::fabs(q_[0] - b.q_[0]) < kQuatEqualTolerance
           && std::fabs(q_[1] - b.q_[1]) < kQuatEqualTolerance
           && std::fabs(q_[2] - b.q_[2]) < kQuatEqualTolerance
           && std::fabs(q_[3] - b.q_[3]) < kQuatEqualTolerance;
  }
  bool operator!=(const Quat& b) const { return !(*this == b); }

  // Hamilton product a·b (b rotates first, then a).
  Quat operator*(const Quat& b) const {
    const float ax = q_[0], ay = q_[1], az = q_[2], aw = q_[3];
    const float bx = b.q_[0], by = b.q_[1], bz = b.q_[2], bw = b.q_[3];
    return Quat(aw * bx + ax * bw + ay * bz - az * by, aw * by + ay * bw + az * bx - ax * bz,
                aw * bz + az * bw + ax * by - ay * bx, aw * bw - ax * bx - ay * by - az * bz);
  }

  // v rotated by the quaternion: the textbook rotation matrix of q times the column vector v (q·v·q* for a
  // unit q). Equals the row vector v times ToMatrix().
  Vec<3> operator*(const Vec<3>& v) const {
    const float x = q_[0], y = q_[1], z = q_[2], w = q_[3];
    const float vx = v.X(), vy = v.Y(), vz = v.Z();
    return Vec<3>((1.0f - 2.0f * y * y - 2.0f * z * z) * vx + (2.0f * x * y - 2.0f * w * z) * vy
                      + (2.0f * x * z + 2.0f * w * y) * vz,
                  (2.0f * x * y + 2.0f * w * z) * vx + (1.0f - 2.0f * x * x - 2.0f * z * z) * vy
                      + (2.0f * y * z - 2.0f * w * x) * vz,
                  (2.0f * x * z - 2.0f * w * y) * vx + (2.0f * y * z + 2.0f * w * x) * vy
                      + (1.0f - 2.0f * x * x - 2.0f * y * y) * vz);
  }

  // The rotation matrix for row vectors (the transpose of the textbook matrix):
  //   (1 − 2y² − 2z², 2xy + 2wz,      2xz − 2wy)
  //   (2xy − 2wz,     1 − 2x² − 2z², 2yz + 2wx)
  //   (2xz + 2wy,     2yz − 2wx,      1 − 2x² − 2y²)
  Mat<3, 3> ToMatrix() const {
    const float x = q_[0], y = q_[1], z = q_[2], w = q_[3];
    return Mat<3, 3>(
        Vec<3>(1.0f - 2.0f * y * y - 2.0f * z * z, 2.0f * x * y + 2.0f * w * z, 2.0f * x * z - 2.0f * w * y),
        Vec<3>(2.0f * x * y - 2.0f * w * z, 1.0f - 2.0f * x * x - 2.0f * z * z, 2.0f * y * z + 2.0f * w * x),
        Vec<3>(2.0f * x * z + 2.0f * w * y, 2.0f * y * z - 2.0f * w * x, 1.0f - 2.0f * x * x - 2.0f * y * y));
  }

  // (axis·sin(angle/2), cos(angle/2)), angle in radians; the axis is used as given, not normalised.
  static Quat Rotation(float angle, const Vec<3>& axis) {
    const float s = std::sin(angle * 0.5f);
    return Quat(axis.X() * s, axis.Y() * s, axis.Z() * s, std::cos(angle * 0.5f));
  }
  static Quat RotationX(float angle) {
    return Quat(std::sin(angle * 0.5f), 0.0f, 0.0f, std::cos(angle * 0.5f));
  }
  static Quat RotationY(float angle) {
    return Quat(0.0f, std::sin(angle * 0.5f), 0.0f, std::cos(angle * 0.5f));
  }
  static Quat RotationZ(float angle) {
    return Quat(0.0f, 0.0f, std::sin(angle * 0.5f), std::cos(angle * 0.5f));
  }

 private:
  float q_[4];
};

// ---- Joint transform: rotation, translation (with its spare float, 0), scale; 48 bytes ----
// The fourth scale component is 1 in every Joint made here. Copying copies the rotation, the translation's
// three floats and the scale.
class Joint {
 public:
  Joint() : rotation(), translation(), scale(1.0f, 1.0f, 1.0f, 1.0f) {}
  // Decomposes a row-major 3x4 affine matrix for column vectors (the shape JointMatrix writes): the scale
  // is the lengths of the upper block's columns, the translation column 3, the rotation that of the
  // normalised columns. A zero-length column gives non-finite values. Round-trips JointMatrix for positive
  // scales, within rounding (the rotation may come back negated).
  explicit Joint(const float* m);

  float* P() { return reinterpret_cast<float*>(this); }
  const float* P() const { return reinterpret_cast<const float*>(this); }

  // Writes the 12-float row-major 3x4 matrix T·R·S for column vectors: out[r·4 + c] = R[r][c]·scale[c]
  // (R the textbook rotation matrix of the rotation) and out[r·4 + 3] = translation[r].
  void JointMatrix(float* out) const {
    const float x = rotation.X(), y = rotation.Y(), z = rotation.Z(), w = rotation.W();
    const float sx = scale[0], sy = scale[1], sz = scale[2];
    out[0] = (1.0f - 2.0f * y * y - 2.0f * z * z) * sx;
    out[1] = (2.0f * x * y - 2.0f * w * z) * sy;
    out[2] = (2.0f * x * z + 2.0f * w * y) * sz;
    out[3] = translation[0];
    out[4] = (2.0f * x * y + 2.0f * w * z) * sx;
    out[5] = (1.0f - 2.0f * x * x - 2.0f * z * z) * sy;
    out[6] = (2.0f * y * z - 2.0f * w * x) * sz;
    out[7] = translation[1];
    out[8] = (2.0f * x * z - 2.0f * w * y) * sx;
    out[9] = (2.0f * y * z + 2.0f * w * x) * sy;
    out[10] = (1.0f - 2.0f * x * x - 2.0f * y * y) * sz;
    out[11] = translation[2];
  }

  Quat rotation;
  Vec<3> translation;
  Vec<4> scale;
};

// Layouts that blobs, pose caches and figure images rely on.
static_assert(sizeof(Vec<2>) == 8 && sizeof(Vec<3>) == 16 && sizeof(Vec<4>) == 16 && sizeof(Quat) == 16);
static_assert(sizeof(Mat<3, 3>) == 36 && sizeof(Mat<3, 4>) == 48 && sizeof(Mat<4, 4>) == 64);
static_assert(sizeof(Joint) == 48 && offsetof(Joint, rotation) == 0 && offsetof(Joint, translation) == 16
              && offsetof(Joint, scale) == 32);
static_assert(
    std::is_standard_layout_v<Vec<
        3>> && std::is_standard_layout_v<Vec<4>> && std::is_standard_layout_v<Quat> && std::is_standard_layout_v<Joint> && std::is_standard_layout_v<Mat<3, 4>> && std::is_standard_layout_v<Mat<4, 4>>);
static_assert(
    std::is_trivially_copyable_v<Vec<
        4>> && std::is_trivially_copyable_v<Quat> && std::is_trivially_copyable_v<Mat<3, 3>> && std::is_trivially_copyable_v<Mat<3, 4>> && std::is_trivially_copyable_v<Mat<4, 4>>);

}  // namespace tarvi
