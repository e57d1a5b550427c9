// The shader library: which texts each target gets, the declarations of generated programs against the
// library's tables, the effect-file target, and every generated GLSL ES and GLSL 3.30 source checked by
// glslangValidator (the OpenGL compile-and-link check is in tests/trvcore/shader/ogl/).
#include "trvcore/shader/shader_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/shader_matrix.h"
#include "tests/support/shader_tables.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

namespace lib = shader_library;
namespace sf = shader_field;
using Decls = std::vector<ShaderDeclaration>;
using testing::DefineSet;

// Generates the program for one target and records a non-fatal failure naming the target and the
// descriptor's hex string when generation fails. It still returns the string, so a caller's later
// checks run and report their own mismatches.
std::string program(const tarviShaderDescriptor& d, const char* target) {
  std::string source;
  EXPECT_TRUE(GenerateShaderProgram(d, target, &source)) << target << " " << d.ToHexString();
  return source;
}

// Runs a fresh tarviShaderGen's declaration scan over a finished source for one keyword. Each call
// returns the name and type pairs in source order, which is the order every expected list below is
// written in.
Decls declarations(const std::string& source, const char* keyword) {
  Decls decls;
  tarviShaderGen().CollectShaderDeclarations(source, decls, keyword);
  return decls;
}

// The vertex inputs as the shader resource reads them: "attribute", and "in" only when that finds none.
Decls vertexInputs(const std::string& source) {
  Decls decls = declarations(source, "attribute");
  // GLES2VP declares its inputs with "attribute", while the GL3 and GLES3 targets use "in".
  // Falling back only when the first scan is empty lets one expected input list serve every vertex
  // target.
  if (decls.empty()) decls = declarations(source, "in");
  return decls;
}

// Takes the descriptor by value and returns it after UpdateDerivedFields. Every test here calls
// that update after its setters and before generating, so generation always sees the derived
// fields.
tarviShaderDescriptor derived(tarviShaderDescriptor d) {
  d.UpdateDerivedFields();
  return d;
}

// Each library text must begin with its guard line, end with a newline and hold no NUL. Texts are
// concatenated in AddShaderPreamble, so a missing final newline would join the next text's first
// line onto the last one.
TEST(ShaderLibrary, TextsOpenWithTheirFirstLines) {
  const struct {
    std::string_view text;
    const char* first_line;
  } cases[] = {
      {lib::kCommonHeader, "#if defined(GLSL)\n"},   {lib::kVertexDeclarations, "//#ifdef VP\n"},
      {lib::kFragmentDeclarations, "//#ifdef FP\n"}, {lib::kVertexProgram, "//#ifdef VP\n"},
      {lib::kFragmentProgram, "//#ifdef FP\n"},      {lib::kEffectTechniques, "//#ifdef FX\n"},
  };
  for (const auto& c : cases) {
    // substr clamps to the text's length, so a text shorter than its expected line yields a
    // mismatch instead of throwing.
    EXPECT_EQ(c.text.substr(0, std::string_view(c.first_line).size()), c.first_line);
    EXPECT_EQ(c.text.back(), '\n');
    EXPECT_EQ(c.text.find('\0'), std::string_view::npos);
  }
}

