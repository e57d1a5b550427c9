// Whole numbers of COLLADA attributes (counts, offsets, strides, sets) and of an effect's <int>: a value
// that is not a number, carries junk, is negative where a count is expected or overflows fails the load
// with the element, attribute and value named, never read as 0; absent optional attributes keep their
// defaults.
#include <string>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"

namespace tarvi {
namespace {

// Replaces every "@" of text with value.
std::string With(std::string text, const std::string& value) {
  // Searching again from at + value.size() resumes after the inserted text, so an '@' inside value
  // is never replaced twice. With an empty value the '@' is removed and the search restarts at the
  // same index, e.g. With("a@b@", "") gives "ab".
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size()))
    text.replace(at, 1, value);
  return text;
}

// A one-triangle mesh; geometry 'g', position source 'pos', vertices 'vtx'.
std::string Mesh(const std::string& array_count, const std::string& accessor, const std::string& primitive) {
  // The three arguments are spliced verbatim into the <float_array>, the <accessor> and the mesh
  // body. A caller passes whole attribute text such as count="@", so one builder serves both the
  // valid and the broken cases.
  return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh><source id=\"pos\">"
         "<float_array id=\"pa\" " + array_count + ">0 0 0 1 0 0 0 1 0</float_array><technique_common>"
         "<accessor source=\"#pa\" " + accessor + "/></technique_common></source>"
         "<vertices id=\"vtx\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>" + primitive +
         "</mesh></geometry></library_geometries></COLLADA>";
}

// Nine values match the three-point float_array, and the accessor's count 3 times stride 3 also
// covers those nine, so these defaults load unless a site swaps one of them out.
const std::string kArray = "count=\"9\"";
const std::string kAccessor = "count=\"3\" stride=\"3\"";
// One triangle with a single VERTEX input at offset 0 needs exactly three indices, which <p>0 1
// 2</p> supplies.
const std::string kTriangles =
    "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><p>0 1 "
    "2</p></triangles>";

// A skin of g with joints "a b" and one influence; @ marks the attribute under test.
std::string Skin(const std::string& weights_count, const std::string& offset, const std::string& stride) {
  // The weight input sits at offset 1 after the joint at offset 0, so the single influence <v>0
  // 0</v> reads joint 0 and weight 0. The geometry's mesh is empty because only the controller's
  // numbers are under test.
  return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh/></geometry>"
         "</library_geometries><library_controllers><controller id=\"c\"><skin source=\"#g\">"
         "<source id=\"j\"><Name_array id=\"ja\" count=\"2\">a b</Name_array></source>"
         "<source id=\"w\"><float_array id=\"wa\" count=\"2\">1 0.5</float_array><technique_common>"
         "<accessor source=\"#wa\" count=\"2\" " + stride + "/></technique_common></source>"
         "<joints><input semantic=\"JOINT\" source=\"#j\"/></joints>"
         "<vertex_weights " + weights_count + "><input semantic=\"JOINT\" source=\"#j\" offset=\"0\"/>"
         "<input semantic=\"WEIGHT\" source=\"#w\" " + offset + "/><vcount>1</vcount><v>0 0</v>"
         "</vertex_weights></skin></controller></library_controllers></COLLADA>";
}

// Two keys on the input and output sources, with a channel to n/t.X. Only the stride of the input
// accessor varies, and neither array carries a count attribute.
std::string Animation(const std::string& stride) {
  return "<COLLADA version=\"1.4.1\"><library_animations><animation id=\"a\">"
         "<source id=\"in\"><float_array id=\"ia\">0 1</float_array><technique_common><accessor "
         "source=\"#ia\" " + stride + "/></technique_common></source>"
         "<source id=\"out\"><float_array id=\"oa\">0 1</float_array></source>"
         "<sampler id=\"s\"><input semantic=\"INPUT\" source=\"#in\"/><input semantic=\"OUTPUT\" "
         "source=\"#out\"/></sampler><channel source=\"#s\" target=\"n/t.X\"/></animation></library_animations></COLLADA>";
}

// Binds a TEXCOORD input inside the instance_geometry of node n to material m. The set argument is
// the whole input_set attribute text, or empty to leave that attribute absent.
std::string BoundInput(const std::string& set) {
  return "<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh/></geometry>"
         "</library_geometries><library_materials><material id=\"m\"/></library_materials>"
         "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\"><instance_geometry url=\"#g\">"
         "<bind_material><technique_common><instance_material symbol=\"x\" target=\"#m\">"
         "<bind_vertex_input semantic=\"UV\" input_semantic=\"TEXCOORD\" " + set + "/></instance_material>"
         "</technique_common></bind_material></instance_geometry></node></visual_scene>"
         "</library_visual_scenes></COLLADA>";
}

// Wraps text as the content of an <int> newparam, so signs and whitespace around the number reach
// the reader unchanged.
std::string IntParameter(const std::string& text) {
  return "<COLLADA version=\"1.4.1\"><library_effects><effect id=\"e\"><profile_COMMON><newparam sid=\"p\">"
         "<int>" + text + "</int></newparam><technique sid=\"t\"><lambert/></technique></profile_COMMON>"
         "</effect></library_effects></COLLADA>";
}

