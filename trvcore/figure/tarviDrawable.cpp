// The drawable: transform setters with their change threshold, parent attachment and joint queries over the
// skeleton blob.
#include "trvcore/figure/tarviDrawable.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "trvcore/figure/skeleton_blob.h"

namespace tarvi {
namespace {

// True when every one of the n components of a and b differs by less than the change threshold. A NaN on
// either side counts as a change.
bool withinThreshold(const float* a, const float* b, int n) {
  // For example, a = 1.0 and b = 1.000005 differ by 5e-6, which is below 1e-5, so the setter
  // treats the value as unchanged.
  for (int i = 0; i < n; ++i) {
    if (!(std::fabs(a[i] - b[i]) < kDrawableChangeThreshold)) return false;
  }
  return true;
}

// The length includes the fourth component. Rows 0-2 of an expanded matrix hold 0 there, so it
// equals the 3D length.
float rowLength(const Vec<4>& row) {
  return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2] + row[3] * row[3]);
}

Vec<3> cross(const Vec<3>& a, const Vec<3>& b) {
  return Vec<3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

}  // namespace

// Row i of the result is column i of the 3x4 input. Translation m[3], m[7], m[11] becomes row 3,
// with 1 in its last column.
Mat<4, 4> ExpandMatrix3x4(const float* m) {
  return Mat<4, 4>(Vec<4>(m[0], m[4], m[8], 0.0f), Vec<4>(m[1], m[5], m[9], 0.0f),
                   Vec<4>(m[2], m[6], m[10], 0.0f), Vec<4>(m[3], m[7], m[11], 1.0f));
}

Mat<4, 4> JointToMatrix4x4(const Joint& joint) {
  float m[12];
  joint.JointMatrix(m);
  return ExpandMatrix3x4(m);
}

Mat<4, 4> MultiplyRowVector(const Mat<4, 4>& a, const Mat<4, 4>& b) {
  Mat<4, 4> r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The product is row by column, so with row vectors a is applied first and then b.
      r.GetVec(i)[j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j];
    }
  }
  return r;
}

// The scale of each axis is the length of its row. x is the normalised row 0; z is made from x and
// row 1, and y from z and x. This makes y exactly orthogonal to x even when row 1 is not. The
// scale's fourth component is set to 1.
Joint JointFromMatrix4x4(const Mat<4, 4>& m) {
  Joint joint;
  joint.translation = Vec<3>(m[3][0], m[3][1], m[3][2]);
  joint.scale = Vec<4>(rowLength(m[0]), rowLength(m[1]), rowLength(m[2]), 1.0f);
  const Vec<3> x = Vec<3>::Normalize(Vec<3>(m[0][0], m[0][1], m[0][2]));
  const Vec<3> z = Vec<3>::Normalize(cross(x, Vec<3>(m[1][0], m[1][1], m[1][2])));
  const Vec<3> y = Vec<3>::Normalize(cross(z, x));
  // The rows x, y, z form the row-vector rotation matrix of the rotation (the layout of Quat::ToMatrix).
  const float rows[9] = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
  QuatFromMatrix(rows, joint.rotation.P());
  return joint;
}

// ---- tarviDrawable ----

tarviDrawable::tarviDrawable() = default;

// Only the resource base is copied from original. Transform and pointers keep their defaults until
// Clone fills them.
tarviDrawable::tarviDrawable(tarviDrawable& original) : tarviResource(original) {}

// The parent reference is released and the copy block freed here. skeletonBlob and poseMatrices
// belong to the subclass and are left to it.
tarviDrawable::~tarviDrawable() {
  setParentReference(nullptr);
  std::free(parentJointMatrixCopy);
}

// The old parent loses its reference before the new one gains one; a null drawable just detaches.
void tarviDrawable::setParentReference(tarviDrawable* drawable) {
  if (parentDrawable != nullptr) parentDrawable->DecReference();
  parentDrawable = drawable;
  if (parentDrawable != nullptr) parentDrawable->IncReference();
}

void tarviDrawable::Clone(bool copy_built) {
  if (!copy_built) return;
  auto* original = static_cast<tarviDrawable*>(Original());
  // Nothing is shared when there is no original or the drawable is its own original.
  if (original == nullptr || original == this) return;
  skeletonBlob = original->skeletonBlob;
  // The clone points at the same parent joint matrix. parentJointMatrixCopy is not copied and
  // stays null, so SyncParentJointMatrix on the clone only poses the parent until SetParentJoint
  // allocates the copy.
  parentJointMatrix = original->parentJointMatrix;
  // A clone filled twice keeps one reference, not two.
  setParentReference(original->parentDrawable);
}

void tarviDrawable::Pose() {}
void tarviDrawable::Render() {}

void tarviDrawable::SetPosition(const Vec<3>& position) {
  if (withinThreshold(transform.translation.P(), position.P(), 3)) return;
  transform.translation = position;
  MarkTransformDirty();
}

void tarviDrawable::SetRotation(const Quat& rotation) {
  if (withinThreshold(transform.rotation.P(), rotation.P(), 4)) return;
  transform.rotation = rotation;
  MarkTransformDirty();
}

void tarviDrawable::SetScale(const Vec<3>& scale) {
  if (withinThreshold(transform.scale.P(), scale.P(), 3)) return;
  // Only x, y and z come from the caller; the fourth scale component is always 1.
  transform.scale = Vec<4>(scale[0], scale[1], scale[2], 1.0f);
  MarkTransformDirty();
}

