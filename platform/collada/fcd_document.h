// The COLLADA document: libraries, the instanced visual scene, the asset and the frame rate; and the kit
// entry points FCollada::Initialize, Release, NewTopDocument and LoadDocumentFromFile.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "platform/collada/fcd_animation.h"
#include "platform/collada/fcd_controller.h"
#include "platform/collada/fcd_effect.h"
#include "platform/collada/fcd_entity.h"
#include "platform/collada/fcd_geometry.h"
#include "platform/collada/fcd_light_camera.h"
#include "platform/collada/fcd_memory.h"
#include "platform/collada/fcd_scene.h"

namespace tarvi {

// Physics is not read: scenes hold no model instances. Present for the loaders' collection step.
class FCDPhysicsModelInstance {
 public:
  size_t GetInstanceCount() const { return 0; }
  FCDEntityInstance* GetInstance(size_t) const { return nullptr; }
};
class FCDPhysicsScene : public FCDEntity {
 public:
  explicit FCDPhysicsScene(FCDocument* document) : FCDEntity(document, PHYSICS_SCENE) {}
  size_t GetPhysicsModelInstancesCount() const { return 0; }
  FCDPhysicsModelInstance* GetPhysicsModelInstance(size_t) const { return nullptr; }
};

// A COLLADA 1.4.1 document read from a file or from memory. It owns every entity, node, transform,
// instance and curve; pointers handed out stay valid until Release. Not thread-safe: one thread at a time.
class FCDocument {
 public:
  FCDocument();
  ~FCDocument();
  FCDocument(const FCDocument&) = delete;
  FCDocument& operator=(const FCDocument&) = delete;

  // Destroys the document (the kit's release operation for a document from NewTopDocument).
  void Release();

  // Reads a document into this empty one. False, with GetLoadError() naming the element and the fault,
  // on unreadable XML, a root that is not <COLLADA>, references that do not resolve where one is required,
  // counts that disagree with their arrays and indices past their sources. The document holds nothing
  // usable after a failure.
  bool LoadFromFile(const char* path);
  bool LoadFromMemory(const void* data, size_t size);
  const std::string& GetLoadError() const { return load_error_; }

  FCDLibrary<FCDAnimation>* GetAnimationLibrary() { return &animations_; }
  FCDLibrary<FCDCamera>* GetCameraLibrary() { return &cameras_; }
  FCDLibrary<FCDController>* GetControllerLibrary() { return &controllers_; }
  FCDLibrary<FCDEffect>* GetEffectLibrary() { return &effects_; }
  FCDLibrary<FCDGeometry>* GetGeometryLibrary() { return &geometries_; }
  FCDLibrary<FCDImage>* GetImageLibrary() { return &images_; }
  FCDLibrary<FCDLight>* GetLightLibrary() { return &lights_; }
  FCDLibrary<FCDMaterial>* GetMaterialLibrary() { return &materials_; }
  // Visual-scene roots, one per <visual_scene>.
  FCDLibrary<FCDSceneNode>* GetVisualSceneLibrary() { return &visual_scenes_; }
  // The top-level nodes of <library_nodes>; reached from scenes through <instance_node>.
  FCDLibrary<FCDSceneNode>* GetNodeLibrary() { return &library_nodes_; }
  FCDLibrary<FCDPhysicsScene>* GetPhysicsSceneLibrary() { return &physics_scenes_; }
  // The root of the visual scene that <scene><instance_visual_scene> names, or null.
  FCDSceneNode* GetVisualSceneInstance() const { return visual_scene_instance_; }
  size_t GetPhysicsSceneInstanceCount() const { return 0; }
  FCDPhysicsScene* GetPhysicsSceneInstance(size_t) const { return nullptr; }
  FCDAsset* GetAsset() { return &asset_; }
  // Frames per second: a <frame_rate> in an <extra> technique of the instanced visual scene (else of any
  // visual scene), else 30.
  float GetFrameRate() const { return frame_rate_; }
  void SetFrameRate(float rate) { frame_rate_ = rate; }

  // Creates an entity owned by this document (not listed in any library).
  template <class T>
  T* NewEntity() {
    FCDOwned<T> owned = MakeInMemory<T>(memory_, this);
    T* raw = owned.get();
    entities_.push_back(std::move(owned));
    return raw;
  }

  // The memory of the document's objects (entities, nodes, transforms, curves, sources) and their lists
  // (see FCDMemory), given back when the document is destroyed: objects made there are destroyed by their
  // owners (FCDOwned), never freed one by one.
  std::pmr::memory_resource& Memory() { return memory_; }

 private:
  friend struct ColladaReader;
  // Parses bytes[0, size) in place when they allow it (bytes may be null: no in-place route; else it has
  // room for size + 1 bytes, the last one the parser's to use), else with
  // read(context) through libxml2 (its types stay out of this header), and reads the tree.
  template <class Read>
  bool Load(char* bytes, size_t size, Read&& read);

  FCDMemory memory_;  // first, so that it outlives every object in it
  std::vector<FCDOwned<FCDEntity>> entities_;
  FCDLibrary<FCDAnimation> animations_{this};
  FCDLibrary<FCDCamera> cameras_{this};
  FCDLibrary<FCDController> controllers_{this};
  FCDLibrary<FCDEffect> effects_{this};
  FCDLibrary<FCDGeometry> geometries_{this};
  FCDLibrary<FCDImage> images_{this};
  FCDLibrary<FCDLight> lights_{this};
  FCDLibrary<FCDMaterial> materials_{this};
  FCDLibrary<FCDSceneNode> visual_scenes_{this};
  FCDLibrary<FCDSceneNode> library_nodes_{this};
  FCDLibrary<FCDPhysicsScene> physics_scenes_{this};
  FCDSceneNode* visual_scene_instance_ = nullptr;
  FCDAsset asset_;
  float frame_rate_ = 30.0f;
  std::string load_error_;
};

template <class T>
T* FCDLibrary<T>::AddEntity() {
  T* entity = document_->template NewEntity<T>();
  entities_.push_back(entity);
  return entity;
}

namespace FCollada {
// Counted kit start-up and shutdown; the kit keeps no other global state. Caller's thread, not concurrent.
void Initialize();
// Returns the remaining count.
int Release();
int GetInitializationCount();
// A new empty document; destroy it with FCDocument::Release.
FCDocument* NewTopDocument();
// Loads path into document; false on failure (the reason in document->GetLoadError()).
bool LoadDocumentFromFile(FCDocument* document, const char* path);
}  // namespace FCollada

}  // namespace tarvi
