/*
 * Tests for the vector, quaternion, matrix and joint types and the free float helpers. Most exact
 * results sit in one table built by WorkedValues: each row pairs a computed list of floats with
 * the expected list and an absolute tolerance, and one test walks the table. Randomised tests with
 * fixed seeds check round trips: matrix to quaternion and back, joint matrix to joint, and inverse
 * times matrix. Small helpers flatten every value to a std::vector<float>, so table rows and
 * failure messages share one format.
 */
#include "base/math_types.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Copies n floats starting at p. The overloads below read 2, 3 or 4 floats from P(), so a Vec<3>
// is flattened without its spare fourth float.
std::vector<float> Floats(const float* p, int n) {
  return std::vector<float>(p, p + n);
}
std::vector<float> Floats(const Vec<2>& v) {
  return Floats(v.P(), 2);
}
std::vector<float> Floats(const Vec<3>& v) {
  return Floats(v.P(), 3);
}
std::vector<float> Floats(const Vec<4>& v) {
  return Floats(v.P(), 4);
}
std::vector<float> Floats(const Quat& q) {
  return Floats(q.P(), 4);
}
// A bool becomes a one-element list, so comparison results fit the same table as numeric ones and
// are checked with tolerance 0.
std::vector<float> Truth(bool b) {
  return {b ? 1.0f : 0.0f};
}

std::string Show(const std::vector<float>& v) {
  std::string s = "(";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + ")";
}

// v is taken by value, so the caller's vector is unchanged. Only component i moves by d, which
// lets equality be probed one axis at a time.
Vec<3> WithDelta(Vec<3> v, int i, float d) {
  v[i] += d;
  return v;
}

// Row vector times a row-major 3x3 matrix.
Vec<3> RowTimes(const Vec<3>& v, const Mat<3, 3>& m) {
  // The matrix is stored as p[r * 3 + c], so output component j sums v[k] * p[k * 3 + j]. For
  // example, v = (1, 0, 0) returns row 0 of m.
  const float* p = m.P();
  return Vec<3>(v[0] * p[0] + v[1] * p[3] + v[2] * p[6], v[0] * p[1] + v[1] * p[4] + v[2] * p[7],
                v[0] * p[2] + v[1] * p[5] + v[2] * p[8]);
}

// q and -q describe the same rotation, so a round trip through a matrix may return either sign.
// The comparison uses the tolerant operator==, not exact floats.
bool SameUpToSign(const Quat& a, const Quat& b) {
  return a == b || a == Quat(-b[0], -b[1], -b[2], -b[3]);
}

// Four independent normal samples, once normalised, give a random direction with no preferred
// axis. The fixed-seed engine makes every run the same.
Quat RandomUnitQuat(std::mt19937& random) {
  std::normal_distribution<float> normal;
  Quat q(normal(random), normal(random), normal(random), normal(random));
  q.Normalize();
  return q;
}

// The translation sits in the fourth row. The table shows Mat<4, 4> * Vec<3> adding that row to
// the rotated point.
Mat<4, 4> Translation(float x, float y, float z) {
  return Mat<4, 4>(Vec<4>(1, 0, 0, 0), Vec<4>(0, 1, 0, 0), Vec<4>(0, 0, 1, 0), Vec<4>(x, y, z, 1));
}

Mat<4, 4> UniformScale(float s) {
  // The fourth diagonal element stays 1, so a product with Translation keeps its translation row
  // unscaled.
  return Mat<4, 4>(Vec<4>(s, 0, 0, 0), Vec<4>(0, s, 0, 0), Vec<4>(0, 0, s, 0), Vec<4>(0, 0, 0, 1));
}

struct WorkedValue {
  std::string name;
  std::vector<float> actual;
  std::vector<float> expected;
  // Because the check is fabs(actual - expected) <= tolerance, a tolerance of 0 passes only
  // identical floats, and a NaN never passes.
  float tolerance;  // absolute; 0 asks for the exact float
};

