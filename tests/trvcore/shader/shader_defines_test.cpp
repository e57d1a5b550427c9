// The "#define" block of generated programs: exact texts per target, varyings, UV routing, texture units,
// sampler names and wrap lines, written independently of any locale.
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

// Writes into a fresh stream so that each call returns only this descriptor's block.
std::string defines(const tarviShaderDescriptor& d, const char* target) {
  std::ostringstream out;
  d.GenerateDefines(target, out);
  return out.str();
}

// rfind from position 0 is a prefix test. getline drops the '\n', so the returned lines compare
// without it.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Repeat/Wrap on both axes of all five samplers.
const char* const kRepeatWrapLines =
    "#define COLOR_SAMPLER_WrapS Repeat\n"
    "#define COLOR_SAMPLER_AddressU Wrap\n"
    "#define COLOR_SAMPLER_WrapT Repeat\n"
    "#define COLOR_SAMPLER_AddressV Wrap\n"
    "#define NORMAL_SAMPLER_WrapS Repeat\n"
    "#define NORMAL_SAMPLER_AddressU Wrap\n"
    "#define NORMAL_SAMPLER_WrapT Repeat\n"
    "#define NORMAL_SAMPLER_AddressV Wrap\n"
    "#define LIGHT_SAMPLER_WrapS Repeat\n"
    "#define LIGHT_SAMPLER_AddressU Wrap\n"
    "#define LIGHT_SAMPLER_WrapT Repeat\n"
    "#define LIGHT_SAMPLER_AddressV Wrap\n"
    "#define OVERLAY_COLOR_SAMPLER_WrapS Repeat\n"
    "#define OVERLAY_COLOR_SAMPLER_AddressU Wrap\n"
    "#define OVERLAY_COLOR_SAMPLER_WrapT Repeat\n"
    "#define OVERLAY_COLOR_SAMPLER_AddressV Wrap\n"
    "#define OVERLAY_NORMAL_SAMPLER_WrapS Repeat\n"
    "#define OVERLAY_NORMAL_SAMPLER_AddressU Wrap\n"
    "#define OVERLAY_NORMAL_SAMPLER_WrapT Repeat\n"
    "#define OVERLAY_NORMAL_SAMPLER_AddressV Wrap\n";

// The constructed descriptor's body, the same for every target.
std::string constructedBody() {
  // The block written for a freshly constructed descriptor after UpdateDerivedFields, which every
  // test calls after its last change to the value words.
  return std::string(
             "#define NUM_DIR_LAMP 0\n"
             "#define NUM_POINT_LAMP 0\n"
             "#define NUM_SPOT_LAMP 0\n"
             "#define NOLIGHT\n"
             "#define AMBIENT_TYPE 0\n"
             "#define TRANSPARENT_MAP_CHANNEL 0\n"
             "#define DIFFUSE_STR_MAP_CHANNEL 0\n"
             "#define Z_ENABLE true\n"
             "#define Z_WRITE_ENABLE true\n"
             "#define DIFFUSE_COLOR_ENABLE\n"
             "#define DIFFUSE_LIGHT_MAP_CHANNEL 0\n"
             "#define LATE_DISCARD\n")
         + kRepeatWrapLines
         + "#define BONE_INFLUENCE 0\n"
           "#define LIGHT_CALC 0\n"
           "#define NOM_VEC FLOAT3\n"
           "#define nom_vec float3\n"
           "#define TEX0_VEC FLOAT2\n"
           "#define tex0_vec float2\n";
}

