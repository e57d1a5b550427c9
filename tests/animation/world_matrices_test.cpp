// World and skinning matrices: worked hierarchies for both walks (root placement, scale compensation and its
// degenerate parent scales), the affine helpers, the scratch list, and random skeletons written by the blob
// writer against matrices composed plainly on glm.
#include "animation/world_matrices.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "animation/detail/world_matrices_scalar.h"
#include "base/name_hash.h"
#include "tests/support/base_pose_world.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;
using Rows = std::vector<float>;  // a 3x4 world matrix, row-major

// Hierarchy entries of the given pairs, the last entry padded by repeating its last pair.
std::vector<SimdHierarchyEntry> entriesOf(const Pairs& pairs) {
  std::vector<SimdHierarchyEntry> entries((pairs.size() + 3) / 4);
  for (std::size_t i = 0; i < entries.size() * 4; ++i) {
    const auto& pair = pairs[std::min(i, pairs.size() - 1)];
    entries[i / 4].pairs[i % 4][0] = pair.first;
    entries[i / 4].pairs[i % 4][1] = pair.second;
  }
  return entries;
}

Joint makeJoint(Quat rotation, Vec<3> translation, float sx, float sy, float sz) {
  Joint joint;
  joint.rotation = rotation;
  joint.translation = translation;
  joint.scale = Vec<4>(sx, sy, sz, 1.0f);
  return joint;
}

// The three routines that walk a hierarchy: the base-pose walk, the blend walk (its vector path where the
// build has one) and the blend walk's one-joint-at-a-time form.
enum class Walk { k3x4, k4x4, k4x4Scalar };
constexpr Walk kWalks[] = {Walk::k3x4, Walk::k4x4, Walk::k4x4Scalar};
const char* nameOf(Walk walk) {
  if (walk == Walk::k3x4) return "LocalToWorld3x4";
  return walk == Walk::k4x4 ? "LocalToWorld4x4" : "LocalToWorld4x4Scalar";
}

// World matrices of every joint through one walk (the pairs are padded to whole entries).
std::vector<float> runWalk(Walk walk, const std::vector<Joint>& local, const Joint& root,
                           const Pairs& pairs) {
  const std::vector<SimdHierarchyEntry> entries = entriesOf(pairs);
  const auto pairCount = static_cast<uint32_t>(entries.size() * 4);
  const auto joints = static_cast<uint32_t>(local.size());
  std::vector<float> world(12 * local.size(), -7.0f);
  if (walk == Walk::k3x4) {
    LocalToWorld3x4(world.data(), local.data(), &root, entries.data(), pairCount);
  } else if (walk == Walk::k4x4) {
    LocalToWorld4x4(local.data(), &root, entries.data(), pairCount, world.data(), joints);
  } else {
    detail::LocalToWorld4x4Scalar(local.data(), &root, entries.data(), pairCount, world.data(), joints);
  }
  return world;
}

void expectRows(const float* actual, const Rows& expected, float tolerance) {
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(actual[i], expected[static_cast<std::size_t>(i)], tolerance) << "element " << i;
  }
}

const Quat kZ90 = Quat::RotationZ(std::numbers::pi_v<float> / 2);

// ---- Worked hierarchies ----

// Root: 90° about z, at (1, 2, 3), scale 2. One identity joint under it, through every walk.
TEST(WorldMatrices, RootJointPlacesALoneJoint) {
  const Joint root = makeJoint(kZ90, Vec<3>(1, 2, 3), 2, 2, 2);
  const Rows placed = {0, -2, 0, 1, 2, 0, 0, 2, 0, 0, 2, 3};
  const Rows compensated = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3};
  struct Case {
    const char* name;
    uint16_t parentWord;
    Rows expected;
  } cases[] = {
      {"root word", 0xFFFF, placed},
      {"root without compensation", 0xC000, placed},
      // The root's scale leaves the joint's orientation and size, not its position.
      {"root with compensation", 0x4000, compensated},
  };
  for (const Case& c : cases) {
    for (const Walk walk : kWalks) {
      SCOPED_TRACE(std::string(c.name) + ", " + nameOf(walk));
      const std::vector<float> world = runWalk(walk, {Joint()}, root, {{0, c.parentWord}});
      expectRows(world.data(), c.expected, 1e-6f);
    }
  }
}

