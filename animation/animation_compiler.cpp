// The animation compiler: input checks, key cleaning on copies of the inputs, the bit-packing searches,
// the frame sets, and the block writer that lays animation_block.h's sections out through a LabelWriter.
#include "animation/animation_compiler.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "animation/animation_block.h"
#include "animation/bit_stream_writer.h"
#include "animation/channel_packing.h"
#include "animation/key_period.h"
#include "animation/key_sampling.h"
#include "base/engine_log.h"

namespace tarvi {
namespace {

constexpr int kRotation = 0;
constexpr int kTranslation = 1;
constexpr int kScale = 2;
constexpr int kUser = 3;

constexpr const char* kKindNames[4] = {"rotation", "translation", "scale", "user"};
constexpr ChannelKind kChannelKinds[4] = {ChannelKind::kRotation, ChannelKind::kTranslation,
                                          ChannelKind::kScale, ChannelKind::kUser};
// The most entries a u16 index table can address: the pad value (the count) must itself fit.
constexpr std::size_t kMaxTracks = 65535;
constexpr int32_t kMaxFrames = 65535;

std::vector<AnimKey>& JointChannel(JointTrack& track, int kind) {
  return const_cast<std::vector<AnimKey>&>(JointChannelKeys(track, kind));
}

const std::vector<AnimKey>& JointChannel(const JointTrack& track, int kind) {
  return JointChannelKeys(track, kind);
}

CompressionType KindType(const CompressionSettings& settings, int kind) {
  const CompressionType types[4] = {settings.rotationType, settings.translationType, settings.scaleType,
                                    settings.userChannelType};
  return types[kind];
}

std::array<float, 4> Value(const AnimKey& key) {
  return {key.x, key.y, key.z, key.w};
}

// Scales q to unit length: the length in double precision, the reciprocal applied as a float. A zero
// length (or one whose reciprocal overflows a float) gives the identity rather than spreading NaN.
void NormalizeQuat(float* x, float* y, float* z, float* w) {
  const double length = std::sqrt(double{*x} * *x + double{*y} * *y + double{*z} * *z + double{*w} * *w);
  const auto reciprocal = static_cast<float>(1.0 / length);
  if (length == 0.0 || !std::isfinite(reciprocal)) {
    *x = *y = *z = 0.0f;
    *w = 1.0f;
    return;
  }
  *x *= reciprocal;
  *y *= reciprocal;
  *z *= reciprocal;
  *w *= reciprocal;
}

// ---- input checks ----

// The first fault of a key list (non-finite time or value, times not strictly increasing), logged with the
// track, kind and key it lies in.
bool CheckKeys(const std::vector<AnimKey>& keys, const char* trackKind, std::size_t track, const char* kind) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const AnimKey& key = keys[k];
    if (!std::isfinite(key.time)) {
      EngineLog("animation compiler: %s track %zu, %s key %zu: time %g is not finite\n", trackKind, track,
                kind, k, static_cast<double>(key.time));
      return false;
    }
    if (!std::isfinite(key.x) || !std::isfinite(key.y) || !std::isfinite(key.z) || !std::isfinite(key.w)) {
      EngineLog("animation compiler: %s track %zu, %s key %zu: value (%g, %g, %g, %g) is not finite\n",
                trackKind, track, kind, k, static_cast<double>(key.x), static_cast<double>(key.y),
                static_cast<double>(key.z), static_cast<double>(key.w));
      return false;
    }
    if (k > 0 && !(key.time > keys[k - 1].time)) {
      EngineLog(
          "animation compiler: %s track %zu, %s key %zu: time %g does not follow the previous key's %g\n",
          trackKind, track, kind, k, static_cast<double>(key.time), static_cast<double>(keys[k - 1].time));
      return false;
    }
  }
  return true;
}

bool CheckWeight(float weight, const char* trackKind, std::size_t track) {
  if (std::isfinite(weight)) return true;
  EngineLog("animation compiler: %s track %zu: weight %g is not finite\n", trackKind, track,
            static_cast<double>(weight));
  return false;
}

// The checks the block's fields and the cleaning rely on; the joint-track count already equals numJoints.
bool CheckInputs(const EditableAnimation& animation, const EditableSkeleton& skeleton) {
  if (animation.jointTracks.size() > kMaxTracks) {
    EngineLog("animation compiler: %zu joint tracks, more than the block's 16-bit indices address (%zu)\n",
              animation.jointTracks.size(), kMaxTracks);
    return false;
  }
  if (animation.userChannelTracks.size() > kMaxTracks) {
    EngineLog(
        "animation compiler: %zu user-channel tracks, more than the block's 16-bit indices address (%zu)\n",
        animation.userChannelTracks.size(), kMaxTracks);
    return false;
  }
  if (!std::isfinite(animation.period) || !(animation.period > 0.0f)) {
    EngineLog("animation compiler: period %g s is not finite and positive\n",
              static_cast<double>(animation.period));
    return false;
  }
  if (animation.numFrames < 0 || animation.numFrames > kMaxFrames) {
    EngineLog("animation compiler: frame count %d lies outside 0 to %d\n", animation.numFrames, kMaxFrames);
    return false;
  }
  if (!std::isfinite(animation.startTime) || !std::isfinite(animation.endTime)) {
    EngineLog("animation compiler: start time %g or end time %g is not finite\n",
              static_cast<double>(animation.startTime), static_cast<double>(animation.endTime));
    return false;
  }
  if (skeleton.basePose.size() < skeleton.numJoints) {
    EngineLog("animation compiler: the skeleton of %u joints has %zu base-pose joints\n", skeleton.numJoints,
              skeleton.basePose.size());
    return false;
  }
  for (std::size_t j = 0; j < skeleton.numJoints; ++j) {
    const float* pose = skeleton.basePose[j].P();
    for (int i = 0; i < 12; ++i) {
      if (!std::isfinite(pose[i])) {
        EngineLog("animation compiler: skeleton joint %zu: base pose %s is not finite\n", j,
                  i < 4   ? "rotation"
                  : i < 8 ? "translation"
                          : "scale");
        return false;
      }
    }
  }
  for (std::size_t j = 0; j < animation.jointTracks.size(); ++j) {
    const JointTrack& track = animation.jointTracks[j];
    if (!CheckWeight(track.weight, "joint", j)) return false;
    for (int kind = kRotation; kind <= kScale; ++kind) {
      if (!CheckKeys(JointChannel(track, kind), "joint", j, kKindNames[kind])) return false;
    }
  }
  for (std::size_t c = 0; c < animation.userChannelTracks.size(); ++c) {
    const UserChannelTrack& track = animation.userChannelTracks[c];
    if (!CheckWeight(track.weight, "user-channel", c)) return false;
    if (!CheckKeys(track.keys, "user-channel", c, "value")) return false;
  }
  return true;
}