// Each target adds only its header lines in front of the same body, and names must match exactly.
TEST(GenerateDefines, ConstructedDescriptorForEveryTarget) {
  tarviShaderDescriptor d;
  d.UpdateDerivedFields();
  const struct {
    const char* target;
    const char* header;
  } cases[] = {
      {"GL3VP", "#define GLSL\n#define VP\n"},
      {"GL3FP", "#define GLSL\n#define FP\n"},
      {"GLES2VP", "#define GLSL\n#define VP\n#define ES2\n"},
      {"GLES2FP", "#define GLSL\n#define FP\n#define ES2\n"},
      {"GLES3VP", "#define GLSL\n#define VP\n#define ES3\n"},
      {"GLES3FP", "#define GLSL\n#define FP\n#define ES3\n"},
      {"MAYA", "#define CGFX\n"},
      {"D3D9", ""},   // any other name: the body alone
      {"gl3fp", ""},  // targets match whole and case-sensitively
      {"GL3FPX", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(defines(d, c.target), c.header + constructedBody());
  }
}

TEST(GenerateDefines, EveryLineIsADefineForRandomKeys) {
  // A fixed seed makes the 300 random descriptors the same on every run.
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    tarviShaderDescriptor d;
    // Fills all six 32-bit value words with random bits, so that every flag combination the
    // generator can meet is likely to be reached.
    for (int w = 0; w < 6; ++w) d.GetValue()[w] = static_cast<uint32_t>(rng());
    d.UpdateDerivedFields();
    for (const char* target : {"GL3VP", "GL3FP", "GLES2VP", "GLES2FP", "GLES3VP", "GLES3FP", "MAYA", "x"}) {
      const std::string text = defines(d, target);
      ASSERT_FALSE(text.empty());
      // A final '\n' guarantees the loop below ends. The last find returns size minus one, so at
      // becomes the size. Without it, a failed find would wrap to 0 and loop forever.
      ASSERT_EQ(text.back(), '\n');
      size_t lines = 0;
      // For "#define A\n#define B\n", at takes 0, then 10, then 20, the size, so two lines are
      // checked.
      for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines) {
        ASSERT_EQ(text.compare(at, 8, "#define "), 0)
            << d.ToHexString() << " " << target << " line " << lines;
      }
      // Never a route through a texture-coordinate set past 2.
      for (const char* bad : {"vTexcoord3", "vTexcoord4", "vTexcoord5", "vTexcoord6", "USE_TEX3"}) {
        ASSERT_EQ(text.find(bad), std::string::npos) << d.ToHexString();
      }
    }
  }
}

TEST(GenerateDefines, AppendsToTheStream) {
  tarviShaderDescriptor d;
  d.UpdateDerivedFields();
  std::ostringstream out;
  out << "// before\n";
  // GenerateDefines appends after whatever the stream already holds.
  d.GenerateDefines("GL3FP", out);
  EXPECT_EQ(out.str(), "// before\n#define GLSL\n#define FP\n" + constructedBody());
}

// One directional lamp, colour and normal textures, four bone influences, fog and additive blending.
TEST(GenerateDefines, LitSkinnedFoggedVertexProgram) {
  tarviShaderDescriptor d;
  d.SetNumDirLamp(1);
  d.SetColorTexture(true);
  d.SetNormalTexture(true);
  d.SetSkinning(4, 30);
  d.SetAlphaBlendEnable(true);
  d.SetAlphaBlendOP(1);
  // Sets the fog bit directly in word 2, as no setter is called for it here.
  d.GetValue()[2] |= 1u << 27;  // fog
  d.UpdateDerivedFields();
  // Because normals are in use, the fog factor travels in the normal's w: NOM_VEC is FLOAT4,
  // vFogFactor maps to vNormal.w and no USE_FOG line appears.
  const std::string expected = std::string(
                                   "#define GLSL\n"
                                   "#define VP\n"
                                   "#define NUM_DIR_LAMP 1\n"
                                   "#define NUM_POINT_LAMP 0\n"
                                   "#define NUM_SPOT_LAMP 0\n"
                                   "#define COLOR_MAP_ENABLE\n"
                                   "#define NORMAL_MAP_ENABLE\n"
                                   "#define AMBIENT_TYPE 0\n"
                                   "#define ALPHA_BLENDING_ENABLE\n"
                                   "#define TRANSPARENT_MAP_CHANNEL 1\n"
                                   "#define DIFFUSE_STR_MAP_CHANNEL 0\n"
                                   "#define SKINNING_ENABLE\n"
                                   "#define Z_ENABLE true\n"
                                   "#define Z_WRITE_ENABLE true\n"
                                   "#define FOG\n"
                                   "#define ALPHA_BLEND_STATE_ENABLE\n"
                                   "#define ALPHA_BLEND_OP 1\n"
                                   "#define COLOR_SAMPLER_ENABLE\n"
                                   "#define NORMAL_SAMPLER_ENABLE\n"
                                   "#define DIFFUSE_COLOR_ENABLE\n"
                                   "#define DIFFUSE_LIGHT_MAP_CHANNEL 0\n"
                                   "#define LATE_DISCARD\n")
                               + kRepeatWrapLines
                               + "#define SAMPLER_ENABLE\n"
                                 "#define BONE_INFLUENCE 4\n"
                                 "#define USE_TEX0\n"
                                 "#define USE_NOM\n"
                                 "#define USE_TAN\n"
                                 "#define USE_BIN\n"
                                 "#define LIGHT_CALC 0\n"
                                 "#define TEXCOORD_TEX0 ;\n"
                                 "#define TEXCOORD_NOM ;\n"
                                 "#define TEXCOORD_TAN ;\n"
                                 "#define TEXCOORD_BIN ;\n"
                                 "#define CMAP_UV vTexcoord0.xy\n"
                                 "#define NMAP_UV vTexcoord0.xy\n"
                                 "#define COLOR_TEXUNIT TEXUNIT0\n"
                                 "#define NORMAL_TEXUNIT TEXUNIT1\n"
                                 "#define NOM_VEC FLOAT4\n"
                                 "#define nom_vec float4\n"
                                 "#define TEX0_VEC FLOAT2\n"
                                 "#define tex0_vec float2\n"
                                 "#define vFogFactor vNormal.w\n"
                                 "#define _T0 t0\n"
                                 "#define _S0 s0\n"
                                 "#define _T1 t1\n"
                                 "#define _S1 s1\n";
  // On a GL target each TEXCOORD_ line is just ";", and the colour and normal maps both read UV
  // set 0.
  EXPECT_EQ(defines(d, "GL3VP"), expected);
}

