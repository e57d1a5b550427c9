// The drawable: transform setters and their threshold, parent attachment, joint queries over a skeleton blob
// and the matrix helpers.
#include "trvcore/figure/tarviDrawable.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// A drawable over a blob of its own; its Pose writes world matrices from a table and counts its runs.
class TestDrawable : public tarviDrawable {
 public:
  // Builds the blob into a vector, then copies it into 16-byte aligned memory that skeletonBlob
  // points at and the destructor frees.
  explicit TestDrawable(const EditableSkeleton& skeleton, bool build_ok = true) : build_ok_(build_ok) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&bytes, &skeleton));
    blob_ = static_cast<uint8_t*>(os::AlignedAlloc(bytes.size(), 16));
    std::memcpy(blob_, bytes.data(), bytes.size());
    skeletonBlob = blob_;
    // Rounded up to a multiple of four, e.g. 3 joints give 4 and 5 give 8; each joint takes a
    // 48-byte 3x4 float matrix, with 48 bytes more on top.
    const std::size_t joints = (skeleton.basePose.size() + 3) / 4 * 4;
    poseMatrices = static_cast<float*>(os::AlignedAlloc(joints * 48 + 48, 16));
    world.resize(skeleton.basePose.size());
    // World joint i starts at x = i; tests overwrite entries before posing.
    for (std::size_t i = 0; i < world.size(); ++i) world[i].translation = Vec<3>(static_cast<float>(i), 0, 0);
  }
  ~TestDrawable() override {
    os::AlignedFree(blob_);
    os::AlignedFree(poseMatrices);
  }
  // With build_ok false a file-not-found error is set instead of BuildSuccess, for the
  // unbuilt-drawable test.
  void Build() override {
    if (build_ok_) {
      BuildSuccess();
    } else {
      SetError(ResourceErrorFileNotFound);
    }
  }
  void Initialize() override { InitializeSuccess(); }
  ResourceTypeCode ResourceType() const override { return MakeResourceTypeCode('t', 'e', 's', 't'); }
  // Syncs the parent joint matrix before testing PoseValid, which lets a changed parent matrix
  // force a new evaluation, as the attachment test relies on. Each evaluation is counted, writes
  // 12 floats per joint, clears TransformDirty and sets PoseValid.
  void Pose() override {
    SyncParentJointMatrix();
    if (CheckState(PoseValid)) return;
    ++evaluations;
    for (std::size_t i = 0; i < world.size(); ++i) world[i].JointMatrix(poseMatrices + 12 * i);
    ResetState(TransformDirty);
    SetState(PoseValid);
  }
  using tarviDrawable::GetParentJointMatrix;

  uint8_t* blob_ = nullptr;
  std::vector<Joint> world;  // what Pose writes, per joint
  int evaluations = 0;

 private:
  bool build_ok_;
};

// Joint i hangs under i - 1 (joint 0 under -1) at y = i, named "j0", "j1" and so on, both hashed
// and as text.
EditableSkeleton chain(int joints) {
  EditableSkeleton s;
  for (int i = 0; i < joints; ++i) {
    Joint pose;
    pose.translation = Vec<3>(0, static_cast<float>(i), 0);
    s.parents.push_back(i - 1);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(NameHash(("j" + std::to_string(i)).c_str()));
    s.jointNames.push_back("j" + std::to_string(i));
    s.numJoints += 1;
  }
  return s;
}

// Compares the 3x4 matrices rather than the fields, so q and -q, which give the same rotation,
// count as equal.
void expectJointNear(const Joint& a, const Joint& b, float tolerance = 1e-4f) {
  float ma[12];
  float mb[12];
  a.JointMatrix(ma);
  b.JointMatrix(mb);
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(ma[i], mb[i], tolerance) << "element " << i;
}

