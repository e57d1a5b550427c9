// Additive animation: key tracks made relative to a reference animation's sampled values.
#include "animation/additive_animation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "animation/key_sampling.h"

namespace tarvi {
namespace {

using KeyValue = std::array<float, 4>;

// Word offsets of the parts of a Joint's 12 floats: rotation x y z w, translation x y z and its fourth
// word, scale x y z w.
constexpr std::size_t kJointRotationWord = 0;
constexpr std::size_t kJointTranslationWord = 4;
constexpr std::size_t kJointScaleWord = 8;

KeyValue Value(const AnimKey& key) {
  return {key.x, key.y, key.z, key.w};
}

void Store(AnimKey& key, const KeyValue& value) {
  key.x = value[0];
  key.y = value[1];
  key.z = value[2];
  key.w = value[3];
}

bool AllFinite(const KeyValue& value) {
  return std::all_of(value.begin(), value.end(), [](float word) { return std::isfinite(word); });
}

// The word an additive layer holds where the true one is not finite: it leaves the reference as it is.
void ReplaceNonFinite(KeyValue& value, float neutral) {
  for (float& word : value) {
    if (!std::isfinite(word)) word = neutral;
  }
}

KeyValue IdentityRotation() {
  return {0.0f, 0.0f, 0.0f, 1.0f};
}

// conj(ref) * key, the rotation that takes ref to key when layered as ref * result.
KeyValue RelativeRotation(const KeyValue& ref, const KeyValue& key) {
  const float rx = ref[0], ry = ref[1], rz = ref[2], rw = ref[3];
  const float kx = key[0], ky = key[1], kz = key[2], kw = key[3];
  KeyValue result{rw * kx - rx * kw - ry * kz + rz * ky, rw * ky - ry * kw - rz * kx + rx * kz,
                  rw * kz - rz * kw - rx * ky + ry * kx, rw * kw + rx * kx + ry * ky + rz * kz};
  // A quaternion with one word replaced is no rotation: a non-finite product becomes the identity whole.
  if (!AllFinite(result)) result = IdentityRotation();
  return result;
}

// key - ref, all four words: translations (with their fourth word) and user channels.
KeyValue RelativeOffset(const KeyValue& ref, const KeyValue& key) {
  KeyValue result;
  for (std::size_t i = 0; i < 4; ++i) result[i] = key[i] - ref[i];
  ReplaceNonFinite(result, 0.0f);
  return result;
}

// key * (1 / ref) per word. Against a zero reference word no factor reproduces the key (ref * anything is
// 0), so the word becomes the unit scale, which leaves the reference as it is; the same holds for a
// reference so small that the factor overflows.
KeyValue RelativeScale(const KeyValue& ref, const KeyValue& key) {
  KeyValue result;
  for (std::size_t i = 0; i < 4; ++i) result[i] = key[i] * (1.0f / ref[i]);
  ReplaceNonFinite(result, 1.0f);
  return result;
}

// Where the reference values of one channel come from: the reference track's keys, or, when it has none,
// one fixed value (a base-pose entry, or zero for user channels).
struct ReferenceSource {
  std::span<const AnimKey> keys;
  KeyValue fixed;
};

class ReferenceSampler {
 public:
  ReferenceSampler(const EditableAnimation& reference, int flag) : reference_(reference), flag_(flag) {}

  // Replaces every key of keys by fn(reference value, key value). False when sampling failed.
  template <typename Fn>
  bool Apply(std::vector<AnimKey>& keys, const ReferenceSource& source, bool spherical, Fn fn) const {
    for (AnimKey& key : keys) {
      KeyValue ref = source.fixed;
      if (!source.keys.empty()) {
        // Flag 0: keys past the reference's end are relative to its last pose; else to its first pose.
        const float time = flag_ == 0 ? std::min(key.time, reference_.endTime) : 0.0f;
        if (!SampleTrack(ref, source.keys, time, reference_.period, spherical)) return false;
      }
      Store(key, fn(ref, Value(key)));
    }
    return true;
  }