// ---- the frame grid ----

// The frame that claims a key at `time` (FrameClaimsKey), or -1 when none of the frames does.
int64_t ClaimingFrame(float time, int32_t frames, float period) {
  if (frames <= 0) return -1;
  double nearest = std::floor(static_cast<double>(time) / period + 0.5);
  nearest = std::fmin(std::fmax(nearest, 0.0), static_cast<double>(frames - 1));
  const auto middle = static_cast<int64_t>(nearest);
  for (int64_t f = middle - 1; f <= middle + 1; ++f) {
    if (f < 0 || f >= frames) continue;
    if (FrameClaimsKey(time, FrameTime(static_cast<uint32_t>(f), period), period)) return f;
  }
  return -1;
}

// How far a key may lie from the time of the frame that claims it and still count as on that frame: a
// thousandth of a period, or the float rounding of times that far from 0 when that is more.
float OnFrameReach(float time, float period) {
  const float magnitude = std::fabs(time);
  const float ulp = std::nextafter(magnitude, std::numeric_limits<float>::infinity()) - magnitude;
  return std::fmax(1e-3f * period, 4.0f * ulp);
}

// Whether the frame walk would lose or move keys of an animated channel: a key not after the last frame
// that no frame claims stops the channel's cursor, as does a second key claimed by the same frame; a key
// claimed by a frame it lies measurably off (keys at 1/24 s on frames of 1/30 s) would be shown at that
// frame's time instead of its own.
bool OffFrameGrid(const std::vector<AnimKey>& keys, int32_t frames, float period) {
  if (keys.size() < 2 || frames <= 0) return false;
  const float last = FrameTime(static_cast<uint32_t>(frames - 1), period);
  int64_t previous = -1;
  for (const AnimKey& key : keys) {
    const int64_t frame = ClaimingFrame(key.time, frames, period);
    if (frame < 0) {
      if (key.time <= last) return true;
      continue;
    }
    if (frame == previous) return true;
    const float frameTime = FrameTime(static_cast<uint32_t>(frame), period);
    if (std::fabs(key.time - frameTime) > OnFrameReach(frameTime, period)) return true;
    previous = frame;
  }
  return false;
}

// Replaces the keys by the track's value at every frame's time. Sampled without the half-period reach: with
// keys closer than a period, the reach would select a key up to half a period ahead and extrapolate back
// from it (keys at 0, 1/2 and 1 frame would give frame 0 the value 2 x key(1/2) - key(1), not key(0)).
void ResampleAtFrames(std::vector<AnimKey>* keys, int32_t frames, float period, bool spherical) {
  std::vector<AnimKey> sampled;
  sampled.reserve(static_cast<std::size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) {
    const float t = FrameTime(static_cast<uint32_t>(f), period);
    std::array<float, 4> value{};
    SampleTrack(value, *keys, t, 0.0f, spherical);
    AnimKey key{t, value[0], value[1], value[2], value[3]};
    if (spherical) NormalizeQuat(&key.x, &key.y, &key.z, &key.w);
    sampled.push_back(key);
  }
  *keys = std::move(sampled);
}

// Whether some animated channel's keys lie off the grid of `frames` frames of `period`.
bool AnyChannelOffGrid(const EditableAnimation& animation, int32_t frames, float period) {
  for (const JointTrack& track : animation.jointTracks) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      if (OffFrameGrid(JointChannel(track, kind), frames, period)) return true;
    }
  }
  for (const UserChannelTrack& track : animation.userChannelTracks) {
    if (OffFrameGrid(track.keys, frames, period)) return true;
  }
  return false;
}

// Moves the frame grid of an animation whose keys lie off it, so that the frames pass through the keys
// and the last frame lies on the end: to the period that the animated channels' key times and the
// duration share (keys every 1/24 s give frames of 1/24 s), when every key then lies on a frame; otherwise
// to the period nearest the given one that divides the duration, on which the channels are resampled. An
// animation whose keys lie on its frames keeps its grid, as does one without a positive duration.
void ChooseFrameGrid(EditableAnimation* animation) {
  if (!AnyChannelOffGrid(*animation, animation->numFrames, animation->period)) return;
  const double duration = static_cast<double>(animation->endTime) - animation->startTime;
  if (!(duration > 0.0) || !std::isfinite(duration)) return;
  const auto grid = [&](double intervals) {
    return std::pair<float, int32_t>{static_cast<float>(duration / intervals),
                                     static_cast<int32_t>(intervals) + 1};
  };
  std::vector<float> times{0.0f, static_cast<float>(duration)};
  const auto addTimes = [&](const std::vector<AnimKey>& keys) {
    if (keys.size() < 2) return;
    for (const AnimKey& key : keys) {
      if (key.time > 0.0f && key.time < duration) times.push_back(key.time);
    }
  };
  for (const JointTrack& track : animation->jointTracks) {
    for (int kind = kRotation; kind <= kScale; ++kind) addTimes(JointChannel(track, kind));
  }
  for (const UserChannelTrack& track : animation->userChannelTracks) addTimes(track.keys);
  const double shared = ComputeKeyPeriod(times, animation->period);
  const double sharedIntervals = std::round(duration / shared);
  if (sharedIntervals >= 1.0 && sharedIntervals < kMaxFrames) {
    const auto [period, frames] = grid(sharedIntervals);
    if (period > 0.0f && !AnyChannelOffGrid(*animation, frames, period)) {
      animation->period = period;
      animation->numFrames = frames;
      return;
    }
  }
  const double intervals = std::fmax(1.0, std::round(duration / animation->period));
  if (intervals >= kMaxFrames) return;
  std::tie(animation->period, animation->numFrames) = grid(intervals);
}