// A parent and a child: what the child's matrix takes from the parent's scale, the same in every walk.
TEST(WorldMatrices, ChildInheritsParentScaleOnlyWhereAsked) {
  // Parent under an identity root: 90° about z at (5, 0, 0), scale 2; its x axis points along world y.
  const Joint parent = makeJoint(kZ90, Vec<3>(5, 0, 0), 2, 2, 2);
  const Joint child = makeJoint(Quat(), Vec<3>(1, 0, 0), 1, 1, 1);
  // Both place the child 2 units along the parent's x axis.
  const Rows unitScale = {0, -1, 0, 5, 1, 0, 0, 2, 0, 0, 1, 0};
  const Rows parentScale = {0, -2, 0, 5, 2, 0, 0, 2, 0, 0, 2, 0};
  // Root of scale 2 and a top joint at (1, 0, 0) whose word asks for compensation.
  const Joint scaledRoot = makeJoint(Quat(), Vec<3>(0, 0, 0), 2, 2, 2);
  const Rows topCompensated = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0};
  struct Case {
    const char* name;
    Joint root;
    std::vector<Joint> local;
    Pairs pairs;
    Rows expected;  // of the last joint
  } cases[] = {
      {"compensated child", Joint(), {parent, child}, {{0, 0xFFFF}, {1, 0}}, unitScale},
      {"bit 15 child", Joint(), {parent, child}, {{0, 0xFFFF}, {1, 0x8000}}, parentScale},
      {"top joint under scaled root", scaledRoot, {child}, {{0, 0x4000}}, topCompensated},
      // A parent index above the child's and a second group: the walk order, not the index, decides.
      {"parent with a higher index", Joint(), {child, parent}, {{1, 0xFFFF}, {0, 1}}, unitScale},
  };
  for (const Case& c : cases) {
    for (const Walk walk : kWalks) {
      SCOPED_TRACE(std::string(c.name) + ", " + nameOf(walk));
      const std::vector<float> world = runWalk(walk, c.local, c.root, c.pairs);
      const std::size_t last = c.pairs.back().first;
      expectRows(world.data() + 12 * last, c.expected, 1e-6f);
    }
  }
}

// A parent scale component that has no finite reciprocal compensates by 1: the child's matrix stays finite
// and keeps that axis as the parent has it.
TEST(WorldMatrices, DegenerateParentScaleCompensatesByOne) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    float sx;
    float expectedX;  // the child's world x axis, x component
  } cases[] = {
      {"zero", 0.0f, 0.0f},
      {"negative zero", -0.0f, 0.0f},
      {"reciprocal overflows", tiny, tiny},
      {"largest finite", 1e38f, 1.0f},
      {"negative", -4.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Joint parent = makeJoint(Quat(), Vec<3>(0, 0, 0), c.sx, 2, 4);
    const Joint child = makeJoint(Quat(), Vec<3>(1, 1, 1), 1, 1, 1);
    for (const Walk walk : kWalks) {
      SCOPED_TRACE(nameOf(walk));
      // Through the root joint's scale (bit 14) and through a parent joint's.
      const std::vector<float> viaRoot = runWalk(walk, {child}, parent, {{0, 0x4000}});
      const std::vector<float> viaJoint = runWalk(walk, {parent, child}, Joint(), {{0, 0xFFFF}, {1, 0}});
      const float x = c.sx * 1.0f;  // child position along x: the parent's scale applies to positions
      for (const float* world : {viaRoot.data(), viaJoint.data() + 12}) {
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(std::isfinite(world[i])) << "element " << i;
        expectRows(world, {c.expectedX, 0, 0, x, 0, 1, 0, 2, 0, 0, 1, 4}, 1e-6f);
      }
    }
  }
}

// ---- Helpers ----

