// COLLADA skeleton: joints from the kept nodes (parents, time-0 base pose, scale compensation bits, names),
// the name-hash collision, and user channels of material, light and camera animations.
#include "trvtools/collada_skeleton.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvtools/collada_load_context.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::LoadColladaText;

std::string Animation(const std::string& name, const std::string& target, const std::string& outputs,
                      int stride, std::string id = "") {
  if (id.empty()) id = "anim-" + std::to_string(std::hash<std::string>()(name) % 100000);
  // The input source holds the two key times 0 and 1. The output source holds the values split by
  // stride: "5 10" with stride 1 is one curve with two keys, and "0 0 0 0 1 1 1 1" with stride 4
  // is four curves.
  return "<animation id=\"" + id + "\" name=\"" + name + "\">" + testing::FloatSource(id + "-in", "0 1", 1)
         + testing::FloatSource(id + "-out", outputs, stride) + "<sampler id=\"" + id
         + "-s\"><input semantic=\"INPUT\" source=\"#" + id + "-in\"/><input semantic=\"OUTPUT\" source=\"#"
         + id + "-out\"/></sampler><channel source=\"#" + id + "-s\" target=\"" + target + "\"/></animation>";
}

// There are four joint nodes: root with translate, rotate and scale; arm with the MAYA
// compensation extra; sheared with a skew; and a second root, moving, whose t.X is animated.
TEST(ColladaSkeleton, JointsFromTheKeptNodes) {
  const std::string nodes =
      "<node id=\"root\" name=\"root\" type=\"JOINT\">"
      "  <translate sid=\"t\">1 2 3</translate><rotate sid=\"r\">0 0 1 90</rotate><scale sid=\"s\">2 3 "
      "4</scale>"
      "  <node id=\"arm\" name=\"arm\" type=\"JOINT\"><translate sid=\"t\">1 0 0</translate>"
      "    <extra><technique "
      "profile=\"MAYA\"><segment_scale_compensate>1</segment_scale_compensate></technique></extra>"
      "  </node>"
      "  <node id=\"sheared\" name=\"sheared\" type=\"JOINT\"><skew>30 1 0 0 0 1 0</skew></node>"
      "</node>"
      "<node id=\"moving\" name=\"moving\" type=\"JOINT\"><translate sid=\"t\">7 0 0</translate></node>";
  // The curve on moving/t.X is 5 at time 0 and 10 at time 1, while the node's static value is 7.
  const std::string animations =
      "<library_animations>" + Animation("moving-t", "moving/t.X", "5 10", 1) + "</library_animations>";
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document("", nodes, "", animations), *figure);
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_TRUE(figure->skeleton);
  const EditableSkeleton& skeleton = *figure->skeleton;
  // Joints come in document preorder, so root's children arm and sheared sit between root and
  // moving.
  ASSERT_EQ(skeleton.numJoints, 4u);
  EXPECT_EQ(skeleton.jointNames, (std::vector<std::string>{"root", "arm", "sheared", "moving"}));
  EXPECT_EQ(skeleton.jointNameHashes, (std::vector<uint32_t>{NameHash("root"), NameHash("arm"),
                                                             NameHash("sheared"), NameHash("moving")}));
  // -1 marks a root. Both children of root point at index 0, and moving is a second root.
  EXPECT_EQ(skeleton.parents, (std::vector<int32_t>{-1, 0, 0, -1}));
  // Only the node whose MAYA segment_scale_compensate is true has its parent's scale divided out.
  EXPECT_EQ(skeleton.noScaleCompensation, (std::vector<bool>{true, false, true, true}));
  ASSERT_EQ(skeleton.basePose.size(), 4u);

  // Scale (2, 3, 4) under a rotation of 90 degrees about z.
  const Joint& root = skeleton.basePose[0];
  EXPECT_EQ(root.translation[0], 1.0f);
  EXPECT_EQ(root.translation[2], 3.0f);
  EXPECT_NEAR(root.scale[0], 2.0f, 1e-6f);
  EXPECT_NEAR(root.scale[1], 3.0f, 1e-6f);
  EXPECT_NEAR(root.scale[2], 4.0f, 1e-6f);
  EXPECT_EQ(root.scale[3], 1.0f);
  // A 90 degree turn about z is the quaternion (0, 0, sin 45, cos 45), and sin 45 = cos 45 =
  // sqrt(0.5). q and -q give the same rotation, so the sign of W is taken out before comparing.
  const float s = std::sqrt(0.5f);
  const float sign = root.rotation.W() < 0 ? -1.0f : 1.0f;
  EXPECT_NEAR(root.rotation.X(), 0.0f, 1e-6f);
  EXPECT_NEAR(root.rotation.Y(), 0.0f, 1e-6f);
  EXPECT_NEAR(sign * root.rotation.Z(), s, 1e-6f);
  EXPECT_NEAR(sign * root.rotation.W(), s, 1e-6f);
  // The joint matrix gives back the node's axes.
  float m[12];
  // The checks read m as three rows of four, so column j is where axis j goes. Rotating the scaled
  // x axis (2, 0, 0) by 90 degrees gives (0, 2, 0), hence m[4] = 2. The scaled y axis (0, 3, 0)
  // goes to (-3, 0, 0), hence m[1] = -3.
  root.JointMatrix(m);
  EXPECT_NEAR(m[4], 2.0f, 1e-5f);   // x axis -> (0, 2, 0)
  EXPECT_NEAR(m[1], -3.0f, 1e-5f);  // y axis -> (-3, 0, 0)

  // A sheared node gets an orthogonal rotation (a unit quaternion).
  const Quat& q = skeleton.basePose[2].rotation;
  // Skew cannot be held by a quaternion. The test only requires that the rotation it gets is unit
  // length, within 1e-5.
  EXPECT_NEAR(q.X() * q.X() + q.Y() * q.Y() + q.Z() * q.Z() + q.W() * q.W(), 1.0f, 1e-5f);

  // An animated node's base pose is its pose at time 0, not its static value.
  EXPECT_EQ(skeleton.basePose[3].translation[0], 5.0f);
  EXPECT_EQ(skeleton.basePose[3].translation[3], 0.0f);
}

