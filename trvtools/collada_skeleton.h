// COLLADA skeleton: the kept scene nodes as the joints of an editable skeleton (parents, base pose, scale
// compensation bits, names), and the user channels of animated material parameters, lights and cameras.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/math_types.h"
#include "platform/collada/fcd_animation.h"
#include "platform/collada/fcd_math.h"

namespace tarvi {

class ColladaLoadContext;
class FCDAnimationCurve;
class FCDocument;
class FCDSceneNode;
class FCDTransform;
struct EditableSkeleton;
struct UserChannelInfo;

// The name and 32-bit type code of one render parameter, in render-parameter-table order (the index is
// the parameter id). The type code's bytes from the most significant: scope (bit 0 set: supplied by the
// render context), type, component index, parent id (for a component of another parameter).
struct UserChannelParameter {
  const char* name;
  uint32_t typeCode;
};

// The ten light and camera attribute names, in channel-id order: "color0" ... "nearClipPlane0".
extern const char* const LightCameraChannelNames[10];

// The base-pose joint of node from its local transform as the document holds it now: translation,
// scale as the lengths of the axis images, rotation from the x axis first and then the x-y plane (skew
// never reaches it). A node whose x axis or x-y plane has collapsed gets the identity rotation.
Joint NodeLocalJoint(const FCDSceneNode* node);

// The joint NodeLocalJoint gives for a node whose local transform is local.
Joint LocalMatrixJoint(const FMMatrix44& local);

// The local joints of a list of nodes sampled at one time after another, node by node. Each node keeps its
// transforms' matrices and the partial products of its local transform (the product CalculateLocalTransform
// forms: from the identity, each transform's matrix multiplied on the right, in order) from its previous
// sample, with the animated values' bits they were made of. A sample remakes the local transform from the
// first transform whose animated values changed since then, keeping the matrices of the transforms that did
// not change and the partial products before the first change: the same operations on the same values as a
// fresh product, the same bits. A sample in which no value changed gives the node's previous joint. The
// kept state holds while the nodes' transforms stay as they are (only animated values move, by evaluation).
class NodeJointSampler {
 public:
  // Forgets every node's previous sample and takes nodes (copied) as the list Sample indexes.
  void Reset(const std::vector<FCDSceneNode*>& nodes);
  // True when nodes is the list of the last Reset.
  bool Samples(const std::vector<FCDSceneNode*>& nodes) const { return nodes == nodes_; }
  // Evaluates the animated transforms (those with a curve) of node index of the list at t, in transform
  // order, and gives NodeLocalJoint of the node as it then stands.
  const Joint& Sample(size_t index, float t);

 private:
  struct Step {
    Step(const FCDTransform* of, FCDAnimated* moved_by) : transform(of), animated(moved_by) {}
    const FCDTransform* transform;
    FCDAnimated* animated;                                 // null when no curve moves the transform
    std::array<uint32_t, FCDAnimated::kMaxValues> values;  // the animated values' bits the matrix was made of
    FMMatrix44 matrix;
    FMMatrix44 product;  // of the transforms up to this one
  };
  struct Node {
    size_t first = 0;  // the node's steps are steps_[first, first + count); none when no curve moves it
    size_t count = 0;
    bool made = false;  // joint, and each step's matrix, values and product, are made
    Joint joint;
  };

  // The matrix of an animated step whose values' bits are kept in step.values, and LocalMatrixJoint of
  // local: each through a table of the results last made, by the bits they are made of (a transform's
  // matrix is made of its kind and its animated values, which are all its values). Nodes moved alike, as the
  // parts of a rig that turn together, make each matrix and joint once.
  const FMMatrix44& MatrixOf(const Step& step);
  const Joint& JointOf(const FMMatrix44& local);

  struct MadeMatrix {
    uint32_t kind = 0;  // 1 + the transform type; 0: empty
    uint32_t count = 0;
    std::array<uint32_t, FCDAnimated::kMaxValues> values;
    FMMatrix44 matrix;
  };
  struct MadeJoint {
    std::array<uint32_t, 16> local;  // the bits of the local transform
    bool valid = false;
    Joint joint;
  };
  static constexpr size_t kMadeSlots = 64;

  std::vector<FCDSceneNode*> nodes_;
  std::vector<Node> slots_;
  std::vector<Step> steps_;
  // kMadeSlots each once one is made; a slot holds the last result of its hash.
  std::vector<MadeMatrix> matrices_;
  std::vector<MadeJoint> joints_;
};

// Appends, in transform order, the animated value of each of node's transforms that has a curve.
void CollectAnimatedTransforms(FCDSceneNode* node, std::vector<FCDAnimated*>& out);

// One curve of a user channel of the document's animations, as ForEachUserChannelCurve finds it.
struct UserChannelCurve {
  bool material;                   // a material parameter channel, else a light or camera channel
  uint32_t node_hash;              // NameHash of the material or of the light's or camera's node
  uint32_t channel_hash;           // material: parent * 16 + component or component * 16 + curve; else 0-9
  uint8_t curve_index;             // the curve's index in its animation's first channel
  const FCDAnimationCurve* curve;  // null when the channel has no such curve
};

// Visits, in document order, every curve of the user channels of the document's animations: for an
// animation named <material>_<parameter> (parameter from parameters, skipping the context-supplied ones)
// each curve of its first channel as a material channel; else, for an animation named <entity><separator>
// <attribute> of a light or camera instanced by a node of nodes, each curve whose attribute is one of
// LightCameraChannelNames. For a material curve, visit returning false skips the animation's remaining
// curves. CollectUserChannels and FillUserChannelTracks read the document through this one walk, so
// channels and tracks line up.
void ForEachUserChannelCurve(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                             std::span<const UserChannelParameter> parameters,
                             const std::function<bool(const UserChannelCurve&)>& visit);

// Appends the user channels of the document's animations (see BuildSkeleton) to channels: a material
// channel for an animation named <material>_<parameter> (parameter from parameters, skipping the
// context-supplied ones), else light and camera channels for an animation named <entity><separator>
// <attribute> of a light or camera instanced by a node of nodes.
void CollectUserChannels(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                         std::vector<UserChannelInfo>& channels,
                         std::span<const UserChannelParameter> parameters);

// Writes one joint per kept node of context (in list order) into skeleton: parent index (-1 when the first
// parent is not kept), time-0 base pose (animated transforms of the document are left evaluated at 0, and
// context's joint sampler is reset to the kept nodes and holds each node's time-0 sample),
// noScaleCompensation bit (set: the node takes its parent's scale as the document composes it; clear only
// for a node whose MAYA segment_scale_compensate value is true), name and name hash; then appends the user
// channels. False, with "Joint name hash collision between '%s' and '%s'.\n" logged and skeleton untouched,
// when two nodes' names share a hash. A written skeleton is marked dirty, so that a figure posed before this
// load compiles the new joints into a new blob.
bool BuildSkeleton(ColladaLoadContext& context, EditableSkeleton* skeleton,
                   std::span<const UserChannelParameter> parameters);

}  // namespace tarvi
