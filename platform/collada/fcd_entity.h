// Base objects of the COLLADA document model: entities, assets, <extra> trees and entity libraries.
#pragma once

#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/collada/fcd_math.h"

namespace tarvi {

class FCDocument;
struct ColladaReader;

// The document's objects live in its memory (FCDocument::Memory, an FCDMemory), which gives their bytes back
// when the document goes: FCDOwned owns such an object and runs its destructor, the memory keeps the bytes.
struct FCDDestroyInPlace {
  template <class T>
  void operator()(T* object) const {
    object->~T();
  }
};
template <class T>
using FCDOwned = std::unique_ptr<T, FCDDestroyInPlace>;

// A new T(args...) in memory.
template <class T, class... Args>
FCDOwned<T> MakeInMemory(std::pmr::memory_resource& memory, Args&&... args) {
  void* bytes = memory.allocate(sizeof(T), alignof(T));
  return FCDOwned<T>(::new (bytes) T(std::forward<Args>(args)...));
}

namespace FUStringConversion {
// Boolean text as the kit reads it: null, empty, or starting with '0', 'F' or 'f' is false; anything else
// is true.
bool ToBoolean(const char* text);
}  // namespace FUStringConversion

// An <asset> record: the length unit and the up axis, each present or not.
class FCDAsset {
 public:
  bool HasUnits() const { return has_units_; }
  bool HasUpAxis() const { return has_up_axis_; }
  // Metres per document unit; 1 when the asset gives none.
  float GetUnitConversionFactor() const { return unit_in_meters_; }
  const std::string& GetUnitName() const { return unit_name_; }
  // (0, 1, 0) for Y_UP (the default), (0, 0, 1) for Z_UP, (1, 0, 0) for X_UP.
  const FMVector3& GetUpAxis() const { return up_axis_; }
  void SetUnitConversionFactor(float meters) { unit_in_meters_ = meters, has_units_ = true; }
  void SetUpAxis(const FMVector3& axis) { up_axis_ = axis, has_up_axis_ = true; }

 private:
  friend struct ColladaReader;
  float unit_in_meters_ = 1.0f;
  std::string unit_name_ = "meter";
  FMVector3 up_axis_{0.0f, 1.0f, 0.0f};
  bool has_units_ = false;
  bool has_up_axis_ = false;
};

// One element inside an <extra> technique: name, text content, attributes and child elements.
class FCDENode {
 public:
  // Child nodes in memory (the document's: see FCDocument::Memory).
  explicit FCDENode(std::pmr::memory_resource* memory) : children_(memory) {}
  virtual ~FCDENode() = default;
  const std::string& GetName() const { return name_; }
  // The element's text; never null (empty when the element has none).
  const char* GetContent() const { return content_.c_str(); }
  size_t GetChildNodeCount() const { return children_.size(); }
  FCDENode* GetChildNode(size_t i) const { return i < children_.size() ? children_[i].get() : nullptr; }
  // The first child element with this name, or null.
  FCDENode* FindChildNode(const char* name) const;
  // The attribute's value, or null when absent.
  const char* FindAttribute(const char* name) const;
  // Every attribute as (name, value), in document order.
  const std::vector<std::pair<std::string, std::string>>& GetAttributes() const { return attributes_; }

 protected:
  // Copies this element's name, text, attributes and child elements (as new elements in memory) into out.
  void CopyInto(FCDENode& out, std::pmr::memory_resource* memory) const;

 private:
  friend struct ColladaReader;
  friend class FCDExtra;
  std::string name_;
  std::string content_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::pmr::vector<FCDOwned<FCDENode>> children_;
};

// One <technique profile="..."> of an <extra>.
class FCDETechnique : public FCDENode {
 public:
  explicit FCDETechnique(std::pmr::memory_resource* memory) : FCDENode(memory) {}
  const std::string& GetProfile() const { return profile_; }

 private:
  friend struct ColladaReader;
  friend class FCDExtra;
  std::string profile_;
};

// The techniques of all <extra> elements of one type (the type attribute; "" when absent).
class FCDEType {
 public:
  // Techniques in memory (the document's: see FCDocument::Memory).
  FCDEType(std::string name, std::pmr::memory_resource* memory)
      : name_(std::move(name)), techniques_(memory) {}
  const std::string& GetName() const { return name_; }
  size_t GetTechniqueCount() const { return techniques_.size(); }
  FCDETechnique* GetTechnique(size_t i) const {
    return i < techniques_.size() ? techniques_[i].get() : nullptr;
  }
  // The first technique with this profile, or null.
  FCDETechnique* FindTechnique(const char* profile) const;

