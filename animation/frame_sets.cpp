// Frame sets: the frame walk that claims each animated channel's keys frame by frame, samples the initial
// pose of every set, and closes a set when its estimated transfer would pass the limit.
#include "animation/frame_sets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "animation/key_sampling.h"
#include "base/engine_log.h"

namespace tarvi {
namespace {

constexpr int kRotation = 0;
constexpr int kTranslation = 1;
constexpr int kScale = 2;
constexpr int kUser = 3;

// Bits a value of each kind takes when the kind is not bit-packed: a smallest-three quaternion, three raw
// floats (translation, scale), one raw float (user).
constexpr uint64_t kUnpackedBits[4] = {48, 96, 96, 32};

bool KindPacked(const CompressionSettings& settings, int kind) {
  const CompressionType types[4] = {settings.rotationType, settings.translationType, settings.scaleType,
                                    settings.userChannelType};
  return types[kind] == COMPRESSION_TYPE_BITPACKED;
}

const std::vector<ChannelPackingSpec>& PackingList(const FrameSetPackings& packings, int kind) {
  if (kind == kRotation) return packings.rotation;
  if (kind == kTranslation) return packings.translation;
  if (kind == kScale) return packings.scale;
  return packings.user;
}

// Bits of one stored value of track `index`'s channel of `kind`.
uint64_t AnimatedWidth(const CompressionSettings& settings, const FrameSetPackings& packings, int kind,
                       std::size_t index) {
  const std::vector<ChannelPackingSpec>& list = PackingList(packings, kind);
  if (KindPacked(settings, kind) && index < list.size()) return list[index].TotalBits();
  return kUnpackedBits[kind];
}

uint64_t ConstantWidth(const CompressionSettings& settings, const FrameSetPackings& packings, int kind) {
  return KindPacked(settings, kind) ? packings.constant[kind].TotalBits() : kUnpackedBits[kind];
}

uint64_t Bytes(uint64_t bits) {
  return (bits + 7) / 8;
}

uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

std::array<float, 4> Value(const AnimKey& key) {
  return {key.x, key.y, key.z, key.w};
}

// The value of an animated channel at a set's first frame (time u), advancing *cursor past a key that
// frame claims. Before any claimed key the first key's value; past the last the last key's value; between
// keys cursor - 1 and cursor the interpolation at u, a rotation scaled to unit length (both encodings
// rebuild a dropped component as if it were).
std::array<float, 4> InitialValue(const std::vector<AnimKey>& keys, uint32_t* cursor, float u, float period,
                                  bool spherical) {
  const std::size_t k = *cursor;
  if (k < keys.size() && FrameClaimsKey(keys[k].time, u, period)) {
    ++*cursor;
    return Value(keys[k]);
  }
  if (k == 0) return Value(keys.front());
  if (k >= keys.size()) return Value(keys.back());
  const std::array<float, 4> a = Value(keys[k - 1]);
  const std::array<float, 4> b = Value(keys[k]);
  const float fraction = (u - keys[k - 1].time) / (keys[k].time - keys[k - 1].time);
  std::array<float, 4> out{};
  if (spherical) {
    SlerpKeyValue(out, a, b, fraction);
    NormalizeRotation(out);
  } else {
    LerpKeyValue(out, a, b, fraction);
  }
  return out;
}

// One intra frame (time t) of a channel: claims the key at the cursor when the frame lies on it.
void ClaimFrame(const std::vector<AnimKey>& keys, uint32_t* cursor, uint32_t* intraKeyCount,
                std::vector<uint8_t>* flags, float t, float period) {
  const bool claim =
      keys.size() > 1 && *cursor < keys.size() && FrameClaimsKey(keys[*cursor].time, t, period);
  flags->push_back(claim ? 1 : 0);
  if (claim) {
    ++*cursor;
    ++*intraKeyCount;
  }
}

// Takes the last intra frame back out of a channel.
void GiveBackFrame(uint32_t* cursor, uint32_t* intraKeyCount, std::vector<uint8_t>* flags) {
  if (flags->empty()) return;
  if (flags->back() != 0) {
    --*cursor;
    --*intraKeyCount;
  }
  flags->pop_back();
}

}  // namespace

float FrameTime(uint32_t frame, float period) {
  return static_cast<float>(frame) * period;
}

bool FrameClaimsKey(float keyTime, float frameTime, float period) {
  return std::fabs(keyTime - frameTime) < period * 0.5f;
}

uint64_t EstimateHeaderBytes(const FrameSetChannelCounts& counts, const CompressionSettings& settings,
                             const FrameSetPackings& packings) {
  const uint64_t a = counts.constant[kRotation], b = counts.constant[kTranslation];
  const uint64_t c = counts.constant[kScale], d = counts.constant[kUser];
  const uint64_t e = counts.animated[kRotation], f = counts.animated[kTranslation];
  const uint64_t g = counts.animated[kScale], h = counts.animated[kUser];
  uint64_t header = RoundUp(96
                                + 2
                                      * (RoundUp(a, 8) + RoundUp(b, 4) + RoundUp(c, 4) + RoundUp(d, 4)
                                         + RoundUp(e, 4) + RoundUp(f, 4) + RoundUp(g, 4) + RoundUp(h, 4)),
                            16);
  header = RoundUp(header + Bytes(a * ConstantWidth(settings, packings, kRotation)), 16);
  header = RoundUp(header + Bytes(b * ConstantWidth(settings, packings, kTranslation)), 16);
  header = RoundUp(header + Bytes(c * ConstantWidth(settings, packings, kScale)), 16);
  header = RoundUp(header + Bytes(d * ConstantWidth(settings, packings, kUser)), 4);
  if (KindPacked(settings, kRotation)) header += 4 * (e + 1);
  if (KindPacked(settings, kTranslation)) header += 4 * (f + 1);
  if (KindPacked(settings, kScale)) header += 4 * (g + 1);
  if (KindPacked(settings, kUser)) header += 4 * (h + 1);
  return RoundUp(header, 16);
}

FrameSetChannelCounts CountChannels(const EditableAnimation& animation) {
  FrameSetChannelCounts counts;
  for (const JointTrack& track : animation.jointTracks) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      const std::size_t keys = JointChannelKeys(track, kind).size();
      if (keys == 1) ++counts.constant[kind];
      if (keys > 1) ++counts.animated[kind];
    }
  }
  for (const UserChannelTrack& track : animation.userChannelTracks) {
    if (track.keys.size() == 1) ++counts.constant[kUser];
    if (track.keys.size() > 1) ++counts.animated[kUser];
  }
  return counts;
}