void ResampleOffGridChannels(EditableAnimation* animation) {
  const int32_t frames = animation->numFrames;
  const float period = animation->period;
  for (JointTrack& track : animation->jointTracks) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      std::vector<AnimKey>& keys = JointChannel(track, kind);
      if (OffFrameGrid(keys, frames, period)) ResampleAtFrames(&keys, frames, period, kind == kRotation);
    }
  }
  for (UserChannelTrack& track : animation->userChannelTracks) {
    if (OffFrameGrid(track.keys, frames, period)) ResampleAtFrames(&track.keys, frames, period, false);
  }
}

// A one-frame animation has a single frame set, and the evaluator reads no animated channel of a one-set
// block: every channel of several keys keeps only its frame-0 value, the first key's (the value the frame
// walk gives the set's initial pose once off-grid channels are resampled), and compiles as a constant.
void HoldFirstFrame(EditableAnimation* animation) {
  if (animation->numFrames != 1) return;
  for (JointTrack& track : animation->jointTracks) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      std::vector<AnimKey>& keys = JointChannel(track, kind);
      if (keys.size() > 1) keys.resize(1);
    }
  }
  for (UserChannelTrack& track : animation->userChannelTracks) {
    if (track.keys.size() > 1) track.keys.resize(1);
  }
}

// Adds to an animated channel the value a set starting at each frame without a key would store, so that
// the packing search covers them as well as the keys.
void AddUnkeyedFrameValues(std::vector<AnimKey>* keys, int32_t frames, float period, bool spherical) {
  if (keys->size() < 2 || frames <= 0) return;
  std::vector<uint8_t> keyed(static_cast<std::size_t>(frames), 0);
  for (const AnimKey& key : *keys) {
    const int64_t frame = ClaimingFrame(key.time, frames, period);
    if (frame >= 0) keyed[static_cast<std::size_t>(frame)] = 1;
  }
  const std::vector<AnimKey> original = *keys;
  for (int32_t f = 0; f < frames; ++f) {
    if (keyed[static_cast<std::size_t>(f)] != 0) continue;
    const float t = FrameTime(static_cast<uint32_t>(f), period);
    std::array<float, 4> value{};
    SampleTrack(value, original, t, period, spherical);
    AnimKey key{t, value[0], value[1], value[2], value[3]};
    // The search measures a rotation against the unit quaternion its formats rebuild; an interpolation
    // with linear weights falls short of unit length, which no format reproduces.
    if (spherical) NormalizeQuat(&key.x, &key.y, &key.z, &key.w);
    keys->push_back(key);
  }
}

// ---- the block writer ----

// One flag per joint: 1 at odd depths below a root. A smallest-three component of 0 (an identity key) lies
// halfway between two fields, so its half-step error has the sign of the tie's choice; alternating the
// choice from parent to child lets a chain's errors cancel in pairs instead of adding up along it. A
// parent that is not a joint, or a cycle, counts as a root.
std::vector<uint8_t> AlternateDepthTies(const EditableSkeleton& skeleton) {
  const std::size_t joints = skeleton.numJoints;
  std::vector<uint32_t> depth(joints, 0);
  std::vector<uint8_t> known(joints, 0);
  std::vector<std::size_t> path;
  for (std::size_t j = 0; j < joints; ++j) {
    // Up to the first joint whose depth is known (or a root), then back down.
    std::size_t at = j;
    uint32_t base = 0;
    path.clear();
    while (known[at] == 0) {
      path.push_back(at);
      const int32_t parent = at < skeleton.parents.size() ? skeleton.parents[at] : -1;
      if (parent < 0 || static_cast<std::size_t>(parent) >= joints || path.size() > joints) break;
      at = static_cast<std::size_t>(parent);
      if (known[at] != 0) base = depth[at] + 1;
    }
    for (std::size_t i = path.size(); i-- > 0;) {
      if (known[path[i]] != 0) continue;
      depth[path[i]] = base++;
      known[path[i]] = 1;
    }
  }
  std::vector<uint8_t> tiesUp(joints, 0);
  for (std::size_t j = 0; j < joints; ++j) tiesUp[j] = static_cast<uint8_t>(depth[j] & 1);
  return tiesUp;
}

// Channel index tables: constant and animated, each R, T, S, U, in ascending index order.
struct ChannelTables {
  std::vector<uint16_t> constant[4];
  std::vector<uint16_t> animated[4];
};

ChannelTables BuildTables(const EditableAnimation& animation) {
  ChannelTables tables;
  for (std::size_t j = 0; j < animation.jointTracks.size(); ++j) {
    for (int kind = kRotation; kind <= kScale; ++kind) {
      const std::size_t keys = JointChannel(animation.jointTracks[j], kind).size();
      if (keys == 1) tables.constant[kind].push_back(static_cast<uint16_t>(j));
      if (keys > 1) tables.animated[kind].push_back(static_cast<uint16_t>(j));
    }
  }
  for (std::size_t c = 0; c < animation.userChannelTracks.size(); ++c) {
    const std::size_t keys = animation.userChannelTracks[c].keys.size();
    if (keys == 1) tables.constant[kUser].push_back(static_cast<uint16_t>(c));
    if (keys > 1) tables.animated[kUser].push_back(static_cast<uint16_t>(c));
  }
  return tables;
}

// 0 for a weight of 0 or less, 255 for 1 or more, otherwise weight x 255 truncated.
uint8_t WeightByte(float weight) {
  if (weight <= 0.0f) return 0;
  if (weight >= 1.0f) return 255;
  return static_cast<uint8_t>(weight * 255.0f);
}

// The keys one kind's intra frames claim in a set, with the animated-table position of each key's channel.
struct IntraKeys {
  std::vector<const AnimKey*> keys;
  std::vector<std::size_t> channel;
};

class BlockWriter {
 public:
  // `tiesUp` holds one flag per joint track: how its smallest-three rotations break ties.
  BlockWriter(ByteBuffer* out, const EditableAnimation& animation, const CompressionSettings& settings,
              const FrameSetPackings& packings, const std::vector<FrameSetRecord>& sets,
              std::vector<uint8_t> tiesUp)
      : w_(out),
        animation_(animation),
        packings_(packings),
        sets_(sets),
        tables_(BuildTables(animation)),
        tiesUp_(std::move(tiesUp)) {
    for (int kind = kRotation; kind <= kUser; ++kind)
      packed_[kind] = KindType(settings, kind) == COMPRESSION_TYPE_BITPACKED;
  }

