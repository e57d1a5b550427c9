// Finishing generated programs: version lines, reported preprocessing errors, the declaration scan and the
// tokenizer it uses.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

using Tokens = std::vector<std::string>;
using Decls = std::vector<ShaderDeclaration>;

// Each case runs one text through Tokenize with its own delimiter, kept-delimiter, quote and
// escape sets. Runs of delimiters give no empty tokens, and a kept delimiter becomes a token of
// its own. Quoted text joins its unquoted neighbours into one token, and an escape takes the next
// character literally.
TEST(Tokenize, Cases) {
  const struct {
    const char* name;
    // Each of the four sets is a list of single characters, and an empty set turns that feature
    // off, so "no delimiters at all" keeps "a b" as one token.
    std::string text, delimiters, kept, quotes, escapes;
    Tokens tokens;
  } cases[] = {
      {"runs of delimiters", "a  b,,c", " ,", "", "", "", {"a", "b", "c"}},
      {"leading and trailing delimiters", ",,a,", ",", "", "", "", {"a"}},
      {"quoted blank", "x 'a b' y", " ", "", "'", "", {"x", "a b", "y"}},
      {"kept delimiter", "a;b", "", ";", "", "", {"a", ";", "b"}},
      {"kept delimiters in a row", ";;", "", ";", "", "", {";", ";"}},
      {"other quote inside a quote", "'a\"b' \"c'd\"", " ", "", "'\"", "", {"a\"b", "c'd"}},
      {"quote joins with its neighbours", "ab'c d'ef", " ", "", "'", "", {"abc def"}},
      {"unclosed quote runs to the end", "x 'a b", " ", "", "'", "", {"x", "a b"}},
      {"empty quote adds nothing", "'' a", " ", "", "'", "", {"a"}},
      {"escaped delimiter", "a\\ b c", " ", "", "", "\\", {"a b", "c"}},
      {"escaped quote", "\\'x' 'y'", " ", "", "'", "\\", {"'x y"}},
      {"escape inside a quote", "'a\\'b'", " ", "", "'", "\\", {"a'b"}},
      {"escape at the end", "ab\\", " ", "", "", "\\", {"ab"}},
      {"no delimiters at all", "a b", "", "", "", "", {"a b"}},
      {"empty text", "", " ", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty vector checks that Tokenize replaces its output rather than
    // appending to it: no expected list holds "stale", and "empty text" expects no tokens at all.
    Tokens tokens = {"stale"};
    Tokenize(c.text, tokens, c.delimiters, c.kept, c.quotes, c.escapes);
    EXPECT_EQ(tokens, c.tokens);
  }
}

// Each whitespace-separated occurrence of the keyword is matched, mediump and lowp are skipped,
// and the next two tokens are recorded name first, then type. A keyword glued to other characters,
// as in "f(in", is not matched, and "highp" is not skipped. Nothing is recorded when the source
// ends before a name.
TEST(CollectShaderDeclarations, Cases) {
  const struct {
    const char* name;
    const char* source;
    const char* keyword;
    Decls decls;
  } cases[] = {
      {"precision qualifier skipped",
       "uniform mediump vec4 DiffuseColor;",
       "uniform",
       {{"DiffuseColor", "vec4"}}},
      {"lowp skipped", "uniform lowp float Alpha;", "uniform", {{"Alpha", "float"}}},
      {"highp taken as the type", "uniform highp vec4 DiffuseColor;", "uniform", {{"vec4", "highp"}}},
      {"spacing", "uniform   float \t Time ;", "uniform", {{"Time", "float"}}},
      {"in", "in vec4 Position;", "in", {{"Position", "vec4"}}},
      {"parameter written in", "void f(in vec3 a, in vec3 b) {}", "in", {{"b)", "vec3"}}},
      {"preprocessed array",
       "uniform vec4 MatrixPalette [ 3 * 64 ] ;",
       "uniform",
       {{"MatrixPalette", "vec4"}}},
      {"keyword must match exactly", "uniforms vec4 A; Uniform vec4 B;", "uniform", {}},
      {"listed twice", "uniform vec4 A;\nuniform vec4 A;", "uniform", {{"A", "vec4"}, {"A", "vec4"}}},
      {"initialiser",
       "uniform float Scale = 1.0; uniform int N;",
       "uniform",
       {{"Scale", "float"}, {"N", "int"}}},
      {"several kinds",
       "attribute vec3 aPos; uniform mat4 M; attribute vec2 aUV;",
       "attribute",
       {{"aPos", "vec3"}, {"aUV", "vec2"}}},
      // The keyword among the last tokens adds nothing and reads nothing past the end.
      {"keyword last", "uniform vec4 A; uniform", "uniform", {{"A", "vec4"}}},
      {"type last", "uniform vec4", "uniform", {}},
      {"qualifier last", "uniform mediump", "uniform", {}},
      {"qualifier and type last", "uniform mediump vec4", "uniform", {}},
  };
  // A const generator is enough, so collecting changes no generator state, and one object serves
  // every case.
  const tarviShaderGen gen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decls decls;
    gen.CollectShaderDeclarations(c.source, decls, c.keyword);
    EXPECT_EQ(decls, c.decls);
  }
  // Unlike Tokenize, collection appends, so an entry already in the vector stays first.
  Decls decls = {{"Kept", "float"}};
  gen.CollectShaderDeclarations("uniform vec2 More;", decls, "uniform");
  EXPECT_EQ(decls, (Decls{{"Kept", "float"}, {"More", "vec2"}})) << "appends";
}

