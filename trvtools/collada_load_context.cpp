// The COLLADA load context: opening and preparing the document, and collecting the instances that the
// geometry, material and light stages read.
#include "trvtools/collada_load_context.h"

#include <algorithm>

#include "base/name_hash.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/resource/tarviFios.h"
#include "trvtools/collada_scene_nodes.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Each call adds a new effect (common profile, Lambert, opaque white diffuse) and a new material
// named "default" to the document's libraries, so every unbound polygon group gets a material
// entity of its own, all sharing that one name.
FCDMaterial* NewDefaultMaterial(FCDocument* document) {
  FCDEffect* effect = document->GetEffectLibrary()->AddEntity();
  auto* profile = static_cast<FCDEffectStandard*>(effect->AddProfile(FUDaeProfileType::COMMON));
  profile->SetLightingType(FCDEffectStandard::LAMBERT);
  profile->SetDiffuseColor({1.0f, 1.0f, 1.0f, 1.0f});
  FCDMaterial* material = document->GetMaterialLibrary()->AddEntity();
  material->SetName("default");
  material->SetEffect(effect);
  return material;
}

}  // namespace

// Only a pointer to the node list is kept, so that vector must outlive this object. The pairs of
// (DAE id, index) are sorted by id and then by index, so nodes with duplicate ids stay in list
// order.
KeptNodeIds::KeptNodeIds(const std::vector<FCDSceneNode*>& nodes) : nodes_(&nodes), ids_(nodes.size()) {
  for (size_t i = 0; i < nodes.size(); ++i) ids_[i] = {nodes[i]->GetDaeId(), i};
  std::sort(ids_.begin(), ids_.end());
}

// Searching with index 0 lands on the first entry for the id, which is its smallest index. For
// example, with {("a",2),("b",0),("b",1)}, Find("b") gives 0, and Find("c") gives 3, the size,
// meaning not found.
size_t KeptNodeIds::Find(std::string_view id) const {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), std::pair(id, size_t{0}));
  return it != ids_.end() && it->first == id ? it->second : ids_.size();
}

// Among the entries that share this node's id, this returns the one whose index holds this exact
// pointer. A node that is not in the list falls back to the first index for its id, or to the size
// if no entry has that id.
size_t KeptNodeIds::Find(const FCDSceneNode* node) const {
  const std::string_view id = node->GetDaeId();
  for (auto it = std::lower_bound(ids_.begin(), ids_.end(), std::pair(id, size_t{0}));
       it != ids_.end() && it->first == id; ++it)
    if ((*nodes_)[it->second] == node) return it->second;
  return Find(id);
}

ColladaLoadContext::ColladaLoadContext() {
  FCollada::Initialize();
}

// The document is destroyed before FCollada::Release, while the library is still initialized.
ColladaLoadContext::~ColladaLoadContext() {
  document.reset();
  FCollada::Release();
}

// On failure this returns false and, when out_error is given, writes a message into it. The
// document may be left partly loaded.
bool ColladaLoadContext::LoadDocument(const char* path, std::string* out_error) {
  auto failure = [&](const std::string& message) {
    if (out_error != nullptr) *out_error = message;
    return false;
  };
  if (path == nullptr) return failure("no path");
  // The root directory followed by path; a path too long for a full path is refused like a missing file.
  const std::string full_path = tarviFios::Instance().FullPath(path);
  if (full_path.empty()) return failure(std::string(path) + ": cannot open (the full path is too long)");
  // SceneFileIsRegular writes its own message into out_error.
  if (!SceneFileIsRegular(full_path.c_str(), out_error)) return false;

  document.reset(FCollada::NewTopDocument());
  if (!document) return failure(full_path + ": out of memory");
  if (!FCollada::LoadDocumentFromFile(document.get(), full_path.c_str()))
    return failure(document->GetLoadError());

  const tarviFigureExportConfigManager& options = tarviFigureExportConfigManager::Instance();
  // This converts the document to a Y-up axis and scales lengths by the base scale from the export
  // options.
  FCDocumentTools::StandardizeUpAxisAndLength(document.get(), FMVector3{0.0f, 1.0f, 0.0f},
                                              options.GetBaseScale(), false);
  std::string reason;
  // These document edits run before the nodes are collected, so the node list sees the separated,
  // range-set and frozen scene.
  if (!SeparateSharedNodes(document.get(), &reason)) return failure(full_path + ": " + reason);
  SetLightRanges(document.get());
  FreezeGeometry(document.get(), options.IsFreezeGeometory());

  FCDSceneNode* root = document->GetVisualSceneInstance();
  if (root == nullptr) return failure(full_path + ": the document instances no visual scene");
  // The nodes come from the instanced visual scene only and are then renamed through name.
  CollectSceneNodes(root, nodes);
  RenameSceneNodes(nodes, name);
  return true;
}

