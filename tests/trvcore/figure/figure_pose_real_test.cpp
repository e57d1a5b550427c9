// Animated COLLADA files posed by the figure at every frame of their compiled base animation, at its end and
// between frames: each joint's world matrix matches the animation's keys sampled at the block's frames
// (interpolated between them) and composed plainly on glm, within the compile tolerance carried down the
// joint's ancestors and out to its distance from the origin, whether the key period is computed or the
// default 1/30 s (keys at 1/24 s compile at 1/24 s either way, every key on a frame). The files keyed at
// 24 fps pose the same at every 1/30 s time either way, and identity keys down a 65-deep chain pose the
// base pose.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "animation/key_sampling.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const std::string kModels = "/usr/share/assimp/models/Collada/";

constexpr double kRotationTolerance = 3e-4;  // the compile tolerance, per ancestor
constexpr double kSizeTolerance = 1e-4;      // times the model's size

// A channel at `time`, as a block of frames of `period` replays it: its keys interpolated (rotations
// slerped, the rest lerped) at the frame times around `time`, and those two values interpolated the same
// way; the base pose's value when the track has none. With the keys on frames this is the keys'
// interpolation at `time` itself.
glm::dvec4 Channel(const std::vector<AnimKey>& keys, const float* base, float time, float period,
                   bool spherical) {
  if (keys.empty()) return {base[0], base[1], base[2], base[3]};
  const float position = time / period;
  const float frame = std::floor(position + 1e-4f);
  const float x = position - frame;
  std::array<float, 4> value{}, next{};
  EXPECT_TRUE(SampleTrack(value, keys, frame * period, 0.0f, spherical));  // no reach ahead
  if (x > 1e-4f) {
    EXPECT_TRUE(SampleTrack(next, keys, (frame + 1.0f) * period, 0.0f, spherical));
    if (spherical) {
      SlerpKeyValue(value, value, next, x);
    } else {
      LerpKeyValue(value, value, next, x);
    }
  }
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
                      float time, float period) {
  Composed out;
  const float* rq = root.rotation.P();
  const glm::dmat4 root_matrix = LocalMatrix(
      {rq[0], rq[1], rq[2], rq[3]}, {root.translation[0], root.translation[1], root.translation[2], 0},
      {root.scale[0], root.scale[1], root.scale[2], 0});
  const glm::dvec3 root_scale(root.scale[0], root.scale[1], root.scale[2]);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    const JointTrack& track = animation.jointTracks[j];
    const Joint& base = skeleton.basePose[j];
    const glm::dvec4 r = Channel(track.rotationKeys, base.rotation.P(), time, period, true);
    const glm::dvec4 t = Channel(track.translationKeys, base.translation.P(), time, period, false);
    const glm::dvec4 s = Channel(track.scaleKeys, base.scale.P(), time, period, false);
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
// Without it the period is 1/30 s whatever the keys, and channels keyed between frames are replayed from
// their values at the frames.
struct RealFile {
  const char* name;
  bool computePeriod;
};

void PrintTo(const RealFile& file, std::ostream* os) {
  *os << file.name << (file.computePeriod ? " (computed period)" : " (1/30 s)");
}

// The frames of a compiled block: its period and frame count.
struct BlockFrames {
  float period = 0.0f;
  int32_t frames = 0;
};

BlockFrames BaseBlockFrames(const tarviEditableFigure& figure) {
  const std::span<const uint8_t> block = figure.GetAnimationBlock(NameHash(".BaseAnime"));
  BlockFrames out;
  if (block.size() < 96) {
    ADD_FAILURE() << "no base animation block";
    return out;
  }
  float rate = 0.0f;
  std::memcpy(&rate, block.data() + 8, 4);
  out.period = 1.0f / rate;
  out.frames = block[16] | block[17] << 8;
  return out;
}

// Every frame time (not past the end), the end, and midpoints between a few frames.
std::vector<float> PoseTimes(const BlockFrames& block, float end) {
  std::vector<float> times;
  for (int32_t f = 0; f < block.frames; ++f)
    times.push_back(std::min(static_cast<float>(f) * block.period, end));
  times.push_back(end);
  for (const int32_t f : {0, block.frames / 3, block.frames - 2}) {
    if (f >= 0 && f + 1 < block.frames) times.push_back((static_cast<float>(f) + 0.5f) * block.period);
  }
  return times;
}

class RealFileFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    tarviFigureExportConfigManager::Instance().Reset();
  }

  static bool Installed(const RealFile& file) { return std::filesystem::exists(kModels + file.name); }

  // The file (installed) loaded with the loader's default options, or with COMPUTE_PERIOD, its animations
  // compiled and its base animation bound; null, with a failure recorded, when it cannot be.
  static std::unique_ptr<tarviEditableFigure> Load(const RealFile& file) {
    const std::string path = kModels + file.name;
    tarviFigureExportConfigManager::Instance().Reset();
    if (file.computePeriod) tarviFigureExportConfigManager::Instance().SetOption("COMPUTE_PERIOD", 1);
    auto figure = testing::NewFigure();
    const std::string resource = std::string(file.name) + (file.computePeriod ? ".period" : "");
    figure->SetResourceName(resource.c_str());
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    const bool loaded = tarviSceneLoader().LoadModel(path.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    tarviFigureExportConfigManager::Instance().Reset();
    EXPECT_TRUE(loaded) << file.name;
    if (!loaded || figure->skeleton == nullptr || figure->skeleton->numJoints == 0) return nullptr;
    figure->UpdateAnimationInfo();
    EXPECT_NE(figure->GetBindedAnimator(AnimatorSlotBase), nullptr) << file.name;
    if (figure->GetBindedAnimator(AnimatorSlotBase) == nullptr) return nullptr;
    return figure;
  }

  // The body of WholeTurnsBetweenKeysAreFollowed, with the file loaded with or without COMPUTE_PERIOD.
  static void WholeTurnsFollowed(bool computePeriod);

  testing::RenderTableSnapshot tables_;
};

