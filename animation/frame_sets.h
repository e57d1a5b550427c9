// Frame sets: the runs of consecutive frames an animation block stores together, each fetched by the
// evaluator in one transfer of at most kFrameSetTransferLimit bytes with the next set's initial pose.
// BuildFrameSets cuts a cleaned animation's frames into them; the compiler writes the records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "animation/channel_packing.h"
#include "animation/editable_animation.h"

namespace tarvi {

struct CompressionSettings;

// The keys of one channel of a joint track: kind 0 rotation, 1 translation, 2 scale.
const std::vector<AnimKey>& JointChannelKeys(const JointTrack& track, int kind);

// One joint track's part of a frame set. Initial values are filled for animated channels only; key flags
// hold one byte per intra frame (1 when that frame claims a key of the channel) for every channel.
struct JointFrameData {
  float initialRotation[4] = {0, 0, 0, 0};
  float initialTranslation[4] = {0, 0, 0, 0};
  float initialScale[4] = {0, 0, 0, 0};
  uint32_t firstKey[3] = {0, 0, 0};       // R, T, S: first key an intra frame claims
  uint32_t intraKeyCount[3] = {0, 0, 0};  // R, T, S: keys the intra frames claim
  std::vector<uint8_t> keyFlags[3];       // R, T, S
};

// One user-channel track's part of a frame set.
struct UserChannelFrameData {
  float initialValue = 0.0f;
  uint32_t firstKey = 0;
  uint32_t intraKeyCount = 0;
  std::vector<uint8_t> keyFlags;
};

struct FrameSetRecord {
  uint32_t startFrame = 0;                            // the frame of the initial pose
  uint32_t intraFrameCount = 0;                       // frames after the first, 0 to kMaxIntraFrames
  std::vector<JointFrameData> jointData;              // one per joint track
  std::vector<UserChannelFrameData> userChannelData;  // one per user-channel track
};

// The packing formats the size estimate reads: the shared constant packing and the per-track packings of each
// kind (used only for kinds the settings bit-pack; a track beyond its kind's list counts at the unpacked
// width: 48 bits per rotation, 96 per translation or scale, 32 per user value).
struct FrameSetPackings {
  ChannelPackingSpec constant[4];  // R, T, S, U
  std::vector<ChannelPackingSpec> rotation, translation, scale, user;
};

// Channel counts of the set being estimated: constant and animated, each R, T, S, U.
struct FrameSetChannelCounts {
  uint32_t constant[4] = {0, 0, 0, 0};
  uint32_t animated[4] = {0, 0, 0, 0};
};

// The time of frame `frame`: frame x period as a float product.
float FrameTime(uint32_t frame, float period);
// Whether the frame at `frameTime` claims a key at `keyTime`: |keyTime - frameTime| < period / 2 (a key
// exactly half a period away is not claimed).
bool FrameClaimsKey(float keyTime, float frameTime, float period);

// Cuts the frames of `animation` (the compiler's cleaned copy) into sets whose estimated transfer stays
// within `limit` bytes. False, after a line through EngineLog naming the limit, when a set cannot hold even
// its first frame; *out is then unchanged.
bool BuildFrameSets(std::vector<FrameSetRecord>* out, const EditableAnimation& animation, uint32_t limit,
                    const CompressionSettings& settings, const FrameSetPackings& packings);

// The channel counts of `animation`: tracks with one key (constant) and with more (animated), per kind.
FrameSetChannelCounts CountChannels(const EditableAnimation& animation);

// The header up to the frame-set transfer entries (index tables, constant data, packing words), in bytes.
uint64_t EstimateHeaderBytes(const FrameSetChannelCounts& counts, const CompressionSettings& settings,
                             const FrameSetPackings& packings);

// What BuildFrameSets will at least need, from the frame count and the channels alone: the transfer of a
// set that holds only its initial pose, the fewest sets the frames fit (each holding as many intra frames
// as fit the limit when none claims a key), and the header those sets' entries give. Allocates nothing
// per frame or set.
struct FrameSetBound {
  uint32_t initialPoseTransfer = 0;
  uint64_t sets = 0;
  uint64_t headerBytes = 0;
};
FrameSetBound EstimateFrameSetBound(const EditableAnimation& animation, uint32_t limit,
                                    const CompressionSettings& settings, const FrameSetPackings& packings);

// The estimated transfer size in bytes of `set` (its intra frames and intra key counts as built so far).
uint32_t EstimateFrameSetSize(const EditableAnimation& animation, const FrameSetRecord& set,
                              const FrameSetChannelCounts& counts, const CompressionSettings& settings,
                              const FrameSetPackings& packings);

}  // namespace tarvi
