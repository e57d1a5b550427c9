// COLLADA skeleton: the kept scene nodes as the joints of an editable skeleton (parents, base pose, scale
// compensation bits, names), and the user channels of animated material parameters, lights and cameras.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/math_types.h"

namespace tarvi {

class ColladaLoadContext;
class FCDAnimated;
class FCDAnimationCurve;
class FCDocument;
class FCDSceneNode;
struct EditableSkeleton;
struct FMMatrix44;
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
// parent is not kept), time-0 base pose (animated transforms of the document are left evaluated at 0),
// MAYA segment_scale_compensate bit, name and name hash; then appends the user channels. False, with
// "Joint name hash collision between '%s' and '%s'.\n" logged and skeleton untouched, when two nodes'
// names share a hash. A written skeleton is marked dirty, so that a figure posed before this load compiles
// the new joints into a new blob.
bool BuildSkeleton(ColladaLoadContext& context, EditableSkeleton* skeleton,
                   std::span<const UserChannelParameter> parameters);

}  // namespace tarvi