TEST(WorldMatrices, MultiplyAffineReadsThreeColumns) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float a[16], b[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = i % 4 == 3 ? nan : value(random);
    b[i] = i % 4 == 3 ? nan : value(random);
  }
  // b × a with the fourth columns (0, 0, 0, 1), summed in double.
  float expected[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) {
        const double bik = k == 3 ? (i == 3 ? 1.0 : 0.0) : b[i * 4 + k];
        const double akj = j == 3 ? (k == 3 ? 1.0 : 0.0) : a[k * 4 + j];
        sum += bik * akj;
      }
      expected[i * 4 + j] = static_cast<float>(sum);
    }
  }
  float out[16];
  MultiplyAffine3x4(a, out, b);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], expected[i], 1e-5f) << "element " << i;

  float intoA[16], intoB[16];
  std::copy(a, a + 16, intoA);
  std::copy(b, b + 16, intoB);
  MultiplyAffine3x4(intoA, intoA, b);
  MultiplyAffine3x4(a, intoB, intoB);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(intoA[i], out[i]) << "out = a, element " << i;
    EXPECT_EQ(intoB[i], out[i]) << "out = b, element " << i;
  }
}

TEST(WorldMatrices, RotationTranslationMatrixMovesPointsAsTheJointDoes) {
  const Quat q = Quat::Normalize(Quat(0.3f, -0.5f, 0.2f, 0.7f));
  const Vec<3> t(1.5f, -2.0f, 0.25f);
  float m[16];
  RotationTranslationMatrix(m, q, t);
  EXPECT_EQ(m[3], 0.0f);
  EXPECT_EQ(m[7], 0.0f);
  EXPECT_EQ(m[11], 0.0f);
  EXPECT_EQ(m[15], 1.0f);
  for (const Vec<3>& p : {Vec<3>(1, 0, 0), Vec<3>(0, 1, 0), Vec<3>(-3, 2, 5)}) {
    const Vec<3> expected = q * p + t;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c], expected[c], 1e-5f);
    }
  }
}

TEST(WorldMatrices, SkinningAppliesInverseBindFirst) {
  // World: 90° about z at (1, 2, 3). Inverse bind: a move by (1, 0, 0) and scale 2 on x.
  const Rows world = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3};
  const Rows inverseBind = {2, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
  // p -> world(inverseBind(p)): x axis (2, 0, 0) -> (0, 2, 0); the origin (1, 0, 0) -> (1, 3, 3).
  const Rows product = {0, -1, 0, 1, 2, 0, 0, 3, 0, 0, 1, 3};
  float out[12];
  ComputeSkinningMatrices(out, world.data(), inverseBind.data(), 1);
  expectRows(out, product, 0.0f);
  Rows inPlace = world;
  ComputeSkinningMatrices(inPlace.data(), inPlace.data(), inverseBind.data(), 1);
  expectRows(inPlace.data(), product, 0.0f);
}

// ---- Scratch list ----

TEST(MatrixScratchList, GrowsToTheLargestJointCountAndKeepsIt) {
  std::thread([] {
    MatrixScratchList& list = MatrixScratchList::ThisThread();
    EXPECT_EQ(list.Size(), 0u);
    const Joint root = makeJoint(kZ90, Vec<3>(1, 2, 3), 1, 1, 1);
    std::vector<Joint> local(10, makeJoint(Quat(), Vec<3>(1, 0, 0), 1, 1, 1));
    Pairs chain = {{0, 0xFFFF}};
    for (uint16_t j = 1; j < 10; ++j) chain.push_back({j, static_cast<uint16_t>(j - 1)});
    runWalk(Walk::k4x4, local, root, chain);
    EXPECT_EQ(list.Size(), 10u);
    local.resize(5);
    chain.resize(5);
    const std::vector<float> world = runWalk(Walk::k4x4, local, root, chain);
    EXPECT_EQ(list.Size(), 10u);
    // Joint 4 is 5 units along the root's x axis (world y): the larger list's old contents do not leak.
    expectRows(world.data() + 48, {0, -1, 0, 1, 1, 0, 0, 7, 0, 0, 1, 3}, 1e-6f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Grow(1)) % 16, 0u);
  }).join();
  // Another thread's list is its own.
  std::thread([] { EXPECT_EQ(MatrixScratchList::ThisThread().Size(), 0u); }).join();
}

// ---- Random skeletons against glm ----

