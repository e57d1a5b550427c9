// The descriptor's fields and the "#define" lines they write, in the order the define block writes them.
// One table for the define writer (shader_defines.cpp), the key-field overlap check
// (tarviShaderDescriptor.cpp) and the tests' compile matrix; nothing else reads it.
//
// Every key field (words 0-5) appears in exactly one row, as the row's field or as its value field; a key
// field that writes no line in this block has a NoLine row. Derived fields appear only where they write a
// named line: the varyings, UV routes, texture units, vector widths and sampler slots are numbered lists of
// their own in shader_defines.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi::detail {

enum class DefineForm : uint8_t {
  kFlag,           // "#define NAME" when the field is non-zero
  kNumber,         // "#define NAME n" always
  kNumberIfSet,    // "#define NAME n" when n is not 0
  kFlagAndNumber,  // when the field is non-zero: "#define NAME", then "#define VALUE_NAME n" of value_field
  kTrueFalse,      // "#define NAME true" or "#define NAME false"
  kAlways,         // "#define NAME" whatever the descriptor (no field)
  kWrapS,          // sampler NAME's S axis: "#define NAME_SAMPLER_WrapS Repeat|Clamp|Mirror" and its
                   // AddressU line; code 3 writes nothing
  kWrapT,          // the same for the T axis (WrapT, AddressV)
  kNoLine,         // a key field that writes no line in this block
};

inline constexpr ShaderField kNoField{0, 0, 0};

struct FieldDefine {
  DefineForm form;
  ShaderField field;        // kNoField for kAlways
  const char* name;         // null for kNoLine
  ShaderField value_field;  // kFlagAndNumber: the number's field (may be field itself)
  const char* value_name;   // kFlagAndNumber: the number's define
  ShaderField only_with;    // when not kNoField: the row writes only if this field is non-zero too
};

constexpr bool SameField(ShaderField a, ShaderField b) {
  return a.word == b.word && a.shift == b.shift && a.width == b.width;
}
constexpr bool IsKeyField(ShaderField f) {
  return f.width != 0 && f.word < tarviShaderDescriptor::kKeyWords;
}

