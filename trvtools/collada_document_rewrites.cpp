// The document rewrites of a COLLADA model load: nodes shared through <instance_node> made one per place,
// point-light ranges and frozen geometry.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_scene_nodes.h"

namespace tarvi {
namespace {

constexpr float kIdentityTolerance = 1e-6f;
// The most nodes that the copies of nodes shared through <instance_node> may add to one document.
constexpr size_t kMaxCopiedNodes = size_t{1} << 16;
// Two bake matrices this close are the same bake (float noise from composing the same world twice).
constexpr float kSameMatrixTolerance = 1e-5f;

bool SameMatrix(const FMMatrix44& a, const FMMatrix44& b) {
  for (int i = 0; i < 16; ++i)
    if (!(std::fabs(a.data()[i] - b.data()[i]) <= kSameMatrixTolerance)) return false;
  return true;
}

bool ContainsVolume(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper.find("VOLUME") != std::string::npos;
}

// Transforms the first three floats of every element of G's shape sources by m.
void BakeGeometry(FCDGeometry* geometry, const FMMatrix44& m) {
  FCDGeometryMesh* mesh = geometry->GetMesh();
  for (size_t s = 0; s < mesh->GetSourceCount(); ++s) {
    FCDGeometrySource* source = mesh->GetSource(s);
    bool point = false;
    switch (source->GetType()) {
      case FUDaeGeometryInput::POSITION:
        point = true;
        break;
      case FUDaeGeometryInput::NORMAL:
      case FUDaeGeometryInput::GEOTANGENT:
      case FUDaeGeometryInput::GEOBINORMAL:
      case FUDaeGeometryInput::TEXTANGENT:
      case FUDaeGeometryInput::TEXBINORMAL:
        break;
      default:
        continue;
    }
    const uint32_t stride = source->GetStride();
    if (stride < 3) continue;  // no three components to transform
    float* data = source->GetData();
    const size_t count = source->GetValueCount();
    for (size_t v = 0; v < count; ++v) {
      float* e = data + v * stride;
      const FMVector3 in{e[0], e[1], e[2]};
      const FMVector3 out = point ? m.TransformCoordinate(in) : m.TransformVector(in);
      e[0] = out.x, e[1] = out.y, e[2] = out.z;
    }
  }
}

// Sets every transform of node to its identity value; animation bindings and sids stay.
void ResetTransforms(FCDSceneNode* node) {
  for (size_t i = 0; i < node->GetTransformCount(); ++i) {
    FCDTransform* transform = node->GetTransform(i);
    switch (transform->GetType()) {
      case FCDTransform::TRANSLATION:
        static_cast<FCDTTranslation*>(transform)->SetTranslation({});
        break;
      case FCDTransform::ROTATION:
        static_cast<FCDTRotation*>(transform)->SetAngle(0.0f);
        break;
      case FCDTransform::SCALE:
        static_cast<FCDTScale*>(transform)->SetScale({1.0f, 1.0f, 1.0f});
        break;
      case FCDTransform::MATRIX:
        static_cast<FCDTMatrix*>(transform)->SetTransform(FMMatrix44::Identity());
        break;
      case FCDTransform::LOOKAT: {
        auto* look = static_cast<FCDTLookAt*>(transform);
        look->GetPosition() = {};
        look->GetTarget() = {0.0f, 0.0f, -1.0f};
        look->GetUp() = {0.0f, 1.0f, 0.0f};
        break;
      }
      case FCDTransform::SKEW:
        // Angle is value 0 of the skew's animated values.
        *transform->GetAnimated()->GetValue(0) = 0.0f;
        break;
    }
  }
}

// One instance that bakes its geometry: the matrix and, for a skin, the controller's skin.
struct Bake {
  FCDGeometry* geometry;
  FMMatrix44 matrix;
  FCDSkinController* skin;  // null for a geometry instance
};

// False when InstanceBake is sure to refuse the instance whatever the node's world matrix.
bool MayBake(const FCDEntityInstance* instance, bool freeze) {
  if (instance->GetEntity() == nullptr) return false;
  const FCDEntity::Type type = instance->GetEntityType();
  return type == FCDEntity::CONTROLLER || (type == FCDEntity::GEOMETRY && freeze);
}

// The bake of one instance of node, or false when the instance bakes nothing.
bool InstanceBake(FCDEntityInstance* instance, bool freeze, const FMMatrix44& world, Bake& out) {
  FCDEntity* entity = instance->GetEntity();
  if (entity == nullptr) return false;
  if (instance->GetEntityType() == FCDEntity::CONTROLLER) {
    FCDSkinController* skin = static_cast<FCDController*>(entity)->GetSkinController();
    if (skin == nullptr) return false;
    FCDEntity* target = static_cast<FCDController*>(entity)->GetBaseTarget();
    if (target == nullptr || target->GetType() != FCDEntity::GEOMETRY) return false;  // nested controller
    out = {static_cast<FCDGeometry*>(target), skin->GetBindShapeTransform(), skin};
  } else if (instance->GetEntityType() == FCDEntity::GEOMETRY && freeze) {
    out = {static_cast<FCDGeometry*>(entity), world, nullptr};
  } else {
    return false;
  }
  return !out.matrix.IsIdentity(kIdentityTolerance) && out.geometry->IsMesh();
}

}  // namespace

bool SeparateSharedNodes(FCDocument* document, std::string* reason) {
  FCDLibrary<FCDSceneNode>* scenes = document != nullptr ? document->GetVisualSceneLibrary() : nullptr;
  if (scenes == nullptr) return true;
  // The nodes a copy of node's subtree would make, counted up to more than limit (links that multiply at
  // every level are not walked further than that).
  const auto tree_size = [](const FCDSceneNode* node, size_t limit) {
    size_t count = 0;
    std::vector<const FCDSceneNode*> pending{node};
    while (!pending.empty() && count <= limit) {
      const FCDSceneNode* next = pending.back();
      pending.pop_back();
      ++count;
      for (size_t c = 0; c < next->GetChildrenCount(); ++c) pending.push_back(next->GetChild(c));
    }
    return count;
  };
  size_t copied = 0;
  // Depth first with an explicit stack: a node is reached under each of its parents, and every place but
  // its first parent's gets a copy of it, so that each node met afterwards has one parent.
  std::vector<FCDSceneNode*> stack;
  for (size_t s = 0; s < scenes->GetEntityCount(); ++s) stack.push_back(scenes->GetEntity(s));
  while (!stack.empty()) {
    FCDSceneNode* node = stack.back();
    stack.pop_back();
    for (size_t c = 0; c < node->GetChildrenCount(); ++c) {
      FCDSceneNode* child = node->GetChild(c);
      if (child->GetParent() != node) {
        copied += tree_size(child, kMaxCopiedNodes - copied);
        if (copied > kMaxCopiedNodes) {
          if (reason != nullptr)
            *reason = "<instance_node> links of node '" + child->GetDaeId() + "' place more than "
                      + std::to_string(kMaxCopiedNodes) + " copies of nodes";
          return false;
        }
        child = node->SeparateChild(c);
      }
      stack.push_back(child);
    }
  }
  return true;
}

void SetLightRanges(FCDocument* document) {
  const float base_scale = tarviFigureExportConfigManager::Instance().GetBaseScale();
  VisualSceneNodeIterator it(document->GetVisualSceneLibrary());
  for (it.Next(); !it.IsDone(); it.Next()) {
    FCDSceneNode* node = it.GetNode();
    it.Advance();
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntityInstance* instance = node->GetInstance(i);
      if (instance->GetEntityType() != FCDEntity::LIGHT || instance->GetEntity() == nullptr) continue;
      auto* light = static_cast<FCDLight*>(instance->GetEntity());
      if (light->GetLightType() != FCDLight::POINT) continue;
      if (!ContainsVolume(light->GetName())) {
        light->SetRange(10000.0f);
        continue;
      }
      for (size_t t = 0; t < node->GetTransformCount(); ++t) {
        FCDTransform* transform = node->GetTransform(t);
        if (transform->GetSubId() != "scale" && transform->GetSubId() != "transform") continue;
        light->SetRange(*transform->GetAnimated()->GetValue(0) * base_scale);
        break;
      }
    }
  }
}

