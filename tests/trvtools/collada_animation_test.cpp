// COLLADA animation: sample times, the sampled joint tracks of the base animation, morph weights, user
// channels, the time range over container animations, and clips loaded onto a figure as additive animations.
#include "trvtools/collada_animation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "animation/key_sampling.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvtools/collada_load_context.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::FloatSource;
using testing::LoadColladaText;

// One <animation> driving target with one key per time; interpolations one word per key (empty: LINEAR).
std::string Animation(const std::string& id, const std::string& target, const std::string& times,
                      const std::string& outputs, int stride, const std::string& interpolations = "") {
  std::string sources = FloatSource(id + "-in", times, 1) + FloatSource(id + "-out", outputs, stride);
  std::string inputs = "<input semantic=\"INPUT\" source=\"#" + id + "-in\"/><input semantic=\"OUTPUT\" "
                       "source=\"#" + id + "-out\"/>";
  if (!interpolations.empty()) {
    int count = 0;
    for (char c : " " + interpolations) count += c == ' ';
    sources += "<source id=\"" + id + "-i\"><Name_array id=\"" + id + "-ia\" count=\"" + std::to_string(count)
               + "\">" + interpolations + "</Name_array><technique_common><accessor source=\"#" + id
               + "-ia\" count=\"" + std::to_string(count) + "\" stride=\"1\"/></technique_common></source>";
    inputs += "<input semantic=\"INTERPOLATION\" source=\"#" + id + "-i\"/>";
  }
  return "<animation id=\"" + id + "\" name=\"" + id + "\">" + sources + "<sampler id=\"" + id + "-s\">"
         + inputs + "</sampler><channel source=\"#" + id + "-s\" target=\"" + target + "\"/></animation>";
}

std::string Joint(const std::string& name, const std::string& transforms, const std::string& children = "") {
  return "<node id=\"" + name + "\" name=\"" + name + "\" sid=\"" + name + "\" type=\"JOINT\">" + transforms
         + children + "</node>";
}

// Curves made by hand for the sample-time merge: one animated float per curve.
struct CurveSet {
  std::vector<float> storage;
  std::vector<std::unique_ptr<FCDAnimationCurve>> curves;
  std::vector<std::unique_ptr<FCDAnimated>> animated;

  std::vector<FCDAnimated*> list() const {
    std::vector<FCDAnimated*> out;
    for (const auto& a : animated) out.push_back(a.get());
    return out;
  }
};

constexpr uint32_t kStep = FUDaeInterpolation::STEP;
constexpr uint32_t kLinear = FUDaeInterpolation::LINEAR;

TEST(ColladaAnimationSampling, SampleTimesAreMergedStrictlyIncreasingWithStepHolds) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<float, uint32_t>>> curves;
    std::vector<float> expected;
  };
  const float frame = 1.0f / 30.0f;
  const std::vector<Case> cases = {
      {"near keys merge",
       {{{0, kLinear}, {1, kLinear}}, {{0.5f, kLinear}, {1.00005f, kLinear}}},
       {0, 0.5f, 1}},
      {"step hold one frame before the next key", {{{0, kStep}, {1, kLinear}}}, {0, 1 - frame, 1}},
      // The hold of the key at 0.5 falls between keys of another curve: it goes in order, not before 0.5.
      {"step hold in order",
       {{{0.45f, kLinear}, {0.48f, kLinear}}, {{0, kStep}, {0.5f, kLinear}}},
       {0, 0.45f, 0.5f - frame, 0.48f, 0.5f}},
      // A hold that would fall before the STEP key itself is dropped.
      {"hold before its step key dropped",
       {{{0, kStep}, {0.01f, kStep}, {0.02f, kLinear}}},
       {0, 0.01f, 0.02f}},
      {"unsorted curves", {{{2, kLinear}, {3, kLinear}}, {{0, kLinear}, {1, kLinear}}}, {0, 1, 2, 3}},
      // The held time is added even though the LINEAR curve put the key time in the list first.
      {"a step curve sharing its times with a linear one still holds",
       {{{0, kLinear}, {1, kLinear}, {2, kLinear}}, {{0, kStep}, {1, kStep}, {2, kLinear}}},
       {0, 1 - frame, 1, 2 - frame, 2}},
      {"a hold landing on a key merges",
       {{{0, kStep}, {1, kLinear}}, {{1 - frame, kLinear}}},
       {0, 1 - frame, 1}},
      {"no curves", {}, {}},
  };
  for (const Case& c : cases) {
    CurveSet set;
    for (const auto& keys : c.curves) {
      set.curves.push_back(std::make_unique<FCDAnimationCurve>());
      set.storage.reserve(16);
      set.storage.push_back(0.0f);
      for (const auto& [time, interpolation] : keys) set.curves.back()->AddKey(interpolation)->input = time;
      set.animated.push_back(std::make_unique<FCDAnimated>(std::initializer_list<float*>{&set.storage.back()},
                                                           FCDAnimated::UnnamedQualifier()));
      set.animated.back()->AddCurve(0, set.curves.back().get());
    }
    std::vector<float> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    const std::vector<float> times = MergeSampleTimes(set.list(), 30.0f);
    ASSERT_EQ(times.size(), expected.size()) << c.what;
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_NEAR(times[i], expected[i], 1e-6f) << c.what << " #" << i;
      if (i > 0) {
        EXPECT_GE(times[i] - times[i - 1], kSampleTimeTolerance) << c.what << " #" << i;
      }
    }
  }
}

