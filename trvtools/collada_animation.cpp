// COLLADA animation: sample times, joint and user-channel tracks, and the node-name prefix of a clip.
#include "trvtools/collada_animation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "animation/key_period.h"
#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"

namespace tarvi {
namespace {

// Scans every curve of the animation's first channel only, skipping key times that are not finite.
// found becomes true on the first finite key.
void AddTimeRange(const FCDAnimation* animation, float& smallest, float& largest, bool& found) {
  if (animation == nullptr) return;
  if (const FCDAnimationChannel* channel =
          animation->GetChannelCount() != 0 ? animation->GetChannel(0) : nullptr)
    for (size_t c = 0; c < channel->GetCurveCount(); ++c) {
      const FCDAnimationCurve* curve = channel->GetCurve(c);
      if (curve == nullptr) continue;
      for (size_t k = 0; k < curve->GetKeyCount(); ++k) {
        const float t = curve->GetKey(k)->input;
        if (!std::isfinite(t)) continue;
        found = true;
        largest = std::max(largest, t);
        smallest = std::min(smallest, t);
      }
    }
  // Nested animations count also under an animation with channels of its own: otherwise their keys past
  // the parent's range would be cut off the clip.
  for (size_t i = 0; i < animation->GetChildrenCount(); ++i)
    AddTimeRange(animation->GetChild(i), smallest, largest, found);
}

// The keys of one user channel: at start, at each curve key strictly between start and end (from key
// `first`), with a sample one frame before a key that follows a STEP key, then at end.
void AppendChannelKeys(const FCDAnimationCurve& curve, size_t first, float start, float end, float frame,
                       std::vector<AnimKey>& keys) {
  // Key times are stored relative to start, while the value is evaluated at the absolute time.
  const auto add = [&](float t) { keys.push_back({t - start, curve.Evaluate(t), 0.0f, 0.0f, 0.0f}); };
  add(start);
  const size_t n = curve.GetKeyCount();
  for (size_t k = first; k < n; ++k) {
    const float t = curve.GetKey(k)->input;
    // Start and end are added separately, so keys on or outside them are skipped. A NaN key time
    // also fails this test.
    if (!(t > start && t < end)) continue;
    // A STEP key holds its value until the next key, so a sample one frame earlier keeps the jump
    // sharp. For example, a STEP key at 1.0 followed by a key at 2.0 at 30 fps adds samples at
    // about 1.967 and 2.0.
    if (k > 0 && curve.GetKey(k - 1)->interpolation == FUDaeInterpolation::STEP) add(t - frame);
    add(t);
  }
  // If the second-to-last key is STEP, the value is also held until one frame before end.
  if (n >= 2 && curve.GetKey(n - 2)->interpolation == FUDaeInterpolation::STEP) add(end - frame);
  add(end);
}

// Node indices by joint name hash, the later node of one hash winning: a sorted list of (hash, index) pairs,
// each one word (the hash above the index).
class NodeIndexByHash {
 public:
  // The hash goes in the high word, so sorting orders entries by hash and then by index. Seal must
  // run before Find or Repeats.
  void Add(uint32_t hash, uint32_t index) { entries_.push_back(uint64_t{hash} << 32 | index); }
  void Seal() { std::sort(entries_.begin(), entries_.end()); }
  // The index of the last node added with hash, or -1.
  int64_t Find(uint32_t hash) const {
    // The search bound is the largest word possible for this hash, so the entry just before it has
    // the highest index for the hash. For example, with (7,2), (7,5) and (9,1), Find(7) gives 5
    // and Find(8) gives -1.
    const auto it = std::upper_bound(entries_.begin(), entries_.end(), uint64_t{hash} << 32 | UINT32_MAX);
    return it != entries_.begin() && (*(it - 1) >> 32) == hash ? int64_t{static_cast<uint32_t>(*(it - 1))}
                                                               : -1;
  }
  // The indices, ascending, whose hash a smaller index has too.
  std::vector<uint32_t> Repeats() const {
    // After sorting, equal hashes sit next to each other, and every entry but the first of each
    // run is reported. For example, one hash on nodes 0, 3 and 4 reports 3 and 4.
    std::vector<uint32_t> repeats;
    for (size_t p = 1; p < entries_.size(); ++p)
      if ((entries_[p] >> 32) == (entries_[p - 1] >> 32))
        repeats.push_back(static_cast<uint32_t>(entries_[p]));
    std::sort(repeats.begin(), repeats.end());
    return repeats;
  }