class FigurePoseRealFiles : public RealFileFigures, public ::testing::WithParamInterface<RealFile> {};

TEST_P(FigurePoseRealFiles, FramesMatchTheirKeysComposedOnGlm) {
  const RealFile& file = GetParam();
  if (!Installed(file)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  const auto figure = Load(file);
  if (figure == nullptr) return;
  const EditableSkeleton& skeleton = *figure->skeleton;
  tarviAnimator* animator = figure->GetBindedAnimator(AnimatorSlotBase);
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

  const BlockFrames block = BaseBlockFrames(*figure);
  ASSERT_GT(block.frames, 0);
  const std::vector<float> times = PoseTimes(block, animation.endTime);
  ASSERT_GE(times.size(), 2u);
  // The model's size: the farthest any joint gets from the origin.
  double size = 1e-3;
  std::vector<Composed> expected;
  for (const float time : times) {
    expected.push_back(ComposeOnGlm(skeleton, animation, figure->transform, time, block.period));
    for (const glm::dmat4& world : expected.back().world)
      size = std::max(size, glm::length(glm::dvec3(world[3])));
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
          const double bound = kRotationTolerance * depth[j] * column + kSizeTolerance * size;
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
      "%s, %s: %u joints, block period %.4g s, %zu times, size %.4g, worst error %.3g (%.3g of its bound, "
      "t = %.4g s, joint %u), largest scale gap %.3g\n",
      file.name, file.computePeriod ? "computed period" : "1/30 s", skeleton.numJoints,
      static_cast<double>(block.period), times.size(), size, worst.error, worst.ratio,
      static_cast<double>(worst.time), worst.joint, scale_gap);
}

// The files keyed at 24 fps, loaded with the default 1/30 s period, pose at every frame as the same files
// loaded with their keys' period (whose frames sit on the keys), within the compile tolerance.
TEST_F(RealFileFigures, FilesKeyedAt24FpsPoseAtEveryFrameAsWithTheirOwnPeriod) {
  for (const char* name : {"box_nested_animation.dae", "library_animation_clips.dae"}) {
    SCOPED_TRACE(name);
    if (!Installed({name, false})) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
    const auto framed = Load({name, false});
    const auto keyed = Load({name, true});
    ASSERT_NE(framed, nullptr);
    ASSERT_NE(keyed, nullptr);
    const EditableAnimation& animation = *framed->baseAnimation;
    ASSERT_NEAR(animation.period, 1.0f / 30.0f, 1e-7f);
    ASSERT_NEAR(keyed->baseAnimation->period, 1.0f / 24.0f, 1e-5f);
    const EditableSkeleton& skeleton = *framed->skeleton;
    ASSERT_EQ(keyed->skeleton->numJoints, skeleton.numJoints);
    std::vector<uint32_t> depth(skeleton.numJoints, 1);
    for (uint32_t j = 0; j < skeleton.numJoints; ++j)
      if (skeleton.parents[j] >= 0) depth[j] = depth[static_cast<std::size_t>(skeleton.parents[j])] + 1;
    tarviAnimator* const framedAnimator = framed->GetBindedAnimator(AnimatorSlotBase);
    tarviAnimator* const keyedAnimator = keyed->GetBindedAnimator(AnimatorSlotBase);
    // Each figure posed in turn at every frame before the clip's end (the last frame lies past it).
    int32_t frames = 0;
    while (frames < animation.numFrames && static_cast<float>(frames) * animation.period < animation.endTime)
      ++frames;
    std::vector<std::vector<float>> poses[2];
    using Posed = std::pair<tarviEditableFigure*, tarviAnimator*>;
    int which = 0;
    for (const auto& [figure, animator] :
         {Posed{framed.get(), framedAnimator}, Posed{keyed.get(), keyedAnimator}}) {
      for (int32_t f = 0; f < frames; ++f) {
        animator->time = static_cast<float>(f) * animation.period;
        figure->ResetState(PoseValid);
        figure->Pose();
        ASSERT_TRUE(figure->CheckState(PoseValid));
        poses[which].emplace_back(figure->poseMatrices, figure->poseMatrices + 12 * skeleton.numJoints);
      }
      ++which;
    }
    double size = 1e-3, worst = 0;
    for (const std::vector<float>& pose : poses[1]) {
      for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
        const float* m = pose.data() + 12 * j;
        size = std::max(size, std::sqrt(double{m[3]} * m[3] + double{m[7]} * m[7] + double{m[11]} * m[11]));
      }
    }
    for (int32_t f = 0; f < frames; ++f) {
      for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
        const float* got = poses[0][static_cast<std::size_t>(f)].data() + 12 * j;
        const float* want = poses[1][static_cast<std::size_t>(f)].data() + 12 * j;
        for (int c = 0; c < 4; ++c) {
          double column = 0;
          for (int r = 0; r < 3; ++r) column += double{want[4 * r + c]} * want[4 * r + c];
          const double bound = kRotationTolerance * depth[j] * std::sqrt(column) + kSizeTolerance * size;
          for (int r = 0; r < 3; ++r) {
            const double error = std::abs(double{got[4 * r + c]} - want[4 * r + c]);
            worst = std::max(worst, error / bound);
            ASSERT_LE(error, bound) << "frame " << f << ", joint " << j << " row " << r << " column " << c;
          }
        }
      }
    }
    std::printf("%s: %d frames of 1/30 s, worst error %.3g of its bound\n", name, frames, worst);
  }
}