TEST(ColladaAnimationSampling, AnglesTurningHalfATurnOrMoreBetweenKeysAreSampledBetweenThem) {
  static const std::string kAxisAngle[] = {".X", ".Y", ".Z", ".ANGLE"};
  struct Case {
    const char* what;
    size_t values;                                         // 4: an axis and an angle; 3: a translation
    std::vector<std::tuple<float, float, uint32_t>> keys;  // of the last value: time, degrees, interpolation
    std::vector<float> times;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"a whole turn", 4, {{0, 1080, kLinear}, {1, 1440, kLinear}}, {0, 1}, {0, 1.0f / 3, 2.0f / 3, 1}},
      {"backwards", 4, {{0, 0, kLinear}, {3, -200, kLinear}}, {0, 3}, {0, 1.5f, 3}},
      {"under half a turn", 4, {{0, 0, kLinear}, {1, 179.9f, kLinear}}, {0, 1}, {0, 1}},
      {"half a turn", 4, {{0, 0, kLinear}, {2, 180, kLinear}}, {0, 2}, {0, 1, 2}},
      {"a held key turns at once", 4, {{0, 0, kStep}, {1, 720, kLinear}}, {0, 1}, {0, 1}},
      {"only the turning pair",
       4,
       {{0, 0, kLinear}, {1, 90, kLinear}, {2, 450, kLinear}},
       {0, 1, 2},
       {0, 1, 4.0f / 3, 5.0f / 3, 2}},
      {"a translation has no angle", 3, {{0, 0, kLinear}, {1, 720, kLinear}}, {0, 1}, {0, 1}},
      // 1/3 lies within the merge tolerance of a time already there: one of them stays, the earlier.
      {"merged with the times there",
       4,
       {{0, 0, kLinear}, {1, 400, kLinear}},
       {0, 0.33335f, 1},
       {0, 1.0f / 3, 2.0f / 3, 1}},
  };
  for (const Case& c : cases) {
    float values[4] = {0, 0, 1, 0};
    FCDAnimationCurve curve;
    for (const auto& [time, degrees, interpolation] : c.keys) {
      FCDAnimationKey* key = curve.AddKey(interpolation);
      key->input = time;
      key->output = degrees;
    }
    std::unique_ptr<FCDAnimated> animated =
        c.values == 4
            ? std::make_unique<FCDAnimated>(
                std::initializer_list<float*>{&values[0], &values[1], &values[2], &values[3]},
                std::span<const std::string>(kAxisAngle))
            : std::make_unique<FCDAnimated>(std::initializer_list<float*>{&values[0], &values[1], &values[2]},
                                            std::span<const std::string>(kAxisAngle));
    animated->AddCurve(c.values - 1, &curve);
    FCDAnimated* const list[] = {animated.get()};
    std::vector<float> times = c.times;
    AddTurnSamples(list, times);
    ASSERT_EQ(times.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < times.size(); ++i)
      EXPECT_NEAR(times[i], c.expected[i], 1e-6f) << c.what << " #" << i;
  }
}

TEST(ColladaAnimationSampling, StripNodeNamePrefix) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<std::string> joints;
    bool result;
    std::vector<std::string> expected;
  };
  const std::string long_prefix(3000, 'p');  // no fixed-size buffer cuts it
  const std::vector<Case> cases = {
      {{"char1_root", "char1_spine", "char1_head", "other"},
       {"root", "spine", "head"},
       true,
       {"root", "spine", "head", "other"}},
      {{"root", "spine"}, {"root", "spine"}, true, {"root", "spine"}},
      {{"camera", "char1_root"}, {"root", "spine"}, false, {"camera", "char1_root"}},
      {{"a_root"}, {}, false, {"a_root"}},
      {{long_prefix + "root", long_prefix + "spine", "spine"},
       {"root", "spine"},
       true,
       {"root", "spine", "spine"}},
      // The last occurrence: the prefix of "x_rootroot" is "x_root", which "x_a" does not carry.
      {{"x_rootroot", "x_rootb", "x_a"}, {"root"}, true, {"root", "b", "x_a"}},
      {{"x_root", "x_"}, {"", "root"}, true, {"root", ""}},
  };
  for (const Case& c : cases) {
    FCDocument document;
    std::vector<std::unique_ptr<FCDSceneNode>> owned;
    std::vector<FCDSceneNode*> nodes;
    for (const std::string& name : c.nodes) {
      owned.push_back(std::make_unique<FCDSceneNode>(&document));
      owned.back()->SetName(name);
      nodes.push_back(owned.back().get());
    }
    EXPECT_EQ(StripNodeNamePrefix(nodes, c.joints), c.result) << c.nodes.front();
    std::vector<std::string> names;
    for (const FCDSceneNode* node : nodes) names.push_back(node->GetName());
    EXPECT_EQ(names, c.expected) << c.nodes.front();
  }
}

