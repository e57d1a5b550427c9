#include "tests/support/base_pose_world.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi::testing {
namespace {

// A parent scaled by (2, 4, 2) and rotated a quarter turn about z, with a child one unit along its x axis.
EditableSkeleton ScaledParentAndChild(bool plain_inheritance) {
  EditableSkeleton skeleton;
  Joint parent;
  parent.rotation = Quat::RotationZ(1.5707963f);
  parent.translation = Vec<3>(0.0f, 0.0f, 5.0f);
  parent.scale = Vec<4>(2.0f, 4.0f, 2.0f, 1.0f);
  Joint child;
  child.translation = Vec<3>(1.0f, 0.0f, 0.0f);
  child.scale = Vec<4>(3.0f, 1.0f, 1.0f, 1.0f);
  skeleton.numJoints = 2;
  skeleton.parents = {-1, 0};
  skeleton.basePose = {parent, child};
  skeleton.noScaleCompensation = {true, plain_inheritance};
  skeleton.jointNameHashes = {1, 2};
  skeleton.jointNames = {"parent", "child"};
  return skeleton;
}

TEST(BasePoseWorld, ChildrenFollowTheParentsPositionAndInheritItsScaleOnlyWhenAsked) {
  const struct {
    bool plain_inheritance;
    Affine child;  // the child's world matrix
  } cases[] = {
      // Placed 2 units along the parent's x (now y), the parent's scale divided out of its basis.
      {false, {0, -1, 0, 0, 3, 0, 0, 2, 0, 0, 1, 5}},
      // The same place, the parent's scale kept.
      {true, {0, -4, 0, 0, 6, 0, 0, 2, 0, 0, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain_inheritance);
    const std::vector<Affine> world = BasePoseWorldMatrices(ScaledParentAndChild(c.plain_inheritance));
    ASSERT_EQ(world.size(), 2u);
    const Affine parent = {0, -4, 0, 0, 2, 0, 0, 0, 0, 0, 2, 5};
    for (size_t e = 0; e < 12; ++e) EXPECT_NEAR(world[0][e], parent[e], 1e-6) << "parent element " << e;
    for (size_t e = 0; e < 12; ++e) EXPECT_NEAR(world[1][e], c.child[e], 1e-6) << "child element " << e;
  }
}

TEST(BasePoseWorld, SkinningByTheBindPoseGivesThePointBack) {
  const Affine skinning = AffineProduct(Affine{0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3},
                                        Affine{0, 1, 0, -2, -1, 0, 0, 1, 0, 0, 1, -3});
  const std::vector<Affine> matrices = {AffineIdentity(), skinning};
  const uint32_t joints[4] = {1, 0, kJointIndexNone, kJointIndexNone};
  const float weights[4] = {0.25f, 0.75f, 0.0f, 0.0f};
  const double point[3] = {4, 5, 6};
  const std::array<double, 3> moved = SkinPoint(matrices, joints, weights, point);
  for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(moved[a], point[a], 1e-12) << a;
}

}  // namespace
}  // namespace tarvi::testing