glm::mat4 glmJoint(const Joint& j) {
  const glm::quat q(j.rotation.W(), j.rotation.X(), j.rotation.Y(), j.rotation.Z());
  return glm::translate(glm::mat4(1.0f), glm::vec3(j.translation[0], j.translation[1], j.translation[2]))
         * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), glm::vec3(j.scale[0], j.scale[1], j.scale[2]));
}

glm::vec3 scaleOf(const Joint& j) {
  return glm::vec3(j.scale[0], j.scale[1], j.scale[2]);
}

enum class Scales { kUnit, kUniform, kAny };

struct RandomFigure {
  EditableSkeleton skeleton;
  Joint root;
};

// A forest of 1-40 joints with parents at any index (the blob writer orders them), random rotations and
// translations, scales as asked, noScaleCompensation at random or everywhere.
RandomFigure randomFigure(std::mt19937& random, Scales scales, bool allNoCompensation) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.5f, 2.0f);
  const int joints = std::uniform_int_distribution<int>(1, 40)(random);
  std::vector<int> order(static_cast<std::size_t>(joints));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  auto randomJoint = [&] {
    Joint j;
    j.rotation = Quat::Normalize(Quat(unit(random), unit(random), unit(random), unit(random)));
    j.translation = Vec<3>(2 * unit(random), 2 * unit(random), 2 * unit(random));
    const float s = scales == Scales::kUnit ? 1.0f : scale(random);
    j.scale = scales == Scales::kAny ? Vec<4>(scale(random), scale(random), scale(random), 1.0f)
                                     : Vec<4>(s, s, s, 1.0f);
    return j;
  };
  RandomFigure figure;
  EditableSkeleton& s = figure.skeleton;
  s.numJoints = static_cast<uint32_t>(joints);
  s.parents.assign(order.size(), -1);
  // order[k]'s parent is an earlier joint of the order, or none.
  for (std::size_t k = 1; k < order.size(); ++k) {
    const auto pick = std::uniform_int_distribution<std::size_t>(0, k)(random);
    if (pick < k) s.parents[static_cast<std::size_t>(order[k])] = order[pick];
  }
  for (int j = 0; j < joints; ++j) {
    s.basePose.push_back(randomJoint());
    s.noScaleCompensation.push_back(allNoCompensation || random() % 2 == 0);
    s.jointNameHashes.push_back(NameHash(std::to_string(j).c_str()));
  }
  figure.root = randomJoint();
  return figure;
}

// World matrices composed on glm, parents first: plainly (world = parent × T·R·S), or with the blob's scale
// compensation (world = parent × T · inverse(parent's scale) · R·S) for joints that ask for it.
std::vector<glm::mat4> glmWorld(const RandomFigure& figure, bool compensate) {
  const EditableSkeleton& s = figure.skeleton;
  const glm::mat4 root = glmJoint(figure.root);
  std::vector<glm::mat4> world(s.numJoints);
  std::vector<bool> done(s.numJoints, false);
  for (uint32_t pass = 0; pass < s.numJoints; ++pass) {
    for (uint32_t j = 0; j < s.numJoints; ++j) {
      const int p = s.parents[j];
      if (done[j] || (p >= 0 && !done[static_cast<std::size_t>(p)])) continue;
      const Joint& joint = s.basePose[j];
      if (p < 0) {
        world[j] = root * glmJoint(joint);
      } else if (!compensate || s.noScaleCompensation[j]) {
        world[j] = world[static_cast<std::size_t>(p)] * glmJoint(joint);
      } else {
        Joint unscaled = joint;
        unscaled.translation = Vec<3>(0, 0, 0);
        const glm::vec3 t(joint.translation[0], joint.translation[1], joint.translation[2]);
        world[j] = world[static_cast<std::size_t>(p)] * glm::translate(glm::mat4(1.0f), t)
                   * glm::scale(glm::mat4(1.0f), 1.0f / scaleOf(s.basePose[static_cast<std::size_t>(p)]))
                   * glmJoint(unscaled);
      }
      done[j] = true;
    }
  }
  return world;
}

// Largest difference between 3x4 matrices and glm's, relative to the largest element of each glm matrix.
float worstError(const float* world, const std::vector<glm::mat4>& expected) {
  float worst = 0;
  for (std::size_t j = 0; j < expected.size(); ++j) {
    float size = 1;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) size = std::max(size, std::fabs(expected[j][c][r]));
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        const float e = expected[j][c][r];
        worst = std::max(worst, std::fabs(world[12 * j + static_cast<std::size_t>(r * 4 + c)] - e) / size);
      }
    }
  }
  return worst;
}

