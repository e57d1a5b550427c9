// Entities, <extra> trees and the boolean text rule of the COLLADA document model.
#include "platform/collada/fcd_entity.h"

#include <cstring>

#include "platform/collada/fcd_document.h"

namespace tarvi {

namespace FUStringConversion {
// Null or empty text reads false; otherwise only the first character is tested. So "0", "false",
// "FALSE" and "f..." are false, while "1", "true" and even "no" are true.
bool ToBoolean(const char* text) {
  if (!text || text[0] == '\0') return false;
  return !(text[0] == '0' || text[0] == 'F' || text[0] == 'f');
}
}  // namespace FUStringConversion

// Returns the first direct child with exactly this name; grandchildren are not searched. A null
// name gives null.
FCDENode* FCDENode::FindChildNode(const char* name) const {
  if (!name) return nullptr;
  for (const auto& child : children_)
    if (child->name_ == name) return child.get();
  return nullptr;
}

// Returns the first attribute whose key matches, or null when none does or name is null.
const char* FCDENode::FindAttribute(const char* name) const {
  if (!name) return nullptr;
  for (const auto& [key, value] : attributes_)
    if (key == name) return value.c_str();
  return nullptr;
}

FCDETechnique* FCDEType::FindTechnique(const char* profile) const {
  if (!profile) return nullptr;
  for (const auto& technique : techniques_)
    if (technique->GetProfile() == profile) return technique.get();
  return nullptr;
}

FCDEType* FCDExtra::FindType(const char* name) const {
  if (!name) return nullptr;
  for (const auto& type : types_)
    if (type->GetName() == name) return type.get();
  return nullptr;
}

// Types and their techniques are searched in order. The first technique with a direct child of
// that name wins.
FCDENode* FCDExtra::FindNodeInAnyTechnique(const char* name) const {
  for (const auto& type : types_)
    for (size_t t = 0; t < type->GetTechniqueCount(); ++t)
      if (FCDENode* node = type->GetTechnique(t)->FindChildNode(name)) return node;
  return nullptr;
}

// Reuses an existing type with the same name, so this path never adds duplicates.
FCDEType* FCDExtra::GetOrAddType(const std::string& name) {
  for (const auto& type : types_)
    if (type->GetName() == name) return type.get();
  types_.push_back(MakeInMemory<FCDEType>(*memory_, name, memory_));
  return types_.back().get();
}

// Deep copy: each child is allocated from the given memory and copied recursively. Children
// already in out are kept and the copies are appended.
void FCDENode::CopyInto(FCDENode& out, std::pmr::memory_resource* memory) const {
  out.name_ = name_;
  out.content_ = content_;
  out.attributes_ = attributes_;
  for (const auto& child : children_) {
    out.children_.push_back(MakeInMemory<FCDENode>(*memory, memory));
    child->CopyInto(*out.children_.back(), memory);
  }
}

// Appends rather than merges, so a type whose name already exists becomes a second entry. The
// technique's profile is set separately from the node fields that CopyInto copies.
void FCDExtra::AppendCopyOf(const FCDExtra& other) {
  for (const auto& type : other.types_) {
    types_.push_back(MakeInMemory<FCDEType>(*memory_, type->name_, memory_));
    FCDEType& copy = *types_.back();
    for (const auto& technique : type->techniques_) {
      copy.techniques_.push_back(MakeInMemory<FCDETechnique>(*memory_, memory_));
      copy.techniques_.back()->profile_ = technique->profile_;
      technique->CopyInto(*copy.techniques_.back(), memory_);
    }
  }
}

void FCDEntity::CopyEntityInto(FCDEntity& out) const {
  out.dae_id_ = dae_id_;
  out.name_ = name_;
  out.note_ = note_;
  // The asset is copied into a new object or left null. The extra data is appended to what out
  // already has.
  out.asset_ = asset_ ? std::make_unique<FCDAsset>(*asset_) : nullptr;
  out.extra_.AppendCopyOf(extra_);
}

FCDEntity::~FCDEntity() = default;

// Without a document, allocations fall back to the global new/delete resource.
std::pmr::memory_resource* FCDEntity::MemoryOf(FCDocument* document) {
  return document ? &document->Memory() : std::pmr::new_delete_resource();
}

}  // namespace tarvi
