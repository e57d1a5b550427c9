// The "#define" block that opens a generated vertex or fragment program, written from a shader descriptor.
#include <charconv>
#include <cstring>
#include <ostream>
#include <string_view>

#include "trvcore/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

namespace sf = shader_field;

// Writes lines through ostream::write only, so neither the stream's locale nor the process locale can
// touch a number (no grouping, no other digits).
class DefineWriter {
 public:
  // Keeps a reference to the caller's stream, so the stream must outlive the writer; nothing is
  // buffered here, and each call goes straight to out.
  explicit DefineWriter(std::ostream& out) : out_(out) {}

  // Writes the bytes of s as they are, with no terminator and no formatting, so the stream's
  // width, fill and locale settings play no part.
  void text(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  // Converts n with std::to_chars, which ignores locale. The largest uint32_t, 4294967295, has ten
  // digits, so the 16-character buffer always fits and result.ptr marks the end of the digits.
  void number(uint32_t n) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), n);
    out_.write(digits, result.ptr - digits);
  }
  // "#define NAME\n"
  void define(std::string_view name) {
    text("#define ");
    text(name);
    text("\n");
  }
  // "#define NAME n\n"
  void define(std::string_view name, uint32_t n) {
    text("#define ");
    text(name);
    text(" ");
    number(n);
    text("\n");
  }

 private:
  std::ostream& out_;
};

// Pairs a descriptor field with the text written when that field is set; the tables below use it
// for ordered lists of flags.
struct NamedField {
  ShaderField field;
  const char* name;
};

// Samplers that get a texture unit, in unit order.
constexpr NamedField kTextureUnits[] = {
    {sf::kColorSampler, "COLOR_TEXUNIT"},
    {sf::kNormalSampler, "NORMAL_TEXUNIT"},
    {sf::kReflection, "ENV_TEXUNIT"},
    {sf::kLightSampler, "LIGHT_TEXUNIT"},
    {sf::kOverlayColorSampler, "OLCOLOR_TEXUNIT"},
    {sf::kOverlayNormalSampler, "OLNORMAL_TEXUNIT"},
    {sf::kClutSampler, "CLUT_TEXUNIT"},
    {sf::kGlassMap, "BACK_TEXUNIT"},
    {sf::kReceiveShadow, "SHADOW_TEXUNIT"},
    {sf::kGlowAMap, "GLOWA_TEXUNIT"},
    {sf::kGlowBMap, "GLOWB_TEXUNIT"},
};

// Sampler slots _T0/_S0 ... _T11/_S11: the texture units with the cover sampler at slot 9.
constexpr ShaderField kSamplerSlots[] = {
    sf::kColorSampler,        sf::kNormalSampler,        sf::kReflection,  sf::kLightSampler,
    sf::kOverlayColorSampler, sf::kOverlayNormalSampler, sf::kClutSampler, sf::kGlassMap,
    sf::kReceiveShadow,       sf::kCoverSampler,         sf::kGlowAMap,    sf::kGlowBMap,
};

// Varyings, in TEXCOORD order.
constexpr NamedField kVaryings[] = {
    {sf::kUseTex[0], "TEX0"}, {sf::kUseTex[1], "TEX1"}, {sf::kUseTex[2], "TEX2"},
    {sf::kUseWPos, "WPOS"},   {sf::kUseLVPos, "LVPOS"}, {sf::kUseCoverUV, "COUV"},
    {sf::kUseNormal, "NOM"},  {sf::kUseTangent, "TAN"}, {sf::kUseBinormal, "BIN"},
    {sf::kUseView, "VIEW"},   {sf::kUseView2, "VIEW2"}, {sf::kUseScreenPos, "SPOS"},
    {sf::kUseShadow, "SHDW"}, {sf::kUseFog, "FOG"},
};

// Indexed by ShaderTexture, so the order must match the kWrapS/kWrapT arrays, for example index 3
// is the overlay colour texture's wrap pair.
constexpr const char* kTextureDefineNames[kShaderTextureCount] = {"COLOR", "NORMAL", "LIGHT", "OVERLAY_COLOR",
                                                                  "OVERLAY_NORMAL"};