  // Writes the whole block; false (after a message) when it cannot be written.
  bool Write(CustomDataWriter custom, int32_t user) {
    const int32_t start = w_.DefineLabel("StartHeader", 1);
    WriteHeader();
    WriteIndexTables();
    WriteConstantData();
    WritePackingSpecs();
    WriteFrameSetDirectory();
    w_.Align(16);
    const int32_t end = w_.DefineLabel("EndHeader", 1);
    if (w_.ok() && start >= 0 && end >= 0) {
      const int64_t headerSize = int64_t{end} - start;
      const int64_t buffer = int64_t{kFrameSetTransferLimit} + kEvaluatorSpareBytes;
      if (headerSize + 127 > buffer) {
        EngineLog(
            "animation compiler: the block header takes %lld bytes; at 127 bytes of offset it passes the "
            "evaluator's block buffer of %lld bytes\n",
            static_cast<long long>(headerSize), static_cast<long long>(buffer));
        return false;
      }
    }
    WriteWeights();
    for (std::size_t i = 0; i < sets_.size(); ++i) WriteFrameSet(i);
    if (custom != nullptr) {
      w_.Align(16);
      w_.DefineLabel("StartCustomData", 1);
      w_.DefineLabel("CustomData", 1);
      const bool before = w_.ok();
      custom(&w_, user);
      if (before && !w_.ok()) {
        EngineLog("animation compiler: the custom-data writer failed\n");
        return false;
      }
      w_.Align(16);
      w_.DefineLabel("EndCustomData", 1);
    }
    if (!w_.ok()) {
      EngineLog("animation compiler: out of memory writing the block\n");
      return false;
    }
    const int cut = w_.ResolveFixups() + w_.Finish();
    if (!w_.ok()) {
      EngineLog("animation compiler: out of memory writing the block\n");
      return false;
    }
    if (cut > 0) {
      EngineLog("animation compiler: %d of the block's 16-bit offsets or sizes do not fit 16 bits\n", cut);
      return false;
    }
    return true;
  }

 private:
  void WriteHeader() {
    w_.AppendU32(kAnimationBlockTag);
    w_.AppendF32(animation_.endTime - animation_.startTime);
    w_.AppendF32(1.0f / animation_.period);
    w_.WriteLabelDifference16("EndHeader", "StartHeader");
    w_.AppendU16(static_cast<uint16_t>(animation_.jointTracks.size()));
    w_.AppendU16(static_cast<uint16_t>(animation_.numFrames));
    w_.AppendU16(static_cast<uint16_t>(sets_.size()));
    w_.AppendU16(static_cast<uint16_t>(kFrameSetTransferLimit));
    for (const std::vector<uint16_t>& table : tables_.constant)
      w_.AppendU16(static_cast<uint16_t>(table.size()));
    for (const std::vector<uint16_t>& table : tables_.animated)
      w_.AppendU16(static_cast<uint16_t>(table.size()));
    const uint16_t flagBits[4] = {kPackedRotations, kPackedTranslations, kPackedScales, kPackedUserChannels};
    uint16_t flags = 0;
    for (int kind = kRotation; kind <= kUser; ++kind) {
      if (packed_[kind]) flags |= flagBits[kind];
    }
    w_.AppendU16(flags);
    w_.WriteLabelDifference32("WeightsEnd", "WeightsStart");
    w_.WriteLabelDifference32("WeightsStart", "StartHeader");
    // Self-relative offsets: an empty base subtracts the slot's own position.
    for (const char* section : {"FrameSetDmaEntries", "FrameSetInfo", "ConstantRData", "ConstantTData",
                                "ConstantSData", "ConstantUserData", "PackingSpecs", "CustomData"}) {
      w_.WriteLabelDifference32(section, "");
    }
    w_.AppendU32(0);  // replacement weights
    w_.AppendU32(0);
    w_.WriteLabelDifference32("EndCustomData", "StartCustomData");
    w_.AppendU32(0);  // name hash, set by a figure image
  }

  void WriteIndexTables() {
    w_.DefineLabel("ChannelIndexTables", 1);
    const auto joints = static_cast<uint16_t>(animation_.jointTracks.size());
    const auto users = static_cast<uint16_t>(animation_.userChannelTracks.size());
    for (int animated = 0; animated < 2; ++animated) {
      for (int kind = kRotation; kind <= kUser; ++kind) {
        const std::vector<uint16_t>& table = animated != 0 ? tables_.animated[kind] : tables_.constant[kind];
        const std::size_t multiple = animated == 0 && kind == kRotation ? 8 : 4;
        const uint16_t pad = kind == kUser ? users : joints;
        for (uint16_t index : table) w_.AppendU16(index);
        for (std::size_t n = table.size(); n % multiple != 0; ++n) w_.AppendU16(pad);
      }
    }
  }

  // Ends a bit stream, marking the writer failed when the stream could not grow.
  void AppendStream(BitStreamWriter& bits, bool written) {
    if (!written) {
      w_.MarkFailed();
      return;
    }
    AppendBitStream(&w_, bits);
  }

  bool WriteRotation(BitStreamWriter& bits, const float* q, const ChannelPackingSpec& packing, bool tiesUp) {
    const std::array<float, 4> value{q[0], q[1], q[2], q[3]};
    if (packed_[kRotation]) return WritePackedQuat(bits, value, packing);
    return bits.Write(PackSmallest3(value, tiesUp), 48);
  }