// A node's rotation of a given axis as a quaternion (x, y, z, w).
std::array<float, 4> AxisAngle(float x, float y, float z, float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return {x * std::sin(h), y * std::sin(h), z * std::sin(h), std::cos(h)};
}

bool SameRotation(const AnimKey& key, const std::array<float, 4>& q, float tolerance = 1e-5f) {
  const float dot = key.x * q[0] + key.y * q[1] + key.z * q[2] + key.w * q[3];
  return std::abs(std::abs(dot) - 1.0f) <= tolerance;
}

// root: translation x LINEAR 0 -> 10 over 0.5 .. 1.5, nested in a container animation; arm: STEP rotation
// about z, 0 then 90 degrees at 0.5 and 1.0; bad: a rotation about a zero axis; still: no animation. A later
// animation drives nothing in the scene but runs to 3 s, after a container that has no channel of its own.
std::string BaseDocument() {
  const std::string nodes = Joint("root", "<translate sid=\"t\">0 0 0</translate>",
                                  Joint("arm", "<rotate sid=\"r\">0 0 1 0</rotate>")
                                      + Joint("bad", "<rotate sid=\"r\">0 0 0 0</rotate>")
                                      + Joint("still", "<translate>1 2 3</translate>"));
  const std::string animations = "<library_animations><animation id=\"container\">"
                                 + Animation("root-t", "root/t.X", "0.5 1.5", "0 10", 1) + "</animation>"
                                 + Animation("arm-r", "arm/r.ANGLE", "0.5 1.0", "0 90", 1, "STEP STEP")
                                 + Animation("bad-r", "bad/r.ANGLE", "0.5 1.5", "0 90", 1)
                                 + "<animation id=\"empty\"/>"
                                 + Animation("ghost", "ghost/t.X", "0 3", "0 1", 1) + "</library_animations>";
  return Document("", nodes, "", animations);
}