// One number read by the document model: the document with @ for the value and the start of the load
// error, up to and including the element and attribute ("@" for the value there too).
struct Site {
  // Label shown in the trace output of each failing case.
  const char* name;
  std::string text;
  std::string error;
  const char* valid;  // a value that loads, written with a sign or whitespace
  // Selects the signed fault column and the signed range message. The three signed sites are the
  // two set attributes and the effect <int>.
  bool is_signed = false;
};

// Each site differs from a loading document only at the one number, so any load error must come
// from that number. The error prefixes show the path a message takes: geometry, controller,
// animation, node or parameter first, then source or primitive, then the element and attribute.
std::vector<Site> Sites() {
  return {
      {"float_array count", Mesh("count=\"@\"", kAccessor, kTriangles),
       "geometry 'g': source 'pos': <float_array count=\"@\">", " +9"},
      {"accessor count", Mesh(kArray, "count=\"@\" stride=\"3\"", kTriangles),
       "geometry 'g': source 'pos': <accessor count=\"@\">", "3 "},
      {"accessor stride", Mesh(kArray, "count=\"3\" stride=\"@\"", kTriangles),
       "geometry 'g': source 'pos': <accessor stride=\"@\">", "\t3"},
      {"accessor offset", Mesh(kArray, "count=\"3\" stride=\"3\" offset=\"@\"", kTriangles),
       "geometry 'g': source 'pos': <accessor offset=\"@\">", " +0 "},
      {"triangles count",
       Mesh(kArray, kAccessor,
            "<triangles count=\"@\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><p>0 1 "
            "2</p></triangles>"),
       "geometry 'g': <triangles>: <triangles count=\"@\">", "+1"},
      {"polylist count",
       Mesh(
           kArray, kAccessor,
           "<polylist count=\"@\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/><vcount>3</vcount>"
           "<p>0 1 2</p></polylist>"),
       "geometry 'g': <polylist>: <polylist count=\"@\">", " 1"},
      {"input offset",
       Mesh(kArray, kAccessor,
            "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"@\"/><p>0 1 "
            "2</p></triangles>"),
       "geometry 'g': <triangles>: <input offset=\"@\">", " +0 "},
      {"input set",
       Mesh(
           kArray, kAccessor,
           "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\" set=\"@\"/><p>0 1 "
           "2</p></triangles>"),
       "geometry 'g': <triangles>: <input set=\"@\">", " -1 ", true},
      {"vertex_weights count", Skin("count=\"@\"", "offset=\"1\"", "stride=\"1\""),
       "controller 'c': <vertex_weights count=\"@\">", "+1"},
      {"vertex_weights input offset", Skin("count=\"1\"", "offset=\"@\"", "stride=\"1\""),
       "controller 'c': <vertex_weights>: <input offset=\"@\">", "+1"},
      {"controller accessor stride", Skin("count=\"1\"", "offset=\"1\"", "stride=\"@\""),
       "controller 'c': source 'w': <accessor stride=\"@\">", " 1 "},
      {"animation accessor stride", Animation("stride=\"@\""),
       "animation 'a': source 'in': <accessor stride=\"@\">", "+2"},
      {"bind_vertex_input input_set", BoundInput("input_set=\"@\""),
       "node 'n': <bind_vertex_input input_set=\"@\">", " -1 ", true},
      {"effect int", IntParameter("@"), "parameter 'p': <int>@</int>", " -2147483648 ", true},
  };
}

TEST(ColladaAttributeNumbers, BadValuesFailNamingElementAttributeAndValue) {
  // The unsigned bound is 2^64-1, so the 20-digit "99999999999999999999" is over it while
  // "2147483648" is not, which is why that value has no unsigned fault.
  const std::string kUnsignedRange = "out of range (0 to 18446744073709551615)";
  // Signed sites read 32-bit values, so 2147483648 and -2147483649 each sit one past an end of
  // this range.
  const std::string kSignedRange = "out of range (-2147483648 to 2147483647)";
  const struct {
    const char* value;
    const char* unsigned_fault;  // null: valid
    const char* signed_fault;
  } kValues[] = {
      {"-1", "range", nullptr},
      {"abc", "not a number", "not a number"},
      {"99999999999999999999", "range", "range"},
      {"12x", "not a number", "not a number"},
      {"", "not a number", "not a number"},
      {"1 2", "not a number", "not a number"},
      {"0x10", "not a number", "not a number"},
      {"--1", "not a number", "not a number"},
      {"2147483648", nullptr, "range"},
      {"-2147483649", "range", "range"},
  };
  // Every site is crossed with every value. A value listed as valid for the site's kind is
  // skipped, since only failures are checked here.
  for (const Site& site : Sites()) {
    for (const auto& v : kValues) {
      const char* fault = site.is_signed ? v.signed_fault : v.unsigned_fault;
      if (fault == nullptr) continue;
      SCOPED_TRACE(std::string(site.name) + " = \"" + v.value + "\"");
      const std::string text = With(site.text, v.value);
      FCDocument doc;
      // A load that succeeds ends the whole test at this point, since ASSERT returns from the test
      // body.
      ASSERT_FALSE(doc.LoadFromMemory(text.data(), text.size()));
      // The expected error is the site's prefix with the value substituted, then ": " and the
      // fault. For example, accessor stride with "12x" expects geometry 'g': source 'pos':
      // <accessor stride="12x">: not a number. Likewise "-1" at an unsigned site ends in out of
      // range (0 to 18446744073709551615).
      const std::string expected =
          With(site.error, v.value) + ": "
          + (std::string(fault) == "range" ? (site.is_signed ? kSignedRange : kUnsignedRange) : fault);
      EXPECT_EQ(doc.GetLoadError(), expected);
    }
  }
}