  // Translation or scale values: one bit stream when bit-packed, raw x, y, z floats otherwise. `value`
  // gives channel i's value (four floats).
  template <typename ValueOf, typename PackingOf>
  void WriteVectors(int kind, std::size_t count, ValueOf value, PackingOf packing) {
    if (!packed_[kind]) {
      for (std::size_t i = 0; i < count; ++i) {
        const float* v = value(i);
        w_.AppendF32(v[0]);
        w_.AppendF32(v[1]);
        w_.AppendF32(v[2]);
      }
      return;
    }
    BitStreamWriter bits;
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i) {
      const float* v = value(i);
      written = WritePackedVector3(bits, v[0], v[1], v[2], packing(i));
    }
    AppendStream(bits, written);
  }

  template <typename ValueOf, typename PackingOf>
  void WriteUserValues(std::size_t count, ValueOf value, PackingOf packing) {
    if (!packed_[kUser]) {
      for (std::size_t i = 0; i < count; ++i) w_.AppendF32(value(i));
      return;
    }
    BitStreamWriter bits;
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i) written = WritePackedFloat(bits, value(i), packing(i));
    AppendStream(bits, written);
  }

  // Rotations of the joints `joint` gives, value i of joint(i).
  template <typename ValueOf, typename PackingOf, typename JointOf>
  void WriteRotations(std::size_t count, ValueOf value, PackingOf packing, JointOf joint) {
    BitStreamWriter bits;
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i)
      written = WriteRotation(bits, value(i), packing(i), tiesUp_[joint(i)] != 0);
    AppendStream(bits, written);
  }

  void WriteConstantData() {
    const auto constantPacking = [this](int kind) {
      return [this, kind](std::size_t) -> const ChannelPackingSpec& { return packings_.constant[kind]; };
    };
    const auto keyOf = [this](int kind) {
      return [this, kind](std::size_t i) -> const float* {
        return &JointChannel(animation_.jointTracks[tables_.constant[kind][i]], kind)[0].x;
      };
    };

    if (!packed_[kRotation]) w_.Align(16);
    w_.DefineLabel("ConstantRData", 1);
    WriteRotations(tables_.constant[kRotation].size(), keyOf(kRotation), constantPacking(kRotation),
                   [this](std::size_t i) { return tables_.constant[kRotation][i]; });

    const char* labels[3] = {"", "ConstantTData", "ConstantSData"};
    for (int kind = kTranslation; kind <= kScale; ++kind) {
      if (!packed_[kind]) w_.Align(16);
      w_.DefineLabel(labels[kind], 1);
      WriteVectors(kind, tables_.constant[kind].size(), keyOf(kind), constantPacking(kind));
    }

    if (!packed_[kUser]) w_.Align(4);
    w_.DefineLabel("ConstantUserData", 1);
    WriteUserValues(
        tables_.constant[kUser].size(),
        [this](std::size_t i) { return animation_.userChannelTracks[tables_.constant[kUser][i]].keys[0].x; },
        constantPacking(kUser));
  }

  const std::vector<ChannelPackingSpec>& PackingList(int kind) const {
    if (kind == kRotation) return packings_.rotation;
    if (kind == kTranslation) return packings_.translation;
    if (kind == kScale) return packings_.scale;
    return packings_.user;
  }

  void WritePackingSpecs() {
    if (!packed_[kRotation] && !packed_[kTranslation] && !packed_[kScale] && !packed_[kUser]) return;
    w_.Align(4);
    w_.DefineLabel("PackingSpecs", 1);
    for (int kind = kRotation; kind <= kUser; ++kind) {
      if (!packed_[kind]) continue;
      w_.AppendU32(PackSpecWord(packings_.constant[kind]));
      for (uint16_t index : tables_.animated[kind]) w_.AppendU32(PackSpecWord(PackingList(kind)[index]));
    }
  }

  void WriteFrameSetDirectory() {
    w_.Align(16);
    w_.DefineLabel("FrameSetDmaEntries", 1);
    for (std::size_t i = 0; i < sets_.size(); ++i) {
      // The last set has no next set: its size's target is never defined and keeps 0.
      w_.AppendU16(0);
      w_.WriteLabelDifference16("FrameSetInitialPoseEnd" + std::to_string(i + 1),
                                "FrameSetStart" + std::to_string(i));
      w_.WriteLabelDifference32("FrameSetStart" + std::to_string(i), "StartHeader");
    }
    w_.Align(4);
    w_.DefineLabel("FrameSetInfo", 1);
    for (const FrameSetRecord& set : sets_) {
      w_.AppendU16(static_cast<uint16_t>(set.startFrame));
      w_.AppendU16(static_cast<uint16_t>(set.intraFrameCount));
    }
  }

  void WriteWeights() {
    bool needed = false;
    for (const JointTrack& track : animation_.jointTracks)
      needed = needed || track.weight <= kFullWeightThreshold;
    for (const UserChannelTrack& track : animation_.userChannelTracks) {
      needed = needed || track.weight <= kFullWeightThreshold;
    }
    if (!needed) return;
    w_.DefineLabel("WeightsStart", 1);
    for (const JointTrack& track : animation_.jointTracks) w_.AppendU8(WeightByte(track.weight));
    w_.Align(4);
    for (const UserChannelTrack& track : animation_.userChannelTracks) w_.AppendU8(WeightByte(track.weight));
    w_.Align(16);
    w_.DefineLabel("WeightsEnd", 1);
  }

  void WriteFrameSet(std::size_t i) {
    const FrameSetRecord& set = sets_[i];
    const std::string n = std::to_string(i);
    const auto label = [&n](const char* name) { return std::string(name) + n; };
    w_.Align(16);
    w_.DefineLabel(label("FrameSetStart"), 1);
    const char* order[9] = {"InitialRData", "InitialTData", "InitialSData", "InitialUData", "IntraBitStream",
                            "IntraRData",   "IntraTData",   "IntraSData",   "IntraUData"};
    for (int s = 0; s < 4; ++s) w_.WriteLabelDifference16(label(order[s + 1]), label(order[s]));
    for (int s = 5; s < 8; ++s) w_.WriteLabelDifference16(label(order[s + 1]), label(order[s]));
    w_.WriteLabelDifference16(label("FrameSetEnd"), label("IntraUData"));

    const auto animatedPacking = [this](int kind) {
      return [this, kind](std::size_t k) -> const ChannelPackingSpec& {
        // Only bit-packed kinds have per-channel packings; the others never read theirs.
        return packed_[kind] ? PackingList(kind)[tables_.animated[kind][k]] : unpacked_;
      };
    };
    const auto& joints = set.jointData;

    // The initial pose.
    w_.DefineLabel(label("InitialRData"), 1);
    WriteRotations(
        tables_.animated[kRotation].size(),
        [&](std::size_t k) { return joints[tables_.animated[kRotation][k]].initialRotation; },
        animatedPacking(kRotation), [this](std::size_t k) { return tables_.animated[kRotation][k]; });
    w_.DefineLabel(label("InitialTData"), 1);
    WriteVectors(
        kTranslation, tables_.animated[kTranslation].size(),
        [&](std::size_t k) { return joints[tables_.animated[kTranslation][k]].initialTranslation; },
        animatedPacking(kTranslation));
    w_.DefineLabel(label("InitialSData"), 1);
    WriteVectors(
        kScale, tables_.animated[kScale].size(),
        [&](std::size_t k) { return joints[tables_.animated[kScale][k]].initialScale; },
        animatedPacking(kScale));
    w_.Align(4);
    w_.DefineLabel(label("InitialUData"), 1);
    WriteUserValues(
        tables_.animated[kUser].size(),
        [&](std::size_t k) { return set.userChannelData[tables_.animated[kUser][k]].initialValue; },
        animatedPacking(kUser));
    w_.DefineLabel(label("FrameSetInitialPoseEnd"), 16);

    // One flag per animated channel and intra frame, kinds in R, T, S, U order.
    w_.DefineLabel(label("IntraBitStream"), 1);
    BitStreamWriter flags;
    bool written = true;
    for (int kind = kRotation; kind <= kScale; ++kind) {
      for (uint16_t j : tables_.animated[kind]) {
        for (uint8_t flag : joints[j].keyFlags[kind]) written = written && flags.Write(flag, 1);
      }
    }
    for (uint16_t c : tables_.animated[kUser]) {
      for (uint8_t flag : set.userChannelData[c].keyFlags) written = written && flags.Write(flag, 1);
    }
    AppendStream(flags, written);

    // The keys the intra frames claim, channel by channel in frame order.
    const auto intraKeys = [&](int kind) {
      std::vector<const AnimKey*> keys;
      std::vector<std::size_t> channel;
      for (std::size_t k = 0; k < tables_.animated[kind].size(); ++k) {
        const uint16_t index = tables_.animated[kind][k];
        const std::vector<AnimKey>& list = kind == kUser ? animation_.userChannelTracks[index].keys
                                                         : JointChannel(animation_.jointTracks[index], kind);
        const uint32_t first =
            kind == kUser ? set.userChannelData[index].firstKey : joints[index].firstKey[kind];
        const uint32_t count =
            kind == kUser ? set.userChannelData[index].intraKeyCount : joints[index].intraKeyCount[kind];
        for (uint32_t m = 0; m < count; ++m) {
          keys.push_back(&list[first + m]);
          channel.push_back(k);
        }
      }
      return IntraKeys{std::move(keys), std::move(channel)};
    };
    w_.DefineLabel(label("IntraRData"), 1);
    {
      const IntraKeys intra = intraKeys(kRotation);
      WriteRotations(
          intra.keys.size(), [&](std::size_t k) { return &intra.keys[k]->x; },
          [&](std::size_t k) -> const ChannelPackingSpec& {
            return animatedPacking(kRotation)(intra.channel[k]);
          },
          [&](std::size_t k) { return tables_.animated[kRotation][intra.channel[k]]; });
    }
    w_.DefineLabel(label("IntraTData"), 1);
    for (int kind = kTranslation; kind <= kScale; ++kind) {
      if (kind == kScale) w_.DefineLabel(label("IntraSData"), 1);
      const IntraKeys intra = intraKeys(kind);
      WriteVectors(
          kind, intra.keys.size(), [&](std::size_t k) { return &intra.keys[k]->x; },
          [&](std::size_t k) -> const ChannelPackingSpec& {
            return animatedPacking(kind)(intra.channel[k]);
          });
    }
    w_.Align(4);
    w_.DefineLabel(label("IntraUData"), 1);
    {
      const IntraKeys intra = intraKeys(kUser);
      WriteUserValues(
          intra.keys.size(), [&](std::size_t k) { return intra.keys[k]->x; },
          [&](std::size_t k) -> const ChannelPackingSpec& {
            return animatedPacking(kUser)(intra.channel[k]);
          });
    }
    w_.Align(16);
    w_.DefineLabel(label("FrameSetEnd"), 1);
  }

  LabelWriter w_;
  const EditableAnimation& animation_;
  const FrameSetPackings& packings_;
  const std::vector<FrameSetRecord>& sets_;
  const ChannelTables tables_;
  const std::vector<uint8_t> tiesUp_;
  bool packed_[4] = {false, false, false, false};
  const ChannelPackingSpec unpacked_{};
};