TEST(ColladaAnimationSampling, BaseAnimationOfAModelLoad) {
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(BaseDocument(), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_TRUE(figure->baseAnimation);
  const EditableAnimation& animation = *figure->baseAnimation;
  EXPECT_EQ(animation.dirty, 1);
  EXPECT_EQ(animation.startTime, 0.0f);
  // Samples start at 0.5; the scene runs to 3 s through the animation after the container.
  EXPECT_FLOAT_EQ(animation.endTime, 2.5f);
  EXPECT_FLOAT_EQ(animation.period, 1.0f / 30.0f);
  EXPECT_EQ(animation.numFrames, 76);  // ceil(2.5 * 30 + 0.5)
  ASSERT_EQ(animation.jointTracks.size(), 4u);
  const std::vector<float> times = {0.0f, 0.5f - 1.0f / 30.0f, 0.5f, 1.0f};
  for (size_t j = 0; j < 4; ++j) {
    const JointTrack& track = animation.jointTracks[j];
    EXPECT_EQ(track.jointNameHash, figure->skeleton->jointNameHashes[j]);
    EXPECT_EQ(track.weight, 1.0f);
    ASSERT_EQ(track.rotationKeys.size(), times.size()) << j;
    ASSERT_EQ(track.translationKeys.size(), times.size()) << j;
    ASSERT_EQ(track.scaleKeys.size(), times.size()) << j;
    for (size_t k = 0; k < times.size(); ++k) {
      EXPECT_NEAR(track.rotationKeys[k].time, times[k], 1e-6f);
      EXPECT_EQ(track.translationKeys[k].time, track.rotationKeys[k].time);
      EXPECT_EQ(track.translationKeys[k].w, 0.0f);
      EXPECT_EQ(track.scaleKeys[k].w, 1.0f);
      for (const AnimKey& key : {track.rotationKeys[k], track.translationKeys[k], track.scaleKeys[k]})
        EXPECT_TRUE(std::isfinite(key.x) && std::isfinite(key.y) && std::isfinite(key.z)
                    && std::isfinite(key.w));
    }
  }
  const JointTrack& root = animation.jointTracks[0];
  EXPECT_NEAR(root.translationKeys[0].x, 0.0f, 1e-5f);
  EXPECT_NEAR(root.translationKeys[2].x, 5.0f, 1e-5f);
  EXPECT_NEAR(root.translationKeys[3].x, 10.0f, 1e-5f);
  const JointTrack& arm = animation.jointTracks[1];
  EXPECT_TRUE(SameRotation(arm.rotationKeys[0], AxisAngle(0, 0, 1, 0)));
  EXPECT_TRUE(SameRotation(arm.rotationKeys[1], AxisAngle(0, 0, 1, 0)));  // the step is held
  EXPECT_TRUE(SameRotation(arm.rotationKeys[2], AxisAngle(0, 0, 1, 90)));
  for (const AnimKey& key : animation.jointTracks[2].rotationKeys) {  // zero axis: the identity
    EXPECT_EQ(key.x, 0.0f);
    EXPECT_EQ(key.w, 1.0f);
  }
  EXPECT_NEAR(animation.jointTracks[3].translationKeys[1].z, 3.0f, 1e-6f);
}

// A STEP rotation keyed at the same times as a LINEAR translation of the same node keeps its value up to
// the frame before each key, while the translation moves on between them.
TEST(ColladaAnimationSampling, StepRotationBesideALinearTranslationHoldsBetweenKeys) {
  const std::string nodes =
      Joint("n", "<translate sid=\"t\">0 0 0</translate><rotate sid=\"r\">0 0 1 0</rotate>");
  const std::string animations = "<library_animations>" + Animation("n-t", "n/t.X", "0 1 2", "0 10 20", 1)
                                 + Animation("n-r", "n/r.ANGLE", "0 1 2", "0 90 180", 1, "STEP STEP STEP")
                                 + "</library_animations>";
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document("", nodes, "", animations), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_TRUE(figure->baseAnimation);
  ASSERT_EQ(figure->baseAnimation->jointTracks.size(), 1u);
  const JointTrack& track = figure->baseAnimation->jointTracks[0];
  const float frame = 1.0f / 30.0f;
  const struct {
    float time, x, degrees;
  } samples[] = {{0, 0, 0},
                 {1 - frame, 10 * (1 - frame), 0},
                 {1, 10, 90},
                 {2 - frame, 10 * (2 - frame), 90},
                 {2, 20, 180}};
  ASSERT_EQ(track.rotationKeys.size(), std::size(samples));
  ASSERT_EQ(track.translationKeys.size(), std::size(samples));
  for (size_t k = 0; k < std::size(samples); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(track.rotationKeys[k].time, samples[k].time, 1e-6f);
    EXPECT_NEAR(track.translationKeys[k].x, samples[k].x, 1e-4f);
    EXPECT_TRUE(SameRotation(track.rotationKeys[k], AxisAngle(0, 0, 1, samples[k].degrees)));
  }
}

// Animations nested in an animation that has channels of its own count for the scene's time range: the
// nested one here drives nothing in the scene and runs to 3 s, past its parent's last key at 1 s.
TEST(ColladaAnimationSampling, NestedAnimationsUnderAnAnimationWithChannelsCountForTheRange) {
  const std::string nodes = Joint("n", "<translate sid=\"t\">0 0 0</translate>");
  std::string parent = Animation("n-t", "n/t.X", "0 1", "0 10", 1);
  parent.insert(parent.size() - std::string("</animation>").size(),
                Animation("ghost", "ghost/t.X", "0 3", "0 1", 1));
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(
      Document("", nodes, "", "<library_animations>" + parent + "</library_animations>"), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_TRUE(figure->baseAnimation);
  EXPECT_FLOAT_EQ(figure->baseAnimation->endTime, 3.0f);
  EXPECT_EQ(figure->baseAnimation->numFrames, 91);  // ceil(3 * 30 + 0.5)
}

TEST(ColladaAnimationSampling, PeriodFrameCountAndEmptyDocuments) {
  const std::string keys = Animation("n-t", "n/t.X", "0 0.1 0.2 0.5", "0 1 2 3", 1);
  const std::string one = Joint("n", "<translate sid=\"t\">0 0 0</translate>");
  struct Case {
    const char* what;
    std::string text;
    bool compute_period;
    float period, end;
    int frames;
  };
  const std::vector<Case> cases = {
      {"one frame", Document("", one, "", "<library_animations>" + keys + "</library_animations>"), false,
       1.0f / 30.0f, 0.5f, 16},
      {"computed", Document("", one, "", "<library_animations>" + keys + "</library_animations>"), true, 0.1f,
       0.5f, 6},
      {"empty document", Document("", one), true, 1.0f / 30.0f, 0.0f, 1},
  };
  for (const Case& c : cases) {
    testing::ScratchDirectory directory;
    const std::string path = directory.write("model.dae", c.text).string();
    tarviFigureExportConfigManager::Instance().Reset();
    if (c.compute_period) tarviFigureExportConfigManager::Instance().SetOption("COMPUTE_PERIOD", 1);
    auto figure = testing::NewFigure();
    ASSERT_TRUE(tarviColladaLoader().LoadCollada(path.c_str(), figure.get())) << c.what;
    tarviFigureExportConfigManager::Instance().Reset();
    const EditableAnimation& animation = *figure->baseAnimation;
    EXPECT_NEAR(animation.period, c.period, 1e-6f) << c.what;
    EXPECT_FLOAT_EQ(animation.endTime, c.end) << c.what;
    EXPECT_EQ(animation.numFrames, c.frames) << c.what;
    ASSERT_EQ(animation.jointTracks.size(), 1u);
    EXPECT_EQ(animation.jointTracks[0].weight, 1.0f) << c.what;
  }
}

// Loads text as a document into a context whose nodes are the kept scene nodes.
void LoadContext(ColladaLoadContext& context, const std::string& text, testing::ScratchDirectory& directory) {
  const std::string path = directory.write("doc.dae", text).string();
  tarviFigureExportConfigManager::Instance().Reset();
  ASSERT_TRUE(context.LoadDocument(path.c_str()));
}

TEST(ColladaAnimationSampling, MorphWeightsMaterialAndLightChannels) {
  const std::string geometries = testing::Geometry("base", "0 0 0 1 0 0 0 1 0", "", "")
                                 + testing::Geometry("smile", "0 0 0 1 0 0 0 1 0", "", "");
  const std::string controllers =
      "<controller id=\"face\" name=\"face\"><morph source=\"#base\" method=\"RELATIVE\">"
      "<source id=\"face-t\"><IDREF_array id=\"face-ta\" count=\"1\">smile</IDREF_array><technique_common>"
      "<accessor source=\"#face-ta\" count=\"1\"/></technique_common></source>" +
      FloatSource("face-w", "0", 1) +
      "<targets><input semantic=\"MORPH_TARGET\" source=\"#face-t\"/><input semantic=\"MORPH_WEIGHT\" "
      "source=\"#face-w\"/></targets></morph></controller>";
  const std::string lights =
      "<library_lights><light id=\"spotShape1\" name=\"spotShape1\"><technique_common><spot><color>1 1 1"
      "</color></spot></technique_common></light></library_lights>";
  const std::string animations =
      "<library_animations>" + Animation("face-w0", "face/weights(0)", "0 1", "0 1", 1)
      + Animation("Mat1_DiffuseColor", "x/y", "0 1", "1 2 3 4 5 6 7 8", 4, "STEP LINEAR")
      + Animation("spotShape1-color", "x/y", "0 0.5 2", "0 0 0 1 2 3 4 5 6", 3) + "</library_animations>";
  const std::string nodes = Joint("root", "<translate sid=\"t\">0 0 0</translate>")
                            + Joint("spot1", "<instance_light url=\"#spotShape1\"/>");
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(context, Document(geometries, nodes, controllers, lights + animations), directory);
  if (HasFatalFailure()) return;

  const UserChannelParameter parameters[] = {{"DiffuseColor", 0x00040000u}};
  EditableSkeleton skeleton;
  ASSERT_TRUE(BuildSkeleton(context, &skeleton, parameters));
  ASSERT_EQ(skeleton.userChannels.size(), 7u);  // four material components, three light colours
  skeleton.userChannels.push_back({NameHash("face"), NameHash("smile"), 0, 0});
  skeleton.numUserChannels = 8;
  EditableAnimation animation;
  ASSERT_TRUE(BuildAnimation(context, &animation, skeleton, skeleton, false, parameters));
  ASSERT_EQ(animation.userChannelTracks.size(), 8u);
  EXPECT_FLOAT_EQ(animation.endTime, 2.0f);  // the light curve runs longest

  // The morph weight on the common sample times {0, 1}.
  const UserChannelTrack& morph = animation.userChannelTracks[7];
  EXPECT_EQ(morph.weight, 1.0f);
  ASSERT_EQ(morph.keys.size(), 2u);
  EXPECT_EQ(morph.keys[1].time, 1.0f);
  EXPECT_FLOAT_EQ(morph.keys[1].x, 1.0f);

  // Material component 0: STEP keys 0 and 1, both inside the range 0 .. 2 except the first.
  const UserChannelTrack& material = animation.userChannelTracks[0];
  EXPECT_EQ(material.nodeNameHash, NameHash("Mat1"));
  EXPECT_EQ(material.weight, 1.0f);
  const std::vector<std::pair<float, float>> material_keys = {
      {0.0f, 1.0f}, {1.0f - 1.0f / 30.0f, 1.0f}, {1.0f, 5.0f}, {2.0f - 1.0f / 30.0f, 5.0f}, {2.0f, 5.0f}};
  ASSERT_EQ(material.keys.size(), material_keys.size());
  for (size_t k = 0; k < material_keys.size(); ++k) {
    EXPECT_NEAR(material.keys[k].time, material_keys[k].first, 1e-6f) << k;
    EXPECT_FLOAT_EQ(material.keys[k].x, material_keys[k].second) << k;
  }

  // Light colour: three tracks by position, keys at 0, the inner key 0.5 and the end 2.
  for (size_t c = 0; c < 3; ++c) {
    const UserChannelTrack& light = animation.userChannelTracks[4 + c];
    EXPECT_EQ(light.nodeNameHash, NameHash(skeleton.jointNames[1].c_str()));
    EXPECT_EQ(light.nodeNameHash, skeleton.userChannels[4 + c].nodeNameHash);
    EXPECT_EQ(light.channelNameHash, c);
    EXPECT_EQ(light.weight, 1.0f);
    ASSERT_EQ(light.keys.size(), 3u);
    EXPECT_EQ(light.keys[1].time, 0.5f);
    EXPECT_FLOAT_EQ(light.keys[1].x, static_cast<float>(1 + c));
    EXPECT_FLOAT_EQ(light.keys[2].x, static_cast<float>(4 + c));
  }
}

// Nodes of every kind of transform, some moved by curves and some still, for the joint sampling tests.
std::string MixedNodes() {
  return Joint("a",
               "<translate sid=\"t\">1 2 3</translate><rotate sid=\"still\">1 0 0 30</rotate>"
               "<rotate sid=\"r\">0 1 0 0</rotate><scale sid=\"s\">1 1 1</scale>"
               "<matrix sid=\"m\">1 0 0 4 0 1 0 5 0 0 1 6 0 0 0 1</matrix>",
               Joint("b", "<translate>0 1 0</translate><rotate>0 0 1 45</rotate>",
                     Joint("c", "<rotate sid=\"r\">0 0 1 0</rotate><skew>10 1 0 0 0 1 0</skew>"))
                   + Joint("still", "<lookat>0 0 5 0 0 0 0 1 0</lookat><scale>2 2 2</scale>"))
         + Joint("empty", "");
}

// Curves on MixedNodes: flat stretches (a value that stays between keys), a STEP hold, an angle that turns
// past half a turn between two keys, a matrix moved by one element.
std::string MixedAnimations() {
  return "<library_animations>" + Animation("a-t", "a/t.X", "0 1 2 3", "0 5 5 8", 1)
         + Animation("a-r", "a/r.ANGLE", "0 1 2 3", "0 90 90 400", 1)
         + Animation("a-s", "a/s.Y", "0 1.5 3", "1 2 3", 1, "STEP LINEAR LINEAR")
         + Animation("a-m", "a/m(0)(3)", "0 2", "4 -4", 1)
         + Animation("c-r", "c/r.ANGLE", "0 0.5 1 3", "0 0 200 200", 1) + "</library_animations>";
}

// Every key of a joint track is the node's joint (NodeLocalJoint) after its animated transforms are
// evaluated at the key's time, bit for bit: the sampler that remakes only the matrices whose values moved
// since the previous sample gives what a fresh product gives. The nodes mix animated and still transforms of
// every kind, flat stretches (a value that stays between keys), a STEP hold, an angle that turns past half a
// turn between two keys, a matrix moved by one element, and nodes nothing moves.
TEST(ColladaAnimationSampling, KeysAreTheNodesJointsAtEachSampleTimeBitForBit) {
  const std::string nodes = MixedNodes();
  const std::string animations = MixedAnimations();
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(context, Document("", nodes, "", animations), directory);
  if (HasFatalFailure()) return;
  EditableSkeleton skeleton;
  ASSERT_TRUE(BuildSkeleton(context, &skeleton, {}));
  EditableAnimation animation;
  ASSERT_TRUE(BuildAnimation(context, &animation, skeleton, skeleton, false));
  ASSERT_EQ(animation.jointTracks.size(), context.nodes.size());
  ASSERT_EQ(context.nodes.size(), 5u);
  const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  size_t keys = 0;
  for (size_t j = 0; j < context.nodes.size(); ++j) {
    FCDSceneNode* node = context.nodes[j];
    SCOPED_TRACE(node->GetName());
    const JointTrack& track = animation.jointTracks[j];
    ASSERT_EQ(track.translationKeys.size(), track.rotationKeys.size());
    ASSERT_EQ(track.scaleKeys.size(), track.rotationKeys.size());
    std::vector<FCDAnimated*> animated;
    CollectAnimatedTransforms(node, animated);
    for (size_t k = 0; k < track.rotationKeys.size(); ++k, ++keys) {
      const float t = track.rotationKeys[k].time;  // the first sample time is 0
      for (FCDAnimated* value : animated) value->Evaluate(t);
      const tarvi::Joint joint = NodeLocalJoint(node);
      const AnimKey& r = track.rotationKeys[k];
      const AnimKey& p = track.translationKeys[k];
      const AnimKey& s = track.scaleKeys[k];
      for (int c = 0; c < 4; ++c) EXPECT_EQ(bits((&r.x)[c]), bits(joint.rotation.P()[c])) << k << " " << c;
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(bits((&p.x)[c]), bits(joint.translation[c])) << k << " " << c;
        EXPECT_EQ(bits((&s.x)[c]), bits(joint.scale[c])) << k << " " << c;
      }
    }
  }
  // Keys 0, 0.5, 1, 1.5 less a frame, 1.5, 2, 3 and the turn samples between 2 and 3 (310 degrees) and
  // between 0.5 and 1 (200 degrees), for each of the five joints.
  EXPECT_EQ(keys, 5u * 9u);
}

// Whether the sampler's joint of the node at index, at t, is NodeLocalJoint of the node with its animated
// transforms evaluated at t, bit for bit.
bool SamplesTheNodesJoint(NodeJointSampler& sampler, FCDSceneNode* node, size_t index, float t) {
  const tarvi::Joint joint = sampler.Sample(index, t);
  std::vector<FCDAnimated*> animated;
  CollectAnimatedTransforms(node, animated);
  for (FCDAnimated* value : animated) value->Evaluate(t);
  const tarvi::Joint expected = NodeLocalJoint(node);
  const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  bool same = true;
  for (int c = 0; c < 4; ++c)
    same = same && bits(joint.rotation.P()[c]) == bits(expected.rotation.P()[c])
           && bits(joint.scale[c]) == bits(expected.scale[c]);
  for (int c = 0; c < 3; ++c) same = same && bits(joint.translation[c]) == bits(expected.translation[c]);
  return same;
}

// The sampler keeps each node's matrices from its own previous sample, whatever was sampled in between: in
// any order of nodes and times (back in time, the same time again, a node again after others), every joint
// is NodeLocalJoint of the node with its animated transforms evaluated at the time, bit for bit.
TEST(ColladaAnimationSampling, JointSamplerGivesTheNodesJointsInAnyOrderBitForBit) {
  const std::string animations = MixedAnimations();
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(context, Document("", MixedNodes(), "", animations), directory);
  if (HasFatalFailure()) return;
  ASSERT_EQ(context.nodes.size(), 5u);
  NodeJointSampler sampler;
  sampler.Reset(context.nodes);
  EXPECT_TRUE(sampler.Samples(context.nodes));
  const std::vector<std::pair<size_t, float>> samples = {
      {0, 0.0f}, {2, 0.0f}, {0, 1.0f},  {1, 1.0f}, {0, 1.0f},  {0, 1.5f},  {2, 2.5f}, {0, 0.25f}, {3, 0.0f},
      {3, 2.0f}, {4, 1.0f}, {2, 0.75f}, {0, 3.5f}, {2, 0.75f}, {0, -1.0f}, {1, 0.0f}, {2, 3.0f},  {0, 2.0f}};
  for (const auto& [index, t] : samples)
    EXPECT_TRUE(SamplesTheNodesJoint(sampler, context.nodes[index], index, t))
        << "node " << index << " at " << t;
  std::vector<FCDSceneNode*> fewer = context.nodes;
  fewer.pop_back();
  EXPECT_FALSE(sampler.Samples(fewer));
}

// The sampler makes a matrix or joint whose bits it made before only once, through tables of what it made
// last: nodes moved alike (forty pairs of twins, a twin listed after the other or after many others) and more
// distinct matrices and joints than the tables hold still give each node's joint, bit for bit.
TEST(ColladaAnimationSampling, JointSamplerGivesNodesMovedAlikeTheirJointsBitForBit) {
  std::string nodes, animations = "<library_animations>";
  for (int n = 0; n < 80; ++n) {
    const std::string name = "n" + std::to_string(n);
    const int twin = n % 40;  // n and n + 40 move alike
    nodes += Joint(name,
                   "<rotate sid=\"z\">0 0 1 0</rotate><rotate sid=\"y\">0 1 0 -0</rotate>"
                   "<translate sid=\"t\">0 0 0</translate><scale>1 2 1</scale>");
    animations +=
        Animation(name + "-z", name + "/z.ANGLE", "0 1 2", "0 " + std::to_string(1080 + 7 * twin) + " 10", 1)
        + Animation(name + "-y", name + "/y.ANGLE", "0 2", "-0 -0", 1)
        + Animation(name + "-t", name + "/t.Y", "0 1.5", std::to_string(twin) + " 4", 1);
  }
  animations += "</library_animations>";
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(context, Document("", nodes, "", animations), directory);
  if (HasFatalFailure()) return;
  ASSERT_EQ(context.nodes.size(), 80u);
  const auto check = [&](NodeJointSampler& sampler, size_t index, float t) {
    EXPECT_TRUE(SamplesTheNodesJoint(sampler, context.nodes[index], index, t))
        << "node " << index << " at " << t;
  };
  const float times[] = {0.0f, 0.25f, 0.5f, 1.0f, 1.25f, 1.5f, 2.0f};
  // Node by node, all times each (as an animation samples); then time by time, all nodes each.
  NodeJointSampler by_node;
  by_node.Reset(context.nodes);
  for (size_t i = 0; i < context.nodes.size(); ++i)
    for (const float t : times) check(by_node, i, t);
  NodeJointSampler by_time;
  by_time.Reset(context.nodes);
  for (const float t : times)
    for (size_t i = 0; i < context.nodes.size(); ++i) check(by_time, i, t);
}

// BuildAnimation goes on from the time-0 joints BuildSkeleton left in the context: the tracks are the same
// bits as on a context whose skeleton was never built (every node sampled afresh), and the same again when
// the animation is built a second time. The first sample time (-1) comes before time 0, so the first samples
// differ from the time-0 joints for some nodes and not for others.
TEST(ColladaAnimationSampling, TracksAreTheSameWhateverTheSamplerHeldBefore) {
  const std::string animations = "<library_animations>" + Animation("a-t", "a/t.X", "-1 1 2 3", "0 5 5 8", 1)
                                 + Animation("a-r", "a/r.ANGLE", "0 1 2 3", "0 90 90 400", 1)
                                 + Animation("c-r", "c/r.ANGLE", "-1 0.5 1 3", "30 0 200 200", 1)
                                 + "</library_animations>";
  const std::string text = Document("", MixedNodes(), "", animations);
  testing::ScratchDirectory directory;
  ColladaLoadContext built, fresh;
  LoadContext(built, text, directory);
  if (HasFatalFailure()) return;
  LoadContext(fresh, text, directory);
  if (HasFatalFailure()) return;
  EditableSkeleton skeleton;
  ASSERT_TRUE(BuildSkeleton(built, &skeleton, {}));
  EXPECT_TRUE(built.jointSampler.Samples(built.nodes));
  EditableAnimation after_skeleton, again, alone;
  ASSERT_TRUE(BuildAnimation(built, &after_skeleton, skeleton, skeleton, false));
  ASSERT_TRUE(BuildAnimation(built, &again, skeleton, skeleton, false));
  EXPECT_FALSE(fresh.jointSampler.Samples(fresh.nodes));
  ASSERT_TRUE(BuildAnimation(fresh, &alone, skeleton, skeleton, false));

  const auto same_keys = [](const std::vector<AnimKey>& a, const std::vector<AnimKey>& b) {
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](const AnimKey& x, const AnimKey& y) {
                return std::bit_cast<std::array<uint32_t, 5>>(x) == std::bit_cast<std::array<uint32_t, 5>>(y);
              });
  };
  for (const EditableAnimation* other : {&again, &alone}) {
    ASSERT_EQ(other->jointTracks.size(), after_skeleton.jointTracks.size());
    for (size_t j = 0; j < after_skeleton.jointTracks.size(); ++j) {
      SCOPED_TRACE(skeleton.jointNames[j]);
      const JointTrack& a = after_skeleton.jointTracks[j];
      const JointTrack& b = other->jointTracks[j];
      EXPECT_EQ(a.jointNameHash, b.jointNameHash);
      EXPECT_EQ(a.weight, b.weight);
      EXPECT_TRUE(same_keys(a.rotationKeys, b.rotationKeys));
      EXPECT_TRUE(same_keys(a.translationKeys, b.translationKeys));
      EXPECT_TRUE(same_keys(a.scaleKeys, b.scaleKeys));
    }
  }
  // Node a's translation moves between time 0 and the first sample.
  ASSERT_FALSE(after_skeleton.jointTracks[0].translationKeys.empty());
  EXPECT_EQ(after_skeleton.jointTracks[0].translationKeys[0].time, 0.0f);
  EXPECT_NE(after_skeleton.jointTracks[0].translationKeys[0].x, skeleton.basePose[0].translation[0]);
}