 private:
  std::vector<uint64_t> entries_;
};

}  // namespace

float DocumentFrameRate(const FCDocument* document) {
  const float rate = document != nullptr ? document->GetFrameRate() : 0.0f;
  // Falls back to 30 when there is no document or the rate is zero, negative or not finite.
  return std::isfinite(rate) && rate > 0.0f ? rate : 30.0f;
}

// Uses only the first curve of each value slot. It collects every finite key time plus hold
// samples, sorts them, and drops each time closer than kSampleTimeTolerance to the last kept time.
std::vector<float> MergeSampleTimes(std::span<FCDAnimated* const> animated, float frame_rate) {
  // frame_rate must be positive; DocumentFrameRate guarantees this.
  const float frame = 1.0f / frame_rate;
  std::vector<float> times;
  for (const FCDAnimated* value : animated) {
    if (value == nullptr) continue;
    for (const std::vector<FCDAnimationCurve*>& curves : value->GetCurves()) {
      if (curves.empty() || curves.front() == nullptr) continue;
      const FCDAnimationCurve& curve = *curves.front();
      for (size_t k = 0; k < curve.GetKeyCount(); ++k) {
        const float t = curve.GetKey(k)->input;
        if (!std::isfinite(t)) continue;
        // The hold goes in also when an earlier curve already put t in the list: otherwise a STEP curve
        // sharing its key times with a LINEAR one would be interpolated between its keys.
        if (k > 0) {
          const FCDAnimationKey& previous = *curve.GetKey(k - 1);
          const float held = t - frame;
          // When two keys are less than a frame apart, the hold would fall before the previous
          // key, so it is left out.
          if (previous.interpolation == FUDaeInterpolation::STEP && held > previous.input)
            times.push_back(held);
        }
        times.push_back(t);
      }
    }
  }
  std::sort(times.begin(), times.end());
  size_t kept = 0;
  for (size_t i = 0; i < times.size(); ++i)
    if (kept == 0 || !(times[i] - times[kept - 1] < kSampleTimeTolerance)) times[kept++] = times[i];
  times.resize(kept);
  return times;
}

// Adds evenly spaced samples inside any non-STEP angle interval that turns 180 degrees or more.
// For example, a 400-degree turn gives floor(2.22) + 1 = 3 steps of about 133 degrees each, adding
// samples at 1/3 and 2/3 of the interval.
void AddTurnSamples(std::span<FCDAnimated* const> animated, std::vector<float>& times) {
  const size_t before = times.size();
  for (const FCDAnimated* value : animated) {
    if (value == nullptr) continue;
    // The angle among the value's own qualifiers (a translation's table names ".ANGLE" past its three
    // values), compared without measuring the text each time.
    int angle = -1;
    // Stops at the first ".ANGLE" qualifier.
    for (size_t i = 0; i < value->GetValueCount() && angle < 0; ++i)
      if (std::string_view(value->GetQualifier(i)) == ".ANGLE") angle = static_cast<int>(i);
    if (angle < 0) continue;
    const std::vector<FCDAnimationCurve*>& curves = value->GetCurves()[static_cast<size_t>(angle)];
    if (curves.empty() || curves.front() == nullptr) continue;
    const FCDAnimationCurve& curve = *curves.front();
    for (size_t k = 1; k < curve.GetKeyCount(); ++k) {
      const FCDAnimationKey& a = *curve.GetKey(k - 1);
      const FCDAnimationKey& b = *curve.GetKey(k);
      const double span = static_cast<double>(b.input) - a.input;
      const double turn = std::fabs(static_cast<double>(b.output) - a.output);
      if (a.interpolation == FUDaeInterpolation::STEP || !(turn >= 180.0) || !std::isfinite(turn)
          || !(span > 0.0) || !std::isfinite(span))
        continue;
      // Samples closer than the merge tolerance would be one sample: there is no use in more.
      const double steps = std::fmin(std::floor(turn / 180.0) + 1.0, std::ceil(span / kSampleTimeTolerance));
      for (double i = 1.0; i < steps; i += 1.0)
        times.push_back(static_cast<float>(a.input + span * i / steps));
    }
  }
  // When nothing was added, the list is still sorted and merged from MergeSampleTimes.
  if (times.size() == before) return;
  std::sort(times.begin(), times.end());
  size_t kept = 0;
  for (size_t i = 0; i < times.size(); ++i)
    if (kept == 0 || !(times[i] - times[kept - 1] < kSampleTimeTolerance)) times[kept++] = times[i];
  times.resize(kept);
}

// Returns whether any animation had a finite key time. On false the outputs keep the starting
// values set here.
bool GetAnimationTimeRange(FCDocument* document, float& smallest, float& largest) {
  smallest = FLT_MAX;
  largest = FLT_MIN;
  bool found = false;
  if (document == nullptr) return false;
  FCDLibrary<FCDAnimation>* animations = document->GetAnimationLibrary();
  for (size_t a = 0; a < animations->GetEntityCount(); ++a)
    AddTimeRange(animations->GetEntity(a), smallest, largest, found);
  return found;
}

// Matches a user channel when its node hash equals the morph controller's name hash and its
// channel hash equals the target geometry's name hash. A later match overwrites an earlier one,
// and only channels that fit in both target and morphs are checked.
void FindMorphWeightAnimations(FCDocument* document, const EditableSkeleton& target,
                               std::vector<FCDAnimated*>& morphs) {
  if (document == nullptr) return;
  FCDLibrary<FCDController>* controllers = document->GetControllerLibrary();
  const size_t channels = std::min<size_t>(target.userChannels.size(), morphs.size());
  for (size_t c = 0; c < controllers->GetEntityCount(); ++c) {
    const FCDController* controller = controllers->GetEntity(c);
    const FCDMorphController* morph = controller != nullptr ? controller->GetMorphController() : nullptr;
    if (morph == nullptr) continue;
    const uint32_t a = NameHash(controller->GetName().c_str());
    for (size_t t = 0; t < morph->GetTargetCount(); ++t) {
      FCDMorphTarget* morph_target = morph->GetTarget(t);
      if (morph_target == nullptr || morph_target->GetGeometry() == nullptr) continue;
      const uint32_t b = NameHash(morph_target->GetGeometry()->GetName().c_str());
      for (size_t j = 0; j < channels; ++j)
        if (target.userChannels[j].nodeNameHash == a && target.userChannels[j].channelNameHash == b)
          morphs[j] = morph_target->GetAnimated();
    }
  }
}

void FillUserChannelTracks(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                           std::vector<UserChannelTrack>& tracks, float start, float end,
                           std::span<const UserChannelParameter> parameters) {
  if (document == nullptr) return;
  const float frame = 1.0f / DocumentFrameRate(document);
  // Light and camera tracks are taken by position: the counter follows the channels as the walk found
  // them when the skeleton was built.
  size_t counter = 0;
  // Material curves are matched by hash to an existing track. Light and camera curves fill tracks
  // in walk order.
  ForEachUserChannelCurve(document, nodes, parameters, [&](const UserChannelCurve& found) {
    if (found.material) {
      UserChannelTrack* track = nullptr;
      for (UserChannelTrack& candidate : tracks)
        if (candidate.nodeNameHash == found.node_hash && candidate.channelNameHash == found.channel_hash)
          track = &candidate;
      if (track == nullptr) return false;
      if (found.curve == nullptr) return true;
      track->weight = 1.0f;
      // Material curves skip their first key when adding the keys between start and end; start
      // itself is still sampled.
      AppendChannelKeys(*found.curve, 1, start, end, frame, track->keys);
      // Material curves advance the counter too, so each one shifts the slot that later light and
      // camera curves take.
      ++counter;
      return true;
    }
    // A curve past the last track, or a missing curve, takes no slot.
    if (counter >= tracks.size() || found.curve == nullptr) return true;
    UserChannelTrack& track = tracks[counter];
    track.nodeNameHash = found.node_hash;
    track.channelNameHash = found.channel_hash;
    track.weight = 1.0f;
    AppendChannelKeys(*found.curve, 0, start, end, frame, track.keys);
    ++counter;
    return true;
  });
}

bool BuildAnimation(ColladaLoadContext& context, EditableAnimation* out, const EditableSkeleton& target,
                    const EditableSkeleton& source, bool compute_period,
                    std::span<const UserChannelParameter> parameters) {
  if (out == nullptr) return false;
  FCDocument* document = context.document.get();
  const std::vector<FCDSceneNode*>& nodes = context.nodes;
  const size_t num_joints = std::min<size_t>(target.numJoints, target.jointNameHashes.size());
  const size_t num_channels = std::min<size_t>(target.numUserChannels, target.userChannels.size());
  std::vector<JointTrack> joint_tracks(num_joints);
  std::vector<UserChannelTrack> channel_tracks(num_channels);

  NodeIndexByHash lookup;
  // Pairs only as many source joints as have both a hash and a node. The cap keeps each index
  // within the entry's low word.
  const size_t paired = std::min({static_cast<size_t>(source.numJoints), source.jointNameHashes.size(),
                                  nodes.size(), size_t{UINT32_MAX}});
  for (size_t i = 0; i < paired; ++i) lookup.Add(source.jointNameHashes[i], static_cast<uint32_t>(i));
  lookup.Seal();
  const std::vector<uint32_t> repeats = lookup.Repeats();
  for (const uint32_t i : repeats) {
    std::printf("Warning: multiple joints with the same name hash (%u)\n", source.jointNameHashes[i]);
    std::fflush(stdout);
  }

  // The node index of each target joint, or -1. A joint of the source itself, with no hash repeated, is
  // its own node.
  const size_t own = &target == &source && repeats.empty() ? paired : 0;
  std::vector<int64_t> joint_nodes(num_joints, -1);
  for (size_t j = 0; j < num_joints; ++j)
    joint_nodes[j] = j < own ? static_cast<int64_t>(j) : lookup.Find(target.jointNameHashes[j]);

  std::vector<FCDAnimated*> morphs(num_channels, nullptr);
  FindMorphWeightAnimations(document, target, morphs);

  std::vector<FCDAnimated*> animated;
  // Only a starting size, since one node can add several animated values.
  animated.reserve(num_joints);
  for (const int64_t at : joint_nodes)
    if (at >= 0) CollectAnimatedTransforms(nodes[static_cast<size_t>(at)], animated);
  for (FCDAnimated* morph : morphs)
    if (morph != nullptr) animated.push_back(morph);

  const float frame_rate = DocumentFrameRate(document);
  std::vector<float> times = MergeSampleTimes(animated, frame_rate);
  // Turn samples are added after merging so that they are merged with the key times as well.
  AddTurnSamples(animated, times);

  float range_min = 0.0f, range_max = 0.0f;
  const bool range_found = GetAnimationTimeRange(document, range_min, range_max);

  float period = 1.0f / frame_rate;
  // The computed period is kept only if it is finite and positive; otherwise one frame is used.
  if (compute_period) period = ComputeKeyPeriod(times, 1.0 / static_cast<double>(frame_rate));
  if (!std::isfinite(period) || !(period > 0.0f)) period = 1.0f / frame_rate;

  float start = 0.0f, end = 0.0f;
  // The clip runs from the first to the last sample time, with its end extended to the document's
  // range end. With no samples it uses the whole document range, or 0 to 0 if there is none.
  if (times.empty()) {
    if (range_found) start = range_min, end = range_max;
  } else {
    start = times.front();
    end = times.back();
    if (range_found && range_max > end) end = range_max;
  }

  // The skeleton built from these nodes left each node's time-0 sample in the sampler: a node whose values
  // at the first sample time are those of time 0 is not made again.
  NodeJointSampler& sampler = context.jointSampler;
  // Resets the sampler when it is not already sampling these nodes.
  if (!sampler.Samples(nodes)) sampler.Reset(nodes);
  for (size_t i = 0; i < num_joints; ++i) {
    JointTrack& track = joint_tracks[i];
    track.jointNameHash = target.jointNameHashes[i];
    if (joint_nodes[i] < 0) continue;
    const size_t node = static_cast<size_t>(joint_nodes[i]);
    track.weight = 1.0f;
    track.rotationKeys.reserve(times.size());
    track.translationKeys.reserve(times.size());
    track.scaleKeys.reserve(times.size());
    for (const float t : times) {
      Joint joint = sampler.Sample(node, t);
      const float* q = joint.rotation.P();
      // A rotation with any non-finite component is replaced by a default-constructed Quat.
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) || !std::isfinite(q[3]))
        joint.rotation = Quat();
      const float key_time = t - start;
      if (key_time < 0.0f) continue;
      track.rotationKeys.push_back({key_time, q[0], q[1], q[2], q[3]});
      track.translationKeys.push_back(
          {key_time, joint.translation[0], joint.translation[1], joint.translation[2], 0.0f});
      track.scaleKeys.push_back({key_time, joint.scale[0], joint.scale[1], joint.scale[2], 1.0f});
    }
  }

  for (size_t i = 0; i < num_channels; ++i) {
    UserChannelTrack& track = channel_tracks[i];
    track.nodeNameHash = target.userChannels[i].nodeNameHash;
    track.channelNameHash = target.userChannels[i].channelNameHash;
    if (morphs[i] == nullptr) continue;
    // A morph weight must have exactly one value. Otherwise the build fails before out is written,
    // so out is left as it was.
    if (morphs[i]->GetValueCount() != 1) {
      EngineLog("\n");
      return false;
    }
    track.weight = 1.0f;
    track.keys.reserve(times.size());
    for (const float t : times) {
      // Evaluate updates the animated value in place, and GetValue(0) then reads the result.
      morphs[i]->Evaluate(t);
      track.keys.push_back({t - start, *morphs[i]->GetValue(0), 0.0f, 0.0f, 0.0f});
    }
  }

  // User-channel curve keys are appended after any morph keys already in the tracks.
  FillUserChannelTracks(document, nodes, channel_tracks, start, end, parameters);

  const float duration = end - start;
  // Adding 0.5 before ceil counts both ends. For example, a duration of 1.0 at a period of 1/30
  // gives ceil(30.5) = 31 frames.
  const float frames = duration / period + 0.5f;
  const double count = std::ceil(static_cast<double>(frames));
  out->dirty = 1;
  out->startTime = 0.0f;
  out->endTime = duration;
  out->period = period;
  // A count that is not finite or does not fit in int32 becomes 0.
  out->numFrames = std::isfinite(count) && count < 2147483647.0 ? static_cast<int32_t>(count) : 0;
  out->jointTracks = std::move(joint_tracks);
  out->userChannelTracks = std::move(channel_tracks);
  return true;
}

// Finds the first joint name that occurs in the first node's name, using its last occurrence, and
// removes the text before it from every node that starts with that text. For example, node
// "rig_Hips" with joint "Hips" turns "rig_Spine" into "Spine". Returns false if no joint name is
// found, and true without renaming if there is no prefix.
bool StripNodeNamePrefix(const std::vector<FCDSceneNode*>& nodes,
                         const std::vector<std::string>& joint_names) {
  if (joint_names.empty() || nodes.empty() || nodes.front() == nullptr) return false;
  const std::string& first = nodes.front()->GetName();
  size_t at = std::string::npos;
  for (const std::string& joint : joint_names) {
    // An empty name is skipped, since rfind would find it at the end of any name.
    if (joint.empty() || joint.size() > first.size()) continue;
    at = first.rfind(joint);
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) return false;
  if (at == 0) return true;
  const std::string prefix = first.substr(0, at);
  for (FCDSceneNode* node : nodes)
    if (node != nullptr && node->GetName().starts_with(prefix))
      node->SetName(node->GetName().substr(prefix.size()));
  return true;
}

}  // namespace tarvi