std::vector<WorkedValue> WorkedValues() {
  // Rows are ordered so that each convention is fixed by a worked number: tolerant equality and
  // ordering, the product order of matrices, rotation directions, Hamilton products, joint packing
  // and default values.
  std::vector<WorkedValue> table =
      {
          {"(1, 2, 3) < (1.00005, 1, 9): first components count as equal, the second decides",
           Truth(Vec<3>(1, 2, 3) < Vec<3>(1.00005f, 1, 9)),
           {0},
           0},
          {"(1.00005, 1, 9) < (1, 2, 3)", Truth(Vec<3>(1.00005f, 1, 9) < Vec<3>(1, 2, 3)), {1}, 0},
          {"vectors equal within 0.0001 are neither less nor greater",
           Truth(Vec<3>(1, 2, 3) < Vec<3>(1.00005f, 2.00005f, 3)
                 || Vec<3>(1.00005f, 2.00005f, 3) < Vec<3>(1, 2, 3)),
           {0},
           0},
          {"Vec<3> equality: 0.0001 exactly apart is not equal",
           Truth(Vec<3>(0, 0, 0) == Vec<3>(0, 0.0001f, 0)),
           {0},
           0},
          {"Vec<2> equality within 0.00009",
           Truth([] {
             // Vec<2> is built by default (all zeros, as a later row checks) and then set by
             // index.
             Vec<2> a, b;
             b[1] = 0.00009f;
             return a == b;
           }()),
           {1},
           0},
          {"Vec<2> equality fails at 0.0002",
           Truth([] {
             Vec<2> a, b;
             b[0] = 0.0002f;
             return a == b;
           }()),
           {0},
           0},
          {"Vec<4> equality within 0.00009", Truth(Vec<4>(1, 2, 3, 4) == Vec<4>(1, 2, 3, 4.00009f)), {1}, 0},
          {"Vec<4> equality fails at 0.0002 in w",
           Truth(Vec<4>(1, 2, 3, 4) == Vec<4>(1, 2, 3, 4.0002f)),
           {0},
           0},
          {"Quat equality within 0.000005",
           Truth(Quat(0.5f, 0.5f, 0.5f, 0.5f) == Quat(0.5f, 0.5f, 0.5f, 0.500005f)),
           {1},
           0},
          {"Mat<4, 4> (identity block, row 3 (5, 6, 7, 1)) * (1, 2, 3)",
           Floats(Translation(5, 6, 7) * Vec<3>(1, 2, 3)),
           {6, 8, 10},
           0},
          {"Mat<4, 4> * Vec<3> does not divide by the fourth column",
           Floats(Mat<4, 4>(Vec<4>(1, 0, 0, 2), Vec<4>(0, 1, 0, 2), Vec<4>(0, 0, 1, 2), Vec<4>(0, 0, 0, 2))
                  * Vec<3>(1, 2, 3)),
           {1, 2, 3},
           0},
          {"a * b applies b first: (translate (1, 0, 0) * scale 2) * (1, 0, 0)",
           Floats((Translation(1, 0, 0) * UniformScale(2)) * Vec<3>(1, 0, 0)),
           {3, 0, 0},
           0},
          {"a * b applies b first: (scale 2 * translate (1, 0, 0)) * (1, 0, 0)",
           Floats((UniformScale(2) * Translation(1, 0, 0)) * Vec<3>(1, 0, 0)),
           {4, 0, 0},
           0},
          {"RotationZ(pi/2) * (1, 0, 0)",
           Floats(Quat::RotationZ(kPi / 2) * Vec<3>(1, 0, 0)),
           {0, 1, 0},
           1e-6f},
          {"row vector (1, 0, 0) * RotationZ(pi/2).ToMatrix()",
           Floats(RowTimes(Vec<3>(1, 0, 0), Quat::RotationZ(kPi / 2).ToMatrix())),
           {0, 1, 0},
           1e-6f},
          {"RotationZ(pi/2).ToMatrix() is the transpose of the textbook matrix",
           Floats(Quat::RotationZ(kPi / 2).ToMatrix().P(), 9),
           {0, 1, 0, -1, 0, 0, 0, 0, 1},
           1e-6f},
          {"RotationX(pi/2) * (0, 1, 0)",
           Floats(Quat::RotationX(kPi / 2) * Vec<3>(0, 1, 0)),
           {0, 0, 1},
           1e-6f},
          {"RotationY(pi/2) * (0, 0, 1)",
           Floats(Quat::RotationY(kPi / 2) * Vec<3>(0, 0, 1)),
           {1, 0, 0},
           1e-6f},
          {"Rotation uses the axis as given: Rotation(pi, (0, 0, 2))",
           Floats(Quat::Rotation(kPi, Vec<3>(0, 0, 2))),
           {0, 0, 2, 0},
           1e-6f},
          {"Hamilton product i * j = k", Floats(Quat(1, 0, 0, 0) * Quat(0, 1, 0, 0)), {0, 0, 1, 0}, 0},
          {"Hamilton product j * i = -k", Floats(Quat(0, 1, 0, 0) * Quat(1, 0, 0, 0)), {0, 0, -1, 0}, 0},
          {"Hamilton product (1, 2, 3, 4) * (5, 6, 7, 8)",
           Floats(Quat(1, 2, 3, 4) * Quat(5, 6, 7, 8)),
           {24, 48, 48, -6},
           0},
          {"Quat(Mat<3, 3>) of RotationX(pi/2).ToMatrix()", Floats(Quat(Quat::RotationX(kPi / 2).ToMatrix())),
           Floats(Quat::RotationX(kPi / 2)), 1e-6f},
          {"Vec<3> / 3 divides (5 * (1/3) would give 1.66666675)",
           Floats(Vec<3>(5, 7, 10) / 3.0f),
           {0x1.aaaaaap+0f, 0x1.2aaaaap+1f, 0x1.aaaaaap+1f},
           0},
          {"Vec<3> + and -",
           Floats(Vec<3>(1, 2, 3) + Vec<3>(4, 5, 6) - Vec<3>(0.5f, 0.5f, 0.5f)),
           {4.5f, 6.5f, 8.5f},
           0},
          {"Vec<3> * scalar", Floats(Vec<3>(1, -2, 3) * 2.0f), {2, -4, 6}, 0},
          {"Dot((1, 2, 3), (4, 5, 6))", {Vec<3>::Dot(Vec<3>(1, 2, 3), Vec<3>(4, 5, 6))}, {32}, 0},
          {"Length, static Length and LengthSqr of (2, 3, 6)",
           {Vec<3>(2, 3, 6).Length(), Vec<3>::Length(Vec<3>(2, 3, 6)), Vec<3>::LengthSqr(Vec<3>(2, 3, 6))},
           {7, 7, 49},
           0},
          {"Vec<4> Length of (1, 2, 2, 4)", {Vec<4>(1, 2, 2, 4).Length()}, {5}, 0},
          {"static Vec<3>::Normalize of (3, 4, 0)",
           Floats(Vec<3>::Normalize(Vec<3>(3, 4, 0))),
           {0.6f, 0.8f, 0},
           1e-7f},
          {"Vec<3>::Normalize in place",
           Floats(
               [] {
                 Vec<3> v(0, 0, -5);
                 v.Normalize();
                 return v;
               }()),
           {0, 0, -1},
           0},
          {"static Quat::Normalize of (0, 0, 0, 2)",
           Floats(Quat::Normalize(Quat(0, 0, 0, 2))),
           {0, 0, 0, 1},
           0},
          {"Vec<4>(Vec<3>, w)", Floats(Vec<4>(Vec<3>(1, 2, 3), 4)), {1, 2, 3, 4}, 0},
          {"Mat<3, 4>::Identity",
           Floats(Mat<3, 4>::Identity().P(), 12),
           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
           0},
          {"Mat<3, 3> from rows",
           Floats(Mat<3, 3>(Vec<3>(1, 2, 3), Vec<3>(4, 5, 6), Vec<3>(7, 8, 9)).P(), 9),
           {1, 2, 3, 4, 5, 6, 7, 8, 9},
           0},
          {"JointMatrix of RotationZ(pi/2), translation (1, 2, 3), scale (2, 3, 4): T·R·S, columns scaled",
           [] {
             // Worked value: RotationZ(pi/2) as a column-vector matrix is [[0, -1, 0], [1, 0, 0],
             // [0, 0, 1]]. Scaling its columns by (2, 3, 4) gives [[0, -3, 0], [2, 0, 0], [0, 0,
             // 4]], and the translation (1, 2, 3) fills the fourth column.
             Joint j;
             j.rotation = Quat::RotationZ(kPi / 2);
             j.translation = Vec<3>(1, 2, 3);
             j.scale = Vec<4>(2, 3, 4, 1);
             // Three rows of four floats, with the translation in the last column of each row.
             float m[12];
             j.JointMatrix(m);
             return Floats(m, 12);
           }(),
           {0, -3, 0, 1, 2, 0, 0, 2, 0, 0, 4, 3},
           1e-6f},
          {"Joint from JointMatrix of a joint with scale (2, 3, 4, 1): the same joint, fourth scale 1",
           [] {
             Joint j;
             j.rotation = Quat::Normalize(Quat(0.1f, -0.2f, 0.3f, 0.9f));
             j.translation = Vec<3>(-1, 5, 0.25f);
             j.scale = Vec<4>(2, 3, 4, 1);
             float m[12];
             j.JointMatrix(m);
             // Joint::P() exposes 12 floats: rotation x, y, z, w; translation x, y, z and the
             // spare; then the four scale values. The expected list below follows that layout.
             return Floats(Joint(m).P(), 12);
           }(),
           [] {
             const Quat q = Quat::Normalize(Quat(0.1f, -0.2f, 0.3f, 0.9f));
             // The spare after the translation is expected to be exactly 0, not just close to it.
             return std::vector<float>{q[0], q[1], q[2], q[3], -1, 5, 0.25f, 0, 2, 3, 4, 1};
           }(),
           1e-5f},
          {"default Vec<2>", Floats(Vec<2>()), {0, 0}, 0},
          {"default Vec<3>", Floats(Vec<3>()), {0, 0, 0}, 0},
          {"default Vec<4>", Floats(Vec<4>()), {0, 0, 0, 0}, 0},
          {"default Quat", Floats(Quat()), {0, 0, 0, 1}, 0},
          {"default Joint", Floats(Joint().P(), 12), {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}, 0},
      };
  // Equality tolerances per component: vectors 0.0001, quaternions 0.00001.
  for (int i = 0; i < 3; ++i) {
    // "xyz"[i] picks the axis letter for the row name.
    const std::string axis(1, "xyz"[i]);
    // 0.00009 lies within the 0.0001 vector tolerance and 0.0002 lies outside it, so each axis
    // gets one equal row and one unequal row.
    table.push_back({"Vec<3> equal at 0.00009 in " + axis,
                     Truth(Vec<3>(1, 2, 3) == WithDelta(Vec<3>(1, 2, 3), i, 0.00009f)),
                     {1},
                     0});
    table.push_back({"Vec<3> not equal at 0.0002 in " + axis,
                     Truth(Vec<3>(1, 2, 3) == WithDelta(Vec<3>(1, 2, 3), i, 0.0002f)),
                     {0},
                     0});
  }
  for (int i = 0; i < 4; ++i) {
    Quat b(0.5f, 0.5f, 0.5f, 0.5f);
    // 0.00002 is twice the 0.00001 quaternion tolerance, so on every component == must be false
    // and != must be true.
    b[i] -= 0.00002f;
    const std::string c = std::string(1, "xyzw"[i]);
    table.push_back({"Quat not equal at 0.00002 in " + c, Truth(Quat(0.5f, 0.5f, 0.5f, 0.5f) == b), {0}, 0});
    table.push_back({"Quat != at 0.00002 in " + c, Truth(Quat(0.5f, 0.5f, 0.5f, 0.5f) != b), {1}, 0});
  }
  return table;
}

