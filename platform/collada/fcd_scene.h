// Scene graph of the COLLADA document model: nodes, their transforms and their instances.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/collada/fcd_animation.h"
#include "platform/collada/fcd_entity.h"

namespace tarvi {

class FCDSceneNode;
class FCDMaterial;

// One transform of a node. Values are floats owned here; GetAnimated lists them in document order.
class FCDTransform {
 public:
  // The six kinds, in the kit's numbering.
  enum Type { TRANSLATION = 0, ROTATION = 1, SCALE = 2, MATRIX = 3, LOOKAT = 4, SKEW = 5 };

  virtual ~FCDTransform() = default;
  FCDTransform(const FCDTransform&) = delete;
  FCDTransform& operator=(const FCDTransform&) = delete;

  Type GetType() const { return type_; }
  FCDSceneNode* GetParent() const { return parent_; }
  const std::string& GetSubId() const { return sid_; }
  void SetSubId(const std::string& sid) { sid_ = sid; }
  // The transform as a matrix for column vectors (see FMMatrix44).
  virtual FMMatrix44 ToMatrix() const = 0;
  // The animatable values: translate and scale x, y, z; rotate axis x, y, z then angle; matrix the 16
  // elements in document (row-major) order, so element [0][0] is value 0; lookat eye, target, up; skew
  // angle, rotation axis, translation axis.
  FCDAnimated* GetAnimated() { return animated_ ? &*animated_ : nullptr; }
  const FCDAnimated* GetAnimated() const { return animated_ ? &*animated_ : nullptr; }
  bool IsAnimated() const { return animated_ && animated_->HasCurve(); }

 protected:
  FCDTransform(FCDSceneNode* parent, Type type) : type_(type), parent_(parent) {}
  // qualifiers: a shared table (see FCDAnimated).
  void MakeAnimated(std::initializer_list<float*> values, std::span<const std::string> qualifiers);

 private:
  Type type_;
  FCDSceneNode* parent_;
  std::string sid_;
  std::optional<FCDAnimated> animated_;  // in place: one allocation less per transform
};

class FCDTTranslation : public FCDTransform {
 public:
  explicit FCDTTranslation(FCDSceneNode* parent);
  FMVector3& GetTranslation() { return translation_; }
  const FMVector3& GetTranslation() const { return translation_; }
  void SetTranslation(const FMVector3& t) { translation_ = t; }
  FMMatrix44 ToMatrix() const override { return FMMatrix44::Translation(translation_); }

 private:
  FMVector3 translation_;
};

class FCDTRotation : public FCDTransform {
 public:
  explicit FCDTRotation(FCDSceneNode* parent);
  FMVector3& GetAxis() { return axis_; }
  const FMVector3& GetAxis() const { return axis_; }
  float GetAngle() const { return angle_; }
  void SetAxis(const FMVector3& axis) { axis_ = axis; }
  void SetAngle(float degrees) { angle_ = degrees; }
  FMMatrix44 ToMatrix() const override { return FMMatrix44::AxisRotation(axis_, angle_); }

 private:
  FMVector3 axis_{0.0f, 0.0f, 1.0f};
  float angle_ = 0.0f;  // degrees
};

class FCDTScale : public FCDTransform {
 public:
  explicit FCDTScale(FCDSceneNode* parent);
  FMVector3& GetScale() { return scale_; }
  const FMVector3& GetScale() const { return scale_; }
  void SetScale(const FMVector3& s) { scale_ = s; }
  FMMatrix44 ToMatrix() const override { return FMMatrix44::Scale(scale_); }

 private:
  FMVector3 scale_{1.0f, 1.0f, 1.0f};
};

class FCDTMatrix : public FCDTransform {
 public:
  explicit FCDTMatrix(FCDSceneNode* parent);
  FMMatrix44& GetTransform() { return matrix_; }
  const FMMatrix44& GetTransform() const { return matrix_; }
  void SetTransform(const FMMatrix44& m) { matrix_ = m; }
  FMMatrix44 ToMatrix() const override { return matrix_; }

 private:
  FMMatrix44 matrix_;
};

// <lookat>: places the object at the eye with its -Z towards the target and Y towards up.
class FCDTLookAt : public FCDTransform {
 public:
  explicit FCDTLookAt(FCDSceneNode* parent);
  FMVector3& GetPosition() { return eye_; }
  FMVector3& GetTarget() { return target_; }
  FMVector3& GetUp() { return up_; }
  FMMatrix44 ToMatrix() const override;

 private:
  FMVector3 eye_, target_{0.0f, 0.0f, -1.0f}, up_{0.0f, 1.0f, 0.0f};
};

// <skew>: a shear of angle degrees that moves points along the rotation axis in proportion to their
// component along the translation axis.
class FCDTSkew : public FCDTransform {
 public:
  explicit FCDTSkew(FCDSceneNode* parent);
  float GetAngle() const { return angle_; }
  FMVector3& GetRotateAxis() { return rotate_axis_; }
  FMVector3& GetAroundAxis() { return around_axis_; }
  FMMatrix44 ToMatrix() const override;

