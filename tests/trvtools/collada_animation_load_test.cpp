// COLLADA animation load: clips added to a figure as additive animations named after their files, node-name
// prefixes stripped, and the loads that must leave the figure alone.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/key_sampling.h"
#include "base/name_hash.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::FloatSource;

std::string Animation(const std::string& id, const std::string& target, const std::string& times,
                      const std::string& outputs, int stride = 1) {
  return "<animation id=\"" + id + "\" name=\"" + id + "\">" + FloatSource(id + "-in", times, 1)
         + FloatSource(id + "-out", outputs, stride) + "<sampler id=\"" + id
         + "-s\"><input semantic=\"INPUT\" source=\"#" + id + "-in\"/><input semantic=\"OUTPUT\" source=\"#"
         + id + "-out\"/></sampler><channel source=\"#" + id + "-s\" target=\"" + target + "\"/></animation>";
}

// Three joints root > spine > head, each with a translation and a rotation about z; prefix goes before every
// node name (and id); animations drive root's translation x and spine's angle.
std::string Figure(const std::string& prefix, const std::string& animations) {
  auto joint = [&](const std::string& name, const std::string& inner) {
    const std::string id = prefix + name;
    return "<node id=\"" + id + "\" name=\"" + id + "\" sid=\"" + id + "\" type=\"JOINT\"><translate sid=\"t\">1 2 "
           "3</translate><rotate sid=\"r\">0 0 1 10</rotate>" + inner + "</node>";
  };
  return Document("", joint("root", joint("spine", joint("head", ""))), "",
                  animations.empty() ? "" : "<library_animations>" + animations + "</library_animations>");
}

std::array<float, 4> AboutZ(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return {0.0f, 0.0f, std::sin(h), std::cos(h)};
}

// Hamilton product a * b of (x, y, z, w) quaternions.
std::array<float, 4> Multiply(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2],
          a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

class ColladaAnimationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviFigureExportConfigManager::Instance().Reset();
    figure_ = testing::NewFigure();
    const std::string base = Figure("", Animation("root-t", "root/t.X", "0 1", "0 1")
                                            + Animation("spine-r", "spine/r.ANGLE", "0 1", "0 20"));
    ASSERT_TRUE(tarviColladaLoader().LoadCollada(directory_.write("model.dae", base).string().c_str(),
                                                 figure_.get()));
  }
  bool LoadClip(const std::string& name, const std::string& text) {
    return tarviColladaLoader().LoadColladaAnimation(directory_.write(name, text).string().c_str(),
                                                     figure_.get());
  }

  testing::ScratchDirectory directory_;
  std::unique_ptr<tarviEditableFigure> figure_;
};

TEST_F(ColladaAnimationLoad, PrefixedClipIsAdditiveToTheBase) {
  const std::string clip =
      Figure("char1_", Animation("root-t", "char1_root/t.X", "0 1 2", "5 10 15")
                           + Animation("spine-r", "char1_spine/r.ANGLE", "0 1 2", "0 45 90"));
  ASSERT_TRUE(LoadClip("walk.dae", clip));
  ASSERT_EQ(figure_->animations.size(), 1u);
  EXPECT_EQ(figure_->animationNames, std::vector<std::string>{"walk"});
  const EditableAnimation& walk = *figure_->animations[0];
  EXPECT_EQ(walk.nameIndex, 0);
  EXPECT_EQ(walk.dirty, 1);
  EXPECT_FLOAT_EQ(walk.endTime, 2.0f);
  EXPECT_EQ(walk.numFrames, 61);
  ASSERT_EQ(walk.jointTracks.size(), 3u);
  const EditableAnimation& base = *figure_->baseAnimation;
  for (const JointTrack& track : walk.jointTracks) {
    EXPECT_EQ(track.weight, 1.0f);
    EXPECT_EQ(track.rotationKeys.size(), 3u);
  }

  // Layered onto the base (sampled at the key's time, held at its end), the clip's own values come back.
  const JointTrack& root = walk.jointTracks[0];
  const JointTrack& spine = walk.jointTracks[1];
  for (size_t k = 0; k < 3; ++k) {
    const float t = root.translationKeys[k].time;
    EXPECT_FLOAT_EQ(t, static_cast<float>(k));
    const float at = std::min(t, base.endTime);
    std::array<float, 4> ref{};
    ASSERT_TRUE(SampleTrack(ref, base.jointTracks[0].translationKeys, at, base.period, false));
    EXPECT_NEAR(ref[0] + root.translationKeys[k].x, 5.0f + 5.0f * t, 1e-5f);
    EXPECT_NEAR(ref[1] + root.translationKeys[k].y, 2.0f, 1e-5f);
    ASSERT_TRUE(SampleTrack(ref, base.jointTracks[1].rotationKeys, at, base.period, true));
    const AnimKey& key = spine.rotationKeys[k];
    const std::array<float, 4> layered = Multiply(ref, {key.x, key.y, key.z, key.w});
    const std::array<float, 4> expected = AboutZ(45.0f * t);
    const float dot = layered[0] * expected[0] + layered[1] * expected[1] + layered[2] * expected[2]
                      + layered[3] * expected[3];
    EXPECT_NEAR(std::abs(dot), 1.0f, 1e-5f) << k;
  }
  // The head is not animated in either: identity additive rotations and zero translations.
  for (const AnimKey& key : walk.jointTracks[2].translationKeys) EXPECT_NEAR(key.x, 0.0f, 1e-5f);
}