TEST(MathTypes, WorkedValues) {
  // SCOPED_TRACE adds the row name to any failure inside the loop.
  for (const WorkedValue& c : WorkedValues()) {
    SCOPED_TRACE(c.name);
    // On a size mismatch, ASSERT ends the whole test before the loop below could read past the
    // shorter list.
    ASSERT_EQ(c.actual.size(), c.expected.size());
    for (size_t i = 0; i < c.actual.size(); ++i) {
      EXPECT_LE(std::fabs(c.actual[i] - c.expected[i]), c.tolerance)
          << "component " << i << ": got " << Show(c.actual) << ", expected " << Show(c.expected);
    }
  }
}

// Each exact 180-degree rotation (and the identity) lands in its own branch, whose root term is positive.
TEST(QuatFromMatrix, BranchesOfTheIdentityAndHalfTurns) {
  // The identity and the half turns about x, y and z have exact components, so the result is
  // compared float for float.
  const Quat cases[] = {Quat(0, 0, 0, 1), Quat(1, 0, 0, 0), Quat(0, 1, 0, 0), Quat(0, 0, 1, 0)};
  for (const Quat& q : cases) {
    SCOPED_TRACE(Show(Floats(q)));
    const Mat<3, 3> m = q.ToMatrix();
    float out[4];
    // The raw-float entry point is used here, while the cases below go through the Quat(Mat<3, 3>)
    // constructor.
    QuatFromMatrix(m.P(), out);
    EXPECT_EQ(Floats(out, 4), Floats(q));
  }
  // Half turns built from the rotation functions carry a cosine of about -4e-8: equal up to sign.
  const Quat turns[] = {Quat::RotationX(kPi), Quat::RotationY(kPi), Quat::RotationZ(kPi),
                        Quat::Rotation(kPi, Vec<3>::Normalize(Vec<3>(1, 1, 1)))};
  for (const Quat& q : turns) {
    SCOPED_TRACE(Show(Floats(q)));
    EXPECT_TRUE(SameUpToSign(Quat(q.ToMatrix()), q)) << Show(Floats(Quat(q.ToMatrix())));
  }
}