std::vector<float> flatten(const std::vector<Mat<3, 4>>& matrices) {
  std::vector<float> out;
  for (const Mat<3, 4>& m : matrices) out.insert(out.end(), m.P(), m.P() + 12);
  return out;
}

std::vector<float> world4x4(const RandomFigure& figure) {
  std::vector<uint8_t> blob;
  EXPECT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &figure.skeleton));
  const SkeletonBlobView view(blob.data());
  std::vector<float> world(12 * static_cast<std::size_t>(view.NumJoints()));
  LocalToWorld4x4(view.BasePose(), &figure.root, view.Hierarchy(),
                  static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u, world.data(),
                  static_cast<uint32_t>(view.NumJoints()));
  return world;
}

TEST(WorldMatrices, RandomSkeletonsMatchGlm) {
  constexpr float kTolerance = 2e-5f;
  struct Case {
    const char* name;
    Scales scales;
    bool allNoCompensation;
    bool plain;  // the scale rule is plain inheritance: glm composed plainly agrees as well
  } cases[] = {
      {"unit scales", Scales::kUnit, false, true},
      {"uniform scales", Scales::kUniform, false, false},
      {"any scales", Scales::kAny, false, false},
      {"uniform scales, bit 15 everywhere", Scales::kUniform, true, true},
      {"any scales, bit 15 everywhere", Scales::kAny, true, true},
  };
  std::mt19937 random(20);
  for (const Case& c : cases) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const RandomFigure figure = randomFigure(random, c.scales, c.allNoCompensation);
      const std::vector<float> walked3x4 = flatten(testing::BasePoseWorld(figure.skeleton, figure.root));
      const std::vector<float> walked4x4 = world4x4(figure);
      ASSERT_EQ(walked3x4.size(), 12 * figure.skeleton.numJoints);
      // Both walks compensate wherever bit 15 is clear.
      const std::vector<glm::mat4> glmCompensated = glmWorld(figure, true);
      EXPECT_LE(worstError(walked3x4.data(), glmCompensated), kTolerance) << nameOf(Walk::k3x4);
      EXPECT_LE(worstError(walked4x4.data(), glmCompensated), kTolerance) << nameOf(Walk::k4x4);
      if (c.plain) {
        const std::vector<glm::mat4> glmPlain = glmWorld(figure, false);
        EXPECT_LE(worstError(walked3x4.data(), glmPlain), kTolerance) << nameOf(Walk::k3x4);
        EXPECT_LE(worstError(walked4x4.data(), glmPlain), kTolerance) << nameOf(Walk::k4x4);
      }
    }
  }
}

// One scale rule: a shoulder of scale 1 or 2 with an elbow whose word sets or clears bit 15 gives the same
// world matrices through every walk, the elbow's size that of the shoulder only where bit 15 asks for it.
TEST(WorldMatrices, WalksAgreeUnderScaledParents) {
  const Quat elbowBend = Quat::RotationZ(0.6f);
  struct Case {
    float shoulderScale;
    bool noCompensation;
    float elbowScale;  // the length of each axis of the elbow's world matrix
  } cases[] = {
      {1.0f, false, 1.0f},
      {1.0f, true, 1.0f},
      {2.0f, false, 1.0f},
      {2.0f, true, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("shoulder scale ") + std::to_string(c.shoulderScale)
                 + (c.noCompensation ? ", bit 15 set" : ", bit 15 clear"));
    const Joint root = makeJoint(Quat::RotationZ(0.3f), Vec<3>(0.5f, -1, 2), 1, 1, 1);
    const Joint shoulder =
        makeJoint(kZ90, Vec<3>(0, 1, 0), c.shoulderScale, c.shoulderScale, c.shoulderScale);
    const Joint elbow = makeJoint(elbowBend, Vec<3>(1, 0, 0), 1, 1, 1);
    const Joint hand = makeJoint(Quat(), Vec<3>(1, 0, 0), 1, 1, 1);
    const uint16_t elbowWord = c.noCompensation ? 0x8000 : 0;
    const Pairs pairs = {{0, 0xFFFF}, {1, elbowWord}, {2, 1}};
    const std::vector<float> base = runWalk(Walk::k3x4, {shoulder, elbow, hand}, root, pairs);
    for (const Walk walk : {Walk::k4x4, Walk::k4x4Scalar}) {
      const std::vector<float> world = runWalk(walk, {shoulder, elbow, hand}, root, pairs);
      for (std::size_t i = 0; i < world.size(); ++i) {
        EXPECT_NEAR(world[i], base[i], 1e-6f) << nameOf(walk) << ", world float " << i;
      }
    }
    // The elbow lies one shoulder-scaled unit along the shoulder's x axis in every case; its axes have the
    // asked length.
    const float* m = base.data() + 12;
    for (int axis = 0; axis < 3; ++axis) {
      const float length = std::hypot(m[axis], m[4 + axis], m[8 + axis]);
      EXPECT_NEAR(length, c.elbowScale, 1e-6f) << "axis " << axis;
    }
    const float* s = base.data();
    EXPECT_NEAR(m[3], s[0] * 1 + s[3], 1e-6f);
    EXPECT_NEAR(m[7], s[4] * 1 + s[7], 1e-6f);
  }
}