// Refuses, before the frame sets are built, an animation whose blocks the limits of the format and the
// evaluator cannot hold: a set too small for the initial pose of the animated channels, or more frame sets
// than the header's 16-bit count or the evaluator's block buffer (which holds the header with every set's
// entries) can take.
bool CheckFrameSetBound(const EditableAnimation& animation, const CompressionSettings& settings,
                        const FrameSetPackings& packings) {
  const FrameSetBound bound = EstimateFrameSetBound(animation, kFrameSetTransferLimit, settings, packings);
  if (animation.numFrames > 0 && bound.initialPoseTransfer > kFrameSetTransferLimit) {
    const FrameSetChannelCounts counts = CountChannels(animation);
    EngineLog(
        "animation compiler: a frame set holding only its initial pose (%u animated channels: %u rotations, "
        "%u translations, %u scales, %u user channels) takes %u bytes, more than the frame-set transfer "
        "limit of %u bytes\n",
        counts.animated[kRotation] + counts.animated[kTranslation] + counts.animated[kScale]
            + counts.animated[kUser],
        counts.animated[kRotation], counts.animated[kTranslation], counts.animated[kScale],
        counts.animated[kUser], bound.initialPoseTransfer, kFrameSetTransferLimit);
    return false;
  }
  if (bound.sets > kMaxFrames) {
    EngineLog(
        "animation compiler: %d frames of %g s need at least %llu frame sets, more than the header's 16-bit "
        "set count holds (%d)\n",
        animation.numFrames, static_cast<double>(animation.period),
        static_cast<unsigned long long>(bound.sets), kMaxFrames);
    return false;
  }
  const uint64_t buffer = uint64_t{kFrameSetTransferLimit} + kEvaluatorSpareBytes;
  if (bound.headerBytes + 127 > buffer) {
    EngineLog(
        "animation compiler: %d frames of %g s need at least %llu frame sets, whose entries make the block "
        "header at least %llu bytes; at 127 bytes of offset it passes the evaluator's block buffer of %llu "
        "bytes\n",
        animation.numFrames, static_cast<double>(animation.period),
        static_cast<unsigned long long>(bound.sets), static_cast<unsigned long long>(bound.headerBytes),
        static_cast<unsigned long long>(buffer));
    return false;
  }
  return true;
}

