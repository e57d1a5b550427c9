// COLLADA scene nodes: visual-scene walk, joint selection and unique renaming.
#include "trvtools/collada_scene_nodes.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"

namespace tarvi {
namespace {

constexpr char kCopySuffix[] = "_cpy";
// The characters of a rename line before its first name ("rename ") and between its names (" to ").
constexpr int kRenameHead = 7;
constexpr int kRenameMiddle = 4;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Keep(node) of CollectSceneNodes: appends kept nodes after their descendants (reversed at the end).
bool KeepNode(FCDSceneNode* node, bool clop_joint, bool inherit_joint_name,
              std::vector<FCDSceneNode*>& kept) {
  bool descendant_kept = false;
  for (size_t i = node->GetChildrenCount(); i-- > 0;) {
    FCDSceneNode* child = node->GetChild(i);
    // A node still shared by two parents (the load gives each place a copy of its own first) is taken
    // under its first parent only: listing it twice would give two joints for one node.
    if (child->GetParent() != node) continue;
    if (KeepNode(child, clop_joint, inherit_joint_name, kept)) descendant_kept = true;
  }
  if (node->GetParentCount() == 0) return descendant_kept;  // the visual-scene root

  const auto keep = [&] {
    kept.push_back(node);
    return true;
  };
  if (descendant_kept || node->GetJointFlag()) return keep();
  if (node->GetInstanceCount() == 0) return clop_joint ? false : keep();

  for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
    const FCDEntityInstance* instance = node->GetInstance(i);
    if (instance->IsExternalReference()) return false;
    switch (instance->GetType()) {
      case FCDEntityInstance::CONTROLLER:
        return inherit_joint_name ? keep() : false;
      case FCDEntityInstance::GEOMETRY:
      case FCDEntityInstance::EMITTER:
        return keep();
      default:
        break;
    }
    if (instance->GetEntityType() == FCDEntity::CAMERA) return keep();
    if (instance->GetEntityType() == FCDEntity::LIGHT && instance->GetEntity() != nullptr) {
      const auto* light = static_cast<const FCDLight*>(instance->GetEntity());
      const FCDLight::LightType type = light->GetLightType();
      if (type == FCDLight::POINT || type == FCDLight::AMBIENT || type == FCDLight::DIRECTIONAL)
        return keep();
    }
  }
  return false;
}

// The node's name joined with those of its first-parent ancestors below the scene root, top-most first.
std::string PathName(const FCDSceneNode* node) {
  std::vector<const std::string*> names;
  for (const FCDSceneNode* n = node; n != nullptr && n->GetParentCount() != 0; n = n->GetParent())
    names.push_back(&n->GetName());
  std::string path;
  for (size_t i = names.size(); i-- > 0;) {
    path += *names[i];
    if (i != 0) path += '_';
  }
  return path;
}

// The text between the two '@' that precede "@xref" in text ("" when either is missing).
std::string ExternalReferencePrefix(const std::string& text) {
  const size_t xref = text.find("@xref");
  if (xref == std::string::npos || xref == 0) return {};
  const size_t second = text.rfind('@', xref - 1);
  if (second == std::string::npos || second == 0) return {};
  const size_t first = text.rfind('@', second - 1);
  if (first == std::string::npos) return {};
  return text.substr(first + 1, second - first - 1);
}

}  // namespace

// ---- VisualSceneNodeIterator ----

VisualSceneNodeIterator::VisualSceneNodeIterator(FCDLibrary<FCDSceneNode>* visual_scenes) {
  if (visual_scenes == nullptr) return;
  for (size_t i = 0; i < visual_scenes->GetEntityCount(); ++i)
    stack_.push_back(std::make_unique<FCDSceneNodeIterator>(visual_scenes->GetEntity(i)));
}

VisualSceneNodeIterator::~VisualSceneNodeIterator() = default;

void VisualSceneNodeIterator::Next() {
  while (!stack_.empty() && stack_.back()->IsDone()) stack_.pop_back();
}

FCDSceneNode* VisualSceneNodeIterator::GetNode() const {
  return stack_.empty() ? nullptr : stack_.back()->GetNode();
}

void VisualSceneNodeIterator::Advance() {
  if (!stack_.empty()) stack_.back()->Next();
}

// ---- collection and renaming ----

void CollectSceneNodes(FCDSceneNode* root, std::vector<FCDSceneNode*>& out) {
  if (root == nullptr) return;
  const tarviFigureExportConfigManager& options = tarviFigureExportConfigManager::Instance();
  std::vector<FCDSceneNode*> kept;
  KeepNode(root, options.IsClopJoint(), options.IsInheritJointName(), kept);
  out.insert(out.end(), kept.rbegin(), kept.rend());
}

std::string AppendCopySuffix(const std::string& name) {
  return name + kCopySuffix;
}