// Two point lamps, specular from the colour map's alpha, a colour map with split UV sets, an overlay colour
// map, a received shadow and scrolling set 0, as an effect file.
TEST(GenerateDefines, EffectFileWithSplitUVSetsAndShadow) {
  tarviShaderDescriptor d;
  d.SetNumPointLamp(2);
  d.SetSpecular(true, 1);
  d.SetColorTexture(true);
  d.SetColorTextureUVSet(1, 2);
  d.SetOverlayColorTexture(true);
  d.SetShadow(false, true, false);
  d.SetUVScroll(0, true);
  d.UpdateDerivedFields();
  // The effect file numbers varyings in a fixed order: TEX0, TEX1, TEX2, WPOS, NOM, VIEW, SHDW.
  // Sampler slots 0, 4 and 8 (colour, overlay colour, shadow) take registers t0 to t2 in that
  // order, because only enabled slots count.
  const std::string expected = std::string(
                                   "#define CGFX\n"
                                   "#define NUM_DIR_LAMP 0\n"
                                   "#define NUM_POINT_LAMP 2\n"
                                   "#define NUM_SPOT_LAMP 0\n"
                                   "#define SPECULAR_ENABLE\n"
                                   "#define SPECULAR_MAP_ENABLE\n"
                                   "#define SPECULAR_MAP_CHANNEL 1\n"
                                   "#define COLOR_MAP_ENABLE\n"
                                   "#define OVERLAY_COLOR_MAP_ENABLE\n"
                                   "#define OVERLAY_TRANSPARENT_MAP_CHANNEL 9\n"
                                   "#define OVERLAY_STRENGTH_ENABLE\n"
                                   "#define AMBIENT_TYPE 0\n"
                                   "#define TRANSPARENT_MAP_CHANNEL 0\n"
                                   "#define DIFFUSE_STR_MAP_CHANNEL 0\n"
                                   "#define RECEIVE_SHADOW_ENABLE\n"
                                   "#define Z_ENABLE true\n"
                                   "#define Z_WRITE_ENABLE true\n"
                                   "#define SCROLL_SET0\n"
                                   "#define TIME_ENABLE\n"
                                   "#define COLOR_SAMPLER_ENABLE\n"
                                   "#define OVERLAY_COLOR_SAMPLER_ENABLE\n"
                                   "#define USE_LIGHT_VIEW_MAPCODE\n"
                                   "#define DIFFUSE_COLOR_ENABLE\n"
                                   "#define SHADOW_COLOR_ENABLE\n"
                                   "#define DIFFUSE_LIGHT_MAP_CHANNEL 0\n"
                                   "#define LATE_DISCARD\n")
                               + kRepeatWrapLines
                               + "#define SAMPLER_ENABLE\n"
                                 "#define BONE_INFLUENCE 0\n"
                                 "#define USE_TEX0\n"
                                 "#define USE_TEX1\n"
                                 "#define USE_TEX2\n"
                                 "#define USE_WPOS\n"
                                 "#define USE_NOM\n"
                                 "#define USE_VIEW\n"
                                 "#define USE_SHDW\n"
                                 "#define LIGHT_CALC 0\n"
                                 "#define SPECCONTRIB\n"
                                 "#define TEXCOORD_TEX0 :TEXCOORD0,\n"
                                 "#define TEXCOORD_TEX1 :TEXCOORD1,\n"
                                 "#define TEXCOORD_TEX2 :TEXCOORD2,\n"
                                 "#define TEXCOORD_WPOS :TEXCOORD3,\n"
                                 "#define TEXCOORD_NOM :TEXCOORD4,\n"
                                 "#define TEXCOORD_VIEW :TEXCOORD5,\n"
                                 "#define TEXCOORD_SHDW :TEXCOORD6,\n"
                                 "#define CMAPC_UV vTexcoord1.xy\n"
                                 "#define CMAPA_UV vTexcoord2.xy\n"
                                 "#define OCMAP_UV vTexcoord0.xy\n"
                                 "#define COLOR_TEXUNIT TEXUNIT0\n"
                                 "#define OLCOLOR_TEXUNIT TEXUNIT1\n"
                                 "#define SHADOW_TEXUNIT TEXUNIT2\n"
                                 "#define NOM_VEC FLOAT3\n"
                                 "#define nom_vec float3\n"
                                 "#define TEX0_VEC FLOAT2\n"
                                 "#define tex0_vec float2\n"
                                 "#define _T0 t0\n"
                                 "#define _S0 s0\n"
                                 "#define _T4 t1\n"
                                 "#define _S4 s1\n"
                                 "#define _T8 t2\n"
                                 "#define _S8 s2\n";
  // SetColorTextureUVSet(1, 2) routes the colour map's RGB through set 1 and its alpha through set
  // 2.
  EXPECT_EQ(defines(d, "MAYA"), expected);
}