// Ties between diagonal elements go to the lower index, which decides the sign of the result: the
// component taken from the root is positive.
TEST(QuatFromMatrix, DiagonalTiesGoToTheLowerIndex) {
  // h = sqrt(0.5) is each nonzero component of a unit axis such as (1, -1, 0) / sqrt(2).
  const float h = std::sqrt(0.5f);
  struct Case {
    const char* name;
    std::array<float, 9> m;  // half turns about unit axes: 2·a·aᵀ − I, symmetric
    std::array<float, 4> expected;
  } cases[] = {
      {"m00 == m11 > m22: axis (1, -1, 0)", {0, -1, 0, -1, 0, 0, 0, 0, -1}, {h, -h, 0, 0}},
      {"m00 == m22 > m11: axis (1, 0, -1)", {0, 0, -1, 0, -1, 0, -1, 0, 0}, {h, 0, -h, 0}},
      {"m11 == m22 > m00: axis (0, 1, -1)", {-1, 0, 0, 0, 0, -1, 0, -1, 0}, {0, h, -h, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float q[4];
    QuatFromMatrix(c.m.data(), q);
    // For the first case, m00 = m11 = 0 > m22 = -1. The tie goes to index 0, so x comes from the
    // root as +h and y follows as -h.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.expected[i], 1e-6f) << "component " << i;
  }
}

TEST(QuatFromMatrix, InvertsToMatrixForRandomUnitQuaternions) {
  std::mt19937 random(1107);
  for (int n = 0; n < 2000; ++n) {
    const Quat q = RandomUnitQuat(random);
    const Quat back(q.ToMatrix());
    // ASSERT stops at the first mismatch rather than reporting up to 2000 of them.
    ASSERT_TRUE(SameUpToSign(back, q)) << "q " << Show(Floats(q)) << " back " << Show(Floats(back));
  }
}

// Rotating v with the quaternion (textbook matrix, column vector) and multiplying the row vector v by
// ToMatrix give the same point, and for a unit quaternion the same as q·v·q*.
TEST(Quat, VectorRotationMatchesRowVectorMatrixAndConjugation) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-10, 10);
  for (int n = 0; n < 500; ++n) {
    const Quat q = RandomUnitQuat(random);
    const Vec<3> v(coordinate(random), coordinate(random), coordinate(random));
    const Vec<3> rotated = q * v;
    EXPECT_TRUE(rotated == RowTimes(v, q.ToMatrix())) << Show(Floats(rotated));
    // Quat(-x, -y, -z, w) is the conjugate, which is the inverse of a unit quaternion. The vector
    // part of q·v·q* is the rotated point.
    const Quat sandwich = q * Quat(v[0], v[1], v[2], 0) * Quat(-q[0], -q[1], -q[2], q[3]);
    EXPECT_TRUE(rotated == Vec<3>(sandwich[0], sandwich[1], sandwich[2])) << Show(Floats(sandwich));
    // A rotation keeps length. 1e-4 is an absolute bound for lengths up to about 17.
    EXPECT_NEAR(rotated.Length(), v.Length(), 1e-4f);
  }
}

