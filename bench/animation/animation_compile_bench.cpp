// The animation compiler on the benchmark clip (100 joints x 1000 frames at 30 fps, a key on every
// frame): compile time, block bytes and the largest joint position error in millimetres (the block read
// back by the reference decoder at every frame, world positions by a plain forward pass over the
// skeleton) for the figure's settings (smallest-three rotations, raw floats otherwise, key reduction at
// 3e-4) and for all kinds bit-packed; beside them raw floats (40 bytes per joint-frame) and uniform 16-bit
// quantisation of the ten components over each channel's range (no animation-compression library is
// packaged in Debian). Error bound per joint and frame: 1.8e-3 rad per ancestor times its distance, plus
// 0.3 mm.
//
// Beside it the animations of real files as the figure compiles them (its settings): the animated files of
// assimp-testmodels and the repository's example arm (its base animation and its wave clip), each reporting
// its block bytes, frames and sample rate with the compile time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "animation/animation_compiler.h"
#include "bench/animation/benchmark_clip.h"
#include "tests/support/animation_block_reference.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

using tarvi::AnimKey;
using tarvi::Joint;

constexpr float kTolerance = 3e-4f;

const tarvi::bench::BenchmarkClip& Clip() {
  static const tarvi::bench::BenchmarkClip clip = tarvi::bench::MakeBenchmarkClip();
  return clip;
}

struct Vec3d {
  double x = 0, y = 0, z = 0;
};

// q (x y z w, normalised here) applied to v.
Vec3d Rotate(const std::array<double, 4>& q, const Vec3d& v) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double tx = 2 * (y * v.z - z * v.y), ty = 2 * (z * v.x - x * v.z), tz = 2 * (x * v.y - y * v.x);
  return {v.x + w * tx + (y * tz - z * ty), v.y + w * ty + (z * tx - x * tz),
          v.z + w * tz + (x * ty - y * tx)};
}

std::array<double, 4> Multiply(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2],
          a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// World positions of a local pose: parents come before their children.
std::vector<Vec3d> WorldPositions(const std::vector<Joint>& local) {
  const std::vector<int32_t>& parents = Clip().skeleton.parents;
  std::vector<Vec3d> pos(local.size());
  std::vector<std::array<double, 4>> rot(local.size());
  std::vector<Vec3d> scale(local.size());
  for (std::size_t j = 0; j < local.size(); ++j) {
    const Joint& l = local[j];
    std::array<double, 4> q{l.rotation.X(), l.rotation.Y(), l.rotation.Z(), l.rotation.W()};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) c /= n;
    const Vec3d t{l.translation[0], l.translation[1], l.translation[2]};
    const Vec3d s{l.scale[0], l.scale[1], l.scale[2]};
    const int32_t p = parents[j];
    if (p < 0) {
      pos[j] = t;
      rot[j] = q;
      scale[j] = s;
      continue;
    }
    const std::size_t pi = static_cast<std::size_t>(p);
    const Vec3d r = Rotate(rot[pi], {t.x * scale[pi].x, t.y * scale[pi].y, t.z * scale[pi].z});
    pos[j] = {pos[pi].x + r.x, pos[pi].y + r.y, pos[pi].z + r.z};
    rot[j] = Multiply(rot[pi], q);
    scale[j] = {scale[pi].x * s.x, scale[pi].y * s.y, scale[pi].z * s.z};
  }
  return pos;
}

