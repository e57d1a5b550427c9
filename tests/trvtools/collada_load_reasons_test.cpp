// Why a COLLADA load failed: every road of the scene and COLLADA loaders hands the reason up (missing file,
// malformed XML, a missing element, a bad count, no visual scene); failures without a reason leave it as
// it is.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_directory.h"
#include "tests/trvtools/collada_test_documents.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::Document;
using testing::Geometry;
using testing::ScratchDirectory;

std::string Triangle(const std::string& count) {
  return Geometry(
      "g", "0 0 0 1 0 0 0 1 0", "",
      "<triangles count=\"" + count
          + "\"><input semantic=\"VERTEX\" source=\"#g-v\" offset=\"0\"/><p>0 1 2</p></triangles>");
}

const std::string kNode = "<node id=\"n\" name=\"n\"><instance_geometry url=\"#g\"/></node>";

// Nodes n1 to n<count>, each inside the one before.
std::string NestedNodes(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "<node id=\"n" + std::to_string(i) + "\">";
  for (int i = 1; i <= count; ++i) text += "</node>";
  return text;
}

TEST(ColladaLoadReasons, EveryRoadGivesTheReason) {
  ScratchDirectory directory;
  const struct {
    const char* name;
    const char* file;
    std::string text;    // not written when empty
    const char* reason;  // after "<path>: "
  } kCases[] = {
      {"missing file", "missing.dae", "", "cannot open (No such file or directory)"},
      {"malformed XML", "broken.dae", "<COLLADA><library_geometries>", "XML error at line 1: "},
      {"missing element", "no_joints.dae",
       Document(Triangle("1"), kNode,
                "<controller id=\"c\"><skin source=\"#g\"><vertex_weights count=\"0\"/></skin></controller>"),
       "controller 'c': <skin> without <joints>"},
      {"bad count", "bad_count.dae", Document(Triangle("-1"), kNode),
       "geometry 'g': <triangles>: <triangles count=\"-1\">: out of range (0 to 18446744073709551615)"},
      {"no visual scene", "no_scene.dae", "<COLLADA version=\"1.4.1\"/>",
       "the document instances no visual scene"},
      {"nodes nested too deep", "deep.dae", Document(Triangle("1"), NestedNodes(1030)),
       "node 'n1025': nodes nested deeper than 1024 levels"},
  };
  tarviFigureExportConfigManager::Instance().Reset();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.text).empty() ? (directory.path() / c.file).string()
                                                         : directory.write(c.file, c.text).string();
    const std::string expected = path + ": " + c.reason;
    for (int road = 0; road < 4; ++road) {
      SCOPED_TRACE(road);
      auto figure = testing::NewFigure();
      if (road % 2 == 1) {  // a clip needs a figure with a skeleton and a base animation to load against
        figure->skeleton = std::make_unique<EditableSkeleton>();
        figure->baseAnimation = std::make_unique<EditableAnimation>();
      }
      std::string reason;
      testing::LogCapture log;
      const bool loaded =
          road == 0   ? tarviSceneLoader().LoadModel(path.c_str(), figure.get(), &reason)
          : road == 1 ? tarviSceneLoader().LoadAnimation(path.c_str(), figure.get(), &reason)
          : road == 2 ? tarviColladaLoader().LoadCollada(path.c_str(), figure.get(), &reason)
                      : tarviColladaLoader().LoadColladaAnimation(path.c_str(), figure.get(), &reason);
      EXPECT_FALSE(loaded);
      EXPECT_EQ(reason.substr(0, expected.size()), expected);
      EXPECT_EQ(log.text(), "");  // only the outermost layer reports
    }
  }
}

// The scene loader names what it does not read, and a clip says when there is nothing to load it against.
TEST(ColladaLoadReasons, RefusalsBeforeTheFileIsReadGiveTheirReason) {
  ScratchDirectory directory;
  const std::string good = directory.write("good.dae", Document(Triangle("1"), kNode)).string();
  const struct {
    const char* path;
    bool animation;
    std::string reason;
  } kCases[] = {
      {"scene.obj", false, "scene.obj: unknown extension '.obj' (.fbx, .FBX, .dae or .DAE are read)"},
      {"dir/scene.Fbx", true, "dir/scene.Fbx: unknown extension '.Fbx' (.fbx, .FBX, .dae or .DAE are read)"},
      {"a.fbx/scene", false, "a.fbx/scene: no extension (.fbx, .FBX, .dae or .DAE are read)"},
      {good.c_str(), true, good + ": the figure has no skeleton and base animation to load the clip against"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto figure = testing::NewFigure();
    std::string reason;
    testing::LogCapture log;
    EXPECT_FALSE(c.animation ? tarviSceneLoader().LoadAnimation(c.path, figure.get(), &reason)
                             : tarviSceneLoader().LoadModel(c.path, figure.get(), &reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(figure->skeleton);
  }
}

TEST(ColladaLoadReasons, SuccessLeavesTheReasonAsItIs) {
  ScratchDirectory directory;
  const std::string good = directory.write("good.dae", Document(Triangle("1"), kNode)).string();
  auto figure = testing::NewFigure();
  std::string reason = "untouched";
  EXPECT_TRUE(tarviSceneLoader().LoadModel(good.c_str(), figure.get(), &reason));
  EXPECT_EQ(reason, "untouched");
  // The reason may be null.
  EXPECT_FALSE(tarviSceneLoader().LoadModel("scene.obj", figure.get(), nullptr));
  EXPECT_FALSE(
      tarviSceneLoader().LoadModel((directory.path() / "none.dae").string().c_str(), figure.get(), nullptr));
}

}  // namespace
}  // namespace tarvi