// JointMatrix is T·R·S for column vectors; Joint(const float*) takes it apart again.
TEST(Joint, MatrixAppliesScaleRotationTranslationAndDecomposesBack) {
  std::mt19937 random(12);
  std::uniform_real_distribution<float> coordinate(-10, 10);
  // Scales are drawn from 0.1 to 5, so none is zero or negative and each can be recovered from the
  // matrix columns.
  std::uniform_real_distribution<float> positive(0.1f, 5);
  for (int n = 0; n < 500; ++n) {
    Joint j;
    j.rotation = RandomUnitQuat(random);
    j.translation = Vec<3>(coordinate(random), coordinate(random), coordinate(random));
    j.scale = Vec<4>(positive(random), positive(random), positive(random), 1);
    float m[12];
    j.JointMatrix(m);

    const Vec<3> v(coordinate(random), coordinate(random), coordinate(random));
    // Applies m, read as a row-major 3x4 matrix, to the column vector (v, 1).
    const Vec<3> by_matrix(m[0] * v[0] + m[1] * v[1] + m[2] * v[2] + m[3],
                           m[4] * v[0] + m[5] * v[1] + m[6] * v[2] + m[7],
                           m[8] * v[0] + m[9] * v[1] + m[10] * v[2] + m[11]);
    // Scale first, then rotate, then translate.
    const Vec<3> expected =
        j.rotation * Vec<3>(v[0] * j.scale[0], v[1] * j.scale[1], v[2] * j.scale[2]) + j.translation;
    // 1e-3 is an absolute tolerance for results that can reach a few hundred in size.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(by_matrix[i], expected[i], 1e-3f);

    const Joint back(m);
    EXPECT_TRUE(SameUpToSign(back.rotation, j.rotation))
        << Show(Floats(back.rotation)) << " from " << Show(Floats(j.rotation));
    EXPECT_TRUE(back.translation == j.translation);
    EXPECT_TRUE(back.scale == j.scale) << Show(Floats(back.scale));
    // The fourth scale value must come back as exactly 1, not just within tolerance.
    EXPECT_EQ(back.scale[3], 1.0f);
  }
}

