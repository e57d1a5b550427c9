// Controllers of the COLLADA document model: skins (joints, inverse bind poses, influences) and morphs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/collada/fcd_animation.h"
#include "platform/collada/fcd_entity.h"

namespace tarvi {

class FCDGeometry;
class FCDController;

// One joint of a skin: its id text (Name_array or IDREF_array) and inverse bind-pose matrix.
class FCDSkinControllerJoint {
 public:
  const std::string& GetId() const { return id_; }
  const FMMatrix44& GetBindPoseInverse() const { return inverse_bind_pose_; }
  void SetBindPoseInverse(const FMMatrix44& m) { inverse_bind_pose_ = m; }

 private:
  friend struct ColladaReader;
  std::string id_;
  FMMatrix44 inverse_bind_pose_;
};

// One (joint, weight) pair; jointIndex -1 stands for the bind shape.
struct FCDJointWeightPair {
  int32_t jointIndex = -1;
  float weight = 0.0f;
};

// The influences on one element of the skinned geometry's POSITION source.
class FCDSkinControllerVertex {
 public:
  size_t GetPairCount() const { return pairs_.size(); }
  const FCDJointWeightPair* GetPair(size_t i) const { return i < pairs_.size() ? &pairs_[i] : nullptr; }

 private:
  friend struct ColladaReader;
  std::vector<FCDJointWeightPair> pairs_;
};

// A <skin>. Every pair's joint index is -1 or below GetJointCount() (checked at load).
class FCDSkinController {
 public:
  explicit FCDSkinController(FCDController* parent) : parent_(parent) {}
  FCDController* GetParent() const { return parent_; }
  // The skinned geometry or controller.
  FCDEntity* GetTarget() const { return target_; }
  const FMMatrix44& GetBindShapeTransform() const { return bind_shape_; }
  void SetBindShapeTransform(const FMMatrix44& m) { bind_shape_ = m; }
  // Marks the skin (its controller) changed after a rewrite such as a bind-shape reset.
  void SetDirtyFlag();
  size_t GetJointCount() const { return joints_.size(); }
  FCDSkinControllerJoint* GetJoint(size_t i) { return i < joints_.size() ? &joints_[i] : nullptr; }
  // One influence list per <vcount> entry.
  size_t GetInfluenceCount() const { return influences_.size(); }
  const FCDSkinControllerVertex* GetVertexInfluence(size_t i) const {
    return i < influences_.size() ? &influences_[i] : nullptr;
  }

 private:
  friend struct ColladaReader;
  FCDController* parent_;
  FCDEntity* target_ = nullptr;
  FMMatrix44 bind_shape_;
  std::vector<FCDSkinControllerJoint> joints_;
  std::vector<FCDSkinControllerVertex> influences_;
};

// One morph target: a geometry and its animatable weight.
class FCDMorphTarget {
 public:
  FCDMorphTarget();
  FCDGeometry* GetGeometry() const { return geometry_; }
  float GetWeight() const { return weight_; }
  void SetWeight(float weight) { weight_ = weight; }
  // The weight as an animated value of one float (qualifier ""); never null.
  FCDAnimated* GetAnimated() { return animated_.get(); }

 private:
  friend struct ColladaReader;
  FCDGeometry* geometry_ = nullptr;
  float weight_ = 0.0f;
  std::unique_ptr<FCDAnimated> animated_;
};

// A <morph>.
class FCDMorphController {
 public:
  enum Method { NORMALIZED = 0, RELATIVE = 1 };
  explicit FCDMorphController(FCDController* parent) : parent_(parent) {}
  FCDEntity* GetBaseTarget() const { return base_target_; }
  Method GetMethod() const { return method_; }
  size_t GetTargetCount() const { return targets_.size(); }
  FCDMorphTarget* GetTarget(size_t i) const { return i < targets_.size() ? targets_[i].get() : nullptr; }

 private:
  friend struct ColladaReader;
  FCDController* parent_;
  FCDEntity* base_target_ = nullptr;
  Method method_ = NORMALIZED;
  std::vector<std::unique_ptr<FCDMorphTarget>> targets_;
};

// A <controller>: a skin or a morph over a geometry or another controller.
class FCDController : public FCDEntity {
 public:
  explicit FCDController(FCDocument* document) : FCDEntity(document, CONTROLLER) {}
  bool IsSkin() const { return skin_ != nullptr; }
  bool IsMorph() const { return morph_ != nullptr; }
  FCDSkinController* GetSkinController() const { return skin_.get(); }
  FCDMorphController* GetMorphController() const { return morph_.get(); }
  // The geometry or controller this one deforms; null when unresolved.
  FCDEntity* GetBaseTarget() const;
  // Follows base targets through nested controllers to the first geometry; null when there is none.
  FCDGeometry* GetBaseGeometry() const;

 private:
  friend struct ColladaReader;
  std::unique_ptr<FCDSkinController> skin_;
  std::unique_ptr<FCDMorphController> morph_;
};

}  // namespace tarvi
