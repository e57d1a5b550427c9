// Document load of the COLLADA document model: hostile and malformed input fails with a message naming
// the element (or skips the element where the loaders expect that), never a crash or an overrun.
#include <string>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

// A mesh around a replaceable body: sources "pos" (3 points) and "uv" (2 values), vertices "vtx".
std::string Mesh(const std::string& body, const std::string& pos = "0 0 0 1 0 0 0 1 0", int pos_count = 9) {
  // pos and pos_count go into the float_array text and its count independently, so a test can make
  // the values and the declared count disagree. The accessor stays at count 3 stride 3, which
  // needs nine values, and uv has no accessor at all.
  return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh>"
         "<source id=\"pos\"><float_array id=\"pa\" count=\"" + std::to_string(pos_count) + "\">" + pos +
         "</float_array><technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"/></technique_common>"
         "</source><source id=\"uv\"><float_array id=\"ua\" count=\"2\">0 1</float_array></source>"
         "<vertices id=\"vtx\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>" +
         body + "</mesh></geometry></library_geometries></COLLADA>";
}

// A skin over a one-triangle geometry with joints "a b" and weights "1 0.5".
std::string Skin(const std::string& weights,
                 const std::string& matrices =
                     "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 "
                     "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                 const std::string& source = "#g") {
  // The default matrices are two 4x4 identities, 32 values, one for each joint of "a b". weights
  // is the whole <vertex_weights> element or empty, and source picks what the skin is built on.
  return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh/></geometry></library_geometries>"
         "<library_controllers><controller id=\"c\"><skin source=\"" + source + "\">"
         "<source id=\"j\"><Name_array id=\"ja\" count=\"2\">a b</Name_array></source>"
         "<source id=\"m\"><float_array id=\"ma\">" + matrices + "</float_array></source>"
         "<source id=\"w\"><float_array id=\"wa\" count=\"2\">1 0.5</float_array></source>"
         "<joints><input semantic=\"JOINT\" source=\"#j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#m\"/></joints>" +
         weights + "</skin></controller></library_controllers></COLLADA>";
}

// extra is inserted ahead of library_visual_scenes, and the <scene> element instantiates visual
// scene s.
std::string Scene(const std::string& nodes, const std::string& extra = "") {
  return "<COLLADA version=\"1.4.1\">" + extra + "<library_visual_scenes><visual_scene id=\"s\">" + nodes +
         "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>";
}

// Three input keys, 0 1 2, drive the X of node n's translate t. output supplies the OUTPUT values,
// so fewer than three trips the key check, and channel_source can point the channel away from
// sampler smp.
std::string Animation(const std::string& output, const std::string& channel_source = "#smp") {
  return Scene("<node id=\"n\"><translate sid=\"t\">0 0 0</translate></node>",
               "<library_animations><animation id=\"a\">"
               "<source id=\"in\"><float_array id=\"ia\">0 1 2</float_array></source>"
               "<source id=\"out\"><float_array id=\"oa\">" + output + "</float_array></source>"
               "<sampler id=\"smp\"><input semantic=\"INPUT\" source=\"#in\"/><input semantic=\"OUTPUT\" source=\"#out\"/></sampler>"
               "<channel source=\"" + channel_source + "\" target=\"n/t.X\"/></animation></library_animations>");
}

// Builds depth nested anonymous nodes inside one visual scene, e.g. depth 2 gives
// <node><node></node></node>.
std::string DeepNodes(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<node>", close += "</node>";
  return Scene(open + close);
}

// With VERTEX at offset 0 and TEXCOORD at offset 1, each vertex in <p> takes two indices: a
// position index, then a uv index.
const char kTriangleInputs[] =
    "<input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><input semantic=\"TEXCOORD\" source=\"#uv\" "
    "offset=\"1\"/>";

