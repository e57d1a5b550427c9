// The drawable: a resource with a place in the world (rotation, position, scale), an optional attachment to
// a joint of another drawable, posed joint matrices and a skeleton blob answering joint queries.
#pragma once

#include <cstdint>

#include "base/math_types.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {

// Drawable bits of the resource state word, beside the four ResourceStateFlag bits.
enum DrawableStateFlag : uint32_t {
  TransformDirty = 0x10,  // something the pose depends on changed since the last evaluation
  PoseValid = 0x20,       // poseMatrices are up to date
};

// Changes smaller than this (absolute, per component) in a position, rotation, scale or blending weight are
// ignored.
inline constexpr float kDrawableChangeThreshold = 1e-5f;

// Joint spaces of GetJoint and SetJoint. GetJoint reads local space (relative to the parent joint) for any
// space but 1 and 4; SetJoint writes the base pose for 0 and the pose matrix for any other space.
enum JointSpace : int {
  JointSpaceBase = 0,          // SetJoint: the skeleton's base pose; GetJoint: local space
  JointSpaceWorld = 1,         // the posed world matrix
  JointSpaceBlobBasePose = 4,  // GetJoint: the base pose as stored in the skeleton blob
};

// Expands a 3x4 column-vector pose matrix [R·S | t] into its 4x4 row-vector form: out[i][j] = m[j][i] for
// j < 3, fourth column (0, 0, 0, 1).
Mat<4, 4> ExpandMatrix3x4(const float* m3x4);
// The joint of a 4x4 row-vector matrix without shear: translation row 3, scale the lengths of rows 0-2 (all
// four floats of each row), rotation from the orthonormalised rows. JointMatrix of the result reproduces m.
Joint JointFromMatrix4x4(const Mat<4, 4>& m);
// The 4x4 row-vector form of a joint (its JointMatrix expanded).
Mat<4, 4> JointToMatrix4x4(const Joint& joint);
// a·b for row-major 4x4 matrices (with row vectors: a applied first, then b).
Mat<4, 4> MultiplyRowVector(const Mat<4, 4>& a, const Mat<4, 4>& b);

// Abstract: figures fill in Build, Initialize, ResourceType and Pose.
//
// Pointers: skeletonBlob and poseMatrices belong to the subclass (freed by it, not here);
// parentJointMatrixCopy is freed here; parentDrawable holds one reference.
//
// Threads: the caller's thread only; joint queries may block until the build thread has built the drawable.
class tarviDrawable : public tarviResource {
 public:
  tarviDrawable();
  // A clone of original: identity transform, every pointer null until Clone fills it.
  explicit tarviDrawable(tarviDrawable& original);
  ~tarviDrawable() override;

  tarviDrawable(const tarviDrawable&) = delete;
  tarviDrawable& operator=(const tarviDrawable&) = delete;

  // With copy_built: shares the original's skeleton blob and parent attachment (adding one reference to the
  // parent drawable). Subclasses call it first.
  void Clone(bool copy_built) override;

  // Evaluates poseMatrices when something changed. Does nothing here.
  virtual void Pose();
  virtual void Render();

  // Index of the first joint whose name hash is name_hash; -1 when none or not built. Poses first when the
  // pose is not valid.
  virtual int GetJointIndex(uint32_t name_hash);
  // The parent of joint index (low 15 bits of its blob parent word); -1 for a root, for index -1 and when not
  // built.
  virtual int GetParentJointIndex(int index);
  virtual int NumJoints();
  // The joint in space (JointSpace): the blob's base pose (4), the world matrix decomposed (1), else local to
  // the parent joint (or to the drawable's transform and attachment for a root). Index -1, an index outside
  // the blob's joints or a drawable that is not built gives the identity joint.
  virtual Joint GetJoint(int index, int space);
  // Space 0: writes the blob's base pose and marks TransformDirty. Other spaces: overwrites the joint's pose
  // matrix until the next evaluation. Ignored for index -1, an index outside the blob's joints or a drawable
  // that is not built.
  virtual void SetJoint(int index, const Joint& joint, int space);

  // Each setter ignores a value within 1e-5 of the stored one in every component; otherwise stores it and
  // marks TransformDirty. The rotation is stored as given; the scale's fourth component stays 1.
  void SetPosition(const Vec<3>& position);
  void SetRotation(const Quat& rotation);
  void SetScale(const Vec<3>& scale);
  const Vec<3>& GetPosition() const { return transform.translation; }
  const Quat& GetRotation() const { return transform.rotation; }
  // transform.scale itself (x, y, z and the fourth component, 1), so a direct write to it reads back.
  // A Vec<4>: viewing it as a Vec<3> would read one type through another.
  const Vec<4>& GetScale() const { return transform.scale; }

  // Hangs this drawable from a joint of drawable (null detaches): joint_matrix should be one of drawable's
  // pose matrices, so the attachment follows its animation. Moves one reference from the old parent to the
  // new one. The next Pose re-evaluates.
  void SetParentJoint(tarviDrawable* drawable, const float* joint_matrix);

  // Marks the pose as needing an evaluation.
  void MarkTransformDirty() {
    ResetState(PoseValid);
    SetState(TransformDirty);
  }

  // The drawable's own rotation, position and scale (the scale's fourth component is 1).
  Joint transform;
  const float* parentJointMatrix = nullptr;
  tarviDrawable* parentDrawable = nullptr;
  float* poseMatrices = nullptr;  // 3x4 per joint, 16-byte aligned, owned by the subclass
  float* parentJointMatrixCopy = nullptr;
  const uint8_t* skeletonBlob = nullptr;  // not owned

 protected:
  // Poses the parent drawable and writes the parent joint's 4x4 form into out; false when not attached.
  bool GetParentJointMatrix(Mat<4, 4>& out);
  // Poses the parent and marks this drawable dirty when the parent joint's matrix moved since the last look.
  void SyncParentJointMatrix();
  // The drawable's transform, followed by the parent joint when attached: the space of root joints.
  Mat<4, 4> RootSpaceMatrix();

 private:
  void setParentReference(tarviDrawable* drawable);
};

}  // namespace tarvi
