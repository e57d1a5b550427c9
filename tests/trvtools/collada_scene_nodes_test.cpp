#include "trvtools/collada_scene_nodes.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "tests/support/log_capture.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvtools/collada_load_context.h"

namespace tarvi {
namespace {

using testing::ExportOptions;
using testing::LoadFixture;
using testing::Names;

TEST(MakeLampName, NumberTable) {
  const struct {
    const char* name;
    int type;
    const char* expected;
    int number;
  } cases[] = {
      {"pointLight1", FCDLight::POINT, "PointLamp01", 1},
      {"pointLight0", FCDLight::POINT, "PointLamp00", 0},
      {"pointLight3", FCDLight::POINT, "PointLamp03", 3},
      {"pointLight4", FCDLight::POINT, "pointLight4", 100},
      {"pointLight12", FCDLight::POINT, "pointLight12", 100},
      {"dirLight7", FCDLight::DIRECTIONAL, "DirLamp07", 7},
      {"dirLight8", FCDLight::DIRECTIONAL, "dirLight8", 100},
      {"spot2", FCDLight::SPOT, "DirLamp02", 2},
      {"ambient", FCDLight::AMBIENT, "ambient", 100},
      {"ambientLight2", FCDLight::AMBIENT, "AmbientLamp", 1},
      {"fog9", FCDLight::FOG, "Fog", 1},
      // The first character never counts, and a run that reaches the second character does not either.
      {"L5", FCDLight::POINT, "L5", 100},
      {"L5", FCDLight::DIRECTIONAL, "L5", 100},
      {"L5", FCDLight::AMBIENT, "L5", 100},
      {"5", FCDLight::POINT, "5", 100},
      {"7x", FCDLight::DIRECTIONAL, "7x", 100},
      {"L55a", FCDLight::DIRECTIONAL, "L55a", 100},
      {"Lx5", FCDLight::POINT, "Lx5", 100},
      {"Lx5", FCDLight::DIRECTIONAL, "DirLamp05", 5},
      {"Lx2a", FCDLight::POINT, "PointLamp02", 2},
      {"a1b2", FCDLight::POINT, "PointLamp02", 2},  // the last run
      {"", FCDLight::POINT, "PointLamp00", 0},      // an empty name counts as 0
      {"", FCDLight::SPOT, "DirLamp00", 0},
      // Long runs saturate instead of overflowing.
      {"lamp99999999999999999999999", FCDLight::POINT, "lamp99999999999999999999999", 100},
      {"lamp4294967297", FCDLight::POINT, "lamp4294967297", 100},
      {"lamp18446744073709551617", FCDLight::DIRECTIONAL, "lamp18446744073709551617", 100},
      {"lamp00000000000000000000000003", FCDLight::POINT, "PointLamp03", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    int number = -1;
    EXPECT_EQ(MakeLampName(c.name, c.type, &number), c.expected);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(MakeLampName(c.name, c.type, nullptr), c.expected);
  }
  EXPECT_EQ(AppendCopySuffix("a"), "a_cpy");
  EXPECT_EQ(AppendCopySuffix(""), "_cpy");
}

// The renaming as it was first written, kept as the oracle: each node in turn, while its name's hash is
// taken, takes its name with the copy suffix, logging each step.
std::vector<std::string> ReferenceRenames(std::vector<std::string> names) {
  std::unordered_set<uint32_t> hashes;
  for (std::string& name : names) {
    while (!hashes.insert(NameHash(name.c_str())).second) {
      std::string renamed = AppendCopySuffix(name);
      EngineLog("rename %s to %s\n", name.c_str(), renamed.c_str());
      name = renamed;
    }
  }
  return names;
}

// count names "j0", "j1", ... each given twice in a row: the taken hashes grow through several tables.
std::vector<std::string> NamesTwice(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.insert(names.end(), 2, "j" + std::to_string(i));
  return names;
}

TEST(UniqueNameHashes, NamesAndLogLinesOfTheOracle) {
  const std::string wide(1500, 'w');  // its rename lines pass the log's buffer
  const struct {
    const char* shape;
    std::vector<std::string> names;
  } cases[] = {
      {"one name 60 times", std::vector<std::string>(60, "bone")},
      {"names that end in the suffix",
       {"a", "a_cpy", "a", "a_cpy_cpy", "a", "a_cpy", "a", "a_cpy_cpy_cpy_cpy", "a"}},
      {"empty names", {"", "", "_cpy", "", "_cpy_cpy", "", ""}},
      {"interleaved", {"b", "c", "b", "b_cpy", "c", "b", "c_cpy_cpy", "c", "b", "c_cpy", "b_cpy"}},
      {"distinct", {"root", "spine", "head", "arm", "hand"}},
      {"700 names twice", NamesTwice(700)},
      {"long names", std::vector<std::string>(5, wide)},
      {"names about where a rename line fills the log's buffer",
       {std::string(1015, 'p'), std::string(1015, 'p'), std::string(1016, 'o'), std::string(1016, 'o'),
        std::string(1017, 'n'), std::string(1017, 'n'), std::string(1018, 'm'), std::string(1018, 'm'),
        std::string(1019, 'l'), std::string(1019, 'l'), std::string(2035, 'k'), std::string(2035, 'k'),
        std::string(2036, 'j'), std::string(2036, 'j'), std::string(2037, 'i'), std::string(2037, 'i'),
        std::string(2040, 'h'), std::string(2040, 'h'), std::string(2041, 'g'), std::string(2041, 'g')}},
      {"names longer than a log line",
       {std::string(2100, 'v'), std::string(2100, 'v'), std::string(2046, 'u'), std::string(2046, 'u'),
        std::string(2047, 't'), std::string(2047, 't')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<std::string> expected;
    std::string expected_log;
    {
      testing::LogCapture log;
      expected = ReferenceRenames(c.names);
      expected_log = log.text();
    }
    std::vector<std::string> got = c.names;
    std::vector<bool> changed;
    testing::LogCapture log;
    UniqueNameHashes unique;
    for (std::string& name : got) changed.push_back(unique.MakeUnique(&name));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.text(), expected_log);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(changed[i], got[i] != c.names[i]) << i;
  }
}

// Loads scene_nodes.dae through the load context with the given options set.
struct LoadedNodes {
  ColladaLoadContext context;
  std::string log;
};

void Load(LoadedNodes& out) {
  testing::LogCapture capture;
  ASSERT_TRUE(out.context.LoadDocument(LoadFixture("scene_nodes.dae").c_str()))
      << out.context.document->GetLoadError();
  out.log = capture.text();
}

TEST(CollectSceneNodes, KeptNodesAndNamesWithoutOptions) {
  ExportOptions options;
  LoadedNodes loaded;
  Load(loaded);
  // Kept: ancestors of kept nodes, instance-less nodes (CLOP_JOINT unset), joints, geometry, point, ambient
  // and directional lights. Not kept: the spot-only node, the controller node, the external reference, the
  // scene root. The library node instanced under two holders is a node under each, the second renamed.
  EXPECT_EQ(Names(loaded.context.nodes),
            (std::vector<std::string>{"body", "arm", "hand", "group", "bone", "holder1", "shared", "holder2",
                                      "shared_cpy", "a", "a_cpy", "a_cpy_cpy", "AmbientLamp",
                                      "AmbientLamp_cpy", "PointLamp01", "pointLight12", "DirLamp07"}));
  EXPECT_EQ(loaded.context.nodes[8]->GetParent(), loaded.context.nodes[7]);
  EXPECT_EQ(loaded.context.nodes[6]->GetParent(), loaded.context.nodes[5]);
  // Only the "_cpy" renames are logged, one line per step.
  EXPECT_EQ(loaded.log,
            "rename shared to shared_cpy\n"
            "rename a to a_cpy\n"
            "rename a to a_cpy\n"
            "rename a_cpy to a_cpy_cpy\n"
            "rename AmbientLamp to AmbientLamp_cpy\n");
  for (const FCDSceneNode* node : loaded.context.nodes) EXPECT_TRUE(node->GetNote().empty());
}

TEST(CollectSceneNodes, ClopJointDropsEmptyNonJointNodes) {
  ExportOptions options;
  options.Set("CLOP_JOINT");
  LoadedNodes loaded;
  Load(loaded);
  EXPECT_EQ(Names(loaded.context.nodes),
            (std::vector<std::string>{"body", "arm", "hand", "bone", "holder1", "shared", "holder2",
                                      "shared_cpy", "a", "a_cpy", "a_cpy_cpy", "AmbientLamp",
                                      "AmbientLamp_cpy", "PointLamp01", "pointLight12", "DirLamp07"}));
}

TEST(CollectSceneNodes, InheritJointNameKeepsControllersAndNamesByPath) {
  ExportOptions options;
  options.Set("INHERIT_JOINT_NAME");
  LoadedNodes loaded;
  Load(loaded);
  EXPECT_EQ(Names(loaded.context.nodes),
            (std::vector<std::string>{"body", "body_arm", "body_arm_hand", "group", "bone", "skinned",
                                      "holder1", "holder1_shared", "holder2", "holder2_shared", "a", "a_cpy",
                                      "a_cpy_cpy", "AmbientLamp", "AmbientLamp_cpy", "PointLamp01",
                                      "pointLight12", "DirLamp07"}));
  for (const FCDSceneNode* node : loaded.context.nodes) EXPECT_EQ(node->GetNote(), "renamed");

  // A second pass keeps the names of nodes noted "renamed" (no "body_body_arm").
  RenameSceneNodes(loaded.context.nodes, std::string());
  EXPECT_EQ(loaded.context.nodes[2]->GetName(), "body_arm_hand");
}

TEST(RenameSceneNodes, ExternalReferencePrefixRule) {
  ExportOptions options;
  FCDocument doc;
  FCDSceneNode* root = doc.GetVisualSceneLibrary()->AddEntity();
  std::vector<FCDSceneNode*> nodes;
  for (const char* name : {"pre_body", "pre", "pre_", "prefix_arm_x", "prenounderscore", "other_pre_x"}) {
    FCDSceneNode* node = root->AddChildNode();
    node->SetName(name);
    nodes.push_back(node);
  }
  // The prefix is the text between the two '@' before "@xref"; a name that begins with it and is longer
  // loses everything up to the first '_' at or after the prefix's length.
  RenameSceneNodes(nodes, "file@pre@@xref");
  EXPECT_EQ(Names(nodes),
            (std::vector<std::string>{"body", "pre", "", "arm_x", "prenounderscore", "other_pre_x"}));

  // No prefix: one '@' missing, or an empty text.
  for (const char* text : {"pre@@xref", "@xref", ""}) {
    nodes[0]->SetName("pre_body");
    RenameSceneNodes({nodes[0]}, text);
    EXPECT_EQ(nodes[0]->GetName(), "pre_body") << text;
  }
}

TEST(VisualSceneNodeIterator, ScenesFromLastToFirstEachInPreorder) {
  FCDocument doc;
  FCDSceneNode* first = doc.GetVisualSceneLibrary()->AddEntity();
  FCDSceneNode* second = doc.GetVisualSceneLibrary()->AddEntity();
  first->SetName("first");
  second->SetName("second");
  FCDSceneNode* a = first->AddChildNode();
  a->SetName("a");
  a->AddChildNode()->SetName("a1");
  FCDSceneNode* b = first->AddChildNode();
  b->SetName("b");
  FCDSceneNode* c = second->AddChildNode();
  c->SetName("c");

  std::vector<std::string> visited;
  VisualSceneNodeIterator it(doc.GetVisualSceneLibrary());
  for (it.Next(); !it.IsDone(); it.Next()) {
    FCDSceneNode* node = it.GetNode();
    it.Advance();
    visited.push_back(node->GetName());
    if (node == c) {  // a move during the walk does not change what is visited
      first->RemoveChildNode(b);
      second->AddChildNode(b);
    }
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"second", "c", "first", "a", "a1", "b"}));

  VisualSceneNodeIterator empty(nullptr);
  empty.Next();
  EXPECT_TRUE(empty.IsDone());
  EXPECT_EQ(empty.GetNode(), nullptr);
}

}  // namespace
}  // namespace tarvi
