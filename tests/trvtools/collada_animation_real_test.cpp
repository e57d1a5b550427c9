// COLLADA animation of assimp-testmodels: the animated files give sound base animations and load again as
// clips; the sampled rotations of a 64-joint file match the document's own transforms at the same times.
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/math_types.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_skeleton.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Directory of the assimp-testmodels COLLADA files. Each test calls TRV_SKIP_OR_FAIL when its file
// is absent.
const std::string kModels = "/usr/share/assimp/models/Collada/";

// Checked before the range tests, because every comparison with a NaN time is false and would pass
// neither EXPECT_GE nor EXPECT_LE for a clear reason.
bool Finite(const AnimKey& key) {
  return std::isfinite(key.time) && std::isfinite(key.x) && std::isfinite(key.y) && std::isfinite(key.z)
         && std::isfinite(key.w);
}

// Checks shared by the base animation and the clip. The frame count must be ceil(endTime / period
// + 0.5): endTime 2.5 and period 1/30 give ceil(75.5) = 76.
void CheckAnimation(const EditableAnimation& animation, size_t joints, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(animation.jointTracks.size(), joints);
  EXPECT_GT(animation.period, 0.0f);
  EXPECT_GE(animation.endTime, 0.0f);
  EXPECT_EQ(
      animation.numFrames,
      static_cast<int32_t>(std::ceil(static_cast<double>(animation.endTime / animation.period + 0.5f))));
  for (const JointTrack& track : animation.jointTracks)
    for (const auto* keys : {&track.rotationKeys, &track.translationKeys, &track.scaleKeys}) {
      // Each of the three key lists of every track must be finite, lie within 0 .. endTime (with
      // 1e-6 slack for rounding) and rise strictly.
      for (size_t k = 0; k < keys->size(); ++k) {
        ASSERT_TRUE(Finite((*keys)[k])) << "key " << k;
        EXPECT_GE((*keys)[k].time, 0.0f);
        EXPECT_LE((*keys)[k].time, animation.endTime + 1e-6f);
        if (k > 0) {
          EXPECT_GT((*keys)[k].time, (*keys)[k - 1].time) << "key " << k;
        }
      }
    }
}

TEST(ColladaAnimationRealFiles, AnimatedFilesLoadAsModelsAndAgainAsClips) {
  for (const char* name : {"box_nested_animation.dae", "library_animation_clips.dae",
                           "anims_with_full_rotations_between_keys.DAE"}) {
    const std::string path = kModels + name;
    if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
    SCOPED_TRACE(name);
    // Resets the options so a COMPUTE_PERIOD left set elsewhere cannot change the sampled period.
    tarviFigureExportConfigManager::Instance().Reset();
    auto figure = testing::NewFigure();
    // The log and stdout are captured so loading prints nothing. The captured output is not
    // checked.
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    // The model load builds the skeleton and base animation. The second call loads the same file
    // again as a clip on that figure.
    ASSERT_TRUE(tarviColladaLoader().LoadCollada(path.c_str(), figure.get()));
    ASSERT_TRUE(tarviColladaLoader().LoadColladaAnimation(path.c_str(), figure.get()));
    ::testing::internal::GetCapturedStdout();
    const size_t joints = figure->skeleton->numJoints;
    ASSERT_GT(joints, 0u);
    CheckAnimation(*figure->baseAnimation, joints, "base");
    size_t animated = 0;
    for (const JointTrack& track : figure->baseAnimation->jointTracks) {
      EXPECT_EQ(track.weight, 1.0f);
      // A bool adds 0 or 1, so this counts the joints with more than one rotation key.
      animated += track.rotationKeys.size() > 1;
    }
    EXPECT_GT(animated, 0u);
    EXPECT_GT(figure->baseAnimation->endTime, 0.0f);

    ASSERT_EQ(figure->animations.size(), 1u);
    const EditableAnimation& clip = *figure->animations[0];
    CheckAnimation(clip, joints, "clip");
    // The clip is named by the file's stem, such as "box_nested_animation".
    EXPECT_EQ(figure->animationNames[0], std::filesystem::path(name).stem().string());
    // The file against itself: additive keys are identities where the times meet.
    for (const JointTrack& track : clip.jointTracks) {
      EXPECT_EQ(track.weight, 1.0f);
      // |w| near 1 accepts both q and -q, which are the same identity rotation.
      for (const AnimKey& key : track.rotationKeys) EXPECT_NEAR(std::abs(key.w), 1.0f, 1e-4f);
      for (const AnimKey& key : track.translationKeys) EXPECT_NEAR(key.x, 0.0f, 1e-3f);
    }
  }
}