// The boxes of this file turn from 1080 to 1440 degrees between their two keys, whole turns at both. Posed
// at a table of times, every box's local rotation is the document's own at that time (its linear angle):
// the boxes turn rather than stand still.
TEST_F(RealFileFigures, WholeTurnsBetweenKeysAreFollowed) {
  for (const bool computePeriod : {false, true}) {
    SCOPED_TRACE(computePeriod ? "computed period" : "1/30 s");
    WholeTurnsFollowed(computePeriod);
  }
}

void RealFileFigures::WholeTurnsFollowed(bool computePeriod) {
  const RealFile file{"anims_with_full_rotations_between_keys.DAE", computePeriod};
  if (!Installed(file)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  const auto figure = Load(file);
  ASSERT_NE(figure, nullptr);
  tarviAnimator* const animator = figure->GetBindedAnimator(AnimatorSlotBase);
  // A second, independent load of the document, whose transforms are evaluated at each time.
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument((kModels + file.name).c_str()));
  ASSERT_EQ(context.nodes.size(), figure->skeleton->numJoints);
  float start = 1e30f;
  for (FCDSceneNode* node : context.nodes)
    for (size_t i = 0; i < node->GetTransformCount(); ++i)
      if (FCDAnimated* a = node->GetTransform(i)->GetAnimated(); a != nullptr && a->HasCurve())
        for (const auto& list : a->GetCurves())
          if (!list.empty()) start = std::min(start, list[0]->GetKey(0)->input);
  size_t turned = 0;
  for (const float time : {0.0f, 1.0f, 2.5f, 3.0f, 4.75f, 5.95f, 7.0f, 8.25f, 10.0f, 11.5f}) {
    SCOPED_TRACE(::testing::Message() << "t = " << time << " s");
    animator->time = time;
    figure->ResetState(PoseValid);
    figure->Pose();
    ASSERT_TRUE(figure->CheckState(PoseValid));
    for (size_t j = 0; j < context.nodes.size(); ++j) {
      FCDSceneNode* node = context.nodes[j];
      for (size_t i = 0; i < node->GetTransformCount(); ++i)
        if (FCDAnimated* a = node->GetTransform(i)->GetAnimated(); a != nullptr && a->HasCurve())
          a->Evaluate(time + start);
      const FMMatrix44 local = node->CalculateLocalTransform();
      float rows[12];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) rows[r * 4 + c] = local.data()[c * 4 + r];
      const Joint want(rows);
      const Joint got = figure->GetJoint(static_cast<int>(j), JointSpaceBase);
      const float* a = want.rotation.P();
      const float* b = got.rotation.P();
      const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
      const float sign = dot < 0.0f ? -1.0f : 1.0f;
      for (int c = 0; c < 4; ++c)
        ASSERT_NEAR(b[c], sign * a[c], 1e-3f) << "joint " << j << " component " << c;
      turned += std::fabs(a[3]) < 0.99f;  // away from the whole turns at the keys
    }
  }
  EXPECT_GT(turned, 64u);
}