void FreezeGeometry(FCDocument* document, bool freeze) {
  FCDLibrary<FCDSceneNode>* scenes = document->GetVisualSceneLibrary();
  FCDSceneNode* first_root = scenes->GetEntity(0);
  if (first_root == nullptr) return;

  // World matrices of the untouched document: a node baked after its parent has moved still bakes where
  // it stood. Only the nodes the loop below reads one of need it: those other than the first root with an
  // instance that may bake (a world matrix is a product along the whole parent chain).
  std::unordered_map<const FCDSceneNode*, FMMatrix44> worlds;
  {
    FCDSceneNode::LocalTransforms locals;
    VisualSceneNodeIterator it(scenes);
    for (it.Next(); !it.IsDone(); it.Next()) {
      FCDSceneNode* node = it.GetNode();
      it.Advance();
      if (node == first_root) continue;
      bool may_bake = false;
      for (size_t i = 0; i < node->GetInstanceCount() && !may_bake; ++i)
        may_bake = MayBake(node->GetInstance(i), freeze);
      if (may_bake) worlds.emplace(node, node->CalculateWorldTransform(&locals));
    }
  }

  // The matrix each geometry was rewritten with: every geometry is rewritten once.
  std::unordered_map<FCDGeometry*, FMMatrix44> baked;
  VisualSceneNodeIterator it(scenes);
  for (it.Next(); !it.IsDone(); it.Next()) {
    FCDSceneNode* node = it.GetNode();
    it.Advance();
    if (node == first_root || node->GetInstanceCount() == 0) continue;
    // A node that may bake nothing reads the identity, without an entry made for it.
    const auto known = worlds.find(node);
    const FMMatrix44 world = known != worlds.end() ? known->second : FMMatrix44();

    std::vector<Bake> bakes;
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      Bake bake{};
      if (InstanceBake(node->GetInstance(i), freeze, world, bake)) bakes.push_back(bake);
    }
    if (bakes.empty()) continue;

    // A geometry that another node has baked already fixes what remains of this node's world transform:
    // residual · baked matrix = world. Fresh geometries of the node are then baked with that same matrix.
    FMMatrix44 residual;
    bool has_residual = false;
    for (const Bake& bake : bakes) {
      auto found = baked.find(bake.geometry);
      if (bake.skin != nullptr || found == baked.end() || SameMatrix(found->second, world)) continue;
      bool invertible = false;
      const FMMatrix44 inverse = found->second.Inverted(&invertible);
      if (!invertible) continue;
      residual = world * inverse;
      has_residual = true;
      break;
    }
    bool residual_ok = false;
    const FMMatrix44 residual_inverse = has_residual ? residual.Inverted(&residual_ok) : FMMatrix44();
    if (has_residual && !residual_ok) has_residual = false;

    for (const Bake& bake : bakes) {
      auto found = baked.find(bake.geometry);
      if (bake.skin != nullptr) {
        // A skin keeps what its shared geometry's bake did not cover (the identity when it is the same).
        FMMatrix44 rest;
        if (found == baked.end()) {
          BakeGeometry(bake.geometry, bake.matrix);
          baked.emplace(bake.geometry, bake.matrix);
        } else if (!SameMatrix(found->second, bake.matrix)) {
          bool invertible = false;
          const FMMatrix44 inverse = found->second.Inverted(&invertible);
          if (invertible) rest = bake.matrix * inverse;
        }
        bake.skin->SetBindShapeTransform(rest);
        bake.skin->SetDirtyFlag();
      } else if (found == baked.end()) {
        const FMMatrix44 matrix = has_residual ? residual_inverse * world : world;
        BakeGeometry(bake.geometry, matrix);
        baked.emplace(bake.geometry, matrix);
      }
    }

    // The children that stay with the node keep the world transform the node had.
    const FMMatrix44 kept_world = has_residual ? residual_inverse * world : world;
    for (size_t c = 0; c < node->GetChildrenCount(); ++c) {
      FCDSceneNode* child = node->GetChild(c);
      if (child->GetParent() != node || kept_world.IsIdentity(kIdentityTolerance)) continue;
      static_cast<FCDTMatrix*>(child->AddTransform(FCDTransform::MATRIX, 0))->SetTransform(kept_world);
    }

    ResetTransforms(node);
    if (has_residual)
      static_cast<FCDTMatrix*>(node->AddTransform(FCDTransform::MATRIX))->SetTransform(residual);
    while (node->GetParentCount() != 0) node->GetParent(0)->RemoveChildNode(node);
    first_root->AddChildNode(node);
  }
}

}  // namespace tarvi