TEST(GenerateDefines, VaryingsAreNumberedOnlyForTheEffectFile) {
  tarviShaderDescriptor d;
  d.SetNumPointLamp(1);  // world position and normal
  d.UpdateDerivedFields();
  EXPECT_EQ(
      linesStartingWith(defines(d, "MAYA"), "#define TEXCOORD_"),
      (std::vector<std::string>{"#define TEXCOORD_WPOS :TEXCOORD0,", "#define TEXCOORD_NOM :TEXCOORD1,"}));
  for (const char* target : {"GL3VP", "GL3FP", "GLES2VP", "GLES3FP", "other"}) {
    // Every other target, including unknown names, writes unnumbered ";" lines.
    EXPECT_EQ(linesStartingWith(defines(d, target), "#define TEXCOORD_"),
              (std::vector<std::string>{"#define TEXCOORD_WPOS ;", "#define TEXCOORD_NOM ;"}))
        << target;
  }
  // The fixed order puts VIEW and VIEW2 before SPOS, SHDW and FOG.
  tarviShaderDescriptor e;
  e.GetValue()[1] |= 1u << 23;                // glass: normal, view, screen position
  e.GetValue()[4] |= 1u << 20;                // glow A
  e.GetValue()[5] |= 1u << 7;                 // glow offset: second view vector
  e.GetValue()[2] |= (1u << 7) | (1u << 27);  // receive shadow, fog
  e.UpdateDerivedFields();
  // The varyings are numbered only among those in use, so NOM starts at TEXCOORD0 here.
  EXPECT_EQ(
      linesStartingWith(defines(e, "MAYA"), "#define TEXCOORD_"),
      (std::vector<std::string>{"#define TEXCOORD_NOM :TEXCOORD0,", "#define TEXCOORD_VIEW :TEXCOORD1,",
                                "#define TEXCOORD_VIEW2 :TEXCOORD2,", "#define TEXCOORD_SPOS :TEXCOORD3,",
                                "#define TEXCOORD_SHDW :TEXCOORD4,"}));
}