namespace field_define_rows {
namespace sf = shader_field;
constexpr FieldDefine Flag(ShaderField f, const char* name) {
  return {DefineForm::kFlag, f, name, kNoField, nullptr, kNoField};
}
constexpr FieldDefine Number(ShaderField f, const char* name) {
  return {DefineForm::kNumber, f, name, kNoField, nullptr, kNoField};
}
constexpr FieldDefine NumberIfSet(ShaderField f, const char* name) {
  return {DefineForm::kNumberIfSet, f, name, kNoField, nullptr, kNoField};
}
constexpr FieldDefine FlagAndNumber(ShaderField f, const char* name, ShaderField value,
                                    const char* value_name, ShaderField only_with = kNoField) {
  return {DefineForm::kFlagAndNumber, f, name, value, value_name, only_with};
}
constexpr FieldDefine TrueFalse(ShaderField f, const char* name) {
  return {DefineForm::kTrueFalse, f, name, kNoField, nullptr, kNoField};
}
constexpr FieldDefine Always(const char* name) {
  return {DefineForm::kAlways, kNoField, name, kNoField, nullptr, kNoField};
}
constexpr FieldDefine WrapS(ShaderField f, const char* sampler) {
  return {DefineForm::kWrapS, f, sampler, kNoField, nullptr, kNoField};
}
constexpr FieldDefine WrapT(ShaderField f, const char* sampler) {
  return {DefineForm::kWrapT, f, sampler, kNoField, nullptr, kNoField};
}
constexpr FieldDefine NoLine(ShaderField f) {
  return {DefineForm::kNoLine, f, nullptr, kNoField, nullptr, kNoField};
}

// One row a line, in writing order.
// clang-format off
inline constexpr FieldDefine kRows[] = {
    Number(sf::kNumDirLamp, "NUM_DIR_LAMP"),
    Number(sf::kNumPointLamp, "NUM_POINT_LAMP"),
    Number(sf::kNumSpotLamp, "NUM_SPOT_LAMP"),
    Flag(sf::kNoLight, "NOLIGHT"),
    Flag(sf::kClutLight, "CLUT_LIGHT_ENABLE"),
    Flag(sf::kSpecular, "SPECULAR_ENABLE"),
    FlagAndNumber(sf::kSpecularMapChannel, "SPECULAR_MAP_ENABLE",
                  sf::kSpecularMapChannel, "SPECULAR_MAP_CHANNEL"),
    FlagAndNumber(sf::kAmbientOcclusionChannel, "AMBIENT_OCCLUSION_ENABLE",
                  sf::kAmbientOcclusionChannel, "AMBIENT_OCCLUSION_CHANNEL"),
    Flag(sf::kVertexColor, "VERTEX_DIFFUSE_COLOR_ENABLE"),
    Flag(sf::kVertexAlpha, "VERTEX_ALPHA_ENABLE"),
    Flag(sf::kVertexColorInput, "VERTEX_COLOR_ENABLE"),
    Flag(sf::kVertexPaint, "VERTEX_PAINT_ENABLE"),
    Flag(sf::kFatPaint, "FAT_PAINT"),
    Flag(sf::kColorTexture, "COLOR_MAP_ENABLE"),
    Flag(sf::kNormalTexture, "NORMAL_MAP_ENABLE"),
    Flag(sf::kLightTexture, "LIGHT_MAP_ENABLE"),
    FlagAndNumber(sf::kCoverMap, "COVER_MAP_ENABLE", sf::kCoverMapSpace, "COVER_MAP_SPACE"),
    Flag(sf::kOverlayColorTexture, "OVERLAY_COLOR_MAP_ENABLE"),
    Flag(sf::kOverlayColorAdd, "OVERLAY_COLOR_MAP_ADD"),
    Flag(sf::kOverlayNormalTexture, "OVERLAY_NORMAL_MAP_ENABLE"),
    Flag(sf::kOverlayVertexAlpha, "OVERLAY_VERTEX_ALPHA_ENABLE"),
    FlagAndNumber(sf::kOverlaySpecularMap, "OVERLAY_SPECULAR_MAP_ENABLE",
                  sf::kOverlaySpecularChannel, "OVERLAY_SPECULAR_MAP_CHANNEL"),
    NumberIfSet(sf::kOverlayTransparentChannel, "OVERLAY_TRANSPARENT_MAP_CHANNEL"),
    Flag(sf::kOverlayStrength, "OVERLAY_STRENGTH_ENABLE"),
    Flag(sf::kReflection, "REFLECTION_ENABLE"),
    Flag(sf::kFresnel, "FRESNEL_ENABLE"),
    Flag(sf::kVelvet, "VELVET_ENABLE"),
    Number(sf::kAmbientType, "AMBIENT_TYPE"),
    Flag(sf::kAlphaBlending, "ALPHA_BLENDING_ENABLE"),
    Number(sf::kTransparentChannel, "TRANSPARENT_MAP_CHANNEL"),
    Number(sf::kDiffuseStrMapChannel, "DIFFUSE_STR_MAP_CHANNEL"),
    Flag(sf::kMakeShadowShader, "MAKE_SHADOW_SHADER"),
    Flag(sf::kReceiveShadow, "RECEIVE_SHADOW_ENABLE"),
    Flag(sf::kSkinning, "SKINNING_ENABLE"),
    Flag(sf::kClutSampler, "CLUT_MAP_ENABLE"),
    Flag(sf::kPointParticle, "POINT_PARTICLE_SHADER"),
    Flag(sf::kDoubleSide, "DOUBLE_SIDE"),
    TrueFalse(sf::kZTest, "Z_ENABLE"),
    TrueFalse(sf::kZWrite, "Z_WRITE_ENABLE"),
    Flag(sf::kAlphaTest, "ALPHA_TEST_ENABLE"),
    Flag(sf::kPointSampling, "POINT_SAMPLING"),
    Flag(sf::kUVScroll[0], "SCROLL_SET0"),
    Flag(sf::kUVScroll[1], "SCROLL_SET1"),
    Flag(sf::kUVScroll[2], "SCROLL_SET2"),
    Flag(sf::kTime, "TIME_ENABLE"),
    Flag(sf::kUVOffset[0], "OFFSET_SET0"),
    Flag(sf::kUVOffset[1], "OFFSET_SET1"),
    Flag(sf::kUVOffset[2], "OFFSET_SET2"),
    Flag(sf::kUVRotation[0], "ROTATION_SET0"),
    Flag(sf::kUVRotation[1], "ROTATION_SET1"),
    Flag(sf::kUVRotation[2], "ROTATION_SET2"),
    Flag(sf::kUVScale[0], "SCALE_SET0"),
    Flag(sf::kUVScale[1], "SCALE_SET1"),
    Flag(sf::kUVScale[2], "SCALE_SET2"),
    Flag(sf::kDistortion, "DISTORTION"),
    Flag(sf::kBillboard, "BILLBOARD"),
    Flag(sf::kYLock, "YLOCK"),
    Flag(sf::kFog, "FOG"),
    Flag(sf::kHeightFog, "HEIGHT_FOG"),
    FlagAndNumber(sf::kFogMap, "FOG_MAP", sf::kFogMapChannel, "FOG_MAP_CHANNEL", sf::kHeightFog),
    Flag(sf::kViewInverseMatrix, "VIEW_INVERSE_MATRIX"),
    Flag(sf::kViewMatrix, "VIEW_MATRIX"),
    Flag(sf::kGlassMap, "GLASS_MAP_ENABLE"),
    FlagAndNumber(sf::kAlphaBlendState, "ALPHA_BLEND_STATE_ENABLE", sf::kAlphaBlendOp, "ALPHA_BLEND_OP"),
    Flag(sf::kParallaxMap, "PARALLAX_MAP_ENABLE"),
    NumberIfSet(sf::kHeightMapChannel, "HEIGHT_MAP_CHANNEL"),
    Flag(sf::kOverlayParallaxMap, "OL_PARALLAX_MAP_ENABLE"),
    NumberIfSet(sf::kOverlayHeightMapChannel, "OL_HEIGHT_MAP_CHANNEL"),
    Flag(sf::kLocalSpaceView, "LOCAL_SPACE_VIEW"),
    Flag(sf::kColorSampler, "COLOR_SAMPLER_ENABLE"),
    Flag(sf::kNormalSampler, "NORMAL_SAMPLER_ENABLE"),
    Flag(sf::kLightSampler, "LIGHT_SAMPLER_ENABLE"),
    Flag(sf::kCoverSampler, "COVER_SAMPLER_ENABLE"),
    Flag(sf::kOverlayColorSampler, "OVERLAY_COLOR_SAMPLER_ENABLE"),
    Flag(sf::kOverlayNormalSampler, "OVERLAY_NORMAL_SAMPLER_ENABLE"),
    Flag(sf::kColorMask, "COLOR_MASK_ENABLE"),
    Flag(sf::kStencil, "STENCIL_ENABLE"),
    Flag(sf::kSaturation, "SATURATION"),
    Flag(sf::kSepia, "SEPIA"),
    Flag(sf::kFat, "FAT"),
    Flag(sf::kOpaquePath, "OPAQUE_PATH"),
    Flag(sf::kCalcBinormal, "CALC_BINORMAL"),
    Flag(sf::kProjectionMapping[0], "PROJ_MAP0"),
    Flag(sf::kProjectionMapping[1], "PROJ_MAP1"),
    Flag(sf::kProjectionMapping[2], "PROJ_MAP2"),
    Flag(sf::kZBias, "ZBIAS"),
    Flag(sf::kDistortionFromOverlay, "DISTORTION_SOURCE_OVERRAY"),
    Flag(sf::kNormalDistortion, "NORMAL_DISTORTION"),
    Flag(sf::kLocalIntensity, "LOCAL_INTENSITY"),
    Flag(sf::kDiffuseStrMap, "DIFFUSE_STR_MAP_ENABLE"),
    Flag(sf::kUnifiedColor, "UNIFIED_COLOR"),
    Flag(sf::kLightViewPosition, "LIGHT_VIEW_POSITION"),
    Flag(sf::kLightViewTransform, "LIGHT_VIEW_TRANSFORM"),
    Flag(sf::kLightViewMapCode, "USE_LIGHT_VIEW_MAPCODE"),
    Flag(sf::kDiffuseColor, "DIFFUSE_COLOR_ENABLE"),
    Flag(sf::kShadowColor, "SHADOW_COLOR_ENABLE"),
    Flag(sf::kNoViewProj, "NO_VIEW_PROJ"),
    Number(sf::kDiffuseLightMapChannel, "DIFFUSE_LIGHT_MAP_CHANNEL"),
    Always("LATE_DISCARD"),
    WrapS(sf::kWrapS[kColorTex], "COLOR"),
    WrapT(sf::kWrapT[kColorTex], "COLOR"),
    WrapS(sf::kWrapS[kNormalTex], "NORMAL"),
    WrapT(sf::kWrapT[kNormalTex], "NORMAL"),
    WrapS(sf::kWrapS[kLightTex], "LIGHT"),
    WrapT(sf::kWrapT[kLightTex], "LIGHT"),
    WrapS(sf::kWrapS[kOverlayColorTex], "OVERLAY_COLOR"),
    WrapT(sf::kWrapT[kOverlayColorTex], "OVERLAY_COLOR"),
    WrapS(sf::kWrapS[kOverlayNormalTex], "OVERLAY_NORMAL"),
    WrapT(sf::kWrapT[kOverlayNormalTex], "OVERLAY_NORMAL"),
    Flag(sf::kSamplerEnable, "SAMPLER_ENABLE"),
    Number(sf::kBoneInfluence, "BONE_INFLUENCE"),
    Flag(sf::kHalftone, "HALFTONE"),
    Flag(sf::kUseTex[0], "USE_TEX0"),
    Flag(sf::kUseTex[1], "USE_TEX1"),
    Flag(sf::kUseTex[2], "USE_TEX2"),
    Flag(sf::kUseWPos, "USE_WPOS"),
    Flag(sf::kUseLVPos, "USE_LVPOS"),
    Flag(sf::kUseCoverUV, "USE_COUV"),
    Flag(sf::kUseNormal, "USE_NOM"),
    Flag(sf::kUseTangent, "USE_TAN"),
    Flag(sf::kUseBinormal, "USE_BIN"),
    Flag(sf::kUseScreenPos, "USE_SPOS"),
    Flag(sf::kUseView, "USE_VIEW"),
    Flag(sf::kUseView2, "USE_VIEW2"),
    Flag(sf::kUseShadow, "USE_SHDW"),
    Flag(sf::kUseFog, "USE_FOG"),
    Number(sf::kLightCalc, "LIGHT_CALC"),
    Flag(sf::kEnvSphere, "ENV_SPHERE"),
    Flag(sf::kGlowA, "GLOW_A"),
    Flag(sf::kGlowASub, "GLOW_A_SUB"),
    Flag(sf::kGlowAMap, "GLOW_A_MAP"),
    Flag(sf::kGlowB, "GLOW_B"),
    Flag(sf::kGlowBSub, "GLOW_B_SUB"),
    Flag(sf::kGlowBMap, "GLOW_B_MAP"),
    Flag(sf::kGlowOffset, "GLOW_OFFSET"),
    Flag(sf::kViewOffset, "VIEW_OFFSET"),
    Flag(sf::kSpecularContribution, "SPECCONTRIB"),
    Flag(sf::kReflectionAlpha, "REFLECTION_ALPHA"),
    Flag(sf::kFrontFaceCulling, "FRONT_FACE_CULLING"),
    // Key fields that write no line in this block: read through the derived words or by the renderer.
    NoLine(sf::kTextureUVCode[kColorTex]),
    NoLine(sf::kTextureUVCode[kNormalTex]),
    NoLine(sf::kTextureUVCode[kLightTex]),
    NoLine(sf::kTextureUVCode[kOverlayColorTex]),
    NoLine(sf::kTextureUVCode[kOverlayNormalTex]),
    NoLine(sf::kAlphaMapChannel),
    NoLine(sf::kMakeShadow),
    NoLine(sf::kDepthShadow),
    NoLine(sf::kScissorTest),
    NoLine(sf::kDiscardColorMapRGB),  // its line follows the UV routes, in shader_defines.cpp
};
// clang-format on

}  // namespace field_define_rows

// The rows in writing order.
inline constexpr auto& kFieldDefines = field_define_rows::kRows;

// The number of distinct key fields the rows name (fields and value fields).
constexpr size_t CountKeyFields() {
  size_t n = 0;
  for (const FieldDefine& row : kFieldDefines) {
    n += IsKeyField(row.field);
    n += IsKeyField(row.value_field) && !SameField(row.value_field, row.field);
  }
  return n;
}

}  // namespace tarvi::detail
