// The editable (offline) side of the animation library: a figure's skeleton as tools build it and its
// key-list animations, the records the loaders, the additive-animation maker and the animation compiler
// share. The runtime side plays compiled animation blocks instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/math_types.h"

namespace tarvi {

// An animated value of a figure outside its joints: a material parameter, or a light's or camera's attribute.
struct UserChannelInfo {
  uint32_t nodeNameHash;
  uint32_t channelNameHash;
  uint8_t flagsHigh;
  uint8_t flagsLow;
};
static_assert(sizeof(UserChannelInfo) == 12 && offsetof(UserChannelInfo, flagsHigh) == 8);

// The skeleton as tools build it: per joint, in joint order, its parent, base pose, scale-compensation bit,
// name hash and name; then the user channels.
struct EditableSkeleton {
  uint8_t dirty = 1;  // changed since the skeleton blob was last built
  uint32_t numJoints = 0;
  uint32_t numUserChannels = 0;
  std::vector<int32_t> parents;  // -1 = root
  std::vector<Joint> basePose;
  std::vector<bool> noScaleCompensation;  // set = the joint inherits its parent's scale
  std::vector<uint32_t> jointNameHashes;
  std::vector<UserChannelInfo> userChannels;
  std::vector<std::string> jointNames;
};

// One key of a track: a time and up to four values (a quaternion, a translation, a scale or one value).
struct AnimKey {
  float time;  // seconds from the animation start
  float x, y, z, w;
};
static_assert(sizeof(AnimKey) == 20 && offsetof(AnimKey, w) == 16);

// The rotation, translation and scale keys of one joint.
struct JointTrack {
  uint32_t jointNameHash = 0;  // tracks of two animations are matched on it
  float weight = 0.0f;         // 1.0 for a joint present in the source animation
  std::vector<AnimKey> rotationKeys;
  std::vector<AnimKey> translationKeys;
  std::vector<AnimKey> scaleKeys;  // an empty list means the base pose for that channel
};

// The keys of one user channel.
struct UserChannelTrack {
  uint32_t nodeNameHash = 0;
  uint32_t channelNameHash = 0;
  float weight = 0.0f;
  std::vector<AnimKey> keys;  // value in x
};

// A key-list animation: one joint track per skeleton joint and the user-channel tracks.
struct EditableAnimation {
  uint8_t dirty = 1;
  float startTime = 0.0f;  // seconds
  float endTime = 0.0f;    // seconds
  float period = 0.0f;     // seconds per frame
  int32_t numFrames = 0;
  std::vector<JointTrack> jointTracks;  // one per skeleton joint, in joint order
  std::vector<UserChannelTrack> userChannelTracks;
  int32_t nameIndex = -1;  // index of the name in the figure's animationNames when a loader set it
};

}  // namespace tarvi
