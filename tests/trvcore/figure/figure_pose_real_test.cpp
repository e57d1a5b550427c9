// Animated COLLADA files posed by the figure at every frame of their base animation (and between frames):
// each joint's world matrix matches the animation's keys sampled and composed plainly on glm, within the
// compile tolerance carried down the joint's ancestors and out to its distance from the origin. Loaded with
// the key period computed, every key sits on a frame; at the default 1/30 s, keys at 1/24 s are shown up to
// half a frame early or late, and the comparison allows for that.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "animation/key_sampling.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const std::string kModels = "/usr/share/assimp/models/Collada/";

constexpr double kRotationTolerance = 3e-4;  // the compile tolerance, per ancestor
constexpr double kSizeTolerance = 1e-4;      // times the model's size

// A channel at `time`: its keys interpolated (rotations slerped, the rest lerped) between the last key at or
// before the time and the next one, or the base pose's value when the track has none.
glm::dvec4 Channel(const std::vector<AnimKey>& keys, const float* base, float time, bool spherical) {
  if (keys.empty()) return {base[0], base[1], base[2], base[3]};
  std::array<float, 4> value{};
  EXPECT_TRUE(SampleTrack(value, keys, time, 0.0f, spherical));  // no reach ahead
  return {value[0], value[1], value[2], value[3]};
}

// T·R·S of a joint for column vectors.
glm::dmat4 LocalMatrix(const glm::dvec4& rotation, const glm::dvec4& translation, const glm::dvec4& scale) {
  const glm::dquat q = glm::normalize(glm::dquat(rotation.w, rotation.x, rotation.y, rotation.z));
  glm::dmat4 m = glm::mat4_cast(q);
  for (int c = 0; c < 3; ++c) m[c] *= scale[c];
  m[3] = glm::dvec4(translation.x, translation.y, translation.z, 1.0);
  return m;
}

struct Composed {
  std::vector<glm::dmat4> world;
  std::vector<glm::dvec3> scale;  // each joint's local scale
};

// World matrices of the base animation at `time` under the root joint: a child's position follows its
// parent's whole matrix; its orientation and size drop the parent's own scale unless the joint inherits its
// parent's scale.
Composed ComposeOnGlm(const EditableSkeleton& skeleton, const EditableAnimation& animation, const Joint& root,
                      float time) {
  Composed out;
  const float* rq = root.rotation.P();
  const glm::dmat4 root_matrix = LocalMatrix(
      {rq[0], rq[1], rq[2], rq[3]}, {root.translation[0], root.translation[1], root.translation[2], 0},
      {root.scale[0], root.scale[1], root.scale[2], 0});
  const glm::dvec3 root_scale(root.scale[0], root.scale[1], root.scale[2]);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    const JointTrack& track = animation.jointTracks[j];
    const Joint& base = skeleton.basePose[j];
    const glm::dvec4 r = Channel(track.rotationKeys, base.rotation.P(), time, true);
    const glm::dvec4 t = Channel(track.translationKeys, base.translation.P(), time, false);
    const glm::dvec4 s = Channel(track.scaleKeys, base.scale.P(), time, false);
    out.scale.emplace_back(s.x, s.y, s.z);
    const glm::dmat4 local = LocalMatrix(r, t, s);
    const int32_t p = skeleton.parents[j];
    const glm::dmat4& parent = p < 0 ? root_matrix : out.world[static_cast<std::size_t>(p)];
    glm::dmat4 basis = parent;
    if (!skeleton.noScaleCompensation[j]) {
      const glm::dvec3 parent_scale = p < 0 ? root_scale : out.scale[static_cast<std::size_t>(p)];
      for (int c = 0; c < 3; ++c) basis[c] /= parent_scale[c];
    }
    glm::dmat4 world = basis * glm::dmat4(glm::dmat3(local));
    world[3] = parent * glm::dvec4(t.x, t.y, t.z, 1.0);
    out.world.push_back(world);
  }
  return out;
}

struct Worst {
  double error = 0;  // largest element difference
  double ratio = 0;  // largest difference over its bound
  float time = 0;
  uint32_t joint = 0;
};