 private:
  const EditableAnimation& reference_;
  int flag_;
};

ReferenceSource JointSource(const std::vector<AnimKey>& keys, const Joint& base, std::size_t word) {
  const float* p = base.P() + word;
  return {keys, KeyValue{p[0], p[1], p[2], p[3]}};
}

void SanitiseUnmatched(std::vector<AnimKey>& keys, float neutral) {
  for (AnimKey& key : keys) {
    KeyValue value = Value(key);
    ReplaceNonFinite(value, neutral);
    Store(key, value);
  }
}

void SanitiseUnmatchedRotations(std::vector<AnimKey>& keys) {
  for (AnimKey& key : keys) {
    if (!AllFinite(Value(key))) Store(key, IdentityRotation());
  }
}

uint64_t ChannelKey(uint32_t node_hash, uint32_t channel_hash) {
  return (uint64_t{node_hash} << 32) | channel_hash;
}

}  // namespace

bool MakeAdditiveAnimation(EditableAnimation& out, const EditableAnimation& reference,
                           const EditableAnimation& input, const EditableSkeleton& skeleton, int flag) {
  // Built apart so that `out` may alias `input` or `reference`.
  EditableAnimation result = input;
  const ReferenceSampler sampler(reference, flag);

  // The first reference track of each hash wins, as a front-to-back search would find it.
  std::unordered_map<uint32_t, const JointTrack*> joint_tracks;
  joint_tracks.reserve(reference.jointTracks.size());
  for (const JointTrack& track : reference.jointTracks) joint_tracks.emplace(track.jointNameHash, &track);

  const Joint identity;
  for (std::size_t j = 0; j < result.jointTracks.size(); ++j) {
    JointTrack& track = result.jointTracks[j];
    const auto found = joint_tracks.find(track.jointNameHash);
    if (found == joint_tracks.end()) {
      track.weight = 0.0f;
      SanitiseUnmatchedRotations(track.rotationKeys);
      SanitiseUnmatched(track.translationKeys, 0.0f);
      SanitiseUnmatched(track.scaleKeys, 1.0f);
      continue;
    }
    const JointTrack& ref = *found->second;
    // Tracks follow the skeleton's joint order; a skeleton without entry j falls back to the identity.
    const Joint& base = j < skeleton.basePose.size() ? skeleton.basePose[j] : identity;
    if (!sampler.Apply(track.rotationKeys, JointSource(ref.rotationKeys, base, kJointRotationWord), true,
                       RelativeRotation)
        || !sampler.Apply(track.translationKeys,
                          JointSource(ref.translationKeys, base, kJointTranslationWord), false,
                          RelativeOffset)
        || !sampler.Apply(track.scaleKeys, JointSource(ref.scaleKeys, base, kJointScaleWord), false,
                          RelativeScale)) {
      return false;
    }
  }

  std::unordered_map<uint64_t, const UserChannelTrack*> channel_tracks;
  channel_tracks.reserve(reference.userChannelTracks.size());
  for (const UserChannelTrack& track : reference.userChannelTracks) {
    channel_tracks.emplace(ChannelKey(track.nodeNameHash, track.channelNameHash), &track);
  }
  for (UserChannelTrack& track : result.userChannelTracks) {
    const auto found = channel_tracks.find(ChannelKey(track.nodeNameHash, track.channelNameHash));
    if (found == channel_tracks.end()) {
      track.weight = 0.0f;
      SanitiseUnmatched(track.keys, 0.0f);
      continue;
    }
    const ReferenceSource source{found->second->keys, KeyValue{0.0f, 0.0f, 0.0f, 0.0f}};
    if (!sampler.Apply(track.keys, source, false, RelativeOffset)) return false;
  }

  out = std::move(result);
  return true;
}

}  // namespace tarvi