// The words 1, true and yes clear the bit. 0, false, FALSE, an empty element and a missing element
// all leave it set.
TEST(ColladaSkeleton, ScaleCompensationWords) {
  const struct {
    const char* element;
    bool set;  // the noScaleCompensation bit: the node takes its parent's scale
  } cases[] = {
      {"<segment_scale_compensate>1</segment_scale_compensate>", false},
      {"<segment_scale_compensate>true</segment_scale_compensate>", false},
      {"<segment_scale_compensate>yes</segment_scale_compensate>", false},
      {"<segment_scale_compensate>0</segment_scale_compensate>", true},
      {"<segment_scale_compensate>false</segment_scale_compensate>", true},
      {"<segment_scale_compensate>FALSE</segment_scale_compensate>", true},
      {"<segment_scale_compensate/>", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto figure = testing::NewFigure();
    const std::string node = "<node id=\"n\" name=\"n\" type=\"JOINT\"><extra><technique profile=\"MAYA\">"
                             + std::string(c.element) + "</technique></extra></node>";
    ASSERT_TRUE(LoadColladaText(Document("", node), *figure).ok);
    ASSERT_EQ(figure->skeleton->noScaleCompensation.size(), 1u);
    EXPECT_EQ(figure->skeleton->noScaleCompensation[0], c.set);
  }
}

// The names of nodes a and c hash the same because they are equal, so the build must fail before
// it writes anything.
TEST(ColladaSkeleton, NameHashCollisionLeavesTheSkeletonAsItWas) {
  const std::string text =
      Document("",
               "<node id=\"a\" name=\"twin\" type=\"JOINT\"/><node id=\"b\" name=\"other\" "
               "type=\"JOINT\"/><node id=\"c\" name=\"twin\" type=\"JOINT\"/>");
  ColladaLoadContext context;
  context.document.reset(new FCDocument);
  ASSERT_TRUE(context.document->LoadFromMemory(text.data(), text.size()));
  // Collected without the renaming that would make the names unique.
  for (const char* id : {"a", "b", "c"}) context.nodes.push_back(testing::FindNode(*context.document, id));
  EditableSkeleton skeleton;
  skeleton.numJoints = 1;
  skeleton.jointNames = {"kept"};
  testing::LogCapture log;
  // The failed build leaves the prefilled one-joint skeleton exactly as it was: count 1 and name
  // "kept".
  EXPECT_FALSE(BuildSkeleton(context, &skeleton, {}));
  EXPECT_EQ(log.text(), "Joint name hash collision between 'twin' and 'twin'.\n");
  EXPECT_EQ(skeleton.numJoints, 1u);
  EXPECT_EQ(skeleton.jointNames, std::vector<std::string>{"kept"});

  // Without the third node the skeleton is written; a second build replaces the joints.
  context.nodes.pop_back();
  ASSERT_TRUE(BuildSkeleton(context, &skeleton, {}));
  ASSERT_TRUE(BuildSkeleton(context, &skeleton, {}));
  EXPECT_EQ(skeleton.jointNames, (std::vector<std::string>{"twin", "other"}));
  EXPECT_EQ(skeleton.numJoints, 2u);
}

// Of two names that are each given twice, the one whose second node comes first in node order is named,
// whichever of the two hashes is smaller.
TEST(ColladaSkeleton, TheFirstRepeatedNameInNodeOrderIsTheCollisionNamed) {
  const std::string text =
      Document("",
               "<node id=\"p\" name=\"outer\" type=\"JOINT\"/><node id=\"q\" name=\"inner\" "
               "type=\"JOINT\"/><node id=\"r\" name=\"inner\" type=\"JOINT\"/><node id=\"s\" "
               "name=\"outer\" type=\"JOINT\"/>");
  const struct {
    std::vector<const char*> ids;  // the nodes, in list order
    const char* name;              // the name the log line gives twice
  } cases[] = {{{"p", "q", "r", "s"}, "inner"},
               {{"p", "q", "s", "r"}, "outer"},
               {{"q", "p", "s", "r"}, "outer"},
               {{"q", "p", "r", "s"}, "inner"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColladaLoadContext context;
    context.document.reset(new FCDocument);
    ASSERT_TRUE(context.document->LoadFromMemory(text.data(), text.size()));
    for (const char* id : c.ids) context.nodes.push_back(testing::FindNode(*context.document, id));
    EditableSkeleton skeleton;
    testing::LogCapture log;
    EXPECT_FALSE(BuildSkeleton(context, &skeleton, {}));
    EXPECT_EQ(log.text(),
              "Joint name hash collision between '" + std::string(c.name) + "' and '" + c.name + "'.\n");
    EXPECT_EQ(skeleton.numJoints, 0u);
  }
}

TEST(ColladaSkeleton, UserChannelsOfMaterialsLightsAndCameras) {
  const std::string lights =
      "<library_lights><light id=\"spotShape1\" name=\"spotShape1\"><technique_common><spot><color>1 1 "
      "1</color>"
      "</spot></technique_common></light></library_lights>";
  const std::string animations = "<library_animations>" + Animation("Mat1_DiffuseAlpha", "x/y", "0 1", 1)
                                 + Animation("Mat1_DiffuseColor", "x/y", "0 0 0 0 1 1 1 1", 4)
                                 + Animation("xDiffuseColor", "x/y", "0 1", 1)
                                 + Animation("Mat1_DiffuseColorX", "x/y", "0 1", 1)
                                 + Animation("spotShape1-color", "x/y", "0 0 0 1 1 1", 3)
                                 + Animation("spotShape1-intensity", "x/y", "0 1", 1)
                                 + Animation("spotShape1-range", "x/y", "0 1", 1) + "</library_animations>";
  const std::string nodes =
      "<node id=\"spot1\" name=\"spot1\" type=\"JOINT\"><instance_light url=\"#spotShape1\"/></node>";
  const std::string text = Document("", nodes, "", lights + animations);
  FCDocument document;
  ASSERT_TRUE(document.LoadFromMemory(text.data(), text.size())) << document.GetLoadError();
  // Only names in this table are matched. A name that differs by a missing separator or by
  // trailing text yields no channel.
  const UserChannelParameter parameters[] = {
      {"ViewProj", 0x03100000u}, {"DiffuseColor", 0x00040000u}, {"DiffuseAlpha", 0x04010333u}};
  std::vector<UserChannelInfo> channels;
  CollectUserChannels(&document, {testing::FindNode(document, "spot1")}, channels, parameters);
  const uint32_t mat = NameHash("Mat1"), spot = NameHash("spot1");
  // Mat1_DiffuseAlpha gives 819, that is 51 * 16 + 3. DiffuseColor's four curves give channels 0
  // to 3. The spot's color gives channels 0 to 2, with flagsHigh 0, 1, 2. Intensity gives channel
  // 3. Range yields nothing.
  const std::vector<std::array<uint32_t, 4>> expected = {
      {mat, 819, 1, 0}, {mat, 0, 1, 0},  {mat, 1, 1, 0},  {mat, 2, 1, 0},  {mat, 3, 1, 0},
      {spot, 0, 0, 0},  {spot, 1, 1, 0}, {spot, 2, 2, 0}, {spot, 3, 0, 0},
  };
  std::vector<std::array<uint32_t, 4>> actual;
  for (const UserChannelInfo& c : channels)
    actual.push_back({c.nodeNameHash, c.channelNameHash, c.flagsHigh, c.flagsLow});
  EXPECT_EQ(actual, expected);
}

// The name is 133 characters long. Its first 127 are the 120 'm' plus "_Diffus", which ends
// neither in "DiffuseColor" nor in "Diffuse".
TEST(ColladaSkeleton, LongAnimationNamesAreReadThroughTheirFirst127Characters) {
  // The material parameter ends the full name but lies past the 127th character: no channel.
  const std::string long_name = std::string(120, 'm') + "_DiffuseColor";
  const std::string text =
      Document("", "<node id=\"n\" name=\"n\" type=\"JOINT\"/>", "",
               "<library_animations>" + Animation(long_name, "x/y", "0 1", 1) + "</library_animations>");
  FCDocument document;
  ASSERT_TRUE(document.LoadFromMemory(text.data(), text.size())) << document.GetLoadError();
  const UserChannelParameter parameters[] = {{"DiffuseColor", 0x00040000u}, {"Diffuse", 0x00040000u}};
  std::vector<UserChannelInfo> channels;
  // No nodes are passed; material channels are found from the animation names alone.
  CollectUserChannels(&document, {}, channels, parameters);
  EXPECT_TRUE(channels.empty());
}

// The user channels a model load gives for a document with one node and the given animations.
std::vector<std::array<uint32_t, 4>> LoadedUserChannels(const std::string& animations) {
  auto figure = testing::NewFigure();
  const auto result = LoadColladaText(Document("", "<node id=\"n\" name=\"n\" type=\"JOINT\"/>", "",
                                               "<library_animations>" + animations + "</library_animations>"),
                                      *figure);
  EXPECT_TRUE(result.ok) << result.log;
  std::vector<std::array<uint32_t, 4>> channels;
  // A load without a skeleton counts as no channels. When there is one, numUserChannels must agree
  // with the vector's size.
  if (!figure->skeleton) return channels;
  EXPECT_EQ(figure->skeleton->numUserChannels, figure->skeleton->userChannels.size());
  for (const UserChannelInfo& c : figure->skeleton->userChannels)
    channels.push_back({c.nodeNameHash, c.channelNameHash, c.flagsHigh, c.flagsLow});
  return channels;
}

TEST(ColladaSkeleton, ModelLoadNamesMaterialChannelsThroughTheRenderParameterTable) {
  const uint32_t mat = NameHash("Mat1");
  const struct {
    const char* name;
    const char* outputs;
    int curves;
    std::vector<std::array<uint32_t, 4>> channels;
  } cases[] = {
      {"Mat1_DiffuseAlpha", "0 1", 1, {{mat, 819, 1, 0}}},  // component 3 of DiffuseColor (id 51)
      {"Mat1_DiffuseColor",
       "0 0 0 0 1 1 1 1",
       4,
       {{mat, 0, 1, 0}, {mat, 1, 1, 0}, {mat, 2, 1, 0}, {mat, 3, 1, 0}}},
      {"Mat1_SpecularPower", "0 1", 1, {{mat, 0, 1, 0}}},
      {"xDiffuseColor", "0 1", 1, {}},          // no separator before the parameter
      {"Mat1_DiffuseColorX", "0 1", 1, {}},     // more text after it
      {"Mat1_FogColor", "0 0 0 1 1 1", 3, {}},  // supplied by the render context
      {"Mat1_ViewProj", "0 1", 1, {}},          // supplied by the render context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadedUserChannels(Animation(c.name, "x/y", c.outputs, c.curves)), c.channels);
  }
}

// The loop walks the render context's whole parameter table, so each name the table holds is
// checked against its expected channel.
TEST(ColladaSkeleton, EveryMaterialRowOfTheRenderParameterTableGivesItsChannel) {
  // One animation "M_<name>" with one curve per row that is not supplied by the render context; the
  // reserved rows share one name and stand for nothing.
  std::string animations;
  std::vector<std::array<uint32_t, 4>> expected;
  std::vector<std::string> names;
  const uint32_t m = NameHash("M");
  for (int id = 0; id < tarviRenderContext::NumParameters(); ++id) {
    const RenderParameter& row = *tarviRenderContext::GetParameterInfo(id);
    // Rows with bit 0 of their scope set are skipped, like FogColor and ViewProj above, which gave
    // no channel. Rows with the reserved name are skipped too.
    if ((row.Scope() & 1u) != 0 || std::strcmp(row.name, "_________") == 0) continue;
    // The explicit "row<id>" ids keep every animation id distinct across the table.
    animations += Animation(std::string("M_") + row.name, "x/y", "0 1", 1, "row" + std::to_string(id));
    const bool component = row.ParentId() != 0;
    // For example, DiffuseAlpha, component 3 of parent 51, expects 819.
    expected.push_back({m, component ? row.ParentId() * 16 + row.Component() : 0u, 1, 0});
    names.push_back(row.name);
  }
  // Requiring more than 100 rows keeps the loop from passing trivially if the filter drops almost
  // every row.
  ASSERT_GT(expected.size(), 100u);
  const auto channels = LoadedUserChannels(animations);
  // The counts are compared first so the indexing below stays in range. The channels must then
  // come out in table order.
  ASSERT_EQ(channels.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(channels[i], expected[i]) << names[i];
}

}  // namespace
}  // namespace tarvi
