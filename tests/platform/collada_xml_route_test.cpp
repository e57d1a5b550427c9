// The two XML routes of a COLLADA load give the reader the same document: every assimp-testmodels
// document and a table of small ones read the same in place as through libxml2 (or fail with the same
// message), and every document the in-place parser could read differently goes to libxml2.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/detail/reader.h"
#include "platform/collada/detail/xml_route.h"
#include "tests/platform/collada_document_dump.h"
#include "tests/support/requirements.h"

namespace tarvi {
namespace {

using colladaxml::XmlRoute;

struct Read {
  bool loads = false;
  std::string text;  // the dump, or the error
  XmlRoute route = XmlRoute::kAuto;
};

// Sets the route for one scope.
class RouteScope {
 public:
  explicit RouteScope(XmlRoute route) { colladaxml::SetXmlRoute(route); }
  ~RouteScope() { colladaxml::SetXmlRoute(XmlRoute::kAuto); }
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;
};

template <class LoadInto>
Read ReadWith(XmlRoute route, LoadInto&& load) {
  RouteScope scope(route);
  FCDocument doc;
  Read read;
  read.loads = load(doc);
  read.text = read.loads ? testing::DocumentDump(doc) : doc.GetLoadError();
  read.route = colladaxml::LastXmlRoute();
  return read;
}

Read ReadFile(XmlRoute route, const std::string& path) {
  return ReadWith(route, [&](FCDocument& doc) { return doc.LoadFromFile(path.c_str()); });
}

Read ReadText(XmlRoute route, const std::string& text) {
  return ReadWith(route, [&](FCDocument& doc) { return doc.LoadFromMemory(text.data(), text.size()); });
}

TEST(ColladaXmlRoute, EveryModelReadsTheSameInPlaceAsThroughLibxml2) {
  const std::string folder = "/usr/share/assimp/models/Collada/";
  if (!std::filesystem::is_directory(folder)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string extension = entry.path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    if (extension == ".dae") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::vector<std::string> through_libxml2;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const Read automatic = ReadFile(XmlRoute::kAuto, folder + file);
    const Read fallback = ReadFile(XmlRoute::kLibxml2, folder + file);
    EXPECT_EQ(fallback.route, XmlRoute::kLibxml2);
    EXPECT_EQ(automatic.loads, fallback.loads);
    EXPECT_EQ(automatic.text, fallback.text);
    if (automatic.route == XmlRoute::kLibxml2) through_libxml2.push_back(file);
  }
  // The plain documents all go in place, also those with a character reference (Cinema4D) or a '<' in
  // an attribute value written &lt; (cube_xmlspecialchars); not the UTF-16 one.
  EXPECT_EQ(through_libxml2, (std::vector<std::string>{"cube_UTF16LE.dae"}));
}

const char kHead[] = "<COLLADA version=\"1.4.1\"><asset><up_axis>Z_UP</up_axis></asset>";
const char kTail[] = "<scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n";

// A document whose node holds an <extra> technique with body (attributes and content).
std::string WithTechnique(const std::string& technique) {
  return std::string(kHead)
         + "<library_visual_scenes><visual_scene id=\"s\" name=\"S\"><node id=\"n\" name=\"N\">"
           "<translate>1 2 3</translate><extra><technique profile=\"P\""
         + technique + "</technique></extra></node></visual_scene></library_visual_scenes>" + kTail;
}

struct RouteCase {
  const char* name;
  std::string text;
  XmlRoute expected;  // the route the automatic choice takes
};

std::vector<RouteCase> RouteCases() {
  const std::string plain = WithTechnique(" a=\"1\">x<b c=\"2\">text</b>");
  std::string utf16 = "\xFF\xFE";
  for (const char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + plain) {
    utf16 += c;
    utf16 += '\0';
  }
  // Forty attributes, more than are compared pair by pair, with others before and after them; then a CDATA
  // section, which leaves the decision to the walk of the parsed tree, or not.
  auto many = [](const std::string& before, const std::string& after, bool cdata = false) {
    std::string attributes = before;
    for (int i = 0; i < 40; ++i) attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return WithTechnique(attributes + after + (cdata ? "><![CDATA[x]]>" : ">"));
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<d>";
  for (int i = 0; i < 300; ++i) deep += "</d>";
  return {
      // In place.
      {"plain", plain, XmlRoute::kInPlace},
      {"declaration, mark and comment",
       "\xEF\xBB\xBF<?xml version='1.0' encoding=\"utf-8\" standalone=\"yes\"?>\n<!-- made by hand -->"
           + plain,
       XmlRoute::kInPlace},
      {"whitespace and mixed text",
       WithTechnique(">\n  lead <b c=\"a&amp;b &gt;&quot;&apos;\">\r\n</b>\t &lt;tail&gt; <![CDATA[<c>]]>\n"),
       XmlRoute::kInPlace},
      {"attribute whitespace", WithTechnique(" a=\"x\ty\r\nz\n\">t"), XmlRoute::kInPlace},
      {"namespace declarations and a bound prefix",
       WithTechnique(" xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xsi:schemaLocation=\"x y\" a=\"1\"><b xsi:type=\"t\">1</b>"),
       XmlRoute::kInPlace},
      {"UTF-8 text", WithTechnique(">caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), XmlRoute::kInPlace},
      {"character references", WithTechnique(" a=\"&#65;&#x42;&#xe9;\">&#65;&#x42;&#233;&#x1F600;&#x20;"),
       XmlRoute::kInPlace},
      {"&lt; in a value", WithTechnique(" a=\"&lt;\" b='x&#60;&#x3C;y'>"), XmlRoute::kInPlace},
      {"&lt; in a value, '<' in a comment, a section and quotes of text",
       WithTechnique(" a=\"&lt;b&gt;\"><!-- x=\"<\" -->\"'<![CDATA[\"<\"]]>'\"<b c='\"'/>"),
       XmlRoute::kInPlace},
      {"unknown root", "<other/>", XmlRoute::kInPlace},
      {"many attributes", many("", ""), XmlRoute::kInPlace},
      {"many attributes and a declaration before a plain name of its prefix",
       many(" xmlns:p=\"u\"", " p=\"1\" p:b=\"2\""), XmlRoute::kInPlace},
      {"many attributes and a section", many("", "", true), XmlRoute::kInPlace},
      {"many attributes, a declaration before a plain name of its prefix and a section",
       many(" xmlns:p=\"u\"", " p=\"1\" p:b=\"2\"", true), XmlRoute::kInPlace},
      // libxml2.
      {"UTF-16 with a mark", utf16, XmlRoute::kLibxml2},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + WithTechnique(">caf\xE9"),
       XmlRoute::kLibxml2},
      {"doctype with an entity", "<!DOCTYPE COLLADA [<!ENTITY e \"boom\">]>" + WithTechnique(">&e;"),
       XmlRoute::kLibxml2},
      {"doctype without use", "<!DOCTYPE COLLADA>" + plain, XmlRoute::kLibxml2},
      {"character reference of a tab", WithTechnique(" a=\"x&#9;y\">"), XmlRoute::kLibxml2},
      {"character reference of a LF", WithTechnique(">x&#xA;y"), XmlRoute::kLibxml2},
      {"character reference of a CR", WithTechnique(">x&#13;y"), XmlRoute::kLibxml2},
      {"character reference of NUL", WithTechnique(">&#0;"), XmlRoute::kLibxml2},
      {"character reference of a control", WithTechnique(">&#x1F;"), XmlRoute::kLibxml2},
      {"character reference of a surrogate", WithTechnique(">&#xD800;"), XmlRoute::kLibxml2},
      {"character reference of U+FFFE", WithTechnique(">&#xFFFE;"), XmlRoute::kLibxml2},
      {"character reference past U+10FFFF", WithTechnique(">&#x110000;"), XmlRoute::kLibxml2},
      {"character reference past 32 bits", WithTechnique(">&#x100000041;"), XmlRoute::kLibxml2},
      {"character reference with X", WithTechnique(">&#X41;"), XmlRoute::kLibxml2},
      {"character reference without ';'", WithTechnique(">&#65 "), XmlRoute::kLibxml2},
      {"character reference without digits", WithTechnique(">&#x;"), XmlRoute::kLibxml2},
      {"undeclared entity", WithTechnique(">&nbsp;"), XmlRoute::kLibxml2},
      {"processing instruction", WithTechnique("><?pi x?>"), XmlRoute::kLibxml2},
      {"declaration of version 1.1", "<?xml version=\"1.1\"?>" + plain, XmlRoute::kLibxml2},
      {"declaration not first", "\n<?xml version=\"1.0\"?>" + plain, XmlRoute::kLibxml2},
      {"prefixed element", WithTechnique(" xmlns:q=\"u\"><q:b>1</q:b>"), XmlRoute::kLibxml2},
      {"unbound prefix", WithTechnique(" q:a=\"1\">"), XmlRoute::kLibxml2},
      {"xml prefix", WithTechnique(" xml:lang=\"en\">"), XmlRoute::kLibxml2},
      {"two prefixes, one local name", WithTechnique(" xmlns:p=\"u\" xmlns:q=\"v\" p:a=\"1\" q:a=\"2\">"),
       XmlRoute::kLibxml2},
      {"prefixed and plain, one local name", WithTechnique(" xmlns:p=\"u\" p:a=\"1\" a=\"2\">"),
       XmlRoute::kLibxml2},
      {"empty prefix binding", WithTechnique(" xmlns:p=\"\">"), XmlRoute::kLibxml2},
      {"non-ASCII element name", WithTechnique("><b\xC3\xA9>1</b\xC3\xA9>"), XmlRoute::kLibxml2},
      {"duplicate attribute", WithTechnique(" a=\"1\" a=\"2\">"), XmlRoute::kLibxml2},
      {"many attributes, the last repeating the first", many("", " a0=\"x\""), XmlRoute::kLibxml2},
      {"many attributes, a prefixed one repeating a plain local name", many(" xmlns:p=\"u\"", " p:a7=\"x\""),
       XmlRoute::kLibxml2},
      {"many attributes and a plain name before the declaration of that prefix",
       many(" p=\"1\"", " xmlns:p=\"u\""), XmlRoute::kLibxml2},
      {"many attributes, a plain name before the declaration of that prefix and a section",
       many(" p=\"1\"", " xmlns:p=\"u\"", true), XmlRoute::kLibxml2},
      {"two roots", plain + "<COLLADA/>", XmlRoute::kLibxml2},
      {"text after the root", plain + "tail", XmlRoute::kLibxml2},
      {"one byte after the root", plain + "`", XmlRoute::kLibxml2},
      {"control byte", WithTechnique(">a\x01z"), XmlRoute::kLibxml2},
      {"NUL byte", WithTechnique(">a") + std::string(1, '\0') + "z", XmlRoute::kLibxml2},
      {"overlong UTF-8", WithTechnique(">\xC0\xAF"), XmlRoute::kLibxml2},
      {"UTF-8 surrogate", WithTechnique(">\xED\xA0\x80"), XmlRoute::kLibxml2},
      {"UTF-8 past U+10FFFF", WithTechnique(">\xF4\x90\x80\x80"), XmlRoute::kLibxml2},
      {"U+FFFE", WithTechnique(">\xEF\xBF\xBE"), XmlRoute::kLibxml2},
      {"cut UTF-8", WithTechnique(">\xE2\x82"), XmlRoute::kLibxml2},
      {"comment with a double dash", WithTechnique("><!-- a -- b -->"), XmlRoute::kLibxml2},
      {"comment ending in three dashes", WithTechnique("><!-- a --->"), XmlRoute::kLibxml2},
      {"CDATA end in text", WithTechnique(">a ]]> b"), XmlRoute::kLibxml2},
      {"'<' in a value", WithTechnique(" a=\"<\">"), XmlRoute::kLibxml2},
      {"'<' in a value beside &lt; in another", WithTechnique(" a=\"&lt;\" b=\"<\">"), XmlRoute::kLibxml2},
      {"'<' in a value beside &lt; in text", WithTechnique(" a='x<y'>&lt;"), XmlRoute::kLibxml2},
      {"'<' in a value beside &#60; in text", WithTechnique(" a=\"<\">&#60;"), XmlRoute::kLibxml2},
      {"bare ampersand", WithTechnique(">a & b"), XmlRoute::kLibxml2},
      {"attributes not apart", WithTechnique(" a=\"1\"b=\"2\">"), XmlRoute::kLibxml2},
      {"unclosed element", WithTechnique("><b>"), XmlRoute::kLibxml2},
      {"mismatched end", WithTechnique("><b></c>"), XmlRoute::kLibxml2},
      {"unquoted value", WithTechnique(" a=1>"), XmlRoute::kLibxml2},
      {"too deep", WithTechnique(">" + deep), XmlRoute::kLibxml2},
      {"empty", "", XmlRoute::kLibxml2},
      {"only whitespace", " \n", XmlRoute::kLibxml2},
  };
}

TEST(ColladaXmlRoute, EachDocumentReadsTheSameOnBothRoutesAndOnlyPlainOnesGoInPlace) {
  for (const RouteCase& test : RouteCases()) {
    SCOPED_TRACE(test.name);
    const Read automatic = ReadText(XmlRoute::kAuto, test.text);
    const Read fallback = ReadText(XmlRoute::kLibxml2, test.text);
    EXPECT_EQ(automatic.route, test.expected);
    EXPECT_EQ(fallback.route, XmlRoute::kLibxml2);
    EXPECT_EQ(automatic.loads, fallback.loads);
    EXPECT_EQ(automatic.text, fallback.text);
  }
}

// The checks are what keeps the routes equal: forced in place, without them, some documents read
// differently (or load where libxml2 refuses them).
TEST(ColladaXmlRoute, TheChecksMatterForcedInPlaceDiffers) {
  for (const char* name : {"CDATA end in text", "'<' in a value", "two roots"}) {
    SCOPED_TRACE(name);
    const auto cases = RouteCases();
    const auto found = std::find_if(cases.begin(), cases.end(),
                                    [&](const RouteCase& c) { return std::string(c.name) == name; });
    ASSERT_NE(found, cases.end());
    const Read forced = ReadText(XmlRoute::kInPlace, found->text);
    const Read fallback = ReadText(XmlRoute::kLibxml2, found->text);
    EXPECT_EQ(forced.route, XmlRoute::kInPlace);
    EXPECT_TRUE(forced.loads != fallback.loads || forced.text != fallback.text);
  }
}

// The byte scan takes sixteen bytes at a time: markup that needs libxml2 is found in every lane, also when
// its '<' ends one block and its '?' or '!' starts the next.
TEST(ColladaXmlRoute, MarkupIsFoundAtEveryPositionOfTheScan) {
  for (const std::string markup : {"<!-- a -- b -->", "<?pi x?>", "<!DOCTYPE x>"})
    for (size_t shift = 0; shift < 16; ++shift) {
      SCOPED_TRACE(markup + " after " + std::to_string(shift) + " spaces");
      const std::string text = WithTechnique(">" + std::string(shift, ' ') + markup);
      const Read automatic = ReadText(XmlRoute::kAuto, text);
      const Read fallback = ReadText(XmlRoute::kLibxml2, text);
      EXPECT_EQ(automatic.route, XmlRoute::kLibxml2);
      EXPECT_EQ(automatic.loads, fallback.loads);
      EXPECT_EQ(automatic.text, fallback.text);
    }
}

// The walk reads values sixteen bytes at a time: a '<' in a value is found at every position of values of
// every length around the block size, as is a byte no plain name holds in an element or attribute name;
// the same values and names without it go in place, and so do values with whitespace, read as libxml2
// reads them.
TEST(ColladaXmlRoute, NamesAndValuesAreCheckedAtEveryPosition) {
  auto route_of = [](const std::string& technique) {
    return ReadText(XmlRoute::kAuto, WithTechnique(technique)).route;
  };
  for (size_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string value(length, 'v');
    const std::string name = "n" + std::string(length - 1, 'm');
    EXPECT_EQ(route_of(" a=\"" + value + "\">"), XmlRoute::kInPlace);
    EXPECT_EQ(route_of(" " + name + "=\"1\">"), XmlRoute::kInPlace);
    EXPECT_EQ(route_of("><" + name + ">1</" + name + ">"), XmlRoute::kInPlace);
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("at " + std::to_string(at));
      std::string with_less_than = value;
      with_less_than[at] = '<';
      EXPECT_EQ(route_of(" a=\"" + with_less_than + "\">"), XmlRoute::kLibxml2);
      // Whitespace in a value becomes spaces on both routes (a CR LF one space).
      std::string spaced = value;
      spaced.replace(at, 1, std::vector<std::string>{"\t", "\n", "\r", "\r\n"}[at % 4]);
      const std::string text = WithTechnique(" a=\"" + spaced + "\">");
      const Read automatic = ReadText(XmlRoute::kAuto, text);
      EXPECT_EQ(automatic.route, XmlRoute::kInPlace);
      EXPECT_EQ(automatic.text, ReadText(XmlRoute::kLibxml2, text).text);
      if (at == 0) continue;
      const std::string accented = name.substr(0, at) + "\xC3\xA9" + name.substr(at);
      EXPECT_EQ(route_of(" " + accented + "=\"1\">"), XmlRoute::kLibxml2);
      EXPECT_EQ(route_of("><" + accented + ">1</" + accented + ">"), XmlRoute::kLibxml2);
    }
  }
}

// Whether the tag scan passes text (after a byte-order mark and the byte scan), so that its load leaves the
// walk out.
bool TagsPlain(const std::string& text) {
  size_t body = 0;
  bool cdata_end = false, ampersand = false, less_than = false;
  if (!colladaxml::ScanPlainBytes(text.data(), text.size(), &body, &cdata_end, &ampersand, &less_than)
      || cdata_end)
    return false;
  const auto bytes = std::make_unique<char[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), bytes.get());
  bytes[text.size()] = '\0';
  colladaxml::PlainTags tags;
  return colladaxml::ScanPlainTags(bytes.get() + body, text.size() - body, &tags);
}

// Generated element trees in a node's <extra> technique (all of whose names, attributes and text the dump
// holds), with a namespace on the root or not, and now and then a fault the walk would find (a '<' in a
// value, a namespace below the root, a prefix, a name twice, a name out of ASCII): in place or not, each
// reads as libxml2 reads it, and many go in place without the walk.
TEST(ColladaXmlRoute, GeneratedTagsReadTheSameWithoutTheWalk) {
  std::mt19937 random(23);
  auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  const std::vector<std::string> attributes = {" a=\"1\"",
                                               " b='2'",
                                               " c=\"x\ty\"",
                                               " d='a\r\nb'",
                                               " e=\"&lt;&amp;&gt;\"",
                                               " f='\"'",
                                               " g=\"'>'\"",
                                               " h = \"" + std::string(19, 'v') + "\"",
                                               " i='" + std::string(40, 'w') + "\n'",
                                               "\n\tj=\"\""};
  const std::vector<std::string> faults = {" k=\"x<y\"", " xmlns=\"u\"", " xmlns:p=\"u\" p:l=\"1\"",
                                           " a=\"3\"", " m\xC3\xA9=\"1\""};
  const std::vector<std::string> texts = {
      "1 2 3", "\n  ", "&lt;t&gt;", "caf\xC3\xA9", "<!-- <a b=\"<\"> -->", "<!---->", " &amp; "};
  std::function<std::string(int)> element = [&](int depth) {
    const std::string name = std::vector<std::string>{"n", "node", "x_y.z-1", "N"}[pick(4)];
    std::string text = "<" + name;
    for (size_t count = pick(4), i = 0; i < count; ++i) text += attributes[pick(attributes.size())];
    if (pick(40) == 0) text += faults[pick(faults.size())];
    if (pick(3) == 0) return text + (pick(2) ? "/>" : " />");
    text += ">";
    for (size_t count = pick(4), i = 0; i < count; ++i)
      text += depth < 4 && pick(2) ? element(depth + 1) : texts[pick(texts.size())];
    return text + "</" + name + (pick(4) == 0 ? " >" : ">");
  };
  size_t without_walk = 0, in_place = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = WithTechnique(">" + element(0));
    if (round % 2 == 0)
      text.replace(0, 9, "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" ");
    SCOPED_TRACE(text);
    const Read automatic = ReadText(XmlRoute::kAuto, text);
    const Read fallback = ReadText(XmlRoute::kLibxml2, text);
    EXPECT_EQ(automatic.loads, fallback.loads);
    EXPECT_EQ(automatic.text, fallback.text);
    if (automatic.route == XmlRoute::kInPlace) ++in_place;
    if (automatic.route == XmlRoute::kInPlace && TagsPlain(text)) ++without_walk;
  }
  // Most go in place, most of those without the walk; the faults send some through libxml2.
  EXPECT_GT(without_walk, 200u);
  EXPECT_LT(in_place, 400u);
}

// A file takes the same routes as the same bytes in memory.
TEST(ColladaXmlRoute, AFileReadsAsItsBytes) {
  const std::string path = ::testing::TempDir() + "collada_xml_route.dae";
  for (const RouteCase& test : RouteCases()) {
    SCOPED_TRACE(test.name);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(test.text.data(), 1, test.text.size(), out), test.text.size());
    std::fclose(out);
    const Read file = ReadFile(XmlRoute::kAuto, path);
    const Read memory = ReadText(XmlRoute::kAuto, test.text);
    EXPECT_EQ(file.route, memory.route);
    EXPECT_EQ(file.loads, memory.loads);
    EXPECT_EQ(file.text, file.loads ? memory.text : path + ": " + memory.text);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tarvi