// The spare float of a Vec<3> and of a joint's translation is zero whichever way they are made, and no
// operation writes it, so bytes written from them are deterministic.
TEST(Vec3, SpareFloatIsZeroAndNeverCopied) {
  // P()[3] reads the float stored after z in the four-float layout.
  const auto spare = [](const Vec<3>& v) { return v.P()[3]; };
  EXPECT_EQ(spare(Vec<3>()), 0.0f);
  EXPECT_EQ(spare(Vec<3>(1, 2, 3)), 0.0f);
  EXPECT_EQ(spare(Vec<3>(1, 2, 3) + Vec<3>(4, 5, 6)), 0.0f);
  EXPECT_EQ(spare(Vec<3>(1, 2, 3) - Vec<3>(4, 5, 6)), 0.0f);
  EXPECT_EQ(spare(Vec<3>(1, 2, 3) * 2.0f), 0.0f);
  EXPECT_EQ(spare(Vec<3>(1, 2, 3) / 2.0f), 0.0f);
  EXPECT_EQ(spare(Vec<3>::Normalize(Vec<3>(1, 2, 3))), 0.0f);
  EXPECT_EQ(spare(Translation(1, 2, 3) * Vec<3>(1, 1, 1)), 0.0f);
  EXPECT_EQ(spare(Quat::RotationX(1) * Vec<3>(1, 1, 1)), 0.0f);

  Vec<3> v(1, 2, 3);
  // W(9) writes the spare directly, yet Normalize must still leave it 0.
  v.W(9);
  v.Normalize();
  EXPECT_EQ(spare(v), 0.0f);

  // Assignment copies three floats: a stray value in the source's spare does not travel.
  Vec<3> dirty(4, 5, 6);
  // Writing through P() puts a stray value into the spare, which a constructor cannot do.
  dirty.P()[3] = 7;
  Vec<3> target;
  target = dirty;
  EXPECT_EQ(Floats(target.P(), 4), (std::vector<float>{4, 5, 6, 0}));

  // Joints made the same way are byte-identical, spares included.
  float m[12];
  Joint source;
  source.rotation = Quat::RotationY(0.5f);
  source.translation = Vec<3>(1, 2, 3);
  source.JointMatrix(m);
  // Two joints decomposed from the same matrix.
  const Joint a(m), b(m);
  EXPECT_EQ(a.P()[7], 0.0f);
  // memcmp compares every byte of the object, spare included, so it passes only if decomposition
  // sets each float the same way both times.
  EXPECT_EQ(std::memcmp(a.P(), b.P(), sizeof(Joint)), 0);
  EXPECT_EQ(Joint().P()[7], 0.0f);
  Joint c;
  // Assigning the dirty Vec<3> copies three floats, so the translation spare at index 7 stays 0.
  c.translation = dirty;
  EXPECT_EQ(c.P()[7], 0.0f);
}