// Steps of CompileAnimation after which the caller truncates the buffer on failure.
bool Compile(ByteBuffer* out, const EditableAnimation& animation, const EditableSkeleton& skeleton,
             const CompressionSettings& settings, bool reduce, float tolerance, CustomDataWriter custom,
             int32_t user) {
  // Settings.
  if (settings.rotationType == COMPRESSION_TYPE_NONE) {
    EngineLog("COMPRESSION_TYPE_NONE is not a valid compression mode for rotation channels\n");
    return false;
  }
  if (settings.translationType == COMPRESSION_TYPE_SMALLEST_3
      || settings.scaleType == COMPRESSION_TYPE_SMALLEST_3
      || settings.userChannelType == COMPRESSION_TYPE_SMALLEST_3) {
    EngineLog("COMPRESSION_TYPE_SMALLEST_3 is not a valid compression mode for non-rotation channels\n");
    return false;
  }
  for (int kind = kRotation; kind <= kUser; ++kind) {
    const CompressionType type = KindType(settings, kind);
    if (type != COMPRESSION_TYPE_NONE && type != COMPRESSION_TYPE_SMALLEST_3
        && type != COMPRESSION_TYPE_BITPACKED) {
      EngineLog("animation compiler: compression type %d of %s channels is not defined\n",
                static_cast<int>(type), kKindNames[kind]);
      return false;
    }
  }
  if (animation.jointTracks.size() != skeleton.numJoints) {
    EngineLog("\n");
    return false;
  }
  if (!CheckInputs(animation, skeleton)) return false;
  if (out->Size() % 16 != 0) {
    EngineLog(
        "animation compiler: the block would start at byte %zu of its buffer, not on a 16-byte boundary\n",
        out->Size());
    return false;
  }

  // Copies: normalised base-pose rotations and rotation keys, a frame grid through the keys and the end
  // for an animation keyed off its own, channels still off it resampled, a one-frame animation's channels
  // held at frame 0.
  EditableAnimation copy = animation;
  std::vector<Joint> basePose(skeleton.basePose.begin(), skeleton.basePose.begin() + skeleton.numJoints);
  for (Joint& joint : basePose)
    NormalizeQuat(&joint.rotation[0], &joint.rotation[1], &joint.rotation[2], &joint.rotation[3]);
  NormalizeRotationKeys(&copy);
  ChooseFrameGrid(&copy);
  ResampleOffGridChannels(&copy);
  HoldFirstFrame(&copy);

  // Tolerance lists.
  const std::size_t trackCounts[4] = {copy.jointTracks.size(), copy.jointTracks.size(),
                                      copy.jointTracks.size(), copy.userChannelTracks.size()};
  const std::vector<float>* given[4] = {&settings.jointRotationTolerances,
                                        &settings.jointTranslationTolerances, &settings.jointScaleTolerances,
                                        &settings.userChannelTolerances};
  const float defaults[4] = {settings.rotationTolerance, settings.translationTolerance,
                             settings.scaleTolerance, settings.userChannelTolerance};
  std::vector<float> tolerances[4];
  for (int kind = kRotation; kind <= kUser; ++kind) {
    if (given[kind]->empty()) {
      tolerances[kind].assign(trackCounts[kind], defaults[kind]);
    } else if (given[kind]->size() != trackCounts[kind]) {
      EngineLog("\n");
      return false;
    } else {
      tolerances[kind] = *given[kind];
    }
  }

  CheckRotationContinuity(copy, tolerance);
  RemoveBasePoseChannels(&copy, basePose, tolerance);
  for (JointTrack& track : copy.jointTracks) {
    CollapseConstantTrack(&track.rotationKeys, &RotationError, tolerance);
    CollapseConstantTrack(&track.translationKeys, &VectorError, tolerance);
    CollapseConstantTrack(&track.scaleKeys, &VectorError, tolerance);
  }

  // Per-channel packing formats, on the cleaned keys and the values sets starting between keys would store.
  bool packed[4];
  bool anyPacked = false;
  for (int kind = kRotation; kind <= kUser; ++kind) {
    packed[kind] = KindType(settings, kind) == COMPRESSION_TYPE_BITPACKED;
    anyPacked = anyPacked || packed[kind];
  }
  FrameSetPackings packings;
  if (anyPacked) {
    EditableAnimation searched = copy;
    for (JointTrack& track : searched.jointTracks) {
      for (int kind = kRotation; kind <= kScale; ++kind) {
        if (packed[kind])
          AddUnkeyedFrameValues(&JointChannel(track, kind), copy.numFrames, copy.period, kind == kRotation);
      }
    }
    if (packed[kUser]) {
      for (UserChannelTrack& track : searched.userChannelTracks) {
        AddUnkeyedFrameValues(&track.keys, copy.numFrames, copy.period, false);
      }
    }
    std::vector<ChannelPackingSpec>* lists[4] = {&packings.rotation, &packings.translation, &packings.scale,
                                                 &packings.user};
    for (int kind = kRotation; kind <= kUser; ++kind) {
      if (packed[kind]
          && !PackAnimatedChannels(kChannelKinds[kind], lists[kind], searched, tolerances[kind])) {
        return false;
      }
    }
  }

  if (reduce) {
    for (JointTrack& track : copy.jointTracks) {
      if (track.weight < 1.0f / 255.0f) {
        track.rotationKeys.clear();
        track.translationKeys.clear();
        track.scaleKeys.clear();
      }
      ReduceKeys(&track.rotationKeys, &SlerpKeyValue, &RotationError, tolerance);
      ReduceKeys(&track.translationKeys, &LerpKeyValue, &VectorError, tolerance);
      ReduceKeys(&track.scaleKeys, &LerpKeyValue, &VectorError, tolerance);
    }
    for (UserChannelTrack& track : copy.userChannelTracks) {
      ReduceKeys(&track.keys, &LerpKeyValue, &VectorError, tolerance);
    }
  }

  // The shared constant packings, with the smallest tolerance among the constant channels of each kind.
  for (int kind = kRotation; kind <= kUser; ++kind) {
    if (!packed[kind]) continue;
    float constantTolerance = std::numeric_limits<float>::max();
    if (kind == kUser) {
      for (std::size_t c = 0; c < copy.userChannelTracks.size(); ++c) {
        if (copy.userChannelTracks[c].keys.size() == 1)
          constantTolerance = std::fmin(constantTolerance, tolerances[kind][c]);
      }
    } else {
      for (std::size_t j = 0; j < copy.jointTracks.size(); ++j) {
        if (JointChannel(copy.jointTracks[j], kind).size() == 1) {
          constantTolerance = std::fmin(constantTolerance, tolerances[kind][j]);
        }
      }
    }
    if (!PackConstantChannels(kChannelKinds[kind], &packings.constant[kind], copy, constantTolerance))
      return false;
  }

  if (!CheckFrameSetBound(copy, settings, packings)) return false;
  std::vector<FrameSetRecord> sets;
  if (!BuildFrameSets(&sets, copy, kFrameSetTransferLimit, settings, packings)) return false;

  BlockWriter writer(out, copy, settings, packings, sets, AlternateDepthTies(skeleton));
  return writer.Write(custom, user);
}

}  // namespace

