// Benchmark clip: a 100-joint figure (a root with chains of 10 cm bones) and a 1000-frame animation at
// 30 frames per second with smooth joint rotations of up to 40 degrees, a moving root and constant scales.
// A shorter clip, and bones that stretch, are available for benchmarks that want every channel moving.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>

#include "animation/editable_animation.h"
#include "base/math_types.h"
#include "base/name_hash.h"

namespace tarvi::bench {

inline constexpr uint32_t kClipJoints = 100;
inline constexpr uint32_t kClipChainLength = 9;  // 11 chains of 9 joints below the root
inline constexpr int32_t kClipFrames = 1000;
inline constexpr float kClipFramesPerSecond = 30.0f;
inline constexpr float kClipBoneLength = 0.1f;                                      // metres
inline constexpr float kClipMaxAngle = 40.0f * std::numbers::pi_v<float> / 180.0f;  // radians

struct BenchmarkClip {
  EditableSkeleton skeleton;
  EditableAnimation animation;  // one key per frame on every channel of every joint
};

// The length of the clip and whether the bones stretch.
struct BenchmarkClipShape {
  int32_t frames = kClipFrames;
  // When set, every non-root joint's offset is scaled by 1 + 5% of a sine of its own frequency (0.5-1.5
  // Hz) and phase, so that every translation channel moves; scale keys still stay 1.
  bool stretchBones = false;
};

// The same clip for the same seed and shape. Rotations: about a slowly wandering axis, by an angle that is
// a sum of two sines below 1.5 Hz whose amplitudes add up to at most 40 degrees. The root walks at 1.2 m/s
// with a 2 Hz bob and a sway; every other joint keeps its bone offset (or stretches it, see above); scales
// stay 1.
inline BenchmarkClip MakeBenchmarkClip(uint32_t seed = 11, const BenchmarkClipShape& shape = {}) {
  const int32_t frames = shape.frames;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  BenchmarkClip clip;
  EditableSkeleton& s = clip.skeleton;
  s.numJoints = kClipJoints;
  for (uint32_t j = 0; j < kClipJoints; ++j) {
    const int32_t parent = j == 0 ? -1 : ((j - 1) % kClipChainLength == 0 ? 0 : static_cast<int32_t>(j) - 1);
    Joint pose;
    if (j != 0) {
      // A chain's first bone points away from the root in its own direction; the rest continue along x.
      Vec<3> d = (j - 1) % kClipChainLength == 0 ? Vec<3>(unit(random), unit(random), unit(random))
                                                 : Vec<3>(1.0f, 0.0f, 0.0f);
      const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      pose.translation = Vec<3>(d[0] / length * kClipBoneLength, d[1] / length * kClipBoneLength,
                                d[2] / length * kClipBoneLength);
    }
    const std::string name = "joint" + std::to_string(j);
    s.parents.push_back(parent);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(NameHash(name.c_str()));
    s.jointNames.push_back(name);
  }

  EditableAnimation& a = clip.animation;
  a.period = 1.0f / kClipFramesPerSecond;
  a.numFrames = frames;
  a.startTime = 0.0f;
  a.endTime = static_cast<float>(frames - 1) * a.period;
  a.jointTracks.resize(kClipJoints);
  for (uint32_t j = 0; j < kClipJoints; ++j) {
    JointTrack& track = a.jointTracks[j];
    track.jointNameHash = s.jointNameHashes[j];
    track.weight = 1.0f;
    const float share = 0.3f + 0.4f * (unit(random) * 0.5f + 0.5f);  // of the 40 degrees, first sine
    const float f1 = 0.2f + 0.6f * (unit(random) * 0.5f + 0.5f), f2 = 0.5f + (unit(random) * 0.5f + 0.5f);
    const float p1 = kTwoPi * unit(random), p2 = kTwoPi * unit(random);
    const Vec<3> axis0(unit(random), unit(random), unit(random));
    const float wander = 0.3f, fw = 0.1f + 0.2f * (unit(random) * 0.5f + 0.5f);
    const Vec<3>& offset = s.basePose[j].translation;
    // Drawn after the rotation's numbers so that the clips without stretching stay as they were.
    float fs = 0.0f, ps = 0.0f;
    if (shape.stretchBones) {
      fs = 0.5f + (unit(random) * 0.5f + 0.5f);
      ps = kTwoPi * unit(random);
    }
    track.rotationKeys.reserve(static_cast<std::size_t>(frames));
    track.translationKeys.reserve(static_cast<std::size_t>(frames));
    track.scaleKeys.reserve(static_cast<std::size_t>(frames));
    for (int32_t f = 0; f < frames; ++f) {
      const float t = static_cast<float>(f) * a.period;
      const float angle =
          kClipMaxAngle
          * (share * std::sin(kTwoPi * f1 * t + p1) + (1.0f - share) * std::sin(kTwoPi * f2 * t + p2));
      Vec<3> axis(axis0[0] + wander * std::sin(kTwoPi * fw * t),
                  axis0[1] + wander * std::cos(kTwoPi * fw * t), axis0[2]);
      const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
      const float sh = std::sin(0.5f * angle) / length;
      track.rotationKeys.push_back({t, axis[0] * sh, axis[1] * sh, axis[2] * sh, std::cos(0.5f * angle)});
      if (j == 0) {
        track.translationKeys.push_back(
            {t, 1.2f * t, 0.9f + 0.03f * std::sin(kTwoPi * 2.0f * t), 0.05f * std::sin(kTwoPi * t), 0.0f});
      } else {
        const float stretch = shape.stretchBones ? 1.0f + 0.05f * std::sin(kTwoPi * fs * t + ps) : 1.0f;
        track.translationKeys.push_back(
            {t, offset[0] * stretch, offset[1] * stretch, offset[2] * stretch, 0.0f});
      }
      track.scaleKeys.push_back({t, 1.0f, 1.0f, 1.0f, 0.0f});
    }
  }
  return clip;
}

}  // namespace tarvi::bench
