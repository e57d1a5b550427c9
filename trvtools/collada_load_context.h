// The per-load state of the COLLADA loader: the document opened under the root directory, standardised and
// rewritten (light ranges, frozen geometry), its kept scene nodes and the instances the later stages read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/collada/fcollada.h"
#include "trvtools/collada_skeleton.h"

namespace tarvi {

// One polygon set of a geometry or controller instance, with the material bound to it.
struct PolygonsInstance {
  FCDGeometryInstance* instance = nullptr;  // a geometry instance or a controller instance
  FCDGeometryPolygons* polygons = nullptr;
  FCDMaterial* material = nullptr;  // the bound material, or a "default" one made for the set
};

// The kept nodes by COLLADA id, made once for the meshes of a load: a sorted list of (id, index), in place
// of a search of the node list for each mesh. The nodes must outlive it and keep their ids.
class KeptNodeIds {
 public:
  explicit KeptNodeIds(const std::vector<FCDSceneNode*>& nodes);
  // The index of the first node whose id is id, or the node count when none has it.
  size_t Find(std::string_view id) const;
  // The index of node itself when it is kept (the copies of a node shared through <instance_node> share
  // its id), else Find of its id.
  size_t Find(const FCDSceneNode* node) const;

 private:
  const std::vector<FCDSceneNode*>* nodes_;
  std::vector<std::pair<std::string_view, size_t>> ids_;
};

// Releases a document through its own release operation.
struct FCDocumentReleaser {
  void operator()(FCDocument* document) const {
    if (document != nullptr) document->Release();
  }
};

// One load of a COLLADA document, on the stack of the loading function. Construction counts one kit
// initialisation and destruction one release; the context owns the document, and every node, light,
// geometry and material pointer below points into it and stays valid until the context is destroyed.
// Never copied. Caller's thread; loads must not run concurrently.
class ColladaLoadContext {
 public:
  ColladaLoadContext();
  ~ColladaLoadContext();
  ColladaLoadContext(const ColladaLoadContext&) = delete;
  ColladaLoadContext& operator=(const ColladaLoadContext&) = delete;

  // Opens the document at path (relative to the tarviFios root directory), standardises it to Y up with
  // BASE_SCALE metres per unit, gives each place of a node shared through <instance_node> a copy of its
  // own, sets point-light ranges, bakes bind-shape matrices (and, with
  // FREEZE_GEOMETORY, node transforms) into the geometry, then collects and renames the scene nodes of the
  // instanced visual scene into nodes. False when the file cannot be read as COLLADA or the document
  // instances no visual scene, with the reason in *out_error (nullable): the document's load error, which
  // names the full path ("<full path>: cannot open (No such file or directory)").
  bool LoadDocument(const char* path, std::string* out_error = nullptr);

  // Fills morphTargets, polygonsInstances, externalReferenceNodes, materialHashes, sceneLights,
  // physicsInstances and asset from the loaded document.
  void CollectPolygonsInstances();

  std::string name;  // handed to RenameSceneNodes; no load sets it
  std::unique_ptr<FCDocument, FCDocumentReleaser> document;
  std::vector<FCDSceneNode*> nodes;  // the kept scene nodes in document pre-order: the figure's joints
  std::vector<PolygonsInstance> polygonsInstances;
  std::set<FCDGeometry*> morphTargets;  // geometries used as morph targets: no mesh of their own
  std::vector<FCDSceneNode*> externalReferenceNodes;
  std::map<FCDMaterial*, uint32_t> materialHashes;  // NameHash of each bound material's name
  std::vector<FCDLight*> sceneLights;               // lights of the kept nodes, then the fog lights
  std::vector<FCDEntityInstance*> physicsInstances;
  FCDAsset* asset = nullptr;
  // The kept nodes' joints as last sampled: BuildSkeleton leaves them at time 0, BuildAnimation goes on
  // from there.
  NodeJointSampler jointSampler;

 private:
  void CollectExternalReferenceNodes(FCDSceneNode* node);
};

// Gives every place where a visual scene instances a node through <instance_node> a node of its own: the
// node stays under its first parent, and under each further parent a copy of it and of its subtree (same
// names, transforms, animation curves and instances) takes its place. Afterwards no node reached from a
// visual scene has a second parent, and the renaming gives the copies names of their own. False, with the
// reason in *reason (nullable) and the copies made so far left in place, when the copies would add more
// than 65536 nodes (links that multiply from level to level).
bool SeparateSharedNodes(FCDocument* document, std::string* reason = nullptr);

// Sets the range of every point light instanced in a visual scene: 10000 unless its name contains
// "VOLUME" (in any case), else the first value of the node's first transform whose sid is "scale" or
// "transform", times BASE_SCALE; such a light on a node without either keeps its range. Other light
// types keep theirs.
void SetLightRanges(FCDocument* document);

// Bakes shape transforms into the geometry: a skin's bind-shape matrix always, a node's world transform
// when freeze is true. Each geometry is rewritten once (POSITION sources as points; NORMAL, tangent and
// binormal sources by the upper 3x3, not normalised), with the world matrices taken from the document as
// it was before any rewrite. A node with a baked instance has its skins' bind-shape matrices and all its
// transforms reset to the identity and moves under the first visual scene's root; when its geometry was
// already baked for another node with another matrix, the node keeps the difference as one matrix
// transform.
void FreezeGeometry(FCDocument* document, bool freeze);

// Appends a PolygonsInstance for every polygon set of every geometry and controller instance below node
// (node's own instances are not read), skipping external references, morph targets and geometry without
// a mesh. A set whose material symbol is not bound gets a new "default" material (white lambert) of its
// own.
void CollectNodePolygons(FCDSceneNode* node, std::vector<PolygonsInstance>& out,
                         const std::set<FCDGeometry*>& morph_targets);

}  // namespace tarvi