TEST(ColladaAnimationRealFiles, FullRotationsMatchTheDocumentTransforms) {
  const std::string path = kModels + "anims_with_full_rotations_between_keys.DAE";
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  tarviFigureExportConfigManager::Instance().Reset();
  auto figure = testing::NewFigure();
  testing::LogCapture quiet;
  ASSERT_TRUE(tarviColladaLoader().LoadCollada(path.c_str(), figure.get()));
  const EditableAnimation& animation = *figure->baseAnimation;
  ASSERT_EQ(animation.jointTracks.size(), figure->skeleton->numJoints);

  // A second, independent load of the same document; its transforms are evaluated at each key time and the
  // local matrix decomposed by the joint's own decomposition.
  ColladaLoadContext context;
  ASSERT_TRUE(context.LoadDocument(path.c_str()));
  ASSERT_EQ(context.nodes.size(), animation.jointTracks.size());
  // The earliest first-key time over all curves. Track key times count from it, so the document is
  // evaluated at key.time + start.
  float start = 1e30f;
  size_t curves = 0;
  for (FCDSceneNode* node : context.nodes)
    for (size_t i = 0; i < node->GetTransformCount(); ++i)
      if (FCDAnimated* a = node->GetTransform(i)->GetAnimated(); a != nullptr && a->HasCurve())
        for (const auto& list : a->GetCurves())
          if (!list.empty()) {
            ++curves;
            start = std::min(start, list[0]->GetKey(0)->input);
          }
  // The file has 64 joints, so it must have at least 64 non-empty curves.
  EXPECT_GE(curves, 64u);
  size_t compared = 0;
  for (size_t j = 0; j < context.nodes.size(); ++j) {
    FCDSceneNode* node = context.nodes[j];
    const JointTrack& track = animation.jointTracks[j];
    // Tracks and context nodes are paired by index. The name hash confirms that both lists are in
    // the same order.
    ASSERT_EQ(track.jointNameHash, NameHash(node->GetName().c_str()));
    // Checks keys 0, 7, 14 and so on of each track.
    for (size_t k = 0; k < track.rotationKeys.size(); k += 7) {
      const AnimKey& key = track.rotationKeys[k];
      for (size_t i = 0; i < node->GetTransformCount(); ++i)
        if (FCDAnimated* a = node->GetTransform(i)->GetAnimated(); a != nullptr && a->HasCurve())
          a->Evaluate(key.time + start);
      const FMMatrix44 local = node->CalculateLocalTransform();
      float rows[12];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) rows[r * 4 + c] = local.data()[c * 4 + r];
      const Joint joint(rows);
      const float* q = joint.rotation.P();
      const float dot = q[0] * key.x + q[1] * key.y + q[2] * key.z + q[3] * key.w;
      // Two unit quaternions describe the same rotation when their dot product is +1 or -1.
      EXPECT_NEAR(std::abs(dot), 1.0f, 1e-4f) << "joint " << j << " key " << k;
      ++compared;
    }
  }
  // More comparisons than joints shows that keys beyond the first were checked on some joints.
  EXPECT_GT(compared, 64u);
}

}  // namespace
}  // namespace tarvi