// The comparison copy is allocated once and zero-filled. The first sync therefore compares against
// zeros, and any non-zero joint matrix marks the drawable dirty and is copied. This call does not
// mark the drawable dirty itself.
void tarviDrawable::SetParentJoint(tarviDrawable* drawable, const float* joint_matrix) {
  setParentReference(drawable);
  parentJointMatrix = joint_matrix;
  if (parentJointMatrixCopy == nullptr) {
    parentJointMatrixCopy = static_cast<float*>(std::calloc(12, sizeof(float)));
  }
}

bool tarviDrawable::GetParentJointMatrix(Mat<4, 4>& out) {
  if (parentJointMatrix == nullptr) return false;
  // The parent is posed first so that the joint matrix, which points into the parent's pose, is
  // current when it is read.
  if (parentDrawable != nullptr) parentDrawable->Pose();
  out = ExpandMatrix3x4(parentJointMatrix);
  return true;
}

void tarviDrawable::SyncParentJointMatrix() {
  if (parentDrawable == nullptr) return;
  parentDrawable->Pose();
  if (parentJointMatrix == nullptr || parentJointMatrixCopy == nullptr) return;
  // On the first of the 12 floats that differs, the drawable is marked dirty and all 12 floats are
  // copied at once, so the next sync compares against the new matrix.
  for (int i = 0; i < 12; ++i) {
    if (!(parentJointMatrix[i] == parentJointMatrixCopy[i])) {  // a NaN always differs
      MarkTransformDirty();
      std::memcpy(parentJointMatrixCopy, parentJointMatrix, 12 * sizeof(float));
      return;
    }
  }
}

Mat<4, 4> tarviDrawable::RootSpaceMatrix() {
  const Mat<4, 4> own = JointToMatrix4x4(transform);
  Mat<4, 4> parent;
  // With row vectors the drawable's own transform is applied first and the parent joint second.
  if (GetParentJointMatrix(parent)) return MultiplyRowVector(own, parent);
  return own;
}

int tarviDrawable::GetJointIndex(uint32_t name_hash) {
  EnsureBuilt();
  if (!IsBuidSuccess()) return -1;
  if (!CheckState(PoseValid)) Pose();
  const SkeletonBlobView blob(skeletonBlob);
  // A linear search: the first joint with a matching hash wins.
  for (int i = 0; i < blob.NumJoints(); ++i) {
    if (blob.JointNameHash(i) == name_hash) return i;
  }
  return -1;
}

int tarviDrawable::GetParentJointIndex(int index) {
  if (index == -1) return -1;
  EnsureBuilt();
  if (!IsBuidSuccess()) return -1;
  const SkeletonBlobView blob(skeletonBlob);
  if (index < 0 || index >= blob.NumJoints()) return -1;
  const uint16_t word = blob.ParentWord(index);
  // A parent of -1 is written to the blob as 0xFFFF and marks a root. Any other word keeps its low
  // 15 bits as the index.
  return word == 0xFFFF ? -1 : (word & 0x7FFF);
}

int tarviDrawable::NumJoints() {
  EnsureBuilt();
  if (!IsBuidSuccess()) return 0;
  return SkeletonBlobView(skeletonBlob).NumJoints();
}

Joint tarviDrawable::GetJoint(int index, int space) {
  if (index == -1) return Joint();
  EnsureBuilt();
  if (!IsBuidSuccess()) return Joint();
  const SkeletonBlobView blob(skeletonBlob);
  if (index < 0 || index >= blob.NumJoints()) return Joint();
  // Space 4 reads the blob directly and needs no pose.
  if (space == JointSpaceBlobBasePose) return blob.BasePose()[index];
  if (!CheckState(PoseValid)) Pose();
  if (poseMatrices == nullptr) return Joint();
  const float* world = poseMatrices + 12 * index;
  if (space == JointSpaceWorld) return Joint(world);

  const int parent = GetParentJointIndex(index);
  // A root joint's parent space is the drawable's own transform followed by any attachment.
  const Mat<4, 4> parent_space =
      parent != -1 ? ExpandMatrix3x4(poseMatrices + 12 * parent) : RootSpaceMatrix();
  Mat<4, 4> inverse;
  InvertMatrix(parent_space.P(), 4, inverse.P());
  // With row vectors, world = local · parent, so local = world · parent⁻¹, and the product is
  // decomposed back into a joint.
  return JointFromMatrix4x4(MultiplyRowVector(ExpandMatrix3x4(world), inverse));
}

void tarviDrawable::SetJoint(int index, const Joint& joint, int space) {
  if (index == -1) return;
  EnsureBuilt();
  if (!IsBuidSuccess()) return;
  const SkeletonBlobView blob(skeletonBlob);
  if (index < 0 || index >= blob.NumJoints()) return;
  if (space == JointSpaceBase) {
    // The joint is copied raw into the blob's base pose, and the pose is marked dirty so the next
    // evaluation uses it.
    std::memcpy(static_cast<void*>(blob.MutableBasePose() + index), &joint, sizeof(Joint));
    MarkTransformDirty();
    return;
  }
  if (!CheckState(PoseValid)) Pose();
  if (poseMatrices == nullptr) return;
  // JointMatrix writes the 12 floats of the joint's pose matrix. Nothing is marked dirty, so the
  // next evaluation overwrites this value.
  joint.JointMatrix(poseMatrices + 12 * index);
}

}  // namespace tarvi
