// COLLADA scene nodes: the walk over every visual scene, the choice of the nodes that become figure joints
// and the renaming that makes their name hashes unique (lamp names, "_cpy" suffixes, ancestor paths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/collada/fcollada.h"

namespace tarvi {

// Walks every node of every visual scene of a document: the scenes from the last to the first, each in
// depth-first pre-order with its root first, every node only under its first parent. The node lists are
// fixed when the iterator is built, so nodes moved in the tree during the walk are still visited where they
// were. Caller's thread; the document must outlive the iterator.
//
//   VisualSceneNodeIterator it(document->GetVisualSceneLibrary());
//   for (it.Next(); !it.IsDone(); it.Next()) { FCDSceneNode* node = it.GetNode(); it.Advance(); ... }
class VisualSceneNodeIterator {
 public:
  // One node list per visual scene, pushed in library order (the last scene on top).
  explicit VisualSceneNodeIterator(FCDLibrary<FCDSceneNode>* visual_scenes);
  virtual ~VisualSceneNodeIterator();
  VisualSceneNodeIterator(const VisualSceneNodeIterator&) = delete;
  VisualSceneNodeIterator& operator=(const VisualSceneNodeIterator&) = delete;

  // Drops exhausted lists from the top of the stack until the top list still has a node or the stack is
  // empty.
  void Next();
  bool IsDone() const { return stack_.empty(); }
  // The top list's current node (null when the stack is empty).
  FCDSceneNode* GetNode() const;
  // Moves the top list to its next node.
  void Advance();

 private:
  std::vector<std::unique_ptr<FCDSceneNodeIterator>> stack_;
};

// Appends to out, in document pre-order, the nodes below root that become joints: a node is kept when it is
// a joint, when a descendant is kept, when it has no instance and CLOP_JOINT is not set, or when its first
// deciding instance is a geometry, a camera, a point, ambient or directional light, an emitter, or (with
// INHERIT_JOINT_NAME) a controller; an external reference decides against it. root itself is never kept.
// A node linked under several parents is considered under its first parent only, so it is listed once.
void CollectSceneNodes(FCDSceneNode* root, std::vector<FCDSceneNode*>& out);

// Renames the listed nodes in the document, in four passes: with INHERIT_JOINT_NAME, each node not yet
// noted "renamed" takes its ancestor path name ("body_arm_hand", scene root excluded) and the note
// "renamed"; the prefix rule of text (nothing for an empty text); lamp names (MakeLampName) for nodes that
// instance lights; and "_cpy" suffixes until every name hash is unique, each step logged as
// "rename <old> to <new>\n".
void RenameSceneNodes(std::vector<FCDSceneNode*> nodes, std::string text);

// The fixed name of a lamp node: from the last run of digits of name (the first character is never part of
// it, and a run that reaches the second character does not count; an empty name counts as 0), a point
// light numbered 0-3 gives "PointLamp%02d", a spot or directional light numbered 0-7 "DirLamp%02d", an
// ambient light "AmbientLamp" and a fog light "Fog". Any other name comes back unchanged. *out_number gets
// the lamp's number (1 for ambient and fog lights, 100 when the name is unchanged) when out_number is not
// null. Digit runs of any length are read without overflow.
std::string MakeLampName(const std::string& name, int light_type, int* out_number);

// name followed by "_cpy".
std::string AppendCopySuffix(const std::string& name);

// Makes names unique in name hash, in the order they are given: while a name's hash is taken, the copy
// suffix is appended to it, with "rename <name> to <name>_cpy\n" logged for each step, and the hash of the
// final name is taken. Remembers per given name how far its chain of suffixes is known to be taken, so that
// the names below are never built or hashed again (their rename lines are still logged). Caller's thread.
class UniqueNameHashes {
 public:
  // Renames *name as above; true when it changed.
  bool MakeUnique(std::string* name);

 private:
  // Takes hash; false when it was taken already.
  bool Take(uint32_t hash);

  // The taken hashes, each as hash + 1 in an open-addressed table of a power-of-two size kept at most half
  // full (0: an empty slot): one block rather than one allocation per name.
  std::vector<uint64_t> taken_;
  size_t taken_count_ = 0;
  // Per given name: the number of its suffix steps whose names are known to have taken hashes.
  std::unordered_map<std::string, size_t> reach_;
};

}  // namespace tarvi
