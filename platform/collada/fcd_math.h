// Vector and matrix types of the COLLADA document model: FMVector2/3/4 and the column-major FMMatrix44.
#pragma once

#include <cstddef>

namespace tarvi {

struct FMVector2 {
  float x = 0.0f, y = 0.0f;
};

struct FMVector3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;

  float& operator[](size_t i) { return (&x)[i]; }
  float operator[](size_t i) const { return (&x)[i]; }
  float Length() const;
  FMVector3 Normalized() const;  // a zero vector stays zero
};

FMVector3 operator+(const FMVector3& a, const FMVector3& b);
FMVector3 operator-(const FMVector3& a, const FMVector3& b);
FMVector3 operator*(const FMVector3& a, float s);
float Dot(const FMVector3& a, const FMVector3& b);
FMVector3 Cross(const FMVector3& a, const FMVector3& b);

// Colours are (r, g, b, a).
struct FMVector4 {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

  float& operator[](size_t i) { return (&x)[i]; }
  float operator[](size_t i) const { return (&x)[i]; }
};

// A 4x4 matrix for column vectors (p' = M·p), stored column-major: m[c][r]. Floats 0-3 are the image of
// the x axis, 4-7 of y, 8-11 of z and 12-14 the translation, which is the layout the loaders read. The
// COLLADA text of <matrix> and of skin matrices is row-major; FromRowMajor reads it.
struct FMMatrix44 {
  float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

  static FMMatrix44 Identity() { return FMMatrix44{}; }
  static FMMatrix44 FromRowMajor(const float* values16);
  void ToRowMajor(float* out_values16) const;
  static FMMatrix44 Translation(const FMVector3& t);
  static FMMatrix44 Scale(const FMVector3& s);
  // Rotation of angle_degrees about axis (normalised here; a zero axis gives the identity).
  static FMMatrix44 AxisRotation(const FMVector3& axis, float angle_degrees);

  const float* data() const { return &m[0][0]; }
  float* data() { return &m[0][0]; }
  float Get(int row, int column) const { return m[column][row]; }
  void Set(int row, int column, float value) { m[column][row] = value; }

  FMVector3 GetTranslation() const { return {m[3][0], m[3][1], m[3][2]}; }
  void SetTranslation(const FMVector3& t) { m[3][0] = t.x, m[3][1] = t.y, m[3][2] = t.z; }
  FMVector3 TransformCoordinate(const FMVector3& p) const;  // w = 1
  FMVector3 TransformVector(const FMVector3& v) const;      // upper 3x3 only
  // The inverse; a singular matrix gives the identity and *out_ok = false when given.
  FMMatrix44 Inverted(bool* out_ok = nullptr) const;
  FMMatrix44 Transposed() const;
  bool IsIdentity(float tolerance) const;
};

// a·b: b applies first to a column vector.
FMMatrix44 operator*(const FMMatrix44& a, const FMMatrix44& b);
bool operator==(const FMMatrix44& a, const FMMatrix44& b);

}  // namespace tarvi