TEST(GenerateDefines, WrapLines) {
  tarviShaderDescriptor d;
  // Colour: S clamp, T mirror; normal: no wrap on either axis; light: S repeat, T no wrap;
  // overlay colour: S mirror, T clamp; overlay normal: S no wrap, T repeat.
  d.GetValue()[3] = (1u << 4) | (2u << 6) | (3u << 8) | (3u << 10) | (0u << 12) | (3u << 14) | (2u << 16)
                    | (1u << 18) | (3u << 20) | (0u << 22);
  d.UpdateDerivedFields();
  const std::string text = defines(d, "GL3FP");
  const std::string wraps =
      "#define COLOR_SAMPLER_WrapS Clamp\n"
      "#define COLOR_SAMPLER_AddressU Clamp\n"
      "#define COLOR_SAMPLER_WrapT Mirror\n"
      "#define COLOR_SAMPLER_AddressV Mirror\n"
      "#define LIGHT_SAMPLER_WrapS Repeat\n"
      "#define LIGHT_SAMPLER_AddressU Wrap\n"
      "#define OVERLAY_COLOR_SAMPLER_WrapS Mirror\n"
      "#define OVERLAY_COLOR_SAMPLER_AddressU Mirror\n"
      "#define OVERLAY_COLOR_SAMPLER_WrapT Clamp\n"
      "#define OVERLAY_COLOR_SAMPLER_AddressV Clamp\n"
      "#define OVERLAY_NORMAL_SAMPLER_WrapT Repeat\n"
      "#define OVERLAY_NORMAL_SAMPLER_AddressV Wrap\n";
  // The wrap lines sit between LATE_DISCARD and BONE_INFLUENCE, so the whole block is matched in
  // place.
  EXPECT_NE(text.find("#define LATE_DISCARD\n" + wraps + "#define BONE_INFLUENCE 0\n"), std::string::npos)
      << text;
}

TEST(GenerateDefines, GlassMapTextureUnitsAndSamplerNames) {
  tarviShaderDescriptor d;
  d.SetColorTexture(true);
  d.SetNormalTexture(true);
  d.GetValue()[1] |= 1u << 23;  // glass map
  d.UpdateDerivedFields();
  const std::string text = defines(d, "GL3FP");
  EXPECT_EQ(linesStartingWith(text, "#define GLASS_MAP_ENABLE").size(), 1u);
  // The glass map turns on alpha blending in the shader, but the blend-state line is decided
  // earlier and stays absent.
  EXPECT_EQ(linesStartingWith(text, "#define ALPHA_BLENDING_ENABLE").size(), 1u);
  EXPECT_TRUE(
      linesStartingWith(text, "#define ALPHA_BLEND_STATE_ENABLE").empty());  // decided before the glass
  std::vector<std::string> units;
  for (const auto& line : linesStartingWith(text, "#define ")) {
    if (line.find("_TEXUNIT ") != std::string::npos) units.push_back(line);
  }
  EXPECT_EQ(units,
            (std::vector<std::string>{"#define COLOR_TEXUNIT TEXUNIT0", "#define NORMAL_TEXUNIT TEXUNIT1",
                                      "#define BACK_TEXUNIT TEXUNIT2"}));
  // The back map uses sampler slot 7 but takes register t2, the third enabled sampler.
  EXPECT_EQ(linesStartingWith(text, "#define _"),
            (std::vector<std::string>{"#define _T0 t0", "#define _S0 s0", "#define _T1 t1", "#define _S1 s1",
                                      "#define _T7 t2", "#define _S7 s2"}));
}