TEST(ColladaDocument, MalformedDocumentsFailWithAMessageNamingTheElement) {
  // kWeights stops inside <v>, so each skin case appends one joint/weight index pair and the
  // closing tags. Joint 2 and weight 5 each point past lists of 2 entries, and a <vcount> of 3
  // asks for three pairs where <v> holds one.
  const std::string kWeights =
      "<vertex_weights count=\"1\"><input semantic=\"JOINT\" source=\"#j\" offset=\"0\"/>"
      "<input semantic=\"WEIGHT\" source=\"#w\" offset=\"1\"/><vcount>1</vcount><v>";
  // The cases rest on these numbers. The short array holds 8 values against count 9. With count 8
  // the count matches, but the accessor's 3 times 3 needs 9 and so overruns. With two inputs, 6
  // indices make 3 vertices, short of the 6 that count 2 needs, and 5 indices is not a multiple of
  // 2. uv index 2 fails because uv holds only 2 values. One 16-value matrix cannot cover 2 joints.
  const struct {
    const char* name;
    std::string text;
    const char* message;  // a part of the load error
  } kCases[] = {
      {"not XML", "garbage", "XML error"},
      {"truncated XML", "<COLLADA><library_geometries>", "XML error"},
      {"wrong root", "<foo/>", "not <COLLADA>"},
      {"bad number", Mesh("", "0 0 0 1 x 0 0 1 0"), "'x' is not a valid number"},
      {"array shorter than its count", Mesh("", "0 0 0 1 0 0 0 1", 9), "holds 8 values"},
      {"accessor past its array", Mesh("", "0 0 0 1 0 0 0 1", 8), "overruns"},
      {"index past its source",
       Mesh(std::string("<triangles count=\"1\">") + kTriangleInputs + "<p>0 0 1 1 2 2</p></triangles>"),
       "index 2 at offset 1 is past source 'uv'"},
      {"negative index",
       Mesh(std::string("<triangles count=\"1\">") + kTriangleInputs + "<p>0 0 1 -1 2 0</p></triangles>"),
       "'-1' is not a valid number"},
      {"count past <p>",
       Mesh(std::string("<triangles count=\"2\">") + kTriangleInputs + "<p>0 0 1 0 2 0</p></triangles>"),
       "count 2 needs 6 vertices"},
      {"<p> not a multiple of the inputs",
       Mesh(std::string("<triangles count=\"1\">") + kTriangleInputs + "<p>0 0 1 0 2</p></triangles>"),
       "not a multiple"},
      {"vcount past <p>",
       Mesh(
           "<polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><vcount>4</vcount>"
           "<p>0 1 2</p></polylist>"),
       "<vcount> needs 4 vertices"},
      {"vcount shorter than count",
       Mesh(
           "<polylist count=\"2\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><vcount>3</vcount>"
           "<p>0 1 2</p></polylist>"),
       "<vcount> lists 1 faces"},
      {"bad number in both <vcount> and <p>",
       Mesh(
           "<polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><vcount>v</vcount>"
           "<p>0 1 p</p></polylist>"),
       "<p>: 'p' is not a valid number"},
      {"bad number in <vcount>",
       Mesh(
           "<polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><vcount>v</vcount>"
           "<p>0 1 2</p></polylist>"),
       "<vcount>: 'v' is not a valid number"},
      {"input naming no source",
       Mesh("<triangles count=\"0\"><input semantic=\"NORMAL\" source=\"#nothing\" "
            "offset=\"0\"/></triangles>"),
       "NORMAL input source \"#nothing\" names no source"},
      {"VERTEX input naming a source",
       Mesh("<triangles count=\"0\"><input semantic=\"VERTEX\" source=\"#pos\" offset=\"0\"/></triangles>"),
       "is not the mesh's <vertices>"},
      {"huge input offset",
       Mesh("<triangles count=\"0\"><input semantic=\"VERTEX\" source=\"#vtx\" "
            "offset=\"4000000000\"/></triangles>"),
       "input offset 4000000000"},
      {"accessor stride 0",
       "<COLLADA><library_geometries><geometry id=\"g\"><mesh><source id=\"s\"><float_array>1</float_array>"
       "<technique_common><accessor count=\"1\" stride=\"0\"/></technique_common></source></mesh></geometry>"
       "</library_geometries></COLLADA>",
       "accessor stride 0"},
      {"skin joint past its joints", Skin(kWeights + "2 0</v></vertex_weights>"),
       "influence 0 names joint 2 of 2"},
      {"skin weight past its weights", Skin(kWeights + "0 5</v></vertex_weights>"), "names weight 5 of 2"},
      {"skin vcount past <v>",
       Skin("<vertex_weights count=\"1\"><input semantic=\"JOINT\" source=\"#j\" offset=\"0\"/>"
            "<input semantic=\"WEIGHT\" source=\"#w\" offset=\"1\"/><vcount>3</vcount><v>0 "
            "0</v></vertex_weights>"),
       "<vcount> needs 3 pairs"},
      {"too few inverse bind matrices", Skin("", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"),
       "1 matrices for 2 joints"},
      {"skin of nothing", Skin("", "", "#nothing"), "names no geometry or controller"},
      {"skin of itself", Skin("", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "#c"),
       "base targets form a cycle"},
      {"morph target missing",
       "<COLLADA><library_geometries><geometry id=\"g\"/></library_geometries><library_controllers>"
       "<controller id=\"c\"><morph source=\"#g\"><source "
       "id=\"t\"><IDREF_array>nothing</IDREF_array></source>"
       "<targets><input semantic=\"MORPH_TARGET\" source=\"#t\"/></targets></morph></controller>"
       "</library_controllers></COLLADA>",
       "morph target 'nothing' names no geometry"},
      {"rotate with three values", Scene("<node id=\"n\"><rotate>0 0 1</rotate></node>"),
       "node 'n': <rotate> holds 3 values, 4 needed"},
      {"instance_node cycle",
       Scene("<node id=\"n\"><node id=\"m\"><instance_node url=\"#n\"/></node></node>"),
       "makes the node its own ancestor"},
      {"instance_node of itself", Scene("<node id=\"n\"><instance_node url=\"#n\"/></node>"), "own ancestor"},
      {"nodes nested too deep", DeepNodes(1100), "deeper than 1024"},
      {"missing visual scene",
       "<COLLADA><library_visual_scenes><visual_scene id=\"s\"/></library_visual_scenes>"
       "<scene><instance_visual_scene url=\"#t\"/></scene></COLLADA>",
       "names no visual scene"},
      {"animation output too short", Animation("0 1"), "OUTPUT holds 2 values for 3 keys"},
      {"channel without its sampler", Animation("0 1 2", "#nothing"), "names no sampler"},
      {"entity expansion",
       "<!DOCTYPE C [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]><COLLADA>&b;</COLLADA>",
       "XML error"},
      {"external entity", "<!DOCTYPE C [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><COLLADA>&x;</COLLADA>",
       "XML error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FCDocument doc;
    EXPECT_FALSE(doc.LoadFromMemory(c.text.data(), c.text.size()));
    // Only a substring is matched, so each case pins the key fact of its message without the full
    // element path.
    EXPECT_NE(doc.GetLoadError().find(c.message), std::string::npos) << doc.GetLoadError();
  }
}

TEST(ColladaDocument, EveryTruncationOfAValidDocumentFailsOrLoadsCleanly) {
  // The fixture is read byte by byte in binary mode, so the prefixes below are cut from the exact
  // file bytes.
  std::FILE* in = std::fopen(testing::ColladaFixture("zup_centimeters.dae").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string whole;
  for (int c; (c = std::fgetc(in)) != EOF;) whole += static_cast<char>(c);
  std::fclose(in);
  size_t loaded = 0;
  // Prefixes are taken every 7 bytes, starting with the empty one. n stays below the size, so the
  // whole file is never loaded here.
  for (size_t n = 0; n < whole.size(); n += 7) {
    // A vector of exactly n bytes puts nothing after the data, unlike a std::string, which keeps a
    // terminating NUL. A read past the end therefore leaves the allocation.
    const std::vector<char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));  // exact size
    FCDocument doc;
    if (doc.LoadFromMemory(cut.data(), cut.size()))
      ++loaded;
    else
      EXPECT_FALSE(doc.GetLoadError().empty()) << "prefix length " << n;
  }
  EXPECT_EQ(loaded, 0u);  // no prefix is well-formed XML
}

TEST(ColladaDocument, SkippedElementsLoad) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty document", "<COLLADA/>"},
      {"instance of a missing geometry", Scene("<node id=\"n\"><instance_geometry url=\"#g\"/></node>")},
      {"instance of a missing node", Scene("<node id=\"n\"><instance_node url=\"#m\"/></node>")},
      {"instance of a node in another document",
       Scene("<node id=\"n\"><instance_node url=\"x.dae#m\"/></node>")},
      {"unknown transform-like element", Scene("<node id=\"n\"><shear>1</shear></node>")},
      {"channel of an unknown target",
       Animation("0 1 2").replace(Animation("0 1 2").find("n/t.X"), 5, "q/r.Z")},
      {"unit written with a comma", "<COLLADA><asset><unit meter=\"0,01\"/></asset></COLLADA>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FCDocument doc;
    EXPECT_TRUE(doc.LoadFromMemory(c.text.data(), c.text.size())) << doc.GetLoadError();
  }
  FCDocument doc;
  // kCases[1] is the instance of a missing geometry. Its instance is dropped, leaving node n with
  // no instances.
  const std::string missing = kCases[1].text;
  ASSERT_TRUE(doc.LoadFromMemory(missing.data(), missing.size()));
  EXPECT_EQ(doc.GetVisualSceneInstance()->GetChild(0)->GetInstanceCount(), 0u);
  FCDocument comma;
  // kCases[6] is the comma unit, which must read as 0.01. Reordering kCases would break this check
  // and the one above.
  ASSERT_TRUE(comma.LoadFromMemory(kCases[6].text.data(), kCases[6].text.size()));
  EXPECT_FLOAT_EQ(comma.GetAsset()->GetUnitConversionFactor(), 0.01f);
}