TEST(ColladaAnimationSampling, TargetJointsMissingFromTheDocumentAndDuplicatedHashes) {
  const std::string nodes = Joint("a", "<translate sid=\"t\">0 0 0</translate>") + Joint("b", "");
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(
      context,
      Document("", nodes, "",
               "<library_animations>" + Animation("a-t", "a/t.X", "0 1", "0 1", 1) + "</library_animations>"),
      directory);
  if (HasFatalFailure()) return;
  EditableSkeleton source;
  source.numJoints = 2;
  source.jointNameHashes = {NameHash("a"), NameHash("a")};  // node b answers to a's hash too
  EditableSkeleton target;
  target.numJoints = 2;
  target.jointNameHashes = {NameHash("missing"), NameHash("a")};
  EditableAnimation animation;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(BuildAnimation(context, &animation, target, source, false));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Warning: multiple joints with the same name hash (" + std::to_string(NameHash("a")) + ")\n");
  ASSERT_EQ(animation.jointTracks.size(), 2u);
  EXPECT_EQ(animation.jointTracks[0].weight, 0.0f);
  EXPECT_TRUE(animation.jointTracks[0].rotationKeys.empty());
  // The later node (b, not animated) is used: found, but nothing of it is animated, so no sample time.
  EXPECT_EQ(animation.jointTracks[1].weight, 1.0f);
  EXPECT_TRUE(animation.jointTracks[1].translationKeys.empty());
  EXPECT_FLOAT_EQ(animation.endTime, 1.0f);  // the time range of the library still counts
  EXPECT_EQ(animation.numFrames, 31);
}

