// The shader library's fragment-stage uniforms.
#include "trvcore/shader/shader_library.h"

namespace tarvi::shader_library {

// Fragment-stage declarations in one text that serves both the engine's GLSL (TARGET) and the
// tool's effect form. Under TARGET each lamp value is one uniform that is already packed.
// Otherwise the tool's separate fields are declared, and the lamp accessor macros rebuild the
// packed form, so both forms expose the same accessor names. For example, a spot lamp with Angle
// 45 gives w = cos(radians(45) * 0.5) = cos(22.5°) ≈ 0.924. NUM_DIR_LAMP declares up to three
// directional lamps, and NUM_POINT_LAMP and NUM_SPOT_LAMP up to seven each, suffixed 01 to 07.
// MipBias is a uniform only under SAMPLER_ENABLE; otherwise it is the constant 0.0.
const std::string_view kFragmentDeclarations = R"glsl(//#ifdef FP
// ---- Fragment-stage uniforms --------------------------------------------------------------------------
#if defined(ES2) || defined(ES3)
precision mediump float;
#endif
// Texture fetches add MipBias; without any material sampler there is no bias to feed.
#if !defined(SAMPLER_ENABLE)
#define MipBias 0.0
#endif

#if defined(TARGET)
// Lamp values as the engine feeds them: intensities folded into the colours, a point or spot lamp's range
// in the w of its position, a spot lamp's cone limit in the w of its direction.
#define DIR_LAMP_COLOR(n) DirLamp##n##Color
#define DIR_LAMP_DIR(n) DirLamp##n##Dir
#define POINT_LAMP_POS(n) PointLamp##n##Pos
#define POINT_LAMP_COLOR(n) PointLamp##n##Color
#define SPOT_LAMP_POS(n) SpotLamp##n##Pos
#define SPOT_LAMP_DIR(n) SpotLamp##n##Dir
#define SPOT_LAMP_COLOR(n) SpotLamp##n##Color
#define DIR_LAMP(n) uniform FLOAT4 DirLamp##n##Color; uniform FLOAT3 DirLamp##n##Dir;
#define POINT_LAMP(n) uniform FLOAT4 PointLamp##n##Pos; uniform FLOAT4 PointLamp##n##Color;
#define SPOT_LAMP(n) uniform FLOAT4 SpotLamp##n##Pos; uniform FLOAT4 SpotLamp##n##Dir; uniform FLOAT4 SpotLamp##n##Color;
#define TEXTURE(name, sampler, unit, slot) uniform sampler2D sampler;
#else
// The tool's lamps: colour and intensity, position and range, direction and cone angle (degrees).
#define DIR_LAMP_COLOR(n) (DirLamp##n##Color * DirLamp##n##Intensity)
#define DIR_LAMP_DIR(n) DirLamp##n##Dir
#define POINT_LAMP_POS(n) float4(PointLamp##n##Pos, PointLamp##n##Range)
#define POINT_LAMP_COLOR(n) (PointLamp##n##Color * PointLamp##n##Intensity)
#define SPOT_LAMP_POS(n) float4(SpotLamp##n##Pos, SpotLamp##n##Range)
#define SPOT_LAMP_DIR(n) float4(SpotLamp##n##Dir, cos(radians(SpotLamp##n##Angle) * 0.5))
#define SPOT_LAMP_COLOR(n) (SpotLamp##n##Color * SpotLamp##n##Intensity)
#define DIR_LAMP(n) float4 DirLamp##n##Color : LIGHTCOLOR = {1.0, 1.0, 1.0, 1.0}; \
  float DirLamp##n##Intensity = 1.0; float3 DirLamp##n##Dir : Direction = {0.0, 1.0, 0.0};
#define POINT_LAMP(n) float3 PointLamp##n##Pos : Position = {0.0, 0.0, 0.0}; float PointLamp##n##Range = 10.0; \
  float4 PointLamp##n##Color : LIGHTCOLOR = {1.0, 1.0, 1.0, 1.0}; float PointLamp##n##Intensity = 1.0;
#define SPOT_LAMP(n) float3 SpotLamp##n##Pos : Position = {0.0, 0.0, 0.0}; float SpotLamp##n##Range = 10.0; \
  float3 SpotLamp##n##Dir : Direction = {0.0, -1.0, 0.0}; float SpotLamp##n##Angle = 45.0; \
  float4 SpotLamp##n##Color : LIGHTCOLOR = {1.0, 1.0, 1.0, 1.0}; float SpotLamp##n##Intensity = 1.0;
#if defined(DIRECT3D_VERSION)
#define TEXTURE(name, sampler, unit, slot) texture name < string ResourceName = ""; >; \
  sampler2D sampler : register(slot) = sampler_state { Texture = <name>; MinFilter = Linear; \
  MagFilter = Linear; MipFilter = Linear; };
#else
#define TEXTURE(name, sampler, unit, slot) texture name < string ResourceName = ""; >; \
  sampler2D sampler : unit = sampler_state { Texture = <name>; MinFilter = LinearMipMapLinear; \
  MagFilter = Linear; };
#endif
#endif

#if defined(ALPHA_TEST_ENABLE)
uniform FLOAT AlphaRef;
#endif
#if defined(LOCAL_INTENSITY)
uniform FLOAT LocalIntensity;
#endif

#if NUM_DIR_LAMP >= 1
DIR_LAMP(01)
#endif
#if NUM_DIR_LAMP >= 2
DIR_LAMP(02)
#endif
#if NUM_DIR_LAMP >= 3
DIR_LAMP(03)
#endif
#if NUM_POINT_LAMP >= 1
POINT_LAMP(01)
#endif
#if NUM_POINT_LAMP >= 2
POINT_LAMP(02)
#endif
#if NUM_POINT_LAMP >= 3
POINT_LAMP(03)
#endif
#if NUM_POINT_LAMP >= 4
POINT_LAMP(04)
#endif
#if NUM_POINT_LAMP >= 5
POINT_LAMP(05)
#endif
#if NUM_POINT_LAMP >= 6
POINT_LAMP(06)
#endif
#if NUM_POINT_LAMP >= 7
POINT_LAMP(07)
#endif
#if NUM_SPOT_LAMP >= 1
SPOT_LAMP(01)
#endif
#if NUM_SPOT_LAMP >= 2
SPOT_LAMP(02)
#endif
#if NUM_SPOT_LAMP >= 3
SPOT_LAMP(03)
#endif
#if NUM_SPOT_LAMP >= 4
SPOT_LAMP(04)
#endif
#if NUM_SPOT_LAMP >= 5
SPOT_LAMP(05)
#endif
#if NUM_SPOT_LAMP >= 6
SPOT_LAMP(06)
#endif
#if NUM_SPOT_LAMP >= 7
SPOT_LAMP(07)
#endif

#if AMBIENT_TYPE > 0
#if defined(TARGET)
uniform FLOAT3 AmbientColor;
#else
float3 AmbientColor : Ambient < string UIWidget = "Color"; > = {0.2, 0.2, 0.2};
float AmbientIntensity = 1.0;
#define AmbientColor (AmbientColor * AmbientIntensity)
#endif
#endif
#if AMBIENT_TYPE == AMBIENT_Hemisphere
uniform FLOAT3 GroundColor;
uniform FLOAT3 SkyDir;
#endif

#if defined(COLOR_SAMPLER_ENABLE)
#if defined(TARGET)
uniform sampler2D ColorSampler;
#else
texture ColorTexture < string ResourceName = ""; string UIName = "Color map"; >;
sampler2D ColorSampler = sampler_state {
  Texture = <ColorTexture>;
#if defined(POINT_SAMPLING)
  MinFilter = NearestMipMapNearest;
  MagFilter = Nearest;
#else
  MinFilter = LinearMipMapLinear;
  MagFilter = Linear;
#endif
#if defined(DIRECT3D_VERSION)
#if defined(COLOR_SAMPLER_AddressU)
  AddressU = COLOR_SAMPLER_AddressU;
#endif
#if defined(COLOR_SAMPLER_AddressV)
  AddressV = COLOR_SAMPLER_AddressV;
#endif
#else
#if defined(COLOR_SAMPLER_WrapS)
  WrapS = COLOR_SAMPLER_WrapS;
#endif
#if defined(COLOR_SAMPLER_WrapT)
  WrapT = COLOR_SAMPLER_WrapT;
#endif
#endif
};
#endif
#endif
#if defined(DIFFUSE_COLOR_ENABLE)
uniform mediump FLOAT4 DiffuseColor;
#endif
#if defined(NORMAL_SAMPLER_ENABLE)
TEXTURE(NormalTexture, NormalSampler, NORMAL_TEXUNIT, _S1)
#endif
#if defined(NORMAL_MAP_ENABLE)
uniform FLOAT Bumpiness;
#endif
#if defined(SPECULAR_ENABLE) && !defined(SPECULAR_MAP_ENABLE)
uniform mediump FLOAT SpecularStrength;
#endif
#if defined(SPECULAR_ENABLE) && !defined(CLUT_LIGHT_ENABLE)
uniform mediump FLOAT SpecularPower;
#endif
#if defined(REFLECTION_ENABLE)
#if defined(ENV_SPHERE)
TEXTURE(EnvsTexture, EnvsSampler, ENV_TEXUNIT, _S2)
#else
#if defined(TARGET)
uniform samplerCUBE EnvSampler;
#else
texture EnvTexture < string ResourceName = ""; string ResourceType = "Cube"; >;
samplerCUBE EnvSampler = sampler_state { Texture = <EnvTexture>; };
#endif
#endif
uniform FLOAT ReflectionStrength;
#if defined(FRESNEL_ENABLE)
uniform FLOAT FresnelMin;
uniform FLOAT FresnelExp;
#endif
#endif
#if defined(VELVET_ENABLE)
uniform FLOAT3 SurfaceColor;
uniform FLOAT3 FuzzySpecColor;
uniform FLOAT3 SubColor;
uniform FLOAT RollOff;
uniform FLOAT VelvetStrength;
#endif
#if defined(LIGHT_SAMPLER_ENABLE)
TEXTURE(LightTexture, LightSampler, LIGHT_TEXUNIT, _S3)
#endif
#if defined(LIGHT_MAP_ENABLE)
uniform FLOAT LightMapPower;
uniform FLOAT LightMapStrength;
#endif
#if defined(OVERLAY_COLOR_SAMPLER_ENABLE)
TEXTURE(OverlayColorTexture, OverlayColorSampler, OLCOLOR_TEXUNIT, _S4)
#endif
#if defined(OVERLAY_NORMAL_SAMPLER_ENABLE)
TEXTURE(OverlayNormalTexture, OverlayNormalSampler, OLNORMAL_TEXUNIT, _S5)
#endif
#if defined(OVERLAY_NORMAL_MAP_ENABLE)
uniform FLOAT OverlayBumpiness;
#endif
#if defined(OVERLAY_STRENGTH_ENABLE)
uniform FLOAT OverlayStrength;
#endif
#if defined(CLUT_MAP_ENABLE)
TEXTURE(CLUTTexture, CLUTSampler, CLUT_TEXUNIT, _S6)
#endif
#if defined(GLASS_MAP_ENABLE)
TEXTURE(BackBufferTexture, BackBufferSampler, BACK_TEXUNIT, _S7)
uniform FLOAT GlassStrength;
uniform FLOAT Curvature;
#endif
#if defined(PARALLAX_MAP_ENABLE)
uniform FLOAT ParallaxBiasX;
uniform FLOAT ParallaxBiasY;
#endif
#if defined(OL_PARALLAX_MAP_ENABLE)
uniform FLOAT OlParallaxBiasX;
uniform FLOAT OlParallaxBiasY;
#endif
#if defined(DISTORTION) || defined(NORMAL_DISTORTION)
uniform FLOAT DistortionStrength;
#endif
#if defined(FOG)
uniform FLOAT3 FogColor;
#endif
#if defined(RECEIVE_SHADOW_ENABLE)
TEXTURE(ShadowTexture, ShadowSampler, SHADOW_TEXUNIT, _S8)
uniform FLOAT ShadowBias;
#endif
#if defined(SHADOW_COLOR_ENABLE)
uniform FLOAT4 ShadowColor;
#endif
#if defined(COVER_SAMPLER_ENABLE)
#if defined(TARGET)
uniform sampler2D CoverSampler;
#else
texture CoverTexture < string ResourceName = ""; >;
sampler2D CoverSampler = sampler_state { Texture = <CoverTexture>; };
#endif
uniform FLOAT CoverAddition;
#endif
#if defined(SAMPLER_ENABLE)
uniform FLOAT MipBias;
#endif
#if defined(SEPIA)
uniform FLOAT SepiaStrength;
#endif
#if defined(SATURATION)
uniform FLOAT Saturation;
#endif
#if defined(GLOW_A)
#if defined(GLOW_A_MAP)
TEXTURE(GlowACLUTTexture, GlowACLUTSampler, GLOWA_TEXUNIT, _S10)
#else
uniform FLOAT3 InnerGrowAColor;
// x power, y strength, z the limit below which there is no glow.
uniform mediump FLOAT3 InnerGrowAValue;
#endif
#if defined(GLOW_B)
#if defined(GLOW_B_MAP)
TEXTURE(GlowBCLUTTexture, GlowBCLUTSampler, GLOWB_TEXUNIT, _S11)
#else
uniform FLOAT3 InnerGrowBColor;
uniform mediump FLOAT3 InnerGrowBValue;
#endif
#endif
#endif
)glsl";

}  // namespace tarvi::shader_library