TEST(ColladaDocument, OneIdOnEntitiesOfDifferentKinds) {
  // Exporters reuse an id for a light and its node: each reference finds the entity of its own kind.
  const std::string text = Scene(
      "<node id=\"lamp\"><translate sid=\"t\">0 0 0</translate><instance_light url=\"#lamp\"/></node>",
      "<library_lights><light "
      "id=\"lamp\"><technique_common><point/></technique_common></light></library_lights>"
      "<library_animations><animation><source id=\"i\"><float_array>0 1</float_array></source>"
      "<source id=\"o\"><float_array>0 1</float_array></source><sampler id=\"x\"><input semantic=\"INPUT\" "
      "source=\"#i\"/><input semantic=\"OUTPUT\" source=\"#o\"/></sampler><channel source=\"#x\" "
      "target=\"lamp/t.Y\"/></animation></library_animations>");
  FCDocument doc;
  ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
  FCDSceneNode* node = doc.GetVisualSceneInstance()->GetChild(0);
  ASSERT_EQ(node->GetInstanceCount(), 1u);
  // The instance resolves to the light rather than to node lamp, although both carry the same id.
  EXPECT_EQ(node->GetInstance(0)->GetEntity(), doc.GetLightLibrary()->GetEntity(0));
  // The channel targeting lamp/t.Y must land as one curve in entry 1 of the translate's curve
  // lists. That shows the animation found the node despite the light sharing its id.
  EXPECT_EQ(node->GetTransform(0)->GetAnimated()->GetCurves()[1].size(), 1u);
}