TEST(Mat, RowsAreVec4ViewsOfTheFloats) {
  Mat<3, 4> m = Mat<3, 4>::Identity();
  // m[1] gives a Vec<4> view, so writes land in the matrix's own floats: row 1, column 3 is float
  // 1 * 4 + 3 = 7.
  m[1][3] = 5;
  m[2] = Vec<4>(7, 8, 9, 10);
  EXPECT_EQ(m.P()[7], 5);
  EXPECT_EQ(Floats(m.P() + 8, 4), (std::vector<float>{7, 8, 9, 10}));
  const Mat<3, 4>& cm = m;
  EXPECT_EQ(cm[1][3], 5);

  Mat<4, 4> f(Vec<4>(1, 2, 3, 4), Vec<4>(5, 6, 7, 8), Vec<4>(9, 10, 11, 12), Vec<4>(13, 14, 15, 16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.P()[i], static_cast<float>(i + 1));
  // GetVec(2) is also a view, so X(-1) writes float 8.
  f.GetVec(2).X(-1);
  EXPECT_EQ(f.P()[8], -1);
  const Mat<4, 4> copy(f);
  EXPECT_EQ(copy[2][0], -1);
  EXPECT_EQ(copy.GetVec(3)[3], 16);
}

// MultiplyMatrices(a, b) is b·a for general shapes and agrees with the Mat<4, 4> product.
TEST(MultiplyMatrices, ComputesBTimesA) {
  // Worked product b·a, a 2x2 result: b's row (1, 0, 2) against a's columns gives (1 + 10, 2 + 12)
  // = (11, 14), and row (0, 1, 1) gives (3 + 5, 4 + 6) = (8, 10).
  const float a[6] = {1, 2, 3, 4, 5, 6};  // 3 x 2
  const float b[6] = {1, 0, 2, 0, 1, 1};  // 2 x 3
  float out[4];
  MultiplyMatrices(a, b, 2, 3, out);
  EXPECT_EQ(Floats(out, 4), (std::vector<float>{11, 14, 8, 10}));

  std::mt19937 random(3);
  std::uniform_real_distribution<float> element(-3, 3);
  Mat<4, 4> x, y;
  for (int i = 0; i < 16; ++i) {
    x.P()[i] = element(random);
    y.P()[i] = element(random);
  }
  float product[16];
  MultiplyMatrices(x.P(), y.P(), 4, 4, product);
  // Mat<4, 4>'s operator* must match MultiplyMatrices(x, y) element by element.
  const Mat<4, 4> z = x * y;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(z.P()[i], product[i], 1e-5f) << i;
  // Row vectors: (p·y)·x == p·(x * y).
  const Vec<3> p(0.5f, -2, 1);
  Mat<4, 4> affine_x = x, affine_y = y;
  for (Mat<4, 4>* t : {&affine_x, &affine_y}) {
    // Setting each fourth column to (0, 0, 0, 1) makes both matrices affine, and Mat<4, 4> *
    // Vec<3> ignores that column anyway, so the two ways of composing agree.
    for (int r = 0; r < 4; ++r) t->GetVec(r)[3] = r == 3 ? 1.0f : 0.0f;
  }
  // Applying affine_y first and then affine_x must equal applying the product once, matching the
  // table rows where a * b applies b first.
  const Vec<3> one_by_one = affine_x * (affine_y * p), composed = (affine_x * affine_y) * p;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(one_by_one[i], composed[i], 1e-3f) << i;
}

// Checks that an n×n row-major matrix is the identity within 1e-4.
void ExpectIdentity(const float* m, int n) {
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) EXPECT_NEAR(m[r * n + c], r == c ? 1.0f : 0.0f, 1e-4f) << r << ", " << c;
  }
}

TEST(InvertMatrix, WorkedInverses) {
  // The determinant is 1, so the inverse has integer entries and is compared exactly. For example,
  // row 0 of m3 times column 0 of the inverse is -24 + 40 - 15 = 1.
  const float m3[9] = {1, 2, 3, 0, 1, 4, 5, 6, 0};  // determinant 1
  float inv3[9];
  InvertMatrix(m3, 3, inv3);
  EXPECT_EQ(Floats(inv3, 9), (std::vector<float>{-24, 18, 5, 20, -15, -4, -5, 4, 1}));

  const Mat<4, 4> t = Translation(1, 2, 3) * UniformScale(2);  // scale 2, then translate
  Mat<4, 4> inv4;
  InvertMatrix(t.P(), 4, inv4.P());
  // The inverse undoes the translation and then the scale: scale 0.5 and translation -(1, 2, 3) /
  // 2.
  const std::vector<float> expected = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, -0.5f, -1, -1.5f, 1};
  EXPECT_EQ(Floats(inv4.P(), 16), expected);
}