bool UniqueNameHashes::Take(uint32_t hash) {
  if (2 * (taken_count_ + 1) > taken_.size()) {
    std::vector<uint64_t> old = std::move(taken_);
    taken_.assign(std::max<size_t>(64, 2 * old.size()), 0);
    taken_count_ = 0;
    for (const uint64_t word : old)
      if (word != 0) Take(static_cast<uint32_t>(word - 1));
  }
  const size_t mask = taken_.size() - 1;
  // The top bits of a multiplicative hash, which every bit of the name hash reaches.
  const int bits = std::countr_zero(taken_.size());
  for (size_t slot = static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> (64 - bits));;
       slot = (slot + 1) & mask) {
    if (taken_[slot] == 0) {
      taken_[slot] = uint64_t{hash} + 1;
      ++taken_count_;
      return true;
    }
    if (taken_[slot] == uint64_t{hash} + 1) return false;
  }
}

bool UniqueNameHashes::MakeUnique(std::string* name) {
  if (Take(NameHash(name->c_str()))) return false;
  size_t& reach = reach_[*name];  // steps 0..reach-1 are known to be taken (step 0 has just been found)
  size_t step = 0;
  do {
    // Names are printed through %s arguments (never as the format), so no byte of a name is read as a
    // directive. The log keeps the first kEngineLogTextLimit characters of "rename <name> to <name>_cpy\n"
    // (a cut line ends with its newline): each name is printed only as far as those reach, so a long name
    // is not read past what the log shows, and the line is the same.
    const int length = static_cast<int>(std::min<size_t>(name->size(), kEngineLogTextLimit));
    const int first = std::min(length, kEngineLogTextLimit - kRenameHead);
    const int second = std::clamp(kEngineLogTextLimit - kRenameHead - first - kRenameMiddle, 0, length);
    EngineLog("rename %.*s to %.*s%s\n", first, name->c_str(), second, name->c_str(), kCopySuffix);
    name->append(kCopySuffix);
    ++step;
  } while (step < reach || !Take(NameHash(name->c_str())));
  reach = step + 1;
  return true;
}

std::string MakeLampName(const std::string& name, int light_type, int* out_number) {
  int unused = 0;
  int& number_out = out_number != nullptr ? *out_number : unused;
  number_out = 100;

  // The last run of digits that stops at a non-digit at the second character or later.
  long number = 0;
  if (!name.empty()) {
    size_t last = name.size() - 1;
    while (last >= 1 && !IsDigit(name[last])) --last;
    if (last == 0) return name;  // no digit after the first character
    size_t first = last;
    while (first >= 1 && IsDigit(name[first])) --first;
    if (first == 0) return name;  // the run reaches the second character
    ++first;
    // Saturates: any number above 7 leaves the name as it is, however many digits it has.
    constexpr long kCap = 1000;
    for (size_t i = first; i < name.size() && IsDigit(name[i]); ++i) {
      number = number * 10 + (name[i] - '0');
      if (number > kCap) number = kCap;
    }
  }

  char lamp[16];
  switch (light_type) {
    case FCDLight::POINT:
      if (number > 3) return name;
      std::snprintf(lamp, sizeof lamp, "PointLamp%02d", static_cast<int>(number));
      number_out = static_cast<int>(number);
      return lamp;
    case FCDLight::AMBIENT:
      number_out = 1;
      return "AmbientLamp";
    case FCDLight::FOG:
      number_out = 1;
      return "Fog";
    default:
      if (number > 7) return name;
      std::snprintf(lamp, sizeof lamp, "DirLamp%02d", static_cast<int>(number));
      number_out = static_cast<int>(number);
      return lamp;
  }
}

void RenameSceneNodes(std::vector<FCDSceneNode*> nodes, std::string text) {
  // Pass 1: ancestor path names, all computed from the names as they stand before the pass.
  if (tarviFigureExportConfigManager::Instance().IsInheritJointName()) {
    std::vector<std::string> paths;
    paths.reserve(nodes.size());
    for (const FCDSceneNode* node : nodes) paths.push_back(PathName(node));
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->GetNote() == "renamed") continue;
      nodes[i]->SetName(paths[i]);
      nodes[i]->SetNote("renamed");
    }
  }

  // Pass 2: names that begin with the external-reference prefix of text lose it up to the next '_'.
  const std::string prefix = ExternalReferencePrefix(text);
  if (!prefix.empty()) {
    for (FCDSceneNode* node : nodes) {
      const std::string& name = node->GetName();
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      const size_t underscore = name.find('_', prefix.size());
      if (underscore == std::string::npos) continue;
      node->SetName(name.substr(underscore + 1));
    }
  }

  // Pass 3: lamp names.
  for (FCDSceneNode* node : nodes) {
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntityInstance* instance = node->GetInstance(i);
      if (instance->GetEntityType() != FCDEntity::LIGHT || instance->GetEntity() == nullptr) continue;
      const auto* light = static_cast<const FCDLight*>(instance->GetEntity());
      node->SetName(MakeLampName(node->GetName(), light->GetLightType(), nullptr));
    }
  }

  // Pass 4: unique name hashes.
  UniqueNameHashes unique;
  for (FCDSceneNode* node : nodes) {
    std::string name = node->GetName();
    if (unique.MakeUnique(&name)) node->SetName(name);
  }
}

}  // namespace tarvi