FrameSetBound EstimateFrameSetBound(const EditableAnimation& animation, uint32_t limit,
                                    const CompressionSettings& settings, const FrameSetPackings& packings) {
  FrameSetBound bound;
  const FrameSetChannelCounts counts = CountChannels(animation);
  FrameSetRecord set;  // no joint data: no key claimed
  bound.initialPoseTransfer = EstimateFrameSetSize(animation, set, counts, settings, packings);
  // The most intra frames a set can hold when none of them claims a key.
  uint32_t intra = 0;
  for (set.intraFrameCount = 1; set.intraFrameCount <= kMaxIntraFrames; ++set.intraFrameCount) {
    if (EstimateFrameSetSize(animation, set, counts, settings, packings) > limit) break;
    intra = set.intraFrameCount;
  }
  // Every frame but the last lies in a set of at most intra + 1 frames; the last has a set of its own.
  const uint64_t frames = static_cast<uint64_t>(std::max<int32_t>(animation.numFrames, 0));
  bound.sets = frames == 0 ? 0 : 1 + (frames - 1 + intra) / (intra + 1);
  // The header through the transfer entries (8 bytes a set) and the frame-set table (4 a set).
  bound.headerBytes = RoundUp(
      RoundUp(EstimateHeaderBytes(counts, settings, packings) + 8 * bound.sets, 4) + 4 * bound.sets, 16);
  return bound;
}

uint32_t EstimateFrameSetSize(const EditableAnimation& animation, const FrameSetRecord& set,
                              const FrameSetChannelCounts& counts, const CompressionSettings& settings,
                              const FrameSetPackings& packings) {
  // Widths of the animated channels (s) and of the keys the intra frames claim (k), per kind.
  uint64_t s[4] = {0, 0, 0, 0};
  uint64_t k[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < animation.jointTracks.size(); ++j) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      if (JointChannelKeys(animation.jointTracks[j], kind).size() <= 1) continue;
      const uint64_t width = AnimatedWidth(settings, packings, kind, j);
      s[kind] += width;
      if (j < set.jointData.size()) k[kind] += width * set.jointData[j].intraKeyCount[kind];
    }
  }
  for (std::size_t u = 0; u < animation.userChannelTracks.size(); ++u) {
    if (animation.userChannelTracks[u].keys.size() <= 1) continue;
    const uint64_t width = AnimatedWidth(settings, packings, kUser, u);
    s[kUser] += width;
    if (u < set.userChannelData.size()) k[kUser] += width * set.userChannelData[u].intraKeyCount;
  }
  const uint64_t e = counts.animated[kRotation], f = counts.animated[kTranslation];
  const uint64_t g = counts.animated[kScale], h = counts.animated[kUser];
  const uint64_t n = set.intraFrameCount;

  // The header up to the DMA entries.
  const uint64_t header = EstimateHeaderBytes(counts, settings, packings);

  // The set: its header, the evaluator's alignment slack, initial pose, flags and intra keys.
  uint64_t size =
      RoundUp(header + 16 + 128 + Bytes(s[kRotation]) + Bytes(s[kTranslation]) + Bytes(s[kScale]), 4);
  size = RoundUp(size + Bytes(s[kUser]) + Bytes((e + f + g + h) * n) + Bytes(k[kRotation])
                     + Bytes(k[kTranslation]) + Bytes(k[kScale]),
                 4);
  size = RoundUp(size + Bytes(k[kUser]), 16);
  // The next set's header and initial pose, which the same transfer brings along.
  size = RoundUp(size + 16 + Bytes(s[kRotation]) + Bytes(s[kTranslation]) + Bytes(s[kScale]), 4);
  size = RoundUp(size + Bytes(s[kUser]), 16);
  return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