// The 65-deep chain of this file is keyed at the identity at time 0, its base pose. Bound at time 0 the base
// animation poses every joint where the base pose puts it, within the compile tolerance times the model's
// size: the stored identities' half-step errors do not add up down the chain.
TEST_F(RealFileFigures, IdentityKeysDownTheDeepChainPoseTheBasePose) {
  const RealFile file{"anims_with_full_rotations_between_keys.DAE", false};
  if (!Installed(file)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  const auto figure = Load(file);
  ASSERT_NE(figure, nullptr);
  const uint32_t joints = figure->skeleton->numJoints;
  uint32_t deepest = 1;
  std::vector<uint32_t> depth(joints, 1);
  for (uint32_t j = 0; j < joints; ++j) {
    if (figure->skeleton->parents[j] >= 0)
      depth[j] = depth[static_cast<std::size_t>(figure->skeleton->parents[j])] + 1;
    deepest = std::max(deepest, depth[j]);
  }
  EXPECT_GE(deepest, 65u);
  std::vector<float> poses[2];
  for (int bound = 1; bound >= 0; --bound) {
    if (bound == 0)
      figure->BindAnimator(AnimatorSlotBase, nullptr, false);
    else
      figure->GetBindedAnimator(AnimatorSlotBase)->time = 0.0f;
    figure->ResetState(PoseValid);
    figure->Pose();
    ASSERT_TRUE(figure->CheckState(PoseValid));
    poses[bound].assign(figure->poseMatrices, figure->poseMatrices + 12 * joints);
  }
  double size = 1e-3, moved = 0;
  for (uint32_t j = 0; j < joints; ++j) {
    const float* a = poses[0].data() + 12 * j;
    const float* b = poses[1].data() + 12 * j;
    size = std::max(size, std::sqrt(double{a[3]} * a[3] + double{a[7]} * a[7] + double{a[11]} * a[11]));
    double d = 0;
    for (const int c : {3, 7, 11}) d += (double{a[c]} - b[c]) * (double{a[c]} - b[c]);
    moved = std::max(moved, std::sqrt(d));
  }
  std::printf("%s: %u joints %u deep, size %.4g, bound at time 0 moves a joint %.3g from the base pose\n",
              file.name, joints, deepest, size, moved);
  EXPECT_LE(moved, kRotationTolerance * size);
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