TEST(ColladaAttributeNumbers, SignsAndSurroundingWhitespaceLoad) {
  for (const Site& site : Sites()) {
    SCOPED_TRACE(site.name);
    // Each site's valid text carries a sign or surrounding whitespace, so those must be accepted
    // rather than reported as junk. The effect <int> also loads -2147483648, the lowest signed
    // value.
    const std::string text = With(site.text, site.valid);
    FCDocument doc;
    EXPECT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
  }
}

TEST(ColladaAttributeNumbers, ValuesAndDefaultsReachTheModel) {
  // Every case keeps count=" 1 " with spaces, so the face count check below also covers whitespace
  // around a count.
  const auto triangles = [](const std::string& input) {
    return Mesh(kArray, kAccessor,
                "<triangles count=\" 1 \"><input semantic=\"VERTEX\" source=\"#vtx\" " + input
                    + "/><p>0 1 2</p></triangles>");
  };
  // The first case has no set and expects -1, the same as an explicit set="-1". The third omits
  // offset and still expects offset 0.
  const struct {
    std::string input;
    int32_t set;
  } kCases[] = {{"offset=\"0\"", -1},
                {"offset=\"+0\" set=\"-1\"", -1},
                {"set=\"3\"", 3},
                {"offset=\"0\" set=\"-7\"", -7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string text = triangles(c.input);
    FCDocument doc;
    ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size())) << doc.GetLoadError();
    // The builder writes exactly one geometry with one mesh and one primitive, so index 0 at each
    // level picks the triangles under test.
    const FCDGeometryPolygons* polygons = doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetPolygons(0);
    EXPECT_EQ(polygons->GetFaceCount(), 1u);
    EXPECT_EQ(polygons->GetInput(0)->GetOffset(), 0u);
    EXPECT_EQ(polygons->GetInput(0)->GetSet(), c.set);
  }
  // Without count and stride the accessor reads no element; stride defaults to 1.
  const std::string bare = Mesh(kArray, "", "");
  FCDocument doc;
  ASSERT_TRUE(doc.LoadFromMemory(bare.data(), bare.size())) << doc.GetLoadError();
  const FCDGeometrySource* source = doc.GetGeometryLibrary()->GetEntity(0)->GetMesh()->GetSource(0);
  EXPECT_EQ(source->GetStride(), 1u);
  EXPECT_EQ(source->GetDataCount(), 0u);

  // A newline and spaces around -42 must be ignored in <int> content, as they are in attributes.
  const std::string parameter = IntParameter("\n -42 ");
  FCDocument effect;
  ASSERT_TRUE(effect.LoadFromMemory(parameter.data(), parameter.size())) << effect.GetLoadError();
  const FCDEffectParameter* read =
      effect.GetEffectLibrary()->GetEntity(0)->GetProfile(0)->GetEffectParameter(0);
  ASSERT_NE(read, nullptr);
  // The type check guards the static_cast below, which would otherwise treat a parameter of
  // another kind as an integer.
  ASSERT_EQ(read->GetType(), FCDEffectParameter::INTEGER);
  EXPECT_EQ(static_cast<const FCDEffectParameterInt*>(read)->GetValue(), -42);

  // An absent input_set reads as 0 here, unlike <input set>, whose absence reads as -1 above.
  for (const auto& [attribute, set] :
       {std::pair<std::string, int>{"", 0}, {"input_set=\"-1\"", -1}, {"input_set=\"2\"", 2}}) {
    SCOPED_TRACE(attribute);
    const std::string text = BoundInput(attribute);
    FCDocument scene;
    ASSERT_TRUE(scene.LoadFromMemory(text.data(), text.size())) << scene.GetLoadError();
    // Child 0 of the scene is node n and its instance 0 is the instance_geometry, which matches
    // what BoundInput writes and makes the cast hold.
    const auto* instance = static_cast<const FCDGeometryInstance*>(
        scene.GetVisualSceneLibrary()->GetEntity(0)->GetChild(0)->GetInstance(0));
    EXPECT_EQ(instance->GetMaterialInstance(0)->GetVertexInputBindings().at(0).input_set, set);
  }
}

}  // namespace
}  // namespace tarvi