 private:
  float angle_ = 0.0f;
  FMVector3 rotate_axis_{1.0f, 0.0f, 0.0f}, around_axis_{0.0f, 1.0f, 0.0f};
};

// The binding of one material symbol of a geometry or controller instance (<instance_material>).
class FCDMaterialInstance {
 public:
  const std::string& GetSemantic() const { return semantic_; }
  FCDMaterial* GetMaterial() const { return material_; }
  void SetMaterial(FCDMaterial* material) { material_ = material; }
  // <bind_vertex_input>: semantic, input semantic, input set.
  struct VertexInputBinding {
    std::string semantic;
    std::string input_semantic;
    int input_set = 0;
  };
  const std::vector<VertexInputBinding>& GetVertexInputBindings() const { return vertex_inputs_; }

 private:
  friend struct ColladaReader;
  std::string semantic_;
  FCDMaterial* material_ = nullptr;
  std::vector<VertexInputBinding> vertex_inputs_;
};

// An instance of an entity held by a node.
class FCDEntityInstance {
 public:
  // Instance kinds, in the kit's numbering.
  enum Type { SIMPLE = 0, GEOMETRY = 1, CONTROLLER = 2, MATERIAL = 3, PHYSICS_MODEL = 4, EMITTER = 8 };

  FCDEntityInstance(FCDSceneNode* parent, Type type, FCDEntity::Type entity_type)
      : type_(type), entity_type_(entity_type), parent_(parent) {}
  virtual ~FCDEntityInstance() = default;
  FCDEntityInstance(const FCDEntityInstance&) = delete;
  FCDEntityInstance& operator=(const FCDEntityInstance&) = delete;

  Type GetType() const { return type_; }
  // The type of the instanced entity (from the element: instance_light gives LIGHT), also for an
  // external reference whose entity is not loaded.
  FCDEntity::Type GetEntityType() const { return entity_type_; }
  // Null for an external reference.
  FCDEntity* GetEntity() const { return entity_; }
  void SetEntity(FCDEntity* entity) { entity_ = entity; }
  const std::string& GetEntityUri() const { return url_; }
  // The url does not start with '#': the entity lies in another document and is not loaded.
  bool IsExternalReference() const { return !url_.empty() && url_[0] != '#'; }
  FCDSceneNode* GetParent() const { return parent_; }
  // A copy held by new_parent.
  virtual std::unique_ptr<FCDEntityInstance> Clone(FCDSceneNode* new_parent) const;

 protected:
  void CopyInto(FCDEntityInstance& out) const;

 private:
  friend struct ColladaReader;
  Type type_;
  FCDEntity::Type entity_type_;
  FCDSceneNode* parent_;
  FCDEntity* entity_ = nullptr;
  std::string url_;
};

// A geometry instance, or (as FCDControllerInstance) a controller instance, with material bindings.
class FCDGeometryInstance : public FCDEntityInstance {
 public:
  FCDGeometryInstance(FCDSceneNode* parent, Type type, FCDEntity::Type entity_type)
      : FCDEntityInstance(parent, type, entity_type) {}
  size_t GetMaterialInstanceCount() const { return materials_.size(); }
  FCDMaterialInstance* GetMaterialInstance(size_t i) const {
    return i < materials_.size() ? materials_[i].get() : nullptr;
  }
  // The first binding whose symbol equals semantic, or null.
  FCDMaterialInstance* FindMaterialInstance(const std::string& semantic) const;
  std::unique_ptr<FCDEntityInstance> Clone(FCDSceneNode* new_parent) const override;

 protected:
  void CopyMaterialsInto(FCDGeometryInstance& out) const;

 private:
  friend struct ColladaReader;
  std::vector<std::unique_ptr<FCDMaterialInstance>> materials_;
};

// A controller instance: its material bindings and the <skeleton> root nodes.
class FCDControllerInstance : public FCDGeometryInstance {
 public:
  explicit FCDControllerInstance(FCDSceneNode* parent)
      : FCDGeometryInstance(parent, CONTROLLER, FCDEntity::CONTROLLER) {}
  size_t GetSkeletonRootCount() const { return skeleton_roots_.size(); }
  FCDSceneNode* GetSkeletonRoot(size_t i) const {
    return i < skeleton_roots_.size() ? skeleton_roots_[i] : nullptr;
  }
  std::unique_ptr<FCDEntityInstance> Clone(FCDSceneNode* new_parent) const override;

 private:
  friend struct ColladaReader;
  std::vector<FCDSceneNode*> skeleton_roots_;
};

// A <node>, or the root of a <visual_scene> (which has no parent, no transform and no instance). A node
// instanced through <instance_node> has several parents; the first is the one that counts for world
// transforms.
class FCDSceneNode : public FCDEntity {
 public:
  explicit FCDSceneNode(FCDocument* document);

  const std::string& GetSubId() const { return sid_; }
  void SetSubId(const std::string& sid) { sid_ = sid; }
  // The node's type attribute is JOINT.
  bool GetJointFlag() const { return joint_; }
  void SetJointFlag(bool joint) { joint_ = joint; }

  size_t GetChildrenCount() const { return children_.size(); }
  FCDSceneNode* GetChild(size_t i) const { return i < children_.size() ? children_[i] : nullptr; }
  size_t GetParentCount() const { return parents_.size(); }
  FCDSceneNode* GetParent(size_t i = 0) const { return i < parents_.size() ? parents_[i] : nullptr; }
  // Links child below this node (appended last). Refuses (false) a null child, a child already here and
  // a link that would make the node its own ancestor.
  bool AddChildNode(FCDSceneNode* child);
  // A new node of the document, linked as the last child.
  FCDSceneNode* AddChildNode();
  // Unlinks child; false when it is not a child of this node.
  bool RemoveChildNode(FCDSceneNode* child);
  // True when node is this node or one of its ancestors through any parent.
  bool IsSelfOrAncestor(const FCDSceneNode* node) const;
  // Makes child i this node's own: when the child has other parents too, it is replaced, at the same
  // place among the children, by a copy of it and of everything below it (transforms with their values,
  // sids and animation curves, instances, id, name, note, asset and extra data); the copies have one
  // parent each and the child keeps its other parents. Returns the child now at i (null past the end).
  FCDSceneNode* SeparateChild(size_t i);

  size_t GetInstanceCount() const { return instances_.size(); }
  FCDEntityInstance* GetInstance(size_t i) const {
    return i < instances_.size() ? instances_[i].get() : nullptr;
  }
  FCDEntityInstance* AddInstance(std::unique_ptr<FCDEntityInstance> instance);
  // Removes and destroys the instance; false when it is not held here.
  bool RemoveInstance(FCDEntityInstance* instance);

  size_t GetTransformCount() const { return transforms_.size(); }
  FCDTransform* GetTransform(size_t i) const {
    return i < transforms_.size() ? transforms_[i].get() : nullptr;
  }
  // A new transform of this kind with its default value, inserted at index (appended when index is past
  // the end).
  FCDTransform* AddTransform(FCDTransform::Type type, size_t index = static_cast<size_t>(-1));
  bool RemoveTransform(FCDTransform* transform);

  // The product of the transforms in document order, with their current (possibly evaluated) values.
  FMMatrix44 CalculateLocalTransform() const;
  // The local transforms of this node and of its first parents up to the root, composed. With locals,
  // each node's local transform is computed once into that table and reused by later calls (for walks
  // over many nodes of one hierarchy); the product is the same either way.
  using LocalTransforms = std::unordered_map<const FCDSceneNode*, FMMatrix44>;
  FMMatrix44 CalculateWorldTransform(LocalTransforms* locals = nullptr) const;

 private:
  friend struct ColladaReader;
  // A copy of this node and of its subtree, as the last child of parent.
  FCDSceneNode* CopyTreeUnder(FCDSceneNode* parent) const;
  std::string sid_;
  bool joint_ = false;
  // The lists in the document's memory; the document owns every node.
  std::pmr::vector<FCDSceneNode*> children_;
  std::pmr::vector<FCDSceneNode*> parents_;
  std::pmr::vector<FCDOwned<FCDTransform>> transforms_;  // the transforms in that memory too
  std::vector<std::unique_ptr<FCDEntityInstance>> instances_;
};

// The nodes below a root in depth-first pre-order, the root first; each node is visited only under its
// first parent (nodes linked through <instance_node> are followed like children). The list is fixed when
// the iterator is built: nodes moved afterwards are still visited where they were.
class FCDSceneNodeIterator {
 public:
  enum SearchType { DEPTH_FIRST_PREORDER = 0 };
  explicit FCDSceneNodeIterator(FCDSceneNode* root, SearchType search = DEPTH_FIRST_PREORDER,
                                bool include_root = true);
  FCDSceneNode* GetNode() const { return position_ < nodes_.size() ? nodes_[position_] : nullptr; }
  FCDSceneNode* operator*() const { return GetNode(); }
  // Moves to the next node and returns it (null at the end).
  FCDSceneNode* Next();
  FCDSceneNodeIterator& operator++() {
    Next();
    return *this;
  }
  bool IsDone() const { return position_ >= nodes_.size(); }
  size_t GetNodeCount() const { return nodes_.size(); }

 private:
  std::vector<FCDSceneNode*> nodes_;
  size_t position_ = 0;
};

}  // namespace tarvi