TEST(GenerateDefines, EveryTextureUnitAndSamplerSlot) {
  tarviShaderDescriptor d;
  d.SetColorTexture(true);
  d.SetNormalTexture(true);
  d.SetLightTexture(true);
  d.SetOverlayColorTexture(true);
  d.SetOverlayNormalTexture(true);
  d.SetShadow(false, true, false);
  d.GetValue()[0] |= 1u << 12;                 // colour-lookup lighting
  d.GetValue()[1] |= (1u << 20) | (1u << 23);  // reflection (environment), glass (back)
  d.GetValue()[2] |= 1u << 9;                  // cover map
  d.GetValue()[4] |= (1u << 20) | (1u << 22) | (1u << 23) | (1u << 25);  // glow A, A map, glow B, B map
  d.UpdateDerivedFields();
  const std::string text = defines(d, "GL3FP");
  std::vector<std::string> units;
  for (const auto& line : linesStartingWith(text, "#define ")) {
    if (line.find("_TEXUNIT ") != std::string::npos) units.push_back(line);
  }
  // With every map enabled, texture units run from 0 to 10 in this fixed order.
  EXPECT_EQ(units,
            (std::vector<std::string>{"#define COLOR_TEXUNIT TEXUNIT0", "#define NORMAL_TEXUNIT TEXUNIT1",
                                      "#define ENV_TEXUNIT TEXUNIT2", "#define LIGHT_TEXUNIT TEXUNIT3",
                                      "#define OLCOLOR_TEXUNIT TEXUNIT4", "#define OLNORMAL_TEXUNIT TEXUNIT5",
                                      "#define CLUT_TEXUNIT TEXUNIT6", "#define BACK_TEXUNIT TEXUNIT7",
                                      "#define SHADOW_TEXUNIT TEXUNIT8", "#define GLOWA_TEXUNIT TEXUNIT9",
                                      "#define GLOWB_TEXUNIT TEXUNIT10"}));
  // With every slot enabled, each sampler slot n maps to register tn and sn.
  EXPECT_EQ(
      linesStartingWith(text, "#define _"),
      (std::vector<std::string>{
          "#define _T0 t0",   "#define _S0 s0",   "#define _T1 t1",   "#define _S1 s1",  "#define _T2 t2",
          "#define _S2 s2",   "#define _T3 t3",   "#define _S3 s3",   "#define _T4 t4",  "#define _S4 s4",
          "#define _T5 t5",   "#define _S5 s5",   "#define _T6 t6",   "#define _S6 s6",  "#define _T7 t7",
          "#define _S7 s7",   "#define _T8 t8",   "#define _S8 s8",   "#define _T9 t9",  "#define _S9 s9",
          "#define _T10 t10", "#define _S10 s10", "#define _T11 t11", "#define _S11 s11"}));
}