TEST(InvertMatrix, TimesTheMatrixIsTheIdentity) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> element(-1, 1);
  for (int n : {3, 4}) {
    for (int trial = 0; trial < 200; ++trial) {
      SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(n) + " trial " + std::to_string(trial));
      float m[16], inv[16], product[16];
      // i % (n + 1) == 0 picks the diagonal indices (0, 4, 8 for n = 3). Adding 3 there keeps
      // every random matrix well away from singular.
      for (int i = 0; i < n * n; ++i) m[i] = element(random) + (i % (n + 1) == 0 ? 3.0f : 0.0f);
      InvertMatrix(m, n, inv);
      MultiplyMatrices(m, inv, n, n, product);
      ExpectIdentity(product, n);
      MultiplyMatrices(inv, m, n, n, product);
      ExpectIdentity(product, n);
      // In place gives the same result.
      float in_place[16];
      CopyFloats(m, n * n, in_place);
      // Input and output are the same buffer here.
      InvertMatrix(in_place, n, in_place);
      // In place must match the separate-buffer result float for float.
      EXPECT_EQ(Floats(in_place, n * n), Floats(inv, n * n));
    }
  }
}

TEST(InvertMatrix, SingularGivesNonFiniteAndOtherSizesWriteNothing) {
  for (int n : {3, 4}) {
    float singular[16];
    // i % n fills every row with (0, 1, ..., n - 1), so all rows are equal and the determinant is
    // 0.
    for (int i = 0; i < 16; ++i) singular[i] = static_cast<float>(i % n);  // equal rows
    float out[16];
    InvertMatrix(singular, n, out);
    bool any_non_finite = false;
    // Only the first n * n outputs are examined.
    for (int i = 0; i < n * n; ++i) any_non_finite |= !std::isfinite(out[i]);
    EXPECT_TRUE(any_non_finite) << n;
  }
  // For sizes other than 3 and 4, the -7 sentinel must survive in all 25 slots.
  for (int n : {-1, 0, 1, 2, 5}) {
    const float m[25] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                         14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    float out[25];
    std::fill(std::begin(out), std::end(out), -7.0f);
    InvertMatrix(m, n, out);
    for (float f : out) ASSERT_EQ(f, -7.0f) << "n = " << n;
  }
}

TEST(FloatHelpers, ElementWiseInPlaceAndEmptyCounts) {
  float buffer[5] = {1, 2, 3, 4, 5};
  CopyFloats(buffer + 1, 4, buffer);  // forwards: overlapping with the destination first is a shift
  // Each element takes its right neighbour's value, and the last element keeps its own 5.
  EXPECT_EQ(Floats(buffer, 5), (std::vector<float>{2, 3, 4, 5, 5}));

  float v[3] = {1, 2, 3};
  // The calls pass (source, scalar, count, destination), and every helper accepts the source as
  // the destination.
  ScaleFloats(v, 2, 3, v);
  EXPECT_EQ(Floats(v, 3), (std::vector<float>{2, 4, 6}));
  DivideFloats(v, 4, 3, v);
  EXPECT_EQ(Floats(v, 3), (std::vector<float>{0.5f, 1, 1.5f}));
  AddFloats(v, v, 3, v);
  EXPECT_EQ(Floats(v, 3), (std::vector<float>{1, 2, 3}));
  const float w[3] = {1, 1, 1};
  SubtractFloats(v, w, 3, v);
  EXPECT_EQ(Floats(v, 3), (std::vector<float>{0, 1, 2}));
  float q[4] = {0, 0, 3, 4};
  // (3, 4) has length 5, giving 0.6 and 0.8.
  NormalizeFloats(q, 4, q);
  EXPECT_EQ(Floats(q, 4), (std::vector<float>{0, 0, 0.6f, 0.8f}));

  const float src[2] = {1, 2};
  float dst[2] = {-7, -7};
  // Zero and negative counts must write nothing to dst.
  for (int n : {0, -3}) {
    CopyFloats(src, n, dst);
    ScaleFloats(src, 2, n, dst);
    DivideFloats(src, 2, n, dst);
    AddFloats(src, src, n, dst);
    SubtractFloats(src, src, n, dst);
    NormalizeFloats(src, n, dst);
    EXPECT_EQ(Floats(dst, 2), (std::vector<float>{-7, -7})) << "n = " << n;
  }
}

TEST(FloatHelpers, NormalizingZeroGivesNonFiniteValues) {
  float zero[3] = {0, 0, 0};
  // A zero length makes each component 0 / 0, so the result is NaN rather than a fallback vector.
  NormalizeFloats(zero, 3, zero);
  for (float f : zero) EXPECT_FALSE(std::isfinite(f));
  Quat q(0, 0, 0, 0);
  q.Normalize();
  EXPECT_FALSE(std::isfinite(q.W()));
}

}  // namespace
}  // namespace tarvi