// Prefixes of the UV-route macros, also in ShaderTexture order; they line up with kMapUV,
// kMapRgbUV and kMapAlphaUV.
constexpr const char* kUVRouteNames[kShaderTextureCount] = {"CMAP", "NMAP", "LMAP", "OCMAP", "ONMAP"};

// Writes the opening lines that pick the dialect. "MAYA" gets only CGFX, each listed GL target
// gets GLSL, its stage and, for the ES targets, its dialect. Any other name writes nothing and the
// body follows directly.
void writeHeader(DefineWriter& w, std::string_view target) {
  struct Header {
    const char* target;
    const char* stage;    // "VP", "FP" or null
    const char* dialect;  // "ES2", "ES3" or null
  };
  static constexpr Header kHeaders[] = {
      {"GL3VP", "VP", nullptr}, {"GL3FP", "FP", nullptr}, {"GLES2VP", "VP", "ES2"},
      {"GLES2FP", "FP", "ES2"}, {"GLES3VP", "VP", "ES3"}, {"GLES3FP", "FP", "ES3"},
  };
  // MAYA is handled before the table because it has no stage or dialect and needs a different
  // marker.
  if (target == "MAYA") {
    w.define("CGFX");
    return;
  }
  for (const Header& h : kHeaders) {
    // Compares by exact content (string_view against a C string), so "gl3vp" or "GL3VP " match
    // nothing and write no header.
    if (target != h.target) continue;
    w.define("GLSL");
    w.define(h.stage);
    if (h.dialect != nullptr) w.define(h.dialect);
    return;
  }
}

}  // namespace

