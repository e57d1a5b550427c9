// COLLADA animation: the document's curves sampled into an editable animation laid out for a skeleton, and
// the helpers of the animation load.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "trvtools/collada_skeleton.h"

namespace tarvi {

class ColladaLoadContext;
class FCDAnimated;
class FCDocument;
class FCDSceneNode;
struct EditableAnimation;
struct EditableSkeleton;
struct UserChannelTrack;

// Sample times closer than this many seconds are one sample.
inline constexpr float kSampleTimeTolerance = 0.0001f;

// The document's frame rate, or 30 when it states none that is usable.
float DocumentFrameRate(const FCDocument* document);

// Merges the key times of the first curve of every animated float of animated into one strictly
// increasing list of sample times: a key that follows a STEP key also brings the sample one frame
// (1 / frame_rate) before it, so the step is held up to the next key; such a sample is dropped when it does
// not fall after the STEP key itself. Times within kSampleTimeTolerance of the previously kept time are
// merged into it (the earlier one stays). Non-finite key times are ignored.
std::vector<float> MergeSampleTimes(std::span<FCDAnimated* const> animated, float frame_rate);

// Adds to times (as MergeSampleTimes gives them) samples between two keys of an angle curve (the first curve
// of a rotation's ".ANGLE" value) that turns 180 degrees or more from one key to the next, evenly spaced so
// that no step between samples turns 180 degrees or more: sampled at the keys alone, whole turns would
// read as none. A key that holds its value (STEP) turns nothing before the next. The list stays strictly
// increasing with times within kSampleTimeTolerance of a kept one merged into it.
void AddTurnSamples(std::span<FCDAnimated* const> animated, std::vector<float>& times);

// The smallest and largest key time of the curves of the first channel of every animation of the
// document's library, nested animations included; animations without channels of their own (containers)
// only lend their children. False, with smallest = 3.4028235e38 and largest = 1.1754944e-38, when no key
// was seen.
bool GetAnimationTimeRange(FCDocument* document, float& smallest, float& largest);

// Fills morphs (one slot per user channel of target, already sized) with the weights of the document's
// morph targets: slot j gets the weight of the target whose controller name and target geometry name hash
// to channel j's node name hash and channel name hash (a later target replaces an earlier one).
void FindMorphWeightAnimations(FCDocument* document, const EditableSkeleton& target,
                               std::vector<FCDAnimated*>& morphs);

// Adds the keys of the material, light and camera channels of the document's animations to tracks, walking
// the animations as CollectUserChannels does. Material tracks are found by their hashes, light and camera
// tracks are taken by position. Each written track gets weight 1 and keys at start, at each curve key
// strictly between start and end (after a STEP key, also one frame before the next key), one frame before
// end after a STEP second-to-last key, and at end; key times are relative to start, values are the
// curve's own.
void FillUserChannelTracks(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                           std::vector<UserChannelTrack>& tracks, float start, float end,
                           std::span<const UserChannelParameter> parameters = {});

// Samples the document's animations into out for the joints and user channels of target; source pairs the
// document's collected nodes (context.nodes, in order) with name hashes. A joint of target without a node
// gets an empty track of weight 0; a found joint gets weight 1 and one rotation, translation (fourth value
// 0) and scale (fourth value 1) key per sample time, relative to the first sample time. A duplicated source
// hash is reported on standard output and the later node is used. The period is one frame, or with
// compute_period the common period of the sample times; the frame count is ceil(duration / period + 0.5).
// The sample times are the key times (MergeSampleTimes) and the samples that follow angles through whole
// turns (AddTurnSamples). The joints are sampled through context's joint sampler, which goes on from the
// samples it holds when it was last reset to context.nodes (BuildSkeleton leaves the time-0 ones), else is
// reset to them.
// False, with out unchanged and a line break logged, when a morph weight is not a single float. The
// document's animated values are left evaluated at the last sample time.
bool BuildAnimation(ColladaLoadContext& context, EditableAnimation* out, const EditableSkeleton& target,
                    const EditableSkeleton& source, bool compute_period,
                    std::span<const UserChannelParameter> parameters = {});

// When the first node's name holds one of joint_names (the first in list order that occurs, its last
// occurrence), the text before it is a prefix: every node whose name begins with it loses it. False when
// there are no joint names or none occurs in the first node's name; true otherwise (also when the prefix
// is empty and nothing changes).
bool StripNodeNamePrefix(const std::vector<FCDSceneNode*>& nodes,
                         const std::vector<std::string>& joint_names);

}  // namespace tarvi