// The table records how the target name picks the texts. A name containing "VP" gets the vertex
// texts, even when it also contains "FP", as "FPVP" shows. A name containing only "FP" gets the
// fragment texts. Only the exact upper-case "MAYA" gets everything, including the effect
// techniques. Lower-case "maya", "OTHER" and the empty name get the common header alone.
TEST(AddShaderPreamble, TextsPerTarget) {
  const std::string header(lib::kCommonHeader);
  const std::string vertex =
      header + std::string(lib::kVertexDeclarations) + std::string(lib::kVertexProgram);
  const std::string fragment =
      header + std::string(lib::kFragmentDeclarations) + std::string(lib::kFragmentProgram);
  const std::string maya = header + std::string(lib::kVertexDeclarations)
                           + std::string(lib::kFragmentDeclarations) + std::string(lib::kVertexProgram)
                           + std::string(lib::kFragmentProgram) + std::string(lib::kEffectTechniques);
  const struct {
    const char* target;
    std::string texts;
  } cases[] = {
      {"GL3VP", vertex},      {"GL3FP", fragment},   {"GLES2VP", vertex}, {"GLES2FP", fragment},
      {"GLES3VP", vertex},    {"GLES3FP", fragment}, {"MAYA", maya},      {"maya", header},
      {"MYVPTARGET", vertex}, {"FPVP", vertex},      {"xFP", fragment},   {"OTHER", header},
      {"", header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    tarviShaderGen gen;
    std::ostringstream out;
    // The marker line checks that AddShaderPreamble appends to the stream instead of replacing
    // what a caller wrote first.
    out << "#define KEEP\n";  // nothing before the library is cleared
    gen.AddShaderPreamble(c.target, out);
    EXPECT_EQ(out.str(), "#define KEEP\n" + c.texts);
    // The generator keeps the target it was given verbatim, including names it does not recognise.
    EXPECT_EQ(gen.target(), c.target);
  }
}

TEST(AddShaderPreamble, SetsTheVersionLineOfTheTarget) {
  const tarviShaderDescriptor d = derived(tarviShaderDescriptor());
  const struct {
    const char* target;
    const char* version;
  } cases[] = {{"GL3VP", "#version 330\n"},      {"GL3FP", "#version 330\n"},
               {"GLES2VP", "#version 100\n"},    {"GLES2FP", "#version 100\n"},
               {"GLES3VP", "#version 300 es\n"}, {"GLES3FP", "#version 300 es\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string source = program(d, c.target);
    // rfind with position 0 only matches at the start, so this asserts that the source begins with
    // the version line.
    EXPECT_EQ(source.rfind(c.version, 0), 0u);
    // Searching from index 1 skips the version line's own '#'. Any later '#' would be a
    // preprocessor directive that preprocessing left in place.
    EXPECT_EQ(source.find("#", 1), std::string::npos) << "a directive survived";
    // Generated sources come back with their tokens separated by single spaces. That is why every
    // text search in this file uses forms like "void main ( )".
    EXPECT_NE(source.find("void main ( )"), std::string::npos);
  }
}

TEST(ShaderLibrary, ConstructorDescriptorDeclarations) {
  const tarviShaderDescriptor d = derived(tarviShaderDescriptor());
  const std::string vp = program(d, "GL3VP");
  const std::string fp = program(d, "GL3FP");
  // The GL3 vertex program has no "attribute" at all, so vertexInputs would fall back to "in" for
  // it.
  EXPECT_EQ(declarations(vp, "attribute"), Decls{});
  EXPECT_EQ(declarations(vp, "in"), (Decls{{"Position", "vec4"}}));
  EXPECT_EQ(declarations(vp, "uniform"), (Decls{{"ViewProj", "mat4"}, {"World", "mat4"}}));
  EXPECT_EQ(declarations(fp, "uniform"), (Decls{{"DiffuseColor", "vec4"}}));
  // ES 2 declares the same inputs as attributes, and DiffuseColor with its precision.
  EXPECT_EQ(declarations(program(d, "GLES2VP"), "attribute"), (Decls{{"Position", "vec4"}}));
  const std::string es2fp = program(d, "GLES2FP");
  // The ES 2 text carries the mediump qualifier, yet the scan still reports the plain type. The
  // declaration scan steps over precision qualifiers.
  EXPECT_NE(es2fp.find("uniform mediump vec4 DiffuseColor ;"), std::string::npos);
  EXPECT_EQ(declarations(es2fp, "uniform"), (Decls{{"DiffuseColor", "vec4"}}));
}

// The influence count sets the width of Indices and Weights. Four gives vec4, three vec3 and two
// vec2. One gives a float Indices and no Weights. Zero leaves Position alone, and seven is clamped
// to the four-influence layout.
TEST(ShaderLibrary, SkinnedDeclarations) {
  const struct {
    int influences;
    Decls inputs;
  } cases[] = {
      {4, {{"Position", "vec4"}, {"Indices", "vec4"}, {"Weights", "vec4"}}},
      {3, {{"Position", "vec4"}, {"Indices", "vec3"}, {"Weights", "vec3"}}},
      {2, {{"Position", "vec4"}, {"Indices", "vec2"}, {"Weights", "vec2"}}},
      {1, {{"Position", "vec4"}, {"Indices", "float"}}},
      {0, {{"Position", "vec4"}}},
      {7, {{"Position", "vec4"}, {"Indices", "vec4"}, {"Weights", "vec4"}}},  // at most four
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.influences);
    tarviShaderDescriptor d;
    d.SetSkinning(c.influences, 20);
    d.UpdateDerivedFields();
    // Skinning is still reported as enabled with zero influences, so even that case takes the
    // skinned uniform set.
    ASSERT_TRUE(d.IsSkiningEnable());
    const std::string vp = program(d, "GL3VP");
    EXPECT_EQ(declarations(vp, "in"), c.inputs);
    // Skinned programs take MatrixPalette in place of World.
    EXPECT_EQ(declarations(vp, "uniform"), (Decls{{"ViewProj", "mat4"}, {"MatrixPalette", "vec4"}}));
    // The palette array's declared size is the same text for every influence count in the table.
    EXPECT_NE(vp.find("uniform vec4 MatrixPalette [ 150 * 4 ] ;"), std::string::npos);
    EXPECT_EQ(declarations(program(d, "GLES2VP"), "attribute"), c.inputs);
  }
}

// Three directional lamps pull in the Normal input and WorldInverse in the vertex stage. In the
// fragment stage each lamp adds a two-digit-numbered colour and direction pair, all ahead of
// DiffuseColor.
TEST(ShaderLibrary, ThreeDirectionalLampsDeclarations) {
  tarviShaderDescriptor d;
  d.SetNumDirLamp(3);
  d.UpdateDerivedFields();
  const std::string vp = program(d, "GL3VP");
  EXPECT_EQ(declarations(vp, "in"), (Decls{{"Position", "vec4"}, {"Normal", "vec4"}}));
  EXPECT_EQ(declarations(vp, "uniform"),
            (Decls{{"ViewProj", "mat4"}, {"World", "mat4"}, {"WorldInverse", "mat4"}}));
  EXPECT_EQ(declarations(program(d, "GL3FP"), "uniform"), (Decls{{"DirLamp01Color", "vec4"},
                                                                 {"DirLamp01Dir", "vec3"},
                                                                 {"DirLamp02Color", "vec4"},
                                                                 {"DirLamp02Dir", "vec3"},
                                                                 {"DirLamp03Color", "vec4"},
                                                                 {"DirLamp03Dir", "vec3"},
                                                                 {"DiffuseColor", "vec4"}}));
}

// The fog factor has no fixed home. It is written to its own varying, to the normal's w, or to the
// z of the first texture coordinate set, depending on lighting and texturing. FogParams and
// FogColor are declared exactly once in every case.
TEST(ShaderLibrary, FogDeclarations) {
  // Unlit and untextured (own varying), lit (the normal's w), textured (the first set's z).
  const struct {
    const char* name;
    int dir_lamps;
    bool texture;
    const char* vp_factor;
  } cases[] = {
      {"own varying", 0, false, "vFogFactor = "},
      {"normal w", 1, false, "vNormal . w = "},
      {"first set z", 0, true, "vTexcoord0 . z = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    d.SetNumDirLamp(c.dir_lamps);
    d.SetColorTexture(c.texture);
    d.setFlag(sf::kFog, true);
    d.UpdateDerivedFields();
    const std::string vp = program(d, "GL3VP");
    const Decls vp_uniforms = declarations(vp, "uniform");
    EXPECT_EQ(std::count(vp_uniforms.begin(), vp_uniforms.end(), ShaderDeclaration{"FogParams", "vec3"}), 1);
    // FogParams is the last vertex uniform whenever fog is the only feature that adds to the
    // default vertex set.
    EXPECT_EQ(vp_uniforms.back(), (ShaderDeclaration{"FogParams", "vec3"}));
    EXPECT_NE(vp.find(c.vp_factor), std::string::npos);
    const Decls fp_uniforms = declarations(program(d, "GL3FP"), "uniform");
    EXPECT_EQ(std::count(fp_uniforms.begin(), fp_uniforms.end(), ShaderDeclaration{"FogColor", "vec3"}), 1);
  }
}

// Turns on most features at once to check that declarations follow the tables' order, not the
// order of the setter calls. For example, AlphaRef, set last but one, comes first among the
// fragment uniforms.
TEST(ShaderLibrary, RichDescriptorFollowsTheTableOrder) {
  tarviShaderDescriptor d;
  d.SetNumDirLamp(2);
  d.SetNumPointLamp(1);
  d.SetNumSpotLamp(1);
  d.SetAmbientType(2);
  d.SetColorTexture(true);
  d.SetNormalTexture(true);
  d.SetLightTexture(true);
  d.SetLightTextureUVSet(1, 1);
  d.SetSpecular(true, 0);
  d.setFlag(sf::kReflection, true);
  d.setFlag(sf::kFresnel, true);
  d.setFlag(sf::kFog, true);
  d.SetShadow(false, true, false);
  d.SetAlphaTestEnable(true);
  d.setFlag(sf::kSepia, true);
  d.UpdateDerivedFields();

  const std::string vp = program(d, "GL3VP");
  // Texcoord1 appears only because the light texture is given coordinate set 1. Tangent and
  // Binormal come with the normal texture.
  EXPECT_EQ(declarations(vp, "in"), (Decls{{"Position", "vec4"},
                                           {"Normal", "vec4"},
                                           {"Tangent", "vec4"},
                                           {"Binormal", "vec4"},
                                           {"Texcoord0", "vec2"},
                                           {"Texcoord1", "vec2"}}));
  EXPECT_EQ(declarations(vp, "uniform"), (Decls{{"ViewProj", "mat4"},
                                                {"World", "mat4"},
                                                {"WorldInverse", "mat4"},
                                                {"LightViewProj", "mat4"},
                                                {"FogParams", "vec3"},
                                                {"CameraPosition", "vec3"}}));
  EXPECT_EQ(declarations(program(d, "GL3FP"), "uniform"), (Decls{{"AlphaRef", "float"},
                                                                 {"DirLamp01Color", "vec4"},
                                                                 {"DirLamp01Dir", "vec3"},
                                                                 {"DirLamp02Color", "vec4"},
                                                                 {"DirLamp02Dir", "vec3"},
                                                                 {"PointLamp01Pos", "vec4"},
                                                                 {"PointLamp01Color", "vec4"},
                                                                 {"SpotLamp01Pos", "vec4"},
                                                                 {"SpotLamp01Dir", "vec4"},
                                                                 {"SpotLamp01Color", "vec4"},
                                                                 {"AmbientColor", "vec3"},
                                                                 {"GroundColor", "vec3"},
                                                                 {"SkyDir", "vec3"},
                                                                 {"ColorSampler", "sampler2D"},
                                                                 {"DiffuseColor", "vec4"},
                                                                 {"NormalSampler", "sampler2D"},
                                                                 {"Bumpiness", "float"},
                                                                 {"SpecularStrength", "float"},
                                                                 {"SpecularPower", "float"},
                                                                 {"EnvSampler", "samplerCube"},
                                                                 {"ReflectionStrength", "float"},
                                                                 {"FresnelMin", "float"},
                                                                 {"FresnelExp", "float"},
                                                                 {"LightSampler", "sampler2D"},
                                                                 {"LightMapPower", "float"},
                                                                 {"LightMapStrength", "float"},
                                                                 {"FogColor", "vec3"},
                                                                 {"ShadowSampler", "sampler2D"},
                                                                 {"ShadowBias", "float"},
                                                                 {"ShadowColor", "vec4"},
                                                                 {"MipBias", "float"},
                                                                 {"SepiaStrength", "float"}}));
}

// Covers the vertex-only features. Per-set UV flags produce uniforms suffixed with their set
// number, such as ScrollSpeedSet1 and RotationSet2, listed in table order rather than set order.
TEST(ShaderLibrary, VertexStageFollowsTheTableOrder) {
  tarviShaderDescriptor d;
  d.SetColorTexture(true);
  d.setFlag(sf::kPointParticle, true);
  d.setFlag(sf::kBillboard, true);
  d.SetUVScroll(0, true);
  d.SetUVScroll(1, true);
  // kUVRotation is indexed by coordinate set, so element 2 yields RotationSet2.
  d.setFlag(sf::kUVRotation[2], true);
  d.SetUVOffset(1, true);
  d.setFlag(sf::kUVScale[0], true);
  d.setFlag(sf::kZBias, true);
  d.setFlag(sf::kCoverMap, true);
  d.setFlag(sf::kFat, true);
  d.UpdateDerivedFields();
  const std::string vp = program(d, "GL3VP");
  EXPECT_EQ(declarations(vp, "in"),
            (Decls{{"Position", "vec4"}, {"Normal", "vec4"}, {"Texcoord0", "vec2"}, {"PointSize", "float"}}));
  EXPECT_EQ(declarations(vp, "uniform"), (Decls{{"ViewProj", "mat4"},
                                                {"ViewInverse", "mat4"},
                                                {"World", "mat4"},
                                                {"ViewportPixelSize", "vec2"},
                                                {"Time", "float"},
                                                {"ScrollSpeedSet0", "vec2"},
                                                {"ScrollSpeedSet1", "vec2"},
                                                {"RotationSet2", "float"},
                                                {"OffsetSet1", "vec2"},
                                                {"ScaleSet0", "vec2"},
                                                {"ZBias", "float"},
                                                {"CoverScale", "vec2"},
                                                {"CoverOffset", "vec2"},
                                                {"Fat", "float"}}));
}

// Every descriptor of the compile matrix declares exactly what the tables give for its defines, in the
// tables' order, for every GLSL target: so the declaration scan reads nothing else (no function parameter,
// no qualifier) as a uniform or an input.
TEST(ShaderLibrary, EveryProgramDeclaresWhatTheTablesGive) {
  const auto vertex_uniforms = testing::VertexUniformTable();
  const auto fragment_uniforms = testing::FragmentUniformTable();
  const auto matrix = testing::ShaderCompileMatrix();
  const std::vector<const char*> targets = {"GL3VP", "GL3FP", "GLES2VP", "GLES2FP", "GLES3VP", "GLES3FP"};
  // programs[i][t] holds matrix entry i built for targets[t]. The targets are listed as vertex and
  // fragment pairs, which the loop below depends on.
  const auto programs = testing::GeneratePrograms(matrix, targets);
  for (size_t i = 0; i < matrix.size(); ++i) {
    const tarviShaderDescriptor& d = matrix[i].descriptor;
    SCOPED_TRACE(matrix[i].name + " " + d.ToHexString());
    const DefineSet defines(d);
    // The expected lists come from the shared tables filtered by the defines the descriptor
    // generates, so a new table row shows up here without editing this test.
    const Decls want_vp_uniforms = testing::Expected(vertex_uniforms, defines);
    const Decls want_fp_uniforms = testing::Expected(fragment_uniforms, defines);
    const Decls want_inputs = testing::Expected(testing::VertexInputTable(defines), defines);
    // Steps over each vertex and fragment pair. t = 0 reads GL3VP and GL3FP, t = 2 reads the GLES2
    // pair, and t = 4 reads the GLES3 pair.
    for (size_t t = 0; t < targets.size(); t += 2) {
      SCOPED_TRACE(targets[t]);
      const std::string& vp = programs[i][t];
      const std::string& fp = programs[i][t + 1];
      // ASSERT stops at the first bad descriptor, so one broken table row does not flood the log
      // with a failure for every matrix entry.
      ASSERT_FALSE(vp.empty() || fp.empty());
      ASSERT_EQ(declarations(vp, "uniform"), want_vp_uniforms);
      ASSERT_EQ(declarations(fp, "uniform"), want_fp_uniforms);
      ASSERT_EQ(vertexInputs(vp), want_inputs);
      // ES 2 declares the inputs as attributes; the other targets have no attribute at all.
      ASSERT_EQ(declarations(vp, "attribute").empty(), std::string(targets[t]) != "GLES2VP");
    }
  }
}

// The fragment alpha takes the vertex alpha only together with the vertex colour; the vertex alpha alone
// leaves the alpha as the colour gives it.
TEST(ShaderLibrary, FragmentAlphaTakesTheVertexAlphaOnlyWithTheVertexColour) {
  // The hex keys are taken as given. The trailing comments say which vertex flags each one sets,
  // and each key is checked against both a GL3 and an ES 2 fragment target.
  const struct {
    const char* key;
    bool rgb;    // color.rgb *= vertexColor.rgb
    bool alpha;  // color.a *= vertexColor.a
  } cases[] = {
      {"6200000000000000", false, false},  // vertex alpha alone
      {"6000000000400000", true, false},   // vertex colour alone
      {"6200000000400000", true, true},    // both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    tarviShaderDescriptor d;
    d.SetFromHexString(c.key);
    d.UpdateDerivedFields();
    for (const char* target : {"GL3FP", "GLES2FP"}) {
      const std::string fp = program(d, target);
      // Compares whether the statement is present with the expected flag, so both an extra and a
      // missing multiply fail.
      EXPECT_EQ(fp.find("color . rgb *= vertexColor . rgb ;") != std::string::npos, c.rgb) << target;
      EXPECT_EQ(fp.find("color . a *= vertexColor . a ;") != std::string::npos, c.alpha) << target;
    }
  }
}

// For every matrix descriptor, the effect-file target yields no version line plus the technique,
// the pass, both entry functions and the vp40 compile line that is used when no Direct3D version
// is defined.
TEST(ShaderLibrary, EffectTargetPreprocessesForEveryDescriptor) {
  const auto matrix = testing::ShaderCompileMatrix();
  const auto programs = testing::GeneratePrograms(matrix, {"MAYA"});
  for (size_t i = 0; i < matrix.size(); ++i) {
    SCOPED_TRACE(matrix[i].name + " " + matrix[i].descriptor.ToHexString());
    const std::string& fx = programs[i][0];
    ASSERT_FALSE(fx.empty());
    ASSERT_EQ(fx.rfind("#version", 0), std::string::npos);
    ASSERT_NE(fx.find("technique Main"), std::string::npos);
    ASSERT_NE(fx.find("pass p0"), std::string::npos);
    ASSERT_NE(fx.find("void VertexMain ("), std::string::npos);
    ASSERT_NE(fx.find("void FragmentMain ("), std::string::npos);
    ASSERT_NE(fx.find("VertexProgram = compile vp40 VertexMain ( ) ;"), std::string::npos);
  }
}

// Assembles the effect by hand. The DIRECT3D_VERSION line goes first, then the descriptor's
// defines, then the library. This way the library's conditionals see all of them when the whole
// text is preprocessed once.
TEST(ShaderLibrary, EffectTargetDirect3DVariant) {
  tarviShaderDescriptor d;
  d.SetColorTexture(true);
  d.SetAlphaTestEnable(true);
  d.SetAlphaBlendEnable(true);
  d.SetAlphaBlendOP(1);
  d.UpdateDerivedFields();
  tarviShaderGen gen;
  std::ostringstream source;
  source << "#define DIRECT3D_VERSION 0x900\n";
  d.GenerateDefines("MAYA", source);
  gen.AddShaderPreamble("MAYA", source);
  std::ostringstream fx;
  ASSERT_TRUE(gen.PreprocessShaderSource(source.str(), fx));
  // With the Direct3D define present, the pass compiles with vs_3_0 and ps_3_0 and writes its
  // blend, alpha-test and sampler states in effect syntax.
  EXPECT_NE(fx.str().find("VertexShader = compile vs_3_0 VertexMain ( ) ;"), std::string::npos);
  EXPECT_NE(fx.str().find("PixelShader = compile ps_3_0 FragmentMain ( ) ;"), std::string::npos);
  EXPECT_NE(fx.str().find("SrcBlend = SrcColor ;"), std::string::npos);
  EXPECT_NE(fx.str().find("AlphaRef = 10 ;"), std::string::npos);
  EXPECT_NE(fx.str().find("AddressU = Wrap ;"), std::string::npos);
}

// ---- glslangValidator ----------------------------------------------------------------------------------

bool haveGlslang() {
  // The shell's "command -v" succeeds only when glslangValidator is on the PATH. Both its output
  // streams are discarded because only the exit status matters.
  return std::system("command -v glslangValidator > /dev/null 2>&1") == 0;
}

// The result of one validator run: the status that pclose returned and everything the tool printed
// on stdout and stderr combined.
struct ValidatorRun {
  int status = 0;
  std::string output;
};

ValidatorRun runValidator(const std::vector<std::string>& files) {
  std::string command = "glslangValidator";
  // Each path is wrapped in single quotes for the shell. The scratch file names below are of the
  // form s<N>.vert or s<N>.frag.
  for (const auto& f : files) command += " '" + f + "'";
  command += " 2>&1";
  ValidatorRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen is reported as status -1, which the caller treats as a failed run. Its output
  // names no file, so it can surface only through the raw-output failure.
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  // Reads until fread returns 0, so output of any length is collected in 4096-byte pieces.
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.output.append(buffer, n);
  // pclose gives the shell's wait status. Any non-zero value means a file failed validation or the
  // tool could not run.
  run.status = ::pclose(pipe);
  return run;
}

// Every distinct GLSL ES 1.00, ES 3.00 and GLSL 3.30 source of the compile matrix passes glslangValidator
// (the stage comes from the file extension, the language from the version line).
TEST(ShaderLibrary, GeneratedProgramsPassGlslangValidator) {
  if (!haveGlslang()) TRV_SKIP_OR_FAIL("glslangValidator not installed (Debian package glslang-tools)");
  const testing::ScratchDirectory dir;
  const struct {
    const char* target;
    const char* extension;
  } targets[] = {{"GLES2VP", "vert"}, {"GLES2FP", "frag"}, {"GLES3VP", "vert"},
                 {"GLES3FP", "frag"}, {"GL3VP", "vert"},   {"GL3FP", "frag"}};
  // Keyed by the full source text, so identical programs from different descriptors or targets are
  // written and validated only once.
  std::map<std::string, std::string> files;   // source -> file
  // Maps each written path back to the first target and descriptor that produced it. The output
  // parser below uses these paths both as keys and to recognise path lines.
  std::map<std::string, std::string> origin;  // file -> descriptor and target
  const auto matrix = testing::ShaderCompileMatrix();
  std::vector<const char*> target_names;
  for (const auto& t : targets) target_names.push_back(t.target);
  const auto programs = testing::GeneratePrograms(matrix, target_names);
  for (size_t i = 0; i < matrix.size(); ++i) {
    for (size_t t = 0; t < std::size(targets); ++t) {
      const std::string& source = programs[i][t];
      ASSERT_FALSE(source.empty()) << matrix[i].name;
      // A duplicate source is skipped. The first descriptor that produced it stays the one named
      // in error reports.
      if (files.count(source) != 0) continue;
      // The number is the map's size before the insertion on the next line. Names therefore run
      // s0, s1, s2 and so on in the order sources are first seen.
      const std::string file = "s" + std::to_string(files.size()) + "." + targets[t].extension;
      files[source] = dir.write(file, source).string();
      origin[files[source]] =
          std::string(targets[t].target) + " of " + matrix[i].name + " " + matrix[i].descriptor.ToHexString();
    }
  }
  std::vector<std::string> all;
  // std::map iterates in source-text order, so the list is sorted by content, not by file number.
  for (const auto& [source, file] : files) all.push_back(file);

  // In parallel batches; each run prints a failing file's name followed by its errors.
  const size_t batches = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::future<ValidatorRun>> runs;
  for (size_t b = 0; b < batches; ++b) {
    std::vector<std::string> batch;
    // Deals the files round robin. With 20 files and 8 batches, batch 0 gets files 0, 8 and 16,
    // and batch 7 gets 7 and 15.
    for (size_t i = b; i < all.size(); i += batches) batch.push_back(all[i]);
    runs.push_back(std::async(std::launch::async, runValidator, batch));
  }
  int failures = 0;
  for (auto& r : runs) {
    const ValidatorRun run = r.get();
    // A batch with status 0 passed every file and adds nothing.
    if (run.status == 0) continue;
    std::istringstream lines(run.output);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
      // A line that is exactly a written path starts that file's section. Each following "ERROR: "
      // line is charged to it.
      if (origin.count(line) != 0) {
        current = line;
      } else if (line.rfind("ERROR: ", 0) == 0 && !current.empty()) {
        // Every error is counted, but only the first 20 are printed. The final expectation still
        // reports the full count.
        if (++failures <= 20) ADD_FAILURE() << origin[current] << "\n" << line;
      }
    }
    // failures adds up across batches. Raw output, cut to 4000 characters, is dumped only when a
    // failing run has produced no attributed error so far, such as a popen failure.
    if (failures == 0) ADD_FAILURE() << "glslangValidator failed:\n" << run.output.substr(0, 4000);
  }
  EXPECT_EQ(failures, 0);
  // Even after duplicates are removed, six targets per descriptor must leave more distinct sources
  // than descriptors.
  EXPECT_GT(all.size(), matrix.size());
}

}  // namespace
}  // namespace tarvi