const std::vector<AnimKey>& JointChannelKeys(const JointTrack& track, int kind) {
  if (kind == kRotation) return track.rotationKeys;
  if (kind == kTranslation) return track.translationKeys;
  return track.scaleKeys;
}

bool BuildFrameSets(std::vector<FrameSetRecord>* out, const EditableAnimation& animation, uint32_t limit,
                    const CompressionSettings& settings, const FrameSetPackings& packings) {
  const std::size_t joints = animation.jointTracks.size();
  const std::size_t users = animation.userChannelTracks.size();
  const float period = animation.period;
  const int64_t frames = std::max<int32_t>(animation.numFrames, 0);

  const FrameSetChannelCounts counts = CountChannels(animation);

  // The index of the next key not yet claimed, per joint and kind and per user channel.
  std::vector<std::array<uint32_t, 3>> jointCursors(joints, {0, 0, 0});
  std::vector<uint32_t> userCursors(users, 0);
  std::vector<FrameSetRecord> sets;

  int64_t first = 0;
  while (first < frames) {
    FrameSetRecord set;
    set.startFrame = static_cast<uint32_t>(first);
    set.jointData.resize(joints);
    set.userChannelData.resize(users);

    const float u = FrameTime(set.startFrame, period);
    for (std::size_t j = 0; j < joints; ++j) {
      JointFrameData& data = set.jointData[j];
      float* initial[3] = {data.initialRotation, data.initialTranslation, data.initialScale};
      for (int kind = kRotation; kind <= kScale; ++kind) {
        const std::vector<AnimKey>& keys = JointChannelKeys(animation.jointTracks[j], kind);
        if (keys.size() > 1) {
          const std::array<float, 4> value =
              InitialValue(keys, &jointCursors[j][kind], u, period, kind == kRotation);
          std::copy(value.begin(), value.end(), initial[kind]);
        }
        data.firstKey[kind] = jointCursors[j][kind];
      }
    }
    for (std::size_t c = 0; c < users; ++c) {
      const std::vector<AnimKey>& keys = animation.userChannelTracks[c].keys;
      if (keys.size() > 1)
        set.userChannelData[c].initialValue = InitialValue(keys, &userCursors[c], u, period, false)[0];
      set.userChannelData[c].firstKey = userCursors[c];
    }

    uint32_t estimate = EstimateFrameSetSize(animation, set, counts, settings, packings);
    while (set.intraFrameCount < kMaxIntraFrames && first + 1 + set.intraFrameCount < frames - 1
           && estimate < limit) {
      const float t = FrameTime(static_cast<uint32_t>(first + 1 + set.intraFrameCount), period);
      for (std::size_t j = 0; j < joints; ++j) {
        JointFrameData& data = set.jointData[j];
        for (int kind = kRotation; kind <= kScale; ++kind) {
          ClaimFrame(JointChannelKeys(animation.jointTracks[j], kind), &jointCursors[j][kind],
                     &data.intraKeyCount[kind], &data.keyFlags[kind], t, period);
        }
      }
      for (std::size_t c = 0; c < users; ++c) {
        UserChannelFrameData& data = set.userChannelData[c];
        ClaimFrame(animation.userChannelTracks[c].keys, &userCursors[c], &data.intraKeyCount, &data.keyFlags,
                   t, period);
      }
      ++set.intraFrameCount;
      estimate = EstimateFrameSetSize(animation, set, counts, settings, packings);
    }

    if (estimate > limit) {
      if (set.intraFrameCount == 0) {
        EngineLog(
            "animation compiler: frame %u: a frame set holding only its initial pose (%u animated channels: "
            "%u rotations, %u translations, %u scales, %u user channels) takes %u bytes, more than the "
            "frame-set transfer limit of %u bytes\n",
            set.startFrame,
            counts.animated[kRotation] + counts.animated[kTranslation] + counts.animated[kScale]
                + counts.animated[kUser],
            counts.animated[kRotation], counts.animated[kTranslation], counts.animated[kScale],
            counts.animated[kUser], estimate, limit);
        return false;
      }
      for (std::size_t j = 0; j < joints; ++j) {
        JointFrameData& data = set.jointData[j];
        for (int kind = kRotation; kind <= kScale; ++kind) {
          GiveBackFrame(&jointCursors[j][kind], &data.intraKeyCount[kind], &data.keyFlags[kind]);
        }
      }
      for (std::size_t c = 0; c < users; ++c) {
        UserChannelFrameData& data = set.userChannelData[c];
        GiveBackFrame(&userCursors[c], &data.intraKeyCount, &data.keyFlags);
      }
      --set.intraFrameCount;
    }
    first += 1 + set.intraFrameCount;
    sets.push_back(std::move(set));
  }
  *out = std::move(sets);
  return true;
}

}  // namespace tarvi