double Distance(const Vec3d& a, const Vec3d& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The source pose at frame f: the key of every channel (one per frame).
std::vector<Joint> SourcePose(uint32_t f) {
  std::vector<Joint> pose = Clip().skeleton.basePose;
  for (std::size_t j = 0; j < pose.size(); ++j) {
    const tarvi::JointTrack& t = Clip().animation.jointTracks[j];
    const AnimKey& r = t.rotationKeys[f];
    const AnimKey& p = t.translationKeys[f];
    const AnimKey& s = t.scaleKeys[f];
    pose[j].rotation = tarvi::Quat(r.x, r.y, r.z, r.w);
    pose[j].translation = tarvi::Vec<3>(p.x, p.y, p.z);
    pose[j].scale = tarvi::Vec<4>(s.x, s.y, s.z, 1.0f);
  }
  return pose;
}

struct ErrorFigures {
  double maxErrorMm = 0;
  double worstBoundMm = 0;  // the bound at the joint and frame of the largest error / bound
  double overBound = 0;     // joint-frames above their bound
};

// Largest world-position error of `poseAt(f)` against the source over every frame.
template <typename PoseAt>
ErrorFigures PositionErrors(const PoseAt& poseAt) {
  const std::vector<int32_t>& parents = Clip().skeleton.parents;
  ErrorFigures e;
  double worstRatio = -1;
  for (uint32_t f = 0; f < static_cast<uint32_t>(Clip().animation.numFrames); ++f) {
    const std::vector<Vec3d> want = WorldPositions(SourcePose(f));
    const std::vector<Vec3d> got = WorldPositions(poseAt(f));
    for (std::size_t j = 0; j < want.size(); ++j) {
      double bound = 0.3e-3;
      for (int32_t a = parents[j]; a >= 0; a = parents[static_cast<std::size_t>(a)])
        bound += 1.8e-3 * Distance(want[j], want[static_cast<std::size_t>(a)]);
      const double error = Distance(want[j], got[j]);
      e.maxErrorMm = std::max(e.maxErrorMm, error * 1e3);
      if (error / bound > worstRatio) worstRatio = error / bound, e.worstBoundMm = bound * 1e3;
      if (error > bound) e.overBound += 1;
    }
  }
  return e;
}

void Report(benchmark::State& state, double bytes, const ErrorFigures& e) {
  state.counters["block_bytes"] = bytes;
  state.counters["max_error_mm"] = e.maxErrorMm;
  state.counters["bound_mm_at_worst"] = e.worstBoundMm;
  state.counters["joint_frames_over_bound"] = e.overBound;
  state.counters["playing_ms"] =
      1e3 * static_cast<double>(Clip().animation.numFrames) * Clip().animation.period;
}

void Compile(benchmark::State& state, const tarvi::CompressionSettings& settings) {
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    tarvi::ByteBuffer buffer;
    if (!tarvi::CompileAnimation(&buffer, Clip().animation, Clip().skeleton, settings, true, kTolerance,
                                 nullptr, 0)) {
      state.SkipWithError("compile failed");
      return;
    }
    bytes.assign(buffer.Data(), buffer.Data() + buffer.Size());
    benchmark::DoNotOptimize(bytes.data());
  }
  tarvi::testing::DecodedBlock decoded;
  std::string error;
  if (!tarvi::testing::DecodeAnimationBlock(std::span<const uint8_t>(bytes), 0, &decoded, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<Joint> pose;
  std::vector<float> user;
  Report(state, static_cast<double>(bytes.size()), PositionErrors([&](uint32_t f) {
           tarvi::testing::SampleDecodedPose(decoded, Clip().skeleton.basePose, f, 0.0f, &pose, &user);
           return pose;
         }));
}

void animationCompileFigure(benchmark::State& state) {
  Compile(state, tarvi::CompressionSettings{});
}

void animationCompilePacked(benchmark::State& state) {
  tarvi::CompressionSettings s;
  s.rotationType = s.translationType = s.scaleType = s.userChannelType = tarvi::COMPRESSION_TYPE_BITPACKED;
  Compile(state, s);
}

// Ten floats per joint and frame (rotation, translation, scale), as they stand.
void animationCompileRawFloats(benchmark::State& state) {
  std::vector<float> raw;
  for (auto _ : state) {
    raw.clear();
    for (uint32_t f = 0; f < static_cast<uint32_t>(Clip().animation.numFrames); ++f) {
      for (const tarvi::JointTrack& t : Clip().animation.jointTracks) {
        const AnimKey &r = t.rotationKeys[f], &p = t.translationKeys[f], &s = t.scaleKeys[f];
        raw.insert(raw.end(), {r.x, r.y, r.z, r.w, p.x, p.y, p.z, s.x, s.y, s.z});
      }
    }
    benchmark::DoNotOptimize(raw.data());
  }
  const std::size_t joints = Clip().animation.jointTracks.size();
  Report(state, static_cast<double>(raw.size() * sizeof(float)), PositionErrors([&](uint32_t f) {
           std::vector<Joint> pose = Clip().skeleton.basePose;
           for (std::size_t j = 0; j < joints; ++j) {
             const float* v = &raw[(f * joints + j) * 10];
             pose[j].rotation = tarvi::Quat(v[0], v[1], v[2], v[3]);
             pose[j].translation = tarvi::Vec<3>(v[4], v[5], v[6]);
             pose[j].scale = tarvi::Vec<4>(v[7], v[8], v[9], 1.0f);
           }
           return pose;
         }));
}

// The ten components of each joint quantised to 16 bits over the channel's own range (the two range floats
// per component counted).
void animationCompileQuantize16(benchmark::State& state) {
  const std::size_t joints = Clip().animation.jointTracks.size();
  const uint32_t frames = static_cast<uint32_t>(Clip().animation.numFrames);
  std::vector<uint16_t> q;
  std::vector<std::array<float, 20>> ranges(joints);
  auto component = [](const tarvi::JointTrack& t, uint32_t f, int c) {
    const AnimKey& k = c < 4 ? t.rotationKeys[f] : c < 7 ? t.translationKeys[f] : t.scaleKeys[f];
    const float v[4] = {k.x, k.y, k.z, k.w};
    return v[c < 4 ? c : c < 7 ? c - 4 : c - 7];
  };
  for (auto _ : state) {
    q.assign(std::size_t{frames} * joints * 10, 0);
    for (std::size_t j = 0; j < joints; ++j) {
      const tarvi::JointTrack& t = Clip().animation.jointTracks[j];
      for (int c = 0; c < 10; ++c) {
        float lo = component(t, 0, c), hi = lo;
        for (uint32_t f = 0; f < frames; ++f)
          lo = std::min(lo, component(t, f, c)), hi = std::max(hi, component(t, f, c));
        ranges[j][static_cast<std::size_t>(2 * c)] = lo;
        ranges[j][static_cast<std::size_t>(2 * c + 1)] = hi;
        const float range = hi - lo;
        for (uint32_t f = 0; f < frames; ++f)
          q[(f * joints + j) * 10 + static_cast<std::size_t>(c)] = static_cast<uint16_t>(
              range > 0.0f ? std::round((component(t, f, c) - lo) / range * 65535.0f) : 0.0f);
      }
    }
    benchmark::DoNotOptimize(q.data());
  }
  const double bytes = static_cast<double>(q.size() * sizeof(uint16_t) + joints * 20 * sizeof(float));
  Report(state, bytes, PositionErrors([&](uint32_t f) {
           std::vector<Joint> pose = Clip().skeleton.basePose;
           for (std::size_t j = 0; j < joints; ++j) {
             float v[10];
             for (std::size_t c = 0; c < 10; ++c) {
               const float lo = ranges[j][2 * c], range = ranges[j][2 * c + 1] - lo;
               v[c] = lo + static_cast<float>(q[(f * joints + j) * 10 + c]) * (range / 65535.0f);
             }
             pose[j].rotation = tarvi::Quat(v[0], v[1], v[2], v[3]);
             pose[j].translation = tarvi::Vec<3>(v[4], v[5], v[6]);
             pose[j].scale = tarvi::Vec<4>(v[7], v[8], v[9], 1.0f);
           }
           return pose;
         }));
}

// A file's figure: loaded once, with the clip of `clip` (a .dae beside it) added when given.
struct LoadedFile {
  std::unique_ptr<tarvi::tarviEditableFigure> figure;
  bool loaded = false;
};

const LoadedFile& Load(const std::string& path, const std::string& clip) {
  static std::vector<std::pair<std::string, std::unique_ptr<LoadedFile>>> cache;
  const std::string key = path + "|" + clip;
  for (const auto& [name, file] : cache)
    if (name == key) return *file;
  auto file = std::make_unique<LoadedFile>();
  file->figure = std::make_unique<tarvi::tarviEditableFigure>();
  file->figure->Build();
  tarvi::tarviSceneLoader loader;
  std::fflush(stdout);
  file->loaded = std::filesystem::exists(path) && loader.LoadModel(path.c_str(), file->figure.get())
                 && (clip.empty() || loader.LoadAnimation(clip.c_str(), file->figure.get()))
                 && file->figure->skeleton != nullptr && file->figure->baseAnimation != nullptr;
  cache.emplace_back(key, std::move(file));
  return *cache.back().second;
}

// Compiles the file's base animation, or its first clip when `clip` is given, with the figure's settings.
void CompileFile(benchmark::State& state, const std::string& path, const std::string& clip) {
  const LoadedFile& file = Load(path, clip);
  if (!file.loaded) {
    state.SkipWithError(("cannot load " + path).c_str());
    return;
  }
  const tarvi::EditableAnimation& animation =
      clip.empty() ? *file.figure->baseAnimation : *file.figure->animations.front();
  const tarvi::CompressionSettings settings = tarvi::FigureCompressionSettings();
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    tarvi::ByteBuffer buffer;
    if (!tarvi::CompileAnimation(&buffer, animation, *file.figure->skeleton, settings, true,
                                 tarvi::kFigureAnimationTolerance, nullptr, 0)) {
      state.SkipWithError("compile failed");
      return;
    }
    bytes.assign(buffer.Data(), buffer.Data() + buffer.Size());
    benchmark::DoNotOptimize(bytes.data());
  }
  float rate = 0.0f;
  std::memcpy(&rate, bytes.data() + 8, 4);
  state.counters["block_bytes"] = static_cast<double>(bytes.size());
  state.counters["frames"] = bytes[16] | bytes[17] << 8;
  state.counters["frames_per_s"] = rate;
  state.counters["joints"] = file.figure->skeleton->numJoints;
}

const std::string kModels = "/usr/share/assimp/models/Collada/";
const std::string kScenes = std::string(TRV_SOURCE_DIR) + "/examples/assets/scenes/";

}  // namespace