TEST(GenerateDefines, FogFactorLocations) {
  const struct {
    const char* name;
    uint32_t word0;
    const char* nom_vec;
    const char* tex0_vec;
    const char* fog_line;  // or null
    bool use_fog;
  } cases[] = {
      {"in the normal's w", 1u << 5, "#define NOM_VEC FLOAT4", "#define TEX0_VEC FLOAT2",
       "#define vFogFactor vNormal.w", false},
      {"in the first UV's z", 1u << 23, "#define NOM_VEC FLOAT3", "#define TEX0_VEC FLOAT3",
       "#define vFogFactor vTexcoord0.z", false},
      {"its own varying", 0, "#define NOM_VEC FLOAT3", "#define TEX0_VEC FLOAT2", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor d;
    d.GetValue()[0] = c.word0;
    // Only the fog bit is set in word 2, so nothing else changes where fog travels.
    d.GetValue()[2] = 1u << 27;
    d.UpdateDerivedFields();
    const std::string text = defines(d, "GL3VP");
    EXPECT_EQ(linesStartingWith(text, "#define NOM_VEC"), std::vector<std::string>{c.nom_vec});
    EXPECT_EQ(linesStartingWith(text, "#define TEX0_VEC"), std::vector<std::string>{c.tex0_vec});
    EXPECT_EQ(linesStartingWith(text, "#define vFogFactor"),
              c.fog_line ? std::vector<std::string>{c.fog_line} : std::vector<std::string>{});
    EXPECT_EQ(linesStartingWith(text, "#define USE_FOG").size(), c.use_fog ? 1u : 0u);
    EXPECT_EQ(linesStartingWith(text, "#define TEXCOORD_FOG ;").size(), c.use_fog ? 1u : 0u);
  }
}

TEST(GenerateDefines, ValueRowsAndConditionalPairs) {
  tarviShaderDescriptor d;
  // A map channel is written even though the specular flag is off.
  d.SetSpecular(false, 3);                   // map channel without the specular flag still writes the map
  d.GetValue()[0] |= 8u << 18;               // ambient occlusion 8
  d.GetValue()[2] |= (1u << 9) | (2u << 10)  // cover map, view space
                     | (1u << 28) | (1u << 29) | (3u << 2) | (1u << 19);  // height fog, fog map; heights
  d.GetValue()[3] |= 3;                                                   // fog map channel 3
  d.GetValue()[4] |= (2u << 17) | 6;                             // light calc 2, diffuse strength channel 6
  d.GetValue()[5] |= (12u << 15) | (5u << 20) | 4u | (1u << 9);  // overlay transparency 12, spots, light map
  d.SetZTestEnable(false);
  d.SetZWriteEnable(false);
  d.UpdateDerivedFields();
  const std::string text = defines(d, "other");
  for (const char* line :
       {"#define SPECULAR_MAP_ENABLE\n#define SPECULAR_MAP_CHANNEL 3\n",
        "#define AMBIENT_OCCLUSION_ENABLE\n#define AMBIENT_OCCLUSION_CHANNEL 8\n",
        "#define COVER_MAP_ENABLE\n#define COVER_MAP_SPACE 2\n",
        "#define OVERLAY_TRANSPARENT_MAP_CHANNEL 12\n",
        "#define HEIGHT_FOG\n#define FOG_MAP\n#define FOG_MAP_CHANNEL 3\n", "#define HEIGHT_MAP_CHANNEL 3\n",
        "#define OL_HEIGHT_MAP_CHANNEL 1\n", "#define NUM_SPOT_LAMP 5\n",
        "#define DIFFUSE_STR_MAP_CHANNEL 6\n", "#define DIFFUSE_LIGHT_MAP_CHANNEL 4\n",
        "#define LIGHT_CALC 2\n", "#define Z_ENABLE false\n#define Z_WRITE_ENABLE false\n",
        "#define DISCARD_COLOR_MAP_RGB;\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The specular flag itself stays unwritten.
  EXPECT_EQ(text.find("SPECULAR_ENABLE"), std::string::npos);
  // Fog map lines only inside height fog.
  d.GetValue()[2] &= ~(1u << 28);
  d.UpdateDerivedFields();
  EXPECT_EQ(defines(d, "other").find("FOG_MAP"), std::string::npos);
}

// A numpunct that groups every digit, as no real locale does, so any locale-formatted number shows.
struct GroupEveryDigit : std::numpunct<char> {
  // Grouping "\1" separates every digit, so 12 prints as "1'2".
  char do_thousands_sep() const override { return '\''; }
  std::string do_grouping() const override { return "\1"; }
};

TEST(GenerateDefines, NumbersIgnoreTheLocale) {
  tarviShaderDescriptor d;
  d.SetAlphaMapChannel(12);  // TRANSPARENT_MAP_CHANNEL 12, two digits
  d.SetColorTexture(true);
  d.SetNormalTexture(true);
  d.SetLightTexture(true);
  d.SetOverlayColorTexture(true);
  d.SetOverlayNormalTexture(true);
  d.GetValue()[1] |= (1u << 20) | (1u << 23);
  d.GetValue()[4] |= (1u << 22) | (1u << 25);
  d.GetValue()[0] |= 1u << 12;
  d.SetShadow(false, true, false);
  d.UpdateDerivedFields();
  const std::string classic = defines(d, "MAYA");
  ASSERT_NE(classic.find("#define TRANSPARENT_MAP_CHANNEL 12\n"), std::string::npos);
  ASSERT_NE(classic.find("#define GLOWB_TEXUNIT TEXUNIT10\n"), std::string::npos);

  // The locale takes ownership of the new facet.
  const std::locale grouping(std::locale::classic(), new GroupEveryDigit);
  std::ostringstream probe;
  probe.imbue(grouping);
  probe << 12;
  ASSERT_EQ(probe.str(), "1'2") << "the probe locale groups digits";

  // Both the global locale and the stream's own locale group digits, and the global locale is
  // restored before comparing.
  const std::locale previous = std::locale::global(grouping);
  std::ostringstream out;  // takes the global locale
  out.imbue(grouping);
  d.GenerateDefines("MAYA", out);
  std::locale::global(previous);
  // Equal to the classic text, so two-digit values such as 12 and 10 were written without
  // separators.
  EXPECT_EQ(out.str(), classic);
}

TEST(tarviShaderGen, HoldsTheTarget) {
  // A new generator has no target.
  tarviShaderGen gen;
  EXPECT_TRUE(gen.target().empty());
  gen.setTarget("GL3VP");
  tarviShaderGen copy = gen;
  // The copy and the moved-to object both keep the target.
  tarviShaderGen moved = std::move(gen);
  EXPECT_EQ(copy.target(), "GL3VP");
  EXPECT_EQ(moved.target(), "GL3VP");
  // Assigning a new generator clears the target.
  copy = tarviShaderGen();
  EXPECT_TRUE(copy.target().empty());
}

}  // namespace
}  // namespace tarvi