// A file loaded with or without the computed key period. With it every key of these files sits on a frame.
// Without it the period is 1/30 s whatever the keys: the compiler puts each key that a frame claims (one
// less than half a period away) on that frame, so keys at 1/24 s are shown up to half a frame early or late.
struct RealFile {
  const char* name;
  bool computePeriod;
};

void PrintTo(const RealFile& file, std::ostream* os) {
  *os << file.name << (file.computePeriod ? " (computed period)" : " (1/30 s)");
}

// Whether every key time of the animation lies on a frame time.
bool KeysOnFrames(const EditableAnimation& animation) {
  for (const AnimKey& key : animation.jointTracks[0].rotationKeys) {
    const double frame = std::round(static_cast<double>(key.time) / animation.period);
    if (std::abs(static_cast<double>(key.time) - frame * animation.period) > 1e-5) return false;
  }
  return true;
}

// Every frame time (not past the end) and midpoints between a few frames.
std::vector<float> PoseTimes(const EditableAnimation& animation) {
  std::vector<float> times;
  for (int32_t f = 0; f < animation.numFrames; ++f)
    times.push_back(std::min(static_cast<float>(f) * animation.period, animation.endTime));
  for (const int32_t f : {0, animation.numFrames / 3, animation.numFrames - 2}) {
    if (f >= 0 && f + 1 < animation.numFrames)
      times.push_back((static_cast<float>(f) + 0.5f) * animation.period);
  }
  return times;
}

class FigurePoseRealFiles : public ::testing::TestWithParam<RealFile> {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    tarviFigureExportConfigManager::Instance().Reset();
  }

  testing::RenderTableSnapshot tables_;
};