// This does nothing without a loaded document. Morph targets are gathered first because
// CollectNodePolygons skips those geometries.
void ColladaLoadContext::CollectPolygonsInstances() {
  FCDocument* doc = document.get();
  if (doc == nullptr) return;

  FCDLibrary<FCDController>* controllers = doc->GetControllerLibrary();
  for (size_t i = 0; i < controllers->GetEntityCount(); ++i) {
    const FCDMorphController* morph = controllers->GetEntity(i)->GetMorphController();
    if (morph == nullptr) continue;
    for (size_t t = 0; t < morph->GetTargetCount(); ++t)
      if (FCDGeometry* geometry = morph->GetTarget(t)->GetGeometry()) morphTargets.insert(geometry);
  }

  // Every visual scene, not only the instanced one.
  FCDLibrary<FCDSceneNode>* scenes = doc->GetVisualSceneLibrary();
  for (size_t i = 0; i < scenes->GetEntityCount(); ++i)
    CollectNodePolygons(scenes->GetEntity(i), polygonsInstances, morphTargets);

  if (FCDSceneNode* root = doc->GetVisualSceneInstance()) CollectExternalReferenceNodes(root);

  // This stores one hash per distinct material pointer. Every default material hashes the same
  // name.
  for (const PolygonsInstance& record : polygonsInstances)
    if (materialHashes.find(record.material) == materialHashes.end())
      materialHashes.emplace(record.material, NameHash(record.material->GetName().c_str()));

  // Lights are taken only from instances on kept nodes, and then every fog light in the light
  // library is appended.
  for (FCDSceneNode* node : nodes)
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntityInstance* instance = node->GetInstance(i);
      if (instance->GetEntityType() == FCDEntity::LIGHT && instance->GetEntity() != nullptr)
        sceneLights.push_back(static_cast<FCDLight*>(instance->GetEntity()));
    }
  FCDLibrary<FCDLight>* lights = doc->GetLightLibrary();
  for (size_t i = 0; i < lights->GetEntityCount(); ++i)
    if (lights->GetEntity(i)->GetLightType() == FCDLight::FOG) sceneLights.push_back(lights->GetEntity(i));

  // Physics scene and model instances that are null are skipped.
  for (size_t s = 0; s < doc->GetPhysicsSceneInstanceCount(); ++s) {
    const FCDPhysicsScene* scene = doc->GetPhysicsSceneInstance(s);
    if (scene == nullptr) continue;
    for (size_t m = 0; m < scene->GetPhysicsModelInstancesCount(); ++m) {
      const FCDPhysicsModelInstance* model = scene->GetPhysicsModelInstance(m);
      if (model == nullptr) continue;
      for (size_t i = 0; i < model->GetInstanceCount(); ++i)
        physicsInstances.push_back(model->GetInstance(i));
    }
  }

  asset = doc->GetAsset();
}

// This visits nodes in depth-first order, and only the first instance of each node is tested for
// an external reference.
void ColladaLoadContext::CollectExternalReferenceNodes(FCDSceneNode* root) {
  // Depth first, children in order, with an explicit stack so that deep documents stay off the call stack.
  std::vector<FCDSceneNode*> stack{root};
  while (!stack.empty()) {
    FCDSceneNode* node = stack.back();
    stack.pop_back();
    if (node->GetInstanceCount() != 0 && node->GetInstance(0)->IsExternalReference())
      externalReferenceNodes.push_back(node);
    // Children are pushed last to first, so they pop in document order. A child whose parent is
    // another node is not descended into here.
    for (size_t i = node->GetChildrenCount(); i-- > 0;)
      if (node->GetChild(i)->GetParent() == node) stack.push_back(node->GetChild(i));
  }
}

// This reads the children of node and not node itself, then recurses into each child after reading
// its instances. Each geometry or controller instance with a mesh yields one record per polygon
// group.
void CollectNodePolygons(FCDSceneNode* node, std::vector<PolygonsInstance>& out,
                         const std::set<FCDGeometry*>& morph_targets) {
  for (size_t c = 0; c < node->GetChildrenCount(); ++c) {
    FCDSceneNode* child = node->GetChild(c);
    // A node still shared by two parents (the load gives each place a copy of its own first) is one
    // joint, read under its first parent only: a second copy would be bound to the same joint.
    if (child->GetParent() != node) continue;
    for (size_t i = 0; i < child->GetInstanceCount(); ++i) {
      FCDEntityInstance* instance = child->GetInstance(i);
      if (instance->IsExternalReference() || instance->GetEntity() == nullptr) continue;
      FCDGeometry* geometry = nullptr;
      if (instance->GetType() == FCDEntityInstance::GEOMETRY
          && instance->GetEntityType() == FCDEntity::GEOMETRY) {
        geometry = static_cast<FCDGeometry*>(instance->GetEntity());
      } else if (instance->GetType() == FCDEntityInstance::CONTROLLER
                 && instance->GetEntityType() == FCDEntity::CONTROLLER) {
        // A controller contributes the geometry it deforms.
        geometry = static_cast<FCDController*>(instance->GetEntity())->GetBaseGeometry();
      } else {
        continue;
      }
      // Morph targets and geometry that is not a mesh give no records.
      if (geometry == nullptr || morph_targets.count(geometry) != 0 || !geometry->IsMesh()) continue;
      auto* geometry_instance = static_cast<FCDGeometryInstance*>(instance);
      const FCDGeometryMesh* mesh = geometry->GetMesh();
      for (size_t p = 0; p < mesh->GetPolygonsCount(); ++p) {
        FCDGeometryPolygons* polygons = mesh->GetPolygons(p);
        const FCDMaterialInstance* bound =
            geometry_instance->FindMaterialInstance(polygons->GetMaterialSemantic());
        FCDMaterial* material = bound != nullptr ? bound->GetMaterial() : nullptr;
        // A group whose material semantic has no bound material gets a fresh default material in
        // the node's document.
        if (material == nullptr) material = NewDefaultMaterial(node->GetDocument());
        out.push_back({geometry_instance, polygons, material});
      }
    }
    CollectNodePolygons(child, out, morph_targets);
  }
}

}  // namespace tarvi