// Only these six exact target strings get a version line. Any other target, including an empty one
// or "gl3vp" in lower case, gets none, and the rest of the output is the same.
TEST(PreprocessShaderSource, VersionLinePerTarget) {
  const struct {
    const char* target;
    const char* version;
  } cases[] = {
      {"GL3VP", "#version 330\n"},
      {"GL3FP", "#version 330\n"},
      {"GLES2VP", "#version 100\n"},
      {"GLES2FP", "#version 100\n"},
      {"GLES3VP", "#version 300 es\n"},
      {"GLES3FP", "#version 300 es\n"},
      {"MAYA", ""},
      {"", ""},
      {"gl3vp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    tarviShaderGen gen;
    gen.setTarget(c.target);
    std::ostringstream out;
    // The expected output leaves the directive line as an empty line and expands the macro N. It
    // writes the remaining tokens separated by single spaces and ends with a newline.
    ASSERT_TRUE(gen.PreprocessShaderSource("#define N 4\nuniform vec4 V[N];", out));
    EXPECT_EQ(out.str(), std::string(c.version) + "\nuniform vec4 V [ 4 ] ;\n");
  }
}

// A failing preprocess returns false and writes nothing to the stream, not even the version line
// GL3FP would add. It logs one line of "shader:", the line number and the message, and an
// unterminated conditional is reported at the line of its #ifdef.
TEST(PreprocessShaderSource, ErrorsAreLoggedAndFail) {
  const struct {
    const char* source;
    const char* log;
  } cases[] = {
      {"#define A\n#error no lamps\nvoid main() {}", "shader:2: #error no lamps\n"},
      {"#ifdef VP\nuniform vec4 A;\n", "shader:1: unterminated conditional directive\n"},
      {"#define F(a, b) a\nF(1)", "shader:2: macro \"F\" expects 2 arguments, but 1 given\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    tarviShaderGen gen;
    gen.setTarget("GL3FP");
    std::ostringstream out;
    // The capture is created inside the loop, so each case's log text holds that case's messages
    // only.
    testing::LogCapture log;
    EXPECT_FALSE(gen.PreprocessShaderSource(c.source, out));
    EXPECT_EQ(out.str(), "") << "nothing written";
    EXPECT_EQ(log.text(), c.log);
  }
}

// The chain a material runs: the define block of a descriptor, a stand-in library text written in its
// names, preprocessing, then the declarations read back.
TEST(PreprocessShaderSource, DefineBlockSelectsTheDeclarations) {
  // FLOAT3 and FLOAT4 become vec3 and vec4 only when GLSL is defined, so the expected types show
  // that the GL3FP define block defines GLSL. When NUM_DIR_LAMP is 0 or undefined the #if is
  // false, which drops the lamp array in the constructed case.
  const char* library =
      "#if defined(GLSL)\n"
      "#define FLOAT3 vec3\n"
      "#define FLOAT4 vec4\n"
      "#endif\n"
      "uniform FLOAT4 DiffuseColor;\n"
      "#if NUM_DIR_LAMP > 0\n"
      "uniform FLOAT3 DirLampDirection[NUM_DIR_LAMP];\n"
      "#endif\n"
      "#ifdef COLOR_SAMPLER_ENABLE\n"
      "uniform sampler2D ColorSampler;\n"
      "#endif\n"
      "#ifdef FOG\n"
      "uniform mediump FLOAT4 FogColor;\n"
      "#endif\n";
  const struct {
    const char* name;
    void (*setup)(tarviShaderDescriptor&);
    Decls uniforms;
  } cases[] = {
      {"constructed", [](tarviShaderDescriptor&) {}, {{"DiffuseColor", "vec4"}}},
      {"two lamps, colour map, fog",
       [](tarviShaderDescriptor& d) {
         d.SetNumDirLamp(2);
         d.SetColorTexture(true);
         // No fog setter is used. Word 2 bit 27 is the bit IsFogEnable reads, and it brings in the
         // FOG branch.
         d.GetValue()[2] |= 1u << 27;
       },
       {{"DiffuseColor", "vec4"},
        {"DirLampDirection", "vec3"},
        {"ColorSampler", "sampler2D"},
        {"FogColor", "vec4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    c.setup(d);
    // The key is derived before the define block is written, the order a material's chain follows.
    d.UpdateDerivedFields();
    std::ostringstream s;
    d.GenerateDefines("GL3FP", s);
    s << library;
    tarviShaderGen gen;
    gen.setTarget("GL3FP");
    std::ostringstream t;
    ASSERT_TRUE(gen.PreprocessShaderSource(s.str(), t));
    // rfind from position 0 matches only at the start, so this checks that the output begins with
    // the version line.
    EXPECT_EQ(t.str().rfind("#version 330\n", 0), 0u);
    Decls uniforms;
    // FogColor is expected as vec4 because its preprocessed line reads "uniform mediump vec4
    // FogColor ;" and mediump is skipped.
    gen.CollectShaderDeclarations(t.str(), uniforms, "uniform");
    EXPECT_EQ(uniforms, c.uniforms);
  }
}

}  // namespace
}  // namespace tarvi