TEST(WorldMatrices, SkinningTheBindPoseGivesIdentity) {
  std::mt19937 random(11);
  for (const Scales scales : {Scales::kUnit, Scales::kUniform, Scales::kAny}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      const RandomFigure figure = randomFigure(random, scales, false);
      const std::vector<float> bind = world4x4(figure);
      const std::vector<glm::mat4> glmBind = glmWorld(figure, true);
      std::vector<float> inverseBind;
      for (const glm::mat4& m : glmBind) {
        const glm::mat4 inverse = glm::inverse(m);
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c < 4; ++c) inverseBind.push_back(inverse[c][r]);
        }
      }
      std::vector<float> skin(bind.size());
      ComputeSkinningMatrices(skin.data(), bind.data(), inverseBind.data(), figure.skeleton.numJoints);
      const std::vector<glm::mat4> identity(figure.skeleton.numJoints, glm::mat4(1.0f));
      EXPECT_LE(worstError(skin.data(), identity), 1e-4f);
    }
  }
}

// The vector path (four joints per hierarchy entry) against the one-joint-at-a-time form, on the same
// skeletons and palettes. Built with TRV_NO_SIMD both sides are the scalar form.
TEST(WorldMatrices, VectorPathMatchesScalar) {
  std::mt19937 random(44);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (const Scales scales : {Scales::kUnit, Scales::kAny}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      const RandomFigure figure = randomFigure(random, scales, false);
      std::vector<uint8_t> blob;
      ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &figure.skeleton));
      const SkeletonBlobView view(blob.data());
      const auto joints = static_cast<uint32_t>(view.NumJoints());
      const auto pairs = static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u;
      std::vector<float> vector(12 * joints), scalar(12 * joints);
      LocalToWorld4x4(view.BasePose(), &figure.root, view.Hierarchy(), pairs, vector.data(), joints);
      detail::LocalToWorld4x4Scalar(view.BasePose(), &figure.root, view.Hierarchy(), pairs, scalar.data(),
                                    joints);
      for (std::size_t i = 0; i < scalar.size(); ++i) {
        ASSERT_NEAR(vector[i], scalar[i], 1e-6f * (1.0f + std::fabs(scalar[i]))) << "world float " << i;
      }
      std::vector<float> inverseBind(12 * joints);
      for (float& v : inverseBind) v = value(random);
      std::vector<float> skinVector(12 * joints), skinScalar(12 * joints);
      ComputeSkinningMatrices(skinVector.data(), vector.data(), inverseBind.data(), joints);
      detail::ComputeSkinningMatricesScalar(skinScalar.data(), scalar.data(), inverseBind.data(), joints);
      for (std::size_t i = 0; i < skinScalar.size(); ++i) {
        ASSERT_NEAR(skinVector[i], skinScalar[i], 1e-6f * (1.0f + std::fabs(skinScalar[i])))
            << "skin float " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvi
