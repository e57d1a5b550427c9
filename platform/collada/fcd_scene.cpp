// Scene graph of the COLLADA document model: transforms, instances, nodes and the pre-order iterator.
#include "platform/collada/fcd_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "platform/collada/fcd_document.h"

namespace tarvi {

// ---- transforms ----

namespace {

// The qualifier tables the transforms share.
std::span<const std::string> AxisQualifiers() {
  // Built once; the order X, Y, Z, ANGLE follows the value pointers passed to MakeAnimated, so
  // translation and scale use only the first three.
  static const std::string table[] = {".X", ".Y", ".Z", ".ANGLE"};
  return table;
}

// "(0)" .. "(8)".
std::span<const std::string> IndexQualifiers() {
  static const std::string table[] = {"(0)", "(1)", "(2)", "(3)", "(4)", "(5)", "(6)", "(7)", "(8)"};
  return table;
}

// "(row)(column)" in document (row-major) order.
std::span<const std::string> MatrixQualifiers() {
  // The lambda runs once; entry row*4+column holds "(row)(column)", so table[7] is "(1)(3)".
  static const std::array<std::string, 16> table = [] {
    std::array<std::string, 16> out;
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column)
        out[static_cast<size_t>(row * 4 + column)] =
            "(" + std::to_string(row) + ")(" + std::to_string(column) + ")";
    return out;
  }();
  return table;
}

}  // namespace

void FCDTransform::MakeAnimated(std::initializer_list<float*> values,
                                std::span<const std::string> qualifiers) {
  // The value pointers point into this transform's own fields and are listed in the order of the
  // qualifier table.
  animated_.emplace(values, qualifiers);
}

FCDTTranslation::FCDTTranslation(FCDSceneNode* parent) : FCDTransform(parent, TRANSLATION) {
  MakeAnimated({&translation_.x, &translation_.y, &translation_.z}, AxisQualifiers());
}

FCDTRotation::FCDTRotation(FCDSceneNode* parent) : FCDTransform(parent, ROTATION) {
  // Axis x, y, z and then the angle, matching ".X", ".Y", ".Z", ".ANGLE".
  MakeAnimated({&axis_.x, &axis_.y, &axis_.z, &angle_}, AxisQualifiers());
}

FCDTScale::FCDTScale(FCDSceneNode* parent) : FCDTransform(parent, SCALE) {
  MakeAnimated({&scale_.x, &scale_.y, &scale_.z}, AxisQualifiers());
}

FCDTMatrix::FCDTMatrix(FCDSceneNode* parent) : FCDTransform(parent, MATRIX) {
  // at(row, column) gives the address in column-major storage; listing the addresses row by row
  // puts them in MatrixQualifiers order, so "(0)(3)" names the x translation m[3][0].
  auto at = [this](int row, int column) { return &matrix_.m[column][row]; };
  MakeAnimated({at(0, 0), at(0, 1), at(0, 2), at(0, 3), at(1, 0), at(1, 1), at(1, 2), at(1, 3), at(2, 0),
                at(2, 1), at(2, 2), at(2, 3), at(3, 0), at(3, 1), at(3, 2), at(3, 3)},
               MatrixQualifiers());
}

FCDTLookAt::FCDTLookAt(FCDSceneNode* parent) : FCDTransform(parent, LOOKAT) {
  // Eye, target and up give nine values named "(0)" to "(8)" in that order.
  MakeAnimated({&eye_.x, &eye_.y, &eye_.z, &target_.x, &target_.y, &target_.z, &up_.x, &up_.y, &up_.z},
               IndexQualifiers());
}

FMMatrix44 FCDTLookAt::ToMatrix() const {
  const FMVector3 forward = (target_ - eye_).Normalized();
  // If up is parallel to the viewing direction the cross product is zero, and Normalized keeps it
  // zero, leaving a degenerate matrix.
  const FMVector3 side = Cross(forward, up_).Normalized();
  // side and forward are unit and perpendicular, so their cross product is already unit length.
  const FMVector3 up = Cross(side, forward);
  FMMatrix44 out;
  for (int i = 0; i < 3; ++i) {
    // Columns are side, up and -forward with eye as translation, so the local -Z axis points at
    // the target: eye (0,0,0), target (0,0,-1) and up (0,1,0) give side (1,0,0), up (0,1,0) and
    // the identity.
    out.m[0][i] = side[i];
    out.m[1][i] = up[i];
    out.m[2][i] = -forward[i];
  }
  out.SetTranslation(eye_);
  return out;
}

FCDTSkew::FCDTSkew(FCDSceneNode* parent) : FCDTransform(parent, SKEW) {
  // Values run angle, then the rotate axis, then the around axis, as indices 0 to 6.
  MakeAnimated({&angle_, &rotate_axis_.x, &rotate_axis_.y, &rotate_axis_.z, &around_axis_.x, &around_axis_.y,
                &around_axis_.z},
               IndexQualifiers());
}

FMMatrix44 FCDTSkew::ToMatrix() const {
  const FMVector3 along = rotate_axis_.Normalized();
  const FMVector3 by = around_axis_.Normalized();
  const float shear =
      static_cast<float>(std::tan(static_cast<double>(angle_) * (3.14159265358979323846 / 180.0)));
  FMMatrix44 out;
  for (int column = 0; column < 3; ++column)
    for (int row = 0; row < 3; ++row) out.m[column][row] += shear * along[row] * by[column];
  return out;
}

// ---- instances ----

void FCDEntityInstance::CopyInto(FCDEntityInstance& out) const {
  // Only the entity link and URL are copied; the parent and types are already set by the
  // constructor of the copy.
  out.entity_ = entity_;
  out.url_ = url_;
}

std::unique_ptr<FCDEntityInstance> FCDEntityInstance::Clone(FCDSceneNode* new_parent) const {
  auto out = std::make_unique<FCDEntityInstance>(new_parent, type_, entity_type_);
  CopyInto(*out);
  return out;
}

FCDMaterialInstance* FCDGeometryInstance::FindMaterialInstance(const std::string& semantic) const {
  for (const auto& material : materials_)
    if (material->GetSemantic() == semantic) return material.get();
  return nullptr;
}

void FCDGeometryInstance::CopyMaterialsInto(FCDGeometryInstance& out) const {
  CopyInto(out);
  for (const auto& material : materials_) {
    // Each material instance is copy-assigned into a new object, so the clone owns its own list.
    auto copy = std::make_unique<FCDMaterialInstance>();
    *copy = *material;
    out.materials_.push_back(std::move(copy));
  }
}

std::unique_ptr<FCDEntityInstance> FCDGeometryInstance::Clone(FCDSceneNode* new_parent) const {
  auto out = std::make_unique<FCDGeometryInstance>(new_parent, GetType(), GetEntityType());
  CopyMaterialsInto(*out);
  return out;
}

std::unique_ptr<FCDEntityInstance> FCDControllerInstance::Clone(FCDSceneNode* new_parent) const {
  auto out = std::make_unique<FCDControllerInstance>(new_parent);
  CopyMaterialsInto(*out);
  out->skeleton_roots_ = skeleton_roots_;
  return out;
}

// ---- nodes ----

bool FCDSceneNode::IsSelfOrAncestor(const FCDSceneNode* node) const {
  // Walks every parent, not just the first, because a node may have several; the seen set keeps a
  // node reachable along several paths from being expanded twice.
  std::vector<const FCDSceneNode*> stack{this};
  std::unordered_set<const FCDSceneNode*> seen;
  while (!stack.empty()) {
    const FCDSceneNode* current = stack.back();
    stack.pop_back();
    if (current == node) return true;
    if (!seen.insert(current).second) continue;
    for (const FCDSceneNode* parent : current->parents_) stack.push_back(parent);
  }
  return false;
}

FCDSceneNode* FCDSceneNode::CopyTreeUnder(FCDSceneNode* parent) const {
  // The copy is created through the document and appended as the last child of parent before its
  // contents are filled in.
  FCDSceneNode* copy = parent->GetDocument()->NewEntity<FCDSceneNode>();
  parent->children_.push_back(copy);
  copy->parents_.push_back(parent);
  CopyEntityInto(*copy);
  copy->sid_ = sid_;
  copy->joint_ = joint_;
  for (const auto& transform : transforms_) {
    FCDTransform* out = copy->AddTransform(transform->GetType());
    out->SetSubId(transform->GetSubId());
    const FCDAnimated& from = *transform->GetAnimated();
    FCDAnimated& to = *out->GetAnimated();
    for (size_t v = 0; v < from.GetValueCount(); ++v) {
      *to.GetValue(v) = *from.GetValue(v);
      // The curves are not duplicated: the copy's values point at the same FCDAnimationCurve
      // objects as the original's.
      for (FCDAnimationCurve* curve : from.GetCurves()[v]) to.AddCurve(v, curve);
    }
  }
  for (const auto& instance : instances_) copy->AddInstance(instance->Clone(copy));
  // Each child is copied even when it has other parents, so the new subtree shares no nodes with
  // the old one.
  for (const FCDSceneNode* child : children_) child->CopyTreeUnder(copy);
  return copy;
}

FCDSceneNode* FCDSceneNode::SeparateChild(size_t i) {
  if (i >= children_.size()) return nullptr;
  FCDSceneNode* child = children_[i];
  // A child with a single parent is already this node's own and comes back as it is.
  if (child->parents_.size() < 2) return child;
  FCDSceneNode* copy = child->CopyTreeUnder(this);
  children_.pop_back();  // CopyTreeUnder appended it; it takes the shared child's place instead
  // The copy takes position i, so the children keep their order.
  children_[i] = copy;
  auto link = std::find(child->parents_.begin(), child->parents_.end(), this);
  // Only this node's link is removed; the shared child keeps its other parents and its subtree.
  if (link != child->parents_.end()) child->parents_.erase(link);
  return copy;
}

bool FCDSceneNode::AddChildNode(FCDSceneNode* child) {
  // A null child or one already listed is rejected, which keeps children_ free of duplicates.
  if (!child || std::find(children_.begin(), children_.end(), child) != children_.end()) return false;
  // Adding this node itself or any of its ancestors as a child would close a cycle.
  if (IsSelfOrAncestor(child)) return false;
  children_.push_back(child);
  child->parents_.push_back(this);
  return true;
}

FCDSceneNode* FCDSceneNode::AddChildNode() {
  FCDSceneNode* child = GetDocument()->NewEntity<FCDSceneNode>();
  // A fresh node is neither a child nor an ancestor yet, so this add cannot be refused.
  AddChildNode(child);
  return child;
}

bool FCDSceneNode::RemoveChildNode(FCDSceneNode* child) {
  auto found = std::find(children_.begin(), children_.end(), child);
  if (found == children_.end()) return false;
  children_.erase(found);
  auto parent = std::find(child->parents_.begin(), child->parents_.end(), this);
  // Both directions of the link are undone; the child itself is not destroyed.
  if (parent != child->parents_.end()) child->parents_.erase(parent);
  return true;
}

FCDEntityInstance* FCDSceneNode::AddInstance(std::unique_ptr<FCDEntityInstance> instance) {
  instances_.push_back(std::move(instance));
  return instances_.back().get();
}

bool FCDSceneNode::RemoveInstance(FCDEntityInstance* instance) {
  for (auto it = instances_.begin(); it != instances_.end(); ++it)
    if (it->get() == instance) {
      // Erasing the owning pointer destroys the instance, so pointers to it become invalid.
      instances_.erase(it);
      return true;
    }
  return false;
}

FCDSceneNode::FCDSceneNode(FCDocument* document)
    : FCDEntity(document, SCENE_NODE),
      children_(MemoryOf(document)),
      parents_(MemoryOf(document)),
      transforms_(MemoryOf(document)) {}

FCDTransform* FCDSceneNode::AddTransform(FCDTransform::Type type, size_t index) {
  std::pmr::memory_resource& memory = GetDocument()->Memory();
  FCDOwned<FCDTransform> transform;
  switch (type) {
    case FCDTransform::TRANSLATION:
      transform = MakeInMemory<FCDTTranslation>(memory, this);
      break;
    case FCDTransform::ROTATION:
      transform = MakeInMemory<FCDTRotation>(memory, this);
      break;
    case FCDTransform::SCALE:
      transform = MakeInMemory<FCDTScale>(memory, this);
      break;
    case FCDTransform::MATRIX:
      transform = MakeInMemory<FCDTMatrix>(memory, this);
      break;
    case FCDTransform::LOOKAT:
      transform = MakeInMemory<FCDTLookAt>(memory, this);
      break;
    case FCDTransform::SKEW:
      transform = MakeInMemory<FCDTSkew>(memory, this);
      break;
  }
  // A type outside the cases above leaves transform empty, and nothing is added.
  if (!transform) return nullptr;
  FCDTransform* raw = transform.get();
  if (transforms_.empty()) transforms_.reserve(4);  // nodes mostly hold a few: one block for them
  // An index at or past the end appends; otherwise the transform is inserted before that index.
  if (index >= transforms_.size()) {
    transforms_.push_back(std::move(transform));
  } else {
    transforms_.insert(transforms_.begin() + static_cast<std::ptrdiff_t>(index), std::move(transform));
  }
  return raw;
}

bool FCDSceneNode::RemoveTransform(FCDTransform* transform) {
  for (auto it = transforms_.begin(); it != transforms_.end(); ++it)
    if (it->get() == transform) {
      // Erasing the owning entry ends the transform, so pointers to it become invalid.
      transforms_.erase(it);
      return true;
    }
  return false;
}

FMMatrix44 FCDSceneNode::CalculateLocalTransform() const {
  FMMatrix44 out;
  // Each later transform is multiplied on the right and so applies first to a point: a translation
  // followed by a rotation gives p' = T·(R·p).
  for (const auto& transform : transforms_) out = out * transform->ToMatrix();
  return out;
}

FMMatrix44 FCDSceneNode::CalculateWorldTransform(LocalTransforms* locals) const {
  // With a cache, each node's local matrix is computed once and then reused; a cached entry is not
  // refreshed if that node's transforms change afterwards.
  auto local = [locals](const FCDSceneNode* node) {
    if (!locals) return node->CalculateLocalTransform();
    auto [entry, fresh] = locals->try_emplace(node);
    if (fresh) entry->second = node->CalculateLocalTransform();
    return entry->second;
  };
  // First parents only; AddChildNode refuses cycles, so the walk ends at a root.
  FMMatrix44 out = local(this);
  // World = local(root) · … · local(parent) · local(this).
  for (const FCDSceneNode* parent = GetParent(); parent; parent = parent->GetParent())
    out = local(parent) * out;
  return out;
}

// ---- iterator ----

FCDSceneNodeIterator::FCDSceneNodeIterator(FCDSceneNode* root, SearchType, bool include_root) {
  // A null root leaves the list empty.
  if (!root) return;
  // A node is pushed only by its first parent, so it is pushed again only if that parent is visited again:
  // by induction up the first-parent chain, only the root can come twice (when a node below it lists it as
  // a child and is its first parent), and it is never pushed again.
  std::vector<FCDSceneNode*> stack{root};
  while (!stack.empty()) {
    FCDSceneNode* node = stack.back();
    stack.pop_back();
    // With include_root false the root is left out, but its children are still walked.
    if (node != root || include_root) nodes_.push_back(node);
    // Children are pushed in reverse so that they pop in document order, which gives a pre-order
    // walk; a shared node is pushed only by its first parent, so it is listed once.
    for (size_t i = node->GetChildrenCount(); i-- > 0;) {
      FCDSceneNode* child = node->GetChild(i);
      if (child != root && child->GetParent() == node) stack.push_back(child);
    }
  }
}

FCDSceneNode* FCDSceneNodeIterator::Next() {
  // Stops at the end, so calls past the last node keep position_ at nodes_.size().
  if (position_ < nodes_.size()) ++position_;
  return GetNode();
}

}  // namespace tarvi