TEST(tarviDrawable, SettersIgnoreChangesBelowTheThreshold) {
  TestDrawable d(chain(1));
  d.Build();
  // Set once so settled records the state every case must keep after a change below the threshold.
  d.SetState(PoseValid);
  const uint32_t settled = d.State();
  struct Case {
    const char* name;
    void (*apply)(tarviDrawable&, float);
  };
  const Case cases[] = {
      {"position", [](tarviDrawable& x, float e) { x.SetPosition(Vec<3>(0, e, 0)); }},
      {"rotation", [](tarviDrawable& x, float e) { x.SetRotation(Quat(0, 0, 0, 1 + e)); }},
      {"scale", [](tarviDrawable& x, float e) { x.SetScale(Vec<3>(1, 1, 1 + e)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.SetState(PoseValid);
    d.ResetState(TransformDirty);
    // 0.9e-5 on one component leaves the state bit-for-bit unchanged.
    c.apply(d, 0.9e-5f);
    EXPECT_EQ(d.State(), settled);
    c.apply(d, 2e-5f);
    // 2e-5 sets TransformDirty and clears PoseValid, so the threshold lies between the two values.
    EXPECT_EQ(d.State() & (TransformDirty | PoseValid), TransformDirty);
  }
  d.SetScale(Vec<3>(2, 3, 4));
  // SetScale takes three components and writes w = 1.
  EXPECT_EQ(d.transform.scale[3], 1.0f);
  EXPECT_EQ(d.GetScale(), Vec<4>(2, 3, 4, 1));
  // The getters read transform in place: direct writes to it read back.
  d.transform.scale = Vec<4>(5, 6, 7, 1);
  EXPECT_EQ(d.GetScale(), Vec<4>(5, 6, 7, 1));
  EXPECT_EQ(d.GetScale().P(), d.transform.scale.P());
  d.transform.translation = Vec<3>(8, 9, 10);
  EXPECT_EQ(d.GetPosition(), Vec<3>(8, 9, 10));
  d.SetRotation(Quat(0, 0, 2, 0));  // stored as given, not normalised
  EXPECT_EQ(d.GetRotation()[2], 2.0f);
  d.SetPosition(Vec<3>(NAN, 0, 0));  // a NaN is a change
  EXPECT_TRUE(std::isnan(d.GetPosition()[0]));
}

TEST(tarviDrawable, JointQueries) {
  TestDrawable d(chain(3));
  d.Build();
  EXPECT_EQ(d.NumJoints(), 3);
  EXPECT_EQ(d.GetJointIndex(NameHash("j2")), 2);
  EXPECT_EQ(d.GetJointIndex(NameHash("nope")), -1);
  EXPECT_EQ(d.evaluations, 1);  // the name lookup poses first
  EXPECT_EQ(d.GetParentJointIndex(0), -1);
  EXPECT_EQ(d.GetParentJointIndex(2), 1);
  // A negative joint index answers -1, as for a root.
  EXPECT_EQ(d.GetParentJointIndex(-1), -1);
  // Bit 15 of a parent word is a flag, not part of the index.
  uint8_t* parents = d.blob_ + 28 + [&] {
    uint32_t v;
    std::memcpy(&v, d.blob_ + 28, 4);
    return v;
  }();
  const uint16_t flagged = 0x8003;
  std::memcpy(parents + 2, &flagged, 2);
  // 0x8003 reads back as 3: bit 15 is masked off before the index is returned.
  EXPECT_EQ(d.GetParentJointIndex(1), 3);

  const Joint identity = d.GetJoint(-1, JointSpaceWorld);
  EXPECT_EQ(identity.rotation, Quat());
  EXPECT_EQ(identity.translation, Vec<3>());
  EXPECT_EQ(identity.scale, Vec<4>(1, 1, 1, 1));
  EXPECT_EQ(d.GetJoint(3, JointSpaceWorld).translation, Vec<3>());  // outside the blob: identity
}

TEST(tarviDrawable, BasePoseNeedsNoPoseAndWorldSpaceDoes) {
  TestDrawable d(chain(2));
  d.Build();
  // The base pose is read from the blob, so no Pose runs; chain put joint 1 at y = 1.
  EXPECT_EQ(d.GetJoint(1, JointSpaceBlobBasePose).translation, Vec<3>(0, 1, 0));
  EXPECT_EQ(d.evaluations, 0);
  // The table changes before the first Pose, so the world query below evaluates once and sees the
  // change.
  d.world[1].rotation = Quat::RotationY(0.5f);
  d.world[1].scale = Vec<4>(2, 2, 2, 1);
  expectJointNear(d.GetJoint(1, JointSpaceWorld), d.world[1]);
  EXPECT_EQ(d.evaluations, 1);
  d.GetJoint(1, JointSpaceWorld);
  EXPECT_EQ(d.evaluations, 1);  // still valid
}

TEST(tarviDrawable, LocalSpaceIsRelativeToTheParentOrTheTransform) {
  TestDrawable d(chain(2));
  d.Build();
  d.world[0].rotation = Quat::RotationZ(0.7f);
  d.world[0].translation = Vec<3>(1, 2, 3);
  d.world[1].rotation = Quat::RotationZ(0.7f) * Quat::RotationX(0.3f);
  d.world[1].translation = Vec<3>(1, 4, 3);
  // Child: world = local x parent world (row vectors).
  const Joint local = d.GetJoint(1, 0);
  const Mat<4, 4> rebuilt = MultiplyRowVector(JointToMatrix4x4(local), JointToMatrix4x4(d.world[0]));
  const Mat<4, 4> world = JointToMatrix4x4(d.world[1]);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(rebuilt[r][c], world[r][c], 1e-5f) << r << "," << c;
  }
  // Root with a unit transform: local equals world.
  expectJointNear(d.GetJoint(0, 0), d.world[0]);
  // Root under a transform: world x inverse(transform).
  d.SetPosition(Vec<3>(10, 0, 0));
  d.SetScale(Vec<3>(2, 2, 2));
  Mat<4, 4> inverse;
  InvertMatrix(JointToMatrix4x4(d.transform).P(), 4, inverse.P());
  expectJointNear(d.GetJoint(0, 0),
                  JointFromMatrix4x4(MultiplyRowVector(JointToMatrix4x4(d.world[0]), inverse)));
}

TEST(tarviDrawable, SetJointWritesBasePoseOrPoseMatrix) {
  TestDrawable d(chain(2));
  d.Build();
  Joint j;
  j.translation = Vec<3>(7, 8, 9);
  j.rotation = Quat::RotationX(1.0f);
  // Posing first sets PoseValid, so the check below shows that a base-space write clears it and
  // sets TransformDirty.
  d.Pose();
  d.SetJoint(1, j, JointSpaceBase);
  EXPECT_EQ(d.GetJoint(1, JointSpaceBlobBasePose).translation, Vec<3>(7, 8, 9));
  EXPECT_EQ(d.State() & (TransformDirty | PoseValid), TransformDirty);

  d.Pose();
  // A world-space write goes straight into joint 0's 12 floats of poseMatrices rather than into
  // the base pose.
  d.SetJoint(0, j, JointSpaceWorld);
  float expected[12];
  j.JointMatrix(expected);
  EXPECT_EQ(std::memcmp(d.poseMatrices, expected, 48), 0);
  EXPECT_NE(d.State() & PoseValid, 0u);  // stays until something else triggers an evaluation
  // Indices below and above the two joints are passed with no expectation attached.
  d.SetJoint(-1, j, JointSpaceBase);
  d.SetJoint(5, j, JointSpaceBase);
}

TEST(tarviDrawable, UnbuiltDrawableGivesEmptyAnswers) {
  testing::LogCapture log;
  TestDrawable d(chain(2), /*build_ok=*/false);
  d.Build();
  EXPECT_EQ(d.NumJoints(), 0);
  EXPECT_EQ(d.GetJointIndex(NameHash("j0")), -1);
  EXPECT_EQ(d.GetParentJointIndex(1), -1);
  // Without a build every query answers as for an empty skeleton, though the blob is still
  // attached.
  EXPECT_EQ(d.GetJoint(1, JointSpaceBlobBasePose).translation, Vec<3>());
  Joint j;
  j.translation = Vec<3>(1, 1, 1);
  d.SetJoint(1, j, JointSpaceBase);
  // The blob still holds chain's (0, 1, 0), so SetJoint wrote nothing on an unbuilt drawable.
  EXPECT_EQ(SkeletonBlobView(d.skeletonBlob).BasePose()[1].translation, Vec<3>(0, 1, 0));
  EXPECT_EQ(d.evaluations, 0);
}

TEST(tarviDrawable, AttachmentFollowsTheParentJoint) {
  TestDrawable parent(chain(2));
  parent.Build();
  TestDrawable child(chain(1));
  child.Build();
  child.Pose();
  ASSERT_EQ(child.evaluations, 1);

  // parent.poseMatrices + 12 is joint 1's matrix; attaching takes a reference on the parent.
  child.SetParentJoint(&parent, parent.poseMatrices + 12);
  EXPECT_EQ(parent.ReferenceCount(), 1);
  ASSERT_NE(child.parentJointMatrixCopy, nullptr);
  EXPECT_NE(child.State() & PoseValid, 0u);  // SetParentJoint leaves the bits alone...
  child.Pose();
  EXPECT_EQ(child.evaluations, 2);  // ...but the zeroed copy differs from the parent's matrix
  child.Pose();
  EXPECT_EQ(child.evaluations, 2);  // an unchanged parent matrix causes no evaluation

  parent.world[1].translation = Vec<3>(5, 5, 5);
  // For joint 1's matrix to hold x = 5, the child's next Pose must re-pose the parent; the changed
  // copy then causes the third evaluation.
  parent.MarkTransformDirty();
  child.Pose();
  EXPECT_EQ(child.evaluations, 3);
  Mat<4, 4> attached;
  ASSERT_TRUE(child.GetParentJointMatrix(attached));
  // Row 3 holds the translation with 1 in its last element, as ExpandMatrix3x4 lays out a 3x4
  // matrix.
  EXPECT_EQ(attached[3][0], 5.0f);
  EXPECT_EQ(attached[3][3], 1.0f);

  TestDrawable other(chain(1));
  other.Build();
  // Re-attaching moves the reference from the old parent to the new one.
  child.SetParentJoint(&other, other.poseMatrices);
  EXPECT_EQ(parent.ReferenceCount(), 0);
  EXPECT_EQ(other.ReferenceCount(), 1);
  child.SetParentJoint(nullptr, nullptr);
  EXPECT_EQ(other.ReferenceCount(), 0);
  // With no parent joint there is no matrix to return.
  EXPECT_FALSE(child.GetParentJointMatrix(attached));
}

// Besides plain turns, the cases cover a half turn, non-uniform scale and a rotation whose w is
// near zero.
TEST(DrawableMatrices, JointFromMatrixRoundTrips) {
  struct Case {
    const char* name;
    Quat rotation;
    Vec<3> translation;
    Vec<4> scale;
  };
  const Case cases[] = {
      {"identity", Quat(), Vec<3>(), Vec<4>(1, 1, 1, 1)},
      {"x turn", Quat::RotationX(1.2f), Vec<3>(1, 2, 3), Vec<4>(1, 1, 1, 1)},
      {"half turn", Quat::RotationY(3.14159265f), Vec<3>(-4, 0, 2), Vec<4>(2, 2, 2, 1)},
      {"skewed axis", Quat::Normalize(Quat(0.3f, -0.5f, 0.2f, 0.6f)), Vec<3>(0, 0, -9),
       Vec<4>(0.5f, 3, 1.5f, 1)},
      {"near w=0", Quat::Normalize(Quat(0.7f, 0.7f, 0.1f, 0.01f)), Vec<3>(1, 1, 1), Vec<4>(1, 2, 3, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joint joint;
    joint.rotation = c.rotation;
    joint.translation = c.translation;
    joint.scale = c.scale;
    const Joint back = JointFromMatrix4x4(JointToMatrix4x4(joint));
    expectJointNear(back, joint);
    EXPECT_EQ(back.scale[3], 1.0f);
  }
  // ExpandMatrix3x4 transposes the 3x4 and adds the (0, 0, 0, 1) column.
  const float m[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Mat<4, 4> e = ExpandMatrix3x4(m);
  // Row 3 of the result is (4, 8, 12, 1): the last column of m becomes the translation row.
  const float expected[16] = {1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0, 4, 8, 12, 1};
  EXPECT_EQ(std::memcmp(e.P(), expected, 64), 0);
}

}  // namespace
}  // namespace tarvi