// A skeleton that is both target and source pairs each joint with its own node, unless a hash repeats: then
// every joint of that hash gets the later node, as for any target.
TEST(ColladaAnimationSampling, ASkeletonAgainstItselfWithARepeatedHash) {
  const std::string nodes = Joint("a", "<translate sid=\"t\">0 0 0</translate>")
                            + Joint("b", "<translate sid=\"t\">0 0 0</translate>");
  const std::string animations = "<library_animations>" + Animation("a-t", "a/t.X", "0 1", "0 1", 1)
                                 + Animation("b-t", "b/t.X", "0 1", "0 7", 1) + "</library_animations>";
  testing::ScratchDirectory directory;
  ColladaLoadContext context;
  LoadContext(context, Document("", nodes, "", animations), directory);
  if (HasFatalFailure()) return;
  struct Case {
    std::vector<uint32_t> hashes;
    std::array<float, 2> end_x;  // each joint's x at the last key
  };
  const std::vector<Case> cases = {{{NameHash("a"), NameHash("b")}, {1.0f, 7.0f}},
                                   {{NameHash("a"), NameHash("a")}, {7.0f, 7.0f}},
                                   {{NameHash("b"), NameHash("a")}, {1.0f, 7.0f}}};
  for (const Case& c : cases) {
    EditableSkeleton skeleton;
    skeleton.numJoints = 2;
    skeleton.jointNameHashes = c.hashes;
    EditableAnimation animation;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(BuildAnimation(context, &animation, skeleton, skeleton, false));
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(animation.jointTracks.size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      const JointTrack& track = animation.jointTracks[j];
      EXPECT_EQ(track.jointNameHash, c.hashes[j]);
      ASSERT_EQ(track.translationKeys.size(), 2u) << j;
      EXPECT_EQ(track.translationKeys[1].x, c.end_x[j]) << j;
    }
  }
}

}  // namespace
}  // namespace tarvi