TEST_P(FigurePoseRealFiles, FramesMatchTheirKeysComposedOnGlm) {
  const RealFile& file = GetParam();
  const std::string path = kModels + file.name;
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  tarviFigureExportConfigManager::Instance().Reset();
  if (file.computePeriod) tarviFigureExportConfigManager::Instance().SetOption("COMPUTE_PERIOD", 1);
  auto figure = testing::NewFigure();
  figure->SetResourceName(file.name);
  {
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    const bool loaded = tarviSceneLoader().LoadModel(path.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
  }
  const EditableSkeleton& skeleton = *figure->skeleton;
  ASSERT_GT(skeleton.numJoints, 0u);
  figure->UpdateAnimationInfo();
  tarviAnimator* animator = figure->GetBindedAnimator(AnimatorSlotBase);
  ASSERT_NE(animator, nullptr);
  const EditableAnimation& animation = *figure->baseAnimation;
  ASSERT_EQ(animation.jointTracks.size(), skeleton.numJoints);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    const JointTrack& track = animation.jointTracks[j];
    ASSERT_EQ(track.jointNameHash, skeleton.jointNameHashes[j]) << "joint " << j;
    // The loader samples every animated joint at the same times.
    for (const auto* keys : {&track.rotationKeys, &track.translationKeys, &track.scaleKeys}) {
      ASSERT_EQ(keys->size(), animation.jointTracks[0].rotationKeys.size()) << "joint " << j;
      for (std::size_t k = 0; k < keys->size(); ++k)
        ASSERT_EQ((*keys)[k].time, animation.jointTracks[0].rotationKeys[k].time) << "joint " << j;
    }
  }

  std::vector<uint32_t> depth(skeleton.numJoints, 1);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j)
    if (skeleton.parents[j] >= 0) depth[j] = depth[static_cast<std::size_t>(skeleton.parents[j])] + 1;

  const std::vector<float> times = PoseTimes(animation);
  ASSERT_GE(times.size(), 2u);
  // Keys off the frames may show up to half a period early or late (a key exactly half a period from two
  // frames goes to one of them by rounding), and the compiler's interpolation between the keys it kept runs
  // on the frames they moved to, channel by channel: each element may then also stray by as much as the keys
  // move it anywhere from half a period before to half a period after (the window's ends and the keys
  // inside it), once for the joint and once for each ancestor, which may show another moment of the window.
  const float shift = KeysOnFrames(animation) ? 0.0f : 0.5f * animation.period;

  // The model's size: the farthest any joint gets from the origin.
  double size = 1e-3;
  std::vector<Composed> expected;
  std::vector<std::vector<glm::dmat4>> drift;  // per time, per joint: the largest change inside the window
  for (const float time : times) {
    expected.push_back(ComposeOnGlm(skeleton, animation, figure->transform, time));
    const std::vector<glm::dmat4>& now = expected.back().world;
    for (const glm::dmat4& world : now) size = std::max(size, glm::length(glm::dvec3(world[3])));
    drift.emplace_back(skeleton.numJoints, glm::dmat4(0.0));
    if (shift == 0.0f) continue;
    std::vector<float> window{std::max(0.0f, time - shift), std::min(animation.endTime, time + shift)};
    for (const AnimKey& key : animation.jointTracks[0].rotationKeys)
      if (std::fabs(key.time - time) <= shift) window.push_back(key.time);
    for (const float other : window) {
      const Composed moved = ComposeOnGlm(skeleton, animation, figure->transform, other);
      for (uint32_t j = 0; j < skeleton.numJoints; ++j)
        for (int c = 0; c < 4; ++c)
          for (int r = 0; r < 3; ++r)
            drift.back()[j][c][r] =
                std::max(drift.back()[j][c][r], std::abs(moved.world[j][c][r] - now[j][c][r]));
    }
  }

  Worst worst;
  double scale_gap = 0;  // how far any joint's scale strays from one
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "t = " << times[i] << " s");
    animator->time = times[i];
    figure->ResetState(PoseValid);
    figure->Pose();
    ASSERT_TRUE(figure->CheckState(PoseValid));
    const Composed& composed = expected[i];
    for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
      for (int c = 0; c < 3; ++c) scale_gap = std::max(scale_gap, std::abs(composed.scale[j][c] - 1.0));
      const glm::dmat4& want = composed.world[j];
      const float* got = figure->poseMatrices + 12 * j;
      const Joint world_joint = figure->GetJoint(static_cast<int>(j), JointSpaceWorld);
      float joint_matrix[12];
      world_joint.JointMatrix(joint_matrix);
      const double distance = glm::length(glm::dvec3(want[3]));
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
          const double column = c < 3 ? glm::length(glm::dvec3(want[c])) : distance;
          const double bound =
              kRotationTolerance * depth[j] * column + kSizeTolerance * size + depth[j] * drift[i][j][c][r];
          const double error = std::abs(got[4 * r + c] - want[c][r]);
          ASSERT_LE(error, bound) << "joint " << j << " (" << skeleton.jointNames[j] << ") row " << r
                                  << " column " << c;
          // The world joint the figure answers with is the same matrix, up to its decomposition's rounding.
          ASSERT_NEAR(joint_matrix[4 * r + c], got[4 * r + c], 1e-4 * std::max(1.0, column))
              << "joint " << j << " row " << r << " column " << c;
          worst.error = std::max(worst.error, error);
          if (error / bound > worst.ratio) worst = {worst.error, error / bound, times[i], j};
        }
      }
    }
  }
  std::printf(
      "%s, %s: %u joints, period %.4g s, %zu times, size %.4g, worst error %.3g (%.3g of its bound, "
      "t = %.4g s, joint %u), largest scale gap %.3g\n",
      file.name, file.computePeriod ? "computed period" : "1/30 s", skeleton.numJoints,
      static_cast<double>(animation.period), times.size(), size, worst.error, worst.ratio,
      static_cast<double>(worst.time), worst.joint, scale_gap);
}

INSTANTIATE_TEST_SUITE_P(Collada, FigurePoseRealFiles,
                         ::testing::Values(RealFile{"box_nested_animation.dae", false},
                                           RealFile{"box_nested_animation.dae", true},
                                           RealFile{"library_animation_clips.dae", false},
                                           RealFile{"library_animation_clips.dae", true},
                                           RealFile{"anims_with_full_rotations_between_keys.DAE", false},
                                           RealFile{"anims_with_full_rotations_between_keys.DAE", true}));

}  // namespace
}  // namespace tarvi