 private:
  friend struct ColladaReader;
  friend class FCDExtra;
  std::string name_;
  std::pmr::vector<FCDOwned<FCDETechnique>> techniques_;
};

// Everything the <extra> children of one element hold, grouped by type.
class FCDExtra {
 public:
  // Types, techniques and nodes in memory (the document's: see FCDocument::Memory), which outlives them.
  explicit FCDExtra(std::pmr::memory_resource* memory) : memory_(memory), types_(memory) {}

  size_t GetTypeCount() const { return types_.size(); }
  FCDEType* GetType(size_t i) const { return i < types_.size() ? types_[i].get() : nullptr; }
  // The type with this name ("" for <extra> without a type attribute), or null.
  FCDEType* FindType(const char* name) const;
  // The first element with this name in any technique of any type, or null: how the kit finds values
  // that exporters write under their own profile (a light's <intensity>, a curve's <pre_infinity>).
  FCDENode* FindNodeInAnyTechnique(const char* name) const;
  // Appends copies of every type of other (its techniques and elements), in this extra's memory.
  void AppendCopyOf(const FCDExtra& other);

 private:
  friend struct ColladaReader;
  FCDEType* GetOrAddType(const std::string& name);
  std::pmr::memory_resource* memory_;
  std::pmr::vector<FCDOwned<FCDEType>> types_;
};

// An object of the document with an id, a name, a note and extra data. Owned by its FCDocument; pointers
// stay valid until the document is released.
class FCDEntity {
 public:
  // Entity types; the numbers are the kit's and the loaders compare against them.
  enum Type {
    ENTITY = 0,
    ANIMATION = 1,
    ANIMATION_CLIP = 2,
    CAMERA = 3,
    LIGHT = 4,
    IMAGE = 5,
    MATERIAL = 6,
    EFFECT = 7,
    GEOMETRY = 8,
    CONTROLLER = 9,
    SCENE_NODE = 10,
    PHYSICS_SCENE = 17,
    EMITTER = 19,
  };

  FCDEntity(FCDocument* document, Type type) : document_(document), type_(type), extra_(MemoryOf(document)) {}
  virtual ~FCDEntity();
  FCDEntity(const FCDEntity&) = delete;
  FCDEntity& operator=(const FCDEntity&) = delete;

  Type GetType() const { return type_; }
  FCDocument* GetDocument() const { return document_; }
  const std::string& GetDaeId() const { return dae_id_; }
  void SetDaeId(const std::string& id) { dae_id_ = id; }
  // The name attribute, or the id when the element has no name.
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetNote() const { return note_; }
  void SetNote(const std::string& note) { note_ = note; }
  // The entity's own <asset>, or null when it has none.
  FCDAsset* GetAsset() const { return asset_.get(); }
  FCDExtra* GetExtra() { return &extra_; }
  const FCDExtra* GetExtra() const { return &extra_; }
  // Copies the id, name, note, own asset and extra data into out.
  void CopyEntityInto(FCDEntity& out) const;
  // Set by operations that rewrite the entity (bind-shape resets, standardisation).
  void SetDirtyFlag() { dirty_ = true; }
  bool GetDirtyFlag() const { return dirty_; }

 protected:
  // The document's memory (FCDocument::Memory) for an entity's lists; the heap without a document.
  static std::pmr::memory_resource* MemoryOf(FCDocument* document);

 private:
  friend struct ColladaReader;
  FCDocument* document_;
  Type type_;
  std::string dae_id_;
  std::string name_;
  std::string note_;
  std::unique_ptr<FCDAsset> asset_;
  FCDExtra extra_;
  bool dirty_ = false;
};

// A list of entities of one kind, in document order. The document owns the entities.
template <class T>
class FCDLibrary {
 public:
  explicit FCDLibrary(FCDocument* document) : document_(document) {}
  size_t GetEntityCount() const { return entities_.size(); }
  T* GetEntity(size_t i) const { return i < entities_.size() ? entities_[i] : nullptr; }
  // Creates an entity owned by the document and appends it.
  T* AddEntity();
  // The entity with this dae id, or null.
  T* FindDaeId(const std::string& id) const {
    for (T* entity : entities_)
      if (entity->GetDaeId() == id) return entity;
    return nullptr;
  }
  void Append(T* entity) { entities_.push_back(entity); }

 private:
  FCDocument* document_;
  std::vector<T*> entities_;
};

}  // namespace tarvi