bool CompileAnimation(ByteBuffer* out, const EditableAnimation& animation, const EditableSkeleton& skeleton,
                      const CompressionSettings& settings, bool reduce, float tolerance,
                      CustomDataWriter custom, int32_t user) {
  if (out == nullptr) {
    EngineLog("animation compiler: no output buffer\n");
    return false;
  }
  const std::size_t before = out->Size();
  bool compiled = false;
  try {
    compiled = Compile(out, animation, skeleton, settings, reduce, tolerance, custom, user);
  } catch (const std::bad_alloc&) {
    EngineLog("animation compiler: out of memory\n");
    compiled = false;
  }
  if (!compiled) out->Truncate(before);
  return compiled;
}

void NormalizeRotation(std::span<float, 4> q) {
  NormalizeQuat(&q[0], &q[1], &q[2], &q[3]);
}

void NormalizeRotationKeys(EditableAnimation* animation) {
  for (JointTrack& track : animation->jointTracks) {
    for (AnimKey& key : track.rotationKeys) NormalizeQuat(&key.x, &key.y, &key.z, &key.w);
  }
}

void CheckRotationContinuity(const EditableAnimation& animation, float tolerance) {
  for (std::size_t j = 0; j < animation.jointTracks.size(); ++j) {
    const std::vector<AnimKey>& keys = animation.jointTracks[j].rotationKeys;
    for (std::size_t k = 1; k < keys.size(); ++k) {
      const AnimKey& a = keys[k - 1];
      const AnimKey& b = keys[k];
      const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
      if (std::fabs(dot) < tolerance) {
        std::printf("Warning: consecutive rotation keys are 180 degrees apart (joint %d, keys %d & %d)\n",
                    static_cast<int>(j), static_cast<int>(k - 1), static_cast<int>(k));
        return;
      }
    }
  }
}

void RemoveBasePoseChannels(EditableAnimation* animation, std::span<const Joint> basePose, float tolerance) {
  for (std::size_t j = 0; j < animation->jointTracks.size() && j < basePose.size(); ++j) {
    const float* pose = basePose[j].P();
    const std::array<float, 4> base[3] = {{pose[0], pose[1], pose[2], pose[3]},
                                          {pose[4], pose[5], pose[6], pose[7]},
                                          {pose[8], pose[9], pose[10], pose[11]}};
    for (int kind = kRotation; kind <= kScale; ++kind) {
      std::vector<AnimKey>& keys = JointChannel(animation->jointTracks[j], kind);
      if (keys.empty()) continue;
      bool atBase = true;
      for (const AnimKey& key : keys) {
        const float error =
            kind == kRotation ? RotationError(Value(key), base[kind]) : VectorError(Value(key), base[kind]);
        if (!(error <= tolerance)) {
          atBase = false;
          break;
        }
      }
      if (atBase) keys.clear();
    }
  }
}

void CollapseConstantTrack(std::vector<AnimKey>* keys, KeyErrorMeasure error, float tolerance) {
  if (keys->empty()) return;
  const std::array<float, 4> first = Value(keys->front());
  for (const AnimKey& key : *keys) {
    if (!(error(Value(key), first) <= tolerance)) return;
  }
  keys->resize(1);
}

void ReduceKeys(std::vector<AnimKey>* keys, KeyInterpolator interpolate, KeyErrorMeasure error,
                float tolerance) {
  if (keys->size() <= 1) return;
  const std::vector<AnimKey>& in = *keys;
  const std::size_t last = in.size() - 1;
  const bool spherical = interpolate == &SlerpKeyValue;
  std::vector<AnimKey> kept{in.front()};
  std::size_t anchor = 0;
  while (anchor < last) {
    std::size_t c = anchor + 1;
    while (c < last) {
      const AnimKey& a = in[anchor];
      const AnimKey& next = in[c + 1];
      if (spherical && std::fabs(a.x * next.x + a.y * next.y + a.z * next.z + a.w * next.w) < tolerance)
        break;
      bool reproduced = true;
      for (std::size_t k = anchor; k <= c && reproduced; ++k) {
        std::array<float, 4> value{};
        interpolate(value, Value(a), Value(next), (in[k].time - a.time) / (next.time - a.time));
        reproduced = error(value, Value(in[k])) <= tolerance;
      }
      if (!reproduced) break;
      ++c;
    }
    kept.push_back(in[c]);
    anchor = c;
  }
  // A channel whose kept keys all lie within tolerance of the first is constant.
  const std::array<float, 4> first = Value(kept.front());
  bool constant = true;
  for (const AnimKey& key : kept) constant = constant && error(Value(key), first) <= tolerance;
  if (constant) kept.resize(1);
  *keys = std::move(kept);
}

}  // namespace tarvi