BENCHMARK_CAPTURE(CompileFile, box_nested_animation, kModels + "box_nested_animation.dae", "")
    ->Name("animationCompile/File/box_nested_animation")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CompileFile, library_animation_clips, kModels + "library_animation_clips.dae", "")
    ->Name("animationCompile/File/library_animation_clips")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CompileFile, anims_with_full_rotations_between_keys,
                  kModels + "anims_with_full_rotations_between_keys.DAE", "")
    ->Name("animationCompile/File/anims_with_full_rotations_between_keys")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CompileFile, ConcavePolygon, kModels + "ConcavePolygon.dae", "")
    ->Name("animationCompile/File/ConcavePolygon")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CompileFile, arm, kScenes + "arm.dae", "")
    ->Name("animationCompile/File/arm")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CompileFile, arm_wave, kScenes + "arm.dae", kScenes + "arm_wave.dae")
    ->Name("animationCompile/File/arm_wave")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(animationCompileFigure)->Name("animationCompile/Figure")->Unit(benchmark::kMillisecond);
BENCHMARK(animationCompilePacked)->Name("animationCompile/Packed")->Unit(benchmark::kMillisecond);
BENCHMARK(animationCompileRawFloats)->Name("animationCompile/RawFloats")->Unit(benchmark::kMillisecond);
BENCHMARK(animationCompileQuantize16)->Name("animationCompile/Quantize16")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