// Writes the define block in a fixed order. Some lines are always written, even with a value of 0,
// and others only when their flag or channel is non-zero. Derived words 8-11 are read as they
// stand, so if UpdateDerivedFields has not run they read as zero.
void tarviShaderDescriptor::GenerateDefines(const char* target_name, std::ostream& out) const {
  // A null target is treated as empty, which writes no header and numbers MAYA-only varyings as
  // GLSL ones.
  const std::string_view target = target_name != nullptr ? target_name : "";
  DefineWriter w(out);
  // Writes "#define NAME" only when the one-bit field is set. For wider fields, any non-zero value
  // counts as set.
  const auto flagLine = [&](ShaderField f, std::string_view name) {
    if (flag(f)) w.define(name);
  };

  writeHeader(w, target);

  // The lamp counts are always written, so the program can rely on them being defined even when
  // they are 0.
  w.define("NUM_DIR_LAMP", field(sf::kNumDirLamp));
  w.define("NUM_POINT_LAMP", field(sf::kNumPointLamp));
  w.define("NUM_SPOT_LAMP", field(sf::kNumSpotLamp));
  flagLine(sf::kNoLight, "NOLIGHT");
  flagLine(sf::kClutLight, "CLUT_LIGHT_ENABLE");
  flagLine(sf::kSpecular, "SPECULAR_ENABLE");
  // A specular map channel of 0 means there is no map. Channel 3, for example, writes
  // SPECULAR_MAP_ENABLE and then SPECULAR_MAP_CHANNEL 3.
  if (field(sf::kSpecularMapChannel) != 0) {
    w.define("SPECULAR_MAP_ENABLE");
    w.define("SPECULAR_MAP_CHANNEL", field(sf::kSpecularMapChannel));
  }
  if (field(sf::kAmbientOcclusionChannel) != 0) {
    w.define("AMBIENT_OCCLUSION_ENABLE");
    w.define("AMBIENT_OCCLUSION_CHANNEL", field(sf::kAmbientOcclusionChannel));
  }
  flagLine(sf::kVertexColor, "VERTEX_DIFFUSE_COLOR_ENABLE");
  flagLine(sf::kVertexAlpha, "VERTEX_ALPHA_ENABLE");
  flagLine(sf::kVertexColorInput, "VERTEX_COLOR_ENABLE");
  flagLine(sf::kVertexPaint, "VERTEX_PAINT_ENABLE");
  flagLine(sf::kFatPaint, "FAT_PAINT");
  flagLine(sf::kColorTexture, "COLOR_MAP_ENABLE");
  flagLine(sf::kNormalTexture, "NORMAL_MAP_ENABLE");
  flagLine(sf::kLightTexture, "LIGHT_MAP_ENABLE");
  // The cover-map space is written only together with the enable flag, so a space value without
  // the cover map is never seen.
  if (flag(sf::kCoverMap)) {
    w.define("COVER_MAP_ENABLE");
    w.define("COVER_MAP_SPACE", field(sf::kCoverMapSpace));
  }
  flagLine(sf::kOverlayColorTexture, "OVERLAY_COLOR_MAP_ENABLE");
  flagLine(sf::kOverlayColorAdd, "OVERLAY_COLOR_MAP_ADD");
  flagLine(sf::kOverlayNormalTexture, "OVERLAY_NORMAL_MAP_ENABLE");
  flagLine(sf::kOverlayVertexAlpha, "OVERLAY_VERTEX_ALPHA_ENABLE");
  // The flag comes from key word 0, but the channel comes from derived word 8, so it is correct
  // only after UpdateDerivedFields.
  if (flag(sf::kOverlaySpecularMap)) {
    w.define("OVERLAY_SPECULAR_MAP_ENABLE");
    w.define("OVERLAY_SPECULAR_MAP_CHANNEL", field(sf::kOverlaySpecularChannel));
  }
  if (field(sf::kOverlayTransparentChannel) != 0) {
    w.define("OVERLAY_TRANSPARENT_MAP_CHANNEL", field(sf::kOverlayTransparentChannel));
  }
  flagLine(sf::kOverlayStrength, "OVERLAY_STRENGTH_ENABLE");
  flagLine(sf::kReflection, "REFLECTION_ENABLE");
  flagLine(sf::kFresnel, "FRESNEL_ENABLE");
  flagLine(sf::kVelvet, "VELVET_ENABLE");
  w.define("AMBIENT_TYPE", field(sf::kAmbientType));
  flagLine(sf::kAlphaBlending, "ALPHA_BLENDING_ENABLE");
  // Always written. This channel is a derived field, so before UpdateDerivedFields it is written
  // as 0.
  w.define("TRANSPARENT_MAP_CHANNEL", field(sf::kTransparentChannel));
  w.define("DIFFUSE_STR_MAP_CHANNEL", field(sf::kDiffuseStrMapChannel));
  flagLine(sf::kMakeShadowShader, "MAKE_SHADOW_SHADER");
  flagLine(sf::kReceiveShadow, "RECEIVE_SHADOW_ENABLE");
  flagLine(sf::kSkinning, "SKINNING_ENABLE");
  flagLine(sf::kClutSampler, "CLUT_MAP_ENABLE");
  flagLine(sf::kPointParticle, "POINT_PARTICLE_SHADER");
  flagLine(sf::kDoubleSide, "DOUBLE_SIDE");
  // The value is part of the name string, so the line reads "#define Z_ENABLE true" or "#define
  // Z_ENABLE false" and is always present.
  w.define(flag(sf::kZTest) ? "Z_ENABLE true" : "Z_ENABLE false");
  w.define(flag(sf::kZWrite) ? "Z_WRITE_ENABLE true" : "Z_WRITE_ENABLE false");
  flagLine(sf::kAlphaTest, "ALPHA_TEST_ENABLE");
  flagLine(sf::kPointSampling, "POINT_SAMPLING");
  flagLine(sf::kUVScroll[0], "SCROLL_SET0");
  flagLine(sf::kUVScroll[1], "SCROLL_SET1");
  flagLine(sf::kUVScroll[2], "SCROLL_SET2");
  flagLine(sf::kTime, "TIME_ENABLE");
  flagLine(sf::kUVOffset[0], "OFFSET_SET0");
  flagLine(sf::kUVOffset[1], "OFFSET_SET1");
  flagLine(sf::kUVOffset[2], "OFFSET_SET2");
  flagLine(sf::kUVRotation[0], "ROTATION_SET0");
  flagLine(sf::kUVRotation[1], "ROTATION_SET1");
  flagLine(sf::kUVRotation[2], "ROTATION_SET2");
  flagLine(sf::kUVScale[0], "SCALE_SET0");
  flagLine(sf::kUVScale[1], "SCALE_SET1");
  flagLine(sf::kUVScale[2], "SCALE_SET2");
  flagLine(sf::kDistortion, "DISTORTION");
  flagLine(sf::kBillboard, "BILLBOARD");
  flagLine(sf::kYLock, "YLOCK");
  flagLine(sf::kFog, "FOG");
  // The fog map is nested under height fog, so a set fog-map flag without height fog writes
  // neither FOG_MAP nor its channel.
  if (flag(sf::kHeightFog)) {
    w.define("HEIGHT_FOG");
    if (flag(sf::kFogMap)) {
      w.define("FOG_MAP");
      w.define("FOG_MAP_CHANNEL", field(sf::kFogMapChannel));
    }
  }
  flagLine(sf::kViewInverseMatrix, "VIEW_INVERSE_MATRIX");
  flagLine(sf::kViewMatrix, "VIEW_MATRIX");
  flagLine(sf::kGlassMap, "GLASS_MAP_ENABLE");
  // The blend operation is written only when the derived blend state is on; otherwise the key's
  // blend-op bits are ignored.
  if (flag(sf::kAlphaBlendState)) {
    w.define("ALPHA_BLEND_STATE_ENABLE");
    w.define("ALPHA_BLEND_OP", field(sf::kAlphaBlendOp));
  }
  flagLine(sf::kParallaxMap, "PARALLAX_MAP_ENABLE");
  if (field(sf::kHeightMapChannel) != 0) w.define("HEIGHT_MAP_CHANNEL", field(sf::kHeightMapChannel));
  flagLine(sf::kOverlayParallaxMap, "OL_PARALLAX_MAP_ENABLE");
  if (field(sf::kOverlayHeightMapChannel) != 0) {
    w.define("OL_HEIGHT_MAP_CHANNEL", field(sf::kOverlayHeightMapChannel));
  }
  flagLine(sf::kLocalSpaceView, "LOCAL_SPACE_VIEW");
  flagLine(sf::kColorSampler, "COLOR_SAMPLER_ENABLE");
  flagLine(sf::kNormalSampler, "NORMAL_SAMPLER_ENABLE");
  flagLine(sf::kLightSampler, "LIGHT_SAMPLER_ENABLE");
  flagLine(sf::kCoverSampler, "COVER_SAMPLER_ENABLE");
  flagLine(sf::kOverlayColorSampler, "OVERLAY_COLOR_SAMPLER_ENABLE");
  flagLine(sf::kOverlayNormalSampler, "OVERLAY_NORMAL_SAMPLER_ENABLE");
  flagLine(sf::kColorMask, "COLOR_MASK_ENABLE");
  flagLine(sf::kStencil, "STENCIL_ENABLE");
  flagLine(sf::kSaturation, "SATURATION");
  flagLine(sf::kSepia, "SEPIA");
  flagLine(sf::kFat, "FAT");
  flagLine(sf::kOpaquePath, "OPAQUE_PATH");
  flagLine(sf::kCalcBinormal, "CALC_BINORMAL");
  flagLine(sf::kProjectionMapping[0], "PROJ_MAP0");
  flagLine(sf::kProjectionMapping[1], "PROJ_MAP1");
  flagLine(sf::kProjectionMapping[2], "PROJ_MAP2");
  flagLine(sf::kZBias, "ZBIAS");
  flagLine(sf::kDistortionFromOverlay, "DISTORTION_SOURCE_OVERRAY");
  flagLine(sf::kNormalDistortion, "NORMAL_DISTORTION");
  flagLine(sf::kLocalIntensity, "LOCAL_INTENSITY");
  flagLine(sf::kDiffuseStrMap, "DIFFUSE_STR_MAP_ENABLE");
  flagLine(sf::kUnifiedColor, "UNIFIED_COLOR");
  flagLine(sf::kLightViewPosition, "LIGHT_VIEW_POSITION");
  flagLine(sf::kLightViewTransform, "LIGHT_VIEW_TRANSFORM");
  flagLine(sf::kLightViewMapCode, "USE_LIGHT_VIEW_MAPCODE");
  flagLine(sf::kDiffuseColor, "DIFFUSE_COLOR_ENABLE");
  flagLine(sf::kShadowColor, "SHADOW_COLOR_ENABLE");
  flagLine(sf::kNoViewProj, "NO_VIEW_PROJ");
  w.define("DIFFUSE_LIGHT_MAP_CHANNEL", field(sf::kDiffuseLightMapChannel));
  // Written for every descriptor, with no field behind it.
  w.define("LATE_DISCARD");

  // Wrap lines: per sampler the S axis, then the T axis; code 3 writes nothing.
  static constexpr const char* kWrapNames[] = {"Repeat", "Clamp", "Mirror"};
  static constexpr const char* kAddressNames[] = {"Wrap", "Clamp", "Mirror"};
  // Code 0 writes Repeat/Wrap, 1 writes Clamp and 2 writes Mirror. For example, colour S = 1
  // writes "#define COLOR_SAMPLER_WrapS Clamp" and then "#define COLOR_SAMPLER_AddressU Clamp".
  // Each axis writes both a GL-style and an effect-style name.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    const std::string_view sampler = kTextureDefineNames[t];
    const struct {
      ShaderField field;
      const char* wrap_axis;
      const char* address_axis;
    } axes[] = {{sf::kWrapS[t], "_SAMPLER_WrapS ", "_SAMPLER_AddressU "},
                {sf::kWrapT[t], "_SAMPLER_WrapT ", "_SAMPLER_AddressV "}};
    for (const auto& axis : axes) {
      const uint32_t code = field(axis.field);
      // Code 3 has no name in either table, so it is skipped rather than used as an index past the
      // end.
      if (code > 2) continue;
      w.text("#define ");
      w.text(sampler);
      w.text(axis.wrap_axis);
      w.text(kWrapNames[code]);
      w.text("\n#define ");
      w.text(sampler);
      w.text(axis.address_axis);
      w.text(kAddressNames[code]);
      w.text("\n");
    }
  }

  flagLine(sf::kSamplerEnable, "SAMPLER_ENABLE");
  // Always written as the raw three-bit count, 0-7, even when skinning is off.
  w.define("BONE_INFLUENCE", field(sf::kBoneInfluence));
  flagLine(sf::kHalftone, "HALFTONE");
  flagLine(sf::kUseTex[0], "USE_TEX0");
  flagLine(sf::kUseTex[1], "USE_TEX1");
  flagLine(sf::kUseTex[2], "USE_TEX2");
  flagLine(sf::kUseWPos, "USE_WPOS");
  flagLine(sf::kUseLVPos, "USE_LVPOS");
  flagLine(sf::kUseCoverUV, "USE_COUV");
  flagLine(sf::kUseNormal, "USE_NOM");
  flagLine(sf::kUseTangent, "USE_TAN");
  flagLine(sf::kUseBinormal, "USE_BIN");
  flagLine(sf::kUseScreenPos, "USE_SPOS");
  flagLine(sf::kUseView, "USE_VIEW");
  flagLine(sf::kUseView2, "USE_VIEW2");
  flagLine(sf::kUseShadow, "USE_SHDW");
  flagLine(sf::kUseFog, "USE_FOG");
  w.define("LIGHT_CALC", field(sf::kLightCalc));
  flagLine(sf::kEnvSphere, "ENV_SPHERE");
  flagLine(sf::kGlowA, "GLOW_A");
  flagLine(sf::kGlowASub, "GLOW_A_SUB");
  flagLine(sf::kGlowAMap, "GLOW_A_MAP");
  flagLine(sf::kGlowB, "GLOW_B");
  flagLine(sf::kGlowBSub, "GLOW_B_SUB");
  flagLine(sf::kGlowBMap, "GLOW_B_MAP");
  flagLine(sf::kGlowOffset, "GLOW_OFFSET");
  flagLine(sf::kViewOffset, "VIEW_OFFSET");
  flagLine(sf::kSpecularContribution, "SPECCONTRIB");
  flagLine(sf::kReflectionAlpha, "REFLECTION_ALPHA");
  flagLine(sf::kFrontFaceCulling, "FRONT_FACE_CULLING");

  // Varyings: numbered semantics for the effect file, bare names for GLSL.
  const bool maya = target == "MAYA";
  uint32_t varying = 0;
  for (const NamedField& v : kVaryings) {
    if (!flag(v.field)) continue;
    w.text("#define TEXCOORD_");
    w.text(v.name);
    if (maya) {
      w.text(" :TEXCOORD");
      w.number(varying++);
      w.text(",\n");
    } else {
      w.text(" ;\n");
    }
  }

  // UV routing: the set each texture (or its RGB or alpha half) reads.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    const struct {
      ShaderField field;
      const char* suffix;
    } routes[] = {{sf::kMapUV[t], "_UV"}, {sf::kMapRgbUV[t], "C_UV"}, {sf::kMapAlphaUV[t], "A_UV"}};
    for (const auto& route : routes) {
      const uint32_t set = field(route.field);
      if (set == sf::kNoUVSet) continue;
      w.text("#define ");
      w.text(kUVRouteNames[t]);
      w.text(route.suffix);
      w.text(" vTexcoord");
      w.number(set);
      w.text(".xy\n");
    }
  }

  if (flag(sf::kDiscardColorMapRGB)) w.text("#define DISCARD_COLOR_MAP_RGB;\n");

  // Units are numbered consecutively over the enabled entries of kTextureUnits, in table order.
  // For example, with the colour sampler and GlowA map on, they get TEXUNIT0 and TEXUNIT1. The
  // cover sampler is not in this table and gets no unit.
  uint32_t unit = 0;
  for (const NamedField& u : kTextureUnits) {
    if (!flag(u.field)) continue;
    w.text("#define ");
    w.text(u.name);
    w.text(" TEXUNIT");
    w.number(unit++);
    w.text("\n");
  }

  // Only the value 3 selects three-component normals. Any other value, including the 0 seen before
  // UpdateDerivedFields, gives four components.
  if (field(sf::kNormalComponents) == 3) {
    w.define("NOM_VEC FLOAT3");
    w.define("nom_vec float3");
  } else {
    w.define("NOM_VEC FLOAT4");
    w.define("nom_vec float4");
  }
  // Only the value 2 gives a two-component first UV; every other value gives three.
  if (field(sf::kTex0Components) == 2) {
    w.define("TEX0_VEC FLOAT2");
    w.define("tex0_vec float2");
  } else {
    w.define("TEX0_VEC FLOAT3");
    w.define("tex0_vec float3");
  }
  // Location 0 writes nothing, so the program keeps its own fog varying. Locations 1 and 2 alias
  // it onto an existing varying's spare component.
  if (field(sf::kFogFactorLocation) == 1) w.define("vFogFactor vNormal.w");
  if (field(sf::kFogFactorLocation) == 2) w.define("vFogFactor vTexcoord0.z");

  // The slot number is fixed by position in kSamplerSlots, while the t/s index counts only enabled
  // slots. For example, with only the colour sampler and receive-shadow on, it writes _T0 t0/_S0
  // s0 and _T8 t1/_S8 s1.
  uint32_t slot_counter = 0;
  for (uint32_t slot = 0; slot < std::size(kSamplerSlots); ++slot) {
    if (!flag(kSamplerSlots[slot])) continue;
    w.text("#define _T");
    w.number(slot);
    w.text(" t");
    w.number(slot_counter);
    w.text("\n#define _S");
    w.number(slot);
    w.text(" s");
    w.number(slot_counter);
    w.text("\n");
    ++slot_counter;
  }
}

}  // namespace tarvi