TEST(ColladaDocument, MissingFileNamesThePath) {
  FCDocument doc;
  EXPECT_FALSE(doc.LoadFromFile("/nonexistent/scene.dae"));
  // The message must contain the path exactly as it was passed in.
  EXPECT_NE(doc.GetLoadError().find("/nonexistent/scene.dae"), std::string::npos) << doc.GetLoadError();
}

TEST(ColladaDocument, AssetUnitAndUpAxis) {
  // zup_centimeters.dae declares centimeter units, factor 0.01, and a Z up axis. primitives.dae
  // declares no unit, so its factor stays 1 and its up axis is Y.
  auto doc = testing::LoadColladaFixture("zup_centimeters.dae");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->GetAsset()->HasUnits());
  EXPECT_FLOAT_EQ(doc->GetAsset()->GetUnitConversionFactor(), 0.01f);
  EXPECT_EQ(doc->GetAsset()->GetUnitName(), "centimeter");
  EXPECT_EQ(doc->GetAsset()->GetUpAxis().z, 1.0f);
  auto plain = testing::LoadColladaFixture("primitives.dae");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->GetAsset()->HasUnits());
  EXPECT_EQ(plain->GetAsset()->GetUnitConversionFactor(), 1.0f);
  EXPECT_EQ(plain->GetAsset()->GetUpAxis().y, 1.0f);
}

}  // namespace
}  // namespace tarvi