TEST_F(ColladaAnimationLoad, TwoClipsAndClipsThatMatchNothing) {
  const std::string clip = Figure("", Animation("root-t", "root/t.X", "0 0.5", "0 3"));
  ASSERT_TRUE(LoadClip("run.dae", clip));
  ASSERT_TRUE(LoadClip("run.dae", clip));
  // No node of this file is a joint of the figure: added, every track empty with weight 0.
  const std::string strangers =
      Document("", "<node id=\"x\" name=\"x\"><translate sid=\"t\">0 0 0</translate></node>", "",
               "<library_animations>" + Animation("x-t", "x/t.X", "0 1", "0 1") + "</library_animations>");
  ASSERT_TRUE(LoadClip("idle.DAE", strangers));
  // After stripping "char1_", two nodes are named root: the skeleton of the file is refused, tracks stay
  // empty.
  const std::string collision =
      Document("", "<node id=\"a\" name=\"char1_root\"/><node id=\"b\" name=\"root\"/>", "", "");
  testing::LogCapture log;
  ASSERT_TRUE(LoadClip("clash.dae", collision));
  EXPECT_NE(log.text().find("Joint name hash collision"), std::string::npos);

  EXPECT_EQ(figure_->animationNames, (std::vector<std::string>{"run", "run", "idle", "clash"}));
  ASSERT_EQ(figure_->animations.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(figure_->animations[i]->nameIndex, i);
  EXPECT_EQ(figure_->animations[0]->jointTracks[0].weight, 1.0f);
  for (int i = 2; i < 4; ++i)
    for (const JointTrack& track : figure_->animations[i]->jointTracks) {
      EXPECT_EQ(track.weight, 0.0f);
      EXPECT_TRUE(track.rotationKeys.empty());
    }
}

TEST(ColladaAnimationLoadMaterials, MaterialColourTracksInTheBaseAnimationAndInClips) {
  // The effect's colour is animated by an animation named <material>_DiffuseColor: four curves, four user
  // channels of Mat1 whose tracks hold each curve's own keys.
  auto document = [](const std::string& colours) {
    return Figure("", Animation("root-t", "root/t.X", "0 1", "0 1")
                          + Animation("Mat1_DiffuseColor", "Mat1-fx/diffuse", "0 1", colours, 4));
  };
  testing::ScratchDirectory directory;
  tarviFigureExportConfigManager::Instance().Reset();
  auto figure = testing::NewFigure();
  ASSERT_TRUE(tarviColladaLoader().LoadCollada(
      directory.write("model.dae", document("0.1 0.2 0.3 1  0.5 0.6 0.7 1")).string().c_str(), figure.get()));
  ASSERT_EQ(figure->skeleton->userChannels.size(), 4u);
  const std::string clips[] = {
      directory.write("flash.dae", document("0.1 0.2 0.3 1  0.9 0.6 0.7 0")).string(),
      directory.write("still.dae", Figure("", Animation("root-t", "root/t.X", "0 1", "0 2"))).string()};
  for (const std::string& clip : clips)
    ASSERT_TRUE(tarviColladaLoader().LoadColladaAnimation(clip.c_str(), figure.get()));
  ASSERT_EQ(figure->animations.size(), 2u);

  const struct {
    const char* what;
    const EditableAnimation* animation;
    float weight;
    std::array<float, 4> start, end;  // per component: the value at 0 and at 1
  } cases[] = {
      {"base", figure->baseAnimation.get(), 1.0f, {0.1f, 0.2f, 0.3f, 1.0f}, {0.5f, 0.6f, 0.7f, 1.0f}},
      {"flash, against the base", figure->animations[0].get(), 1.0f, {0, 0, 0, 0}, {0.4f, 0, 0, -1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.animation->userChannelTracks.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      const UserChannelTrack& track = c.animation->userChannelTracks[i];
      EXPECT_EQ(track.nodeNameHash, NameHash("Mat1"));
      EXPECT_EQ(track.channelNameHash, i);
      EXPECT_EQ(track.weight, c.weight);
      ASSERT_EQ(track.keys.size(), 2u) << i;
      EXPECT_EQ(track.keys[0].time, 0.0f);
      EXPECT_NEAR(track.keys[0].x, c.start[i], 1e-6f) << i;
      EXPECT_EQ(track.keys[1].time, 1.0f);
      EXPECT_NEAR(track.keys[1].x, c.end[i], 1e-6f) << i;
    }
  }
  // A clip that does not animate the colour keeps the channels' tracks, unused.
  ASSERT_EQ(figure->animations[1]->userChannelTracks.size(), 4u);
  for (const UserChannelTrack& track : figure->animations[1]->userChannelTracks)
    EXPECT_EQ(track.weight, 0.0f);
}

TEST(ColladaAnimationLoadFailures, FiguresWithoutSkeletonOrBaseAnimationAndUnreadableFiles) {
  testing::ScratchDirectory directory;
  const std::string clip =
      directory.write("walk.dae", Figure("", Animation("r", "root/t.X", "0 1", "0 1"))).string();
  const std::string broken = directory.write("broken.dae", "<COLLADA>").string();
  tarviFigureExportConfigManager::Instance().Reset();

  auto empty = testing::NewFigure();  // neither skeleton nor base animation
  EXPECT_FALSE(tarviColladaLoader().LoadColladaAnimation(clip.c_str(), empty.get()));
  EXPECT_FALSE(empty->skeleton);
  EXPECT_FALSE(empty->baseAnimation);
  EXPECT_TRUE(empty->animations.empty());
  EXPECT_TRUE(empty->animationNames.empty());

  auto no_base = testing::NewFigure();
  no_base->skeleton = std::make_unique<EditableSkeleton>();
  EXPECT_FALSE(tarviSceneLoader().LoadAnimation(clip.c_str(), no_base.get()));
  EXPECT_TRUE(no_base->animations.empty());

  auto loaded = testing::NewFigure();
  ASSERT_TRUE(tarviColladaLoader().LoadCollada(clip.c_str(), loaded.get()));
  EXPECT_FALSE(tarviColladaLoader().LoadColladaAnimation(broken.c_str(), loaded.get()));
  EXPECT_FALSE(tarviColladaLoader().LoadColladaAnimation((directory.path() / "absent.dae").string().c_str(),
                                                         loaded.get()));
  EXPECT_TRUE(loaded->animations.empty());
  EXPECT_TRUE(loaded->animationNames.empty());
  // An FBX animation is refused and loads nothing.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(
      tarviSceneLoader().LoadAnimation((directory.path() / "walk.fbx").string().c_str(), loaded.get()));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("No animation is read from FBX files: "),
            std::string::npos);
  EXPECT_TRUE(loaded->animations.empty());
  // The scene loader's road for .dae reaches the clip load.
  EXPECT_TRUE(tarviSceneLoader().LoadAnimation(clip.c_str(), loaded.get()));
  EXPECT_EQ(loaded->animationNames, std::vector<std::string>{"walk"});
}

}  // namespace
}  // namespace tarvi
