// The shader library's fragment program: the varyings as inputs and the fragment main function.
#include "trvcore/shader/shader_library.h"

namespace tarvi::shader_library {

// Shades one fragment in thirteen numbered steps, in main under TARGET and otherwise in
// FragmentMain, whose parameters are then the varyings with their semantics plus oColor. Fetch
// macros read a map from one UV set, or its colour and alpha from two, and maps left unsampled
// keep neutral white or flat-normal values, so CHANNEL yields a defined value for every code. The
// overlay normal is fetched first because NORMAL_DISTORTION offsets the normal fetch by it. Lamps
// sum into diffuse and specular, which are then merged with ambient, occlusion and the base colour
// as LIGHT_CALC picks; a point lamp of range 10 at distance 4 keeps 0.6 of its colour.
const std::string_view kFragmentProgram = R"glsl(//#ifdef FP
// ---- Fragment program ---------------------------------------------------------------------------------

// Texture fetches through the UV routing: one fetch when a map's colour and alpha share a set, otherwise
// the colour from one set and the alpha from another. o offsets the coordinates.
#if defined(DISCARD_COLOR_MAP_RGB)
#define COLOR_FETCH(o) FLOAT4(1.0, 1.0, 1.0, tex2D(ColorSampler, CMAPA_UV + (o)).r)
#elif defined(CMAP_UV)
#define COLOR_FETCH(o) tex2D(ColorSampler, CMAP_UV + (o))
#define COLOR_ALPHA_UV CMAP_UV
#else
#define COLOR_FETCH(o) FLOAT4(tex2D(ColorSampler, CMAPC_UV + (o)).rgb, tex2D(ColorSampler, CMAPA_UV + (o)).a)
#endif
#if defined(CMAPA_UV)
#define COLOR_ALPHA_UV CMAPA_UV
#endif
#if defined(NMAP_UV)
#define NORMAL_FETCH(o) tex2D(NormalSampler, NMAP_UV + (o))
#define NORMAL_ALPHA_UV NMAP_UV
#else
#define NORMAL_FETCH(o) FLOAT4(tex2D(NormalSampler, NMAPC_UV + (o)).rgb, tex2D(NormalSampler, NMAPA_UV + (o)).a)
#define NORMAL_ALPHA_UV NMAPA_UV
#endif
#if defined(LMAP_UV)
#define LIGHT_FETCH() tex2D(LightSampler, LMAP_UV)
#else
#define LIGHT_FETCH() FLOAT4(tex2D(LightSampler, LMAPC_UV).rgb, tex2D(LightSampler, LMAPA_UV).a)
#endif
#if defined(OCMAP_UV)
#define OLCOLOR_FETCH(o) tex2D(OverlayColorSampler, OCMAP_UV + (o))
#define OLCOLOR_ALPHA_UV OCMAP_UV
#else
#define OLCOLOR_FETCH(o) \
  FLOAT4(tex2D(OverlayColorSampler, OCMAPC_UV + (o)).rgb, tex2D(OverlayColorSampler, OCMAPA_UV + (o)).a)
#define OLCOLOR_ALPHA_UV OCMAPA_UV
#endif
#if defined(ONMAP_UV)
#define OLNORMAL_FETCH(o) tex2D(OverlayNormalSampler, ONMAP_UV + (o))
#define OLNORMAL_ALPHA_UV ONMAP_UV
#else
#define OLNORMAL_FETCH(o) \
  FLOAT4(tex2D(OverlayNormalSampler, ONMAPC_UV + (o)).rgb, tex2D(OverlayNormalSampler, ONMAPA_UV + (o)).a)
#define OLNORMAL_ALPHA_UV ONMAPA_UV
#endif

// The value of a texture channel (the descriptor's channel codes). A map that is not sampled reads as
// its neutral value (white, or a flat normal), so every channel code gives a defined value.
FLOAT MapChannel(int channel, FLOAT fallback, FLOAT4 colorTex, FLOAT4 normalTex, FLOAT4 lightTex,
                 FLOAT4 vertexColor, FLOAT4 olColorTex, FLOAT4 olNormalTex)
{
  if (channel == DiffuseMapAlphaChannel) return colorTex.a;
  if (channel == DiffuseMapRedChannel) return colorTex.r;
  if (channel == NormalMapAlphaChannel) return normalTex.a;
  if (channel == NormalMapRedChannel) return normalTex.r;
  if (channel == LightMapAlphaChannel) return lightTex.a;
  if (channel == LightMapRedChannel) return lightTex.r;
  if (channel == VertexColorRedChanel) return vertexColor.r;
  if (channel == VertexColorAlphaChanel) return vertexColor.a;
  if (channel == OverlayDiffuseMapAlphaChannel) return olColorTex.a;
  if (channel == OverlayDiffuseMapRedChannel) return olColorTex.r;
  if (channel == OverlayNormalMapAlphaChannel) return olNormalTex.a;
  if (channel == OverlayNormalMapRedChannel) return olNormalTex.r;
  return fallback;
}
#define CHANNEL(c, fallback) MapChannel(c, fallback, colorTex, normalTex, lightTex, vertexColor, olColorTex, olNormalTex)

#if !defined(NOLIGHT)
// Adds one lamp's diffuse and specular terms. L is the unit direction to the lamp, lampColor already
// attenuated.
void AddLamp(FLOAT3 N, FLOAT3 V, FLOAT3 L, FLOAT3 lampColor, FLOAT specStrength, inout FLOAT3 diffuse,
             inout FLOAT4 specular)
{
#if defined(LOCAL_INTENSITY)
  lampColor *= LocalIntensity;
#endif
  FLOAT ldn = dot(N, L);
#if defined(CLUT_LIGHT_ENABLE)
#if defined(SPECULAR_ENABLE)
  FLOAT ndh = dot(N, normalize(V + L));
#if defined(FLIP_TEXTURE_Y)
  FLOAT clutV = (1.0 - ndh) * 0.98 + 0.01;
#else
  FLOAT clutV = ndh * 0.98 + 0.01;
#endif
#else
  FLOAT clutV = 0.5;
#endif
  FLOAT4 clut = tex2D(CLUTSampler, FLOAT2(ldn * 0.495 + 0.5, clutV));
  FLOAT3 lampDiffuse = clut.rgb * lampColor;
  diffuse += lampDiffuse;
#if defined(SPECULAR_ENABLE)
  specular.rgb += clut.a * specStrength * lampDiffuse;
#endif
#else
  ldn = max(ldn, 0.0);
  FLOAT3 lampDiffuse = ldn * lampColor;
  diffuse += lampDiffuse;
#if defined(SPECULAR_ENABLE)
  FLOAT d = dot(N, normalize(V + L));
  FLOAT pw = max(d / (SpecularPower * (1.0 - d) + d), 0.0);
  specular.rgb += step(0.0, ldn) * pw * specStrength * lampDiffuse;
#endif
#endif
#if defined(VELVET_ENABLE)
  // Velvet: a lit surface colour, a sub-surface colour that wraps past the terminator and a fuzzy rim.
  FLOAT ndl = dot(N, L);
  FLOAT subLambert = smoothstep(-RollOff, 1.0, ndl) - smoothstep(0.0, 1.0, ndl);
  FLOAT3 velvetDiffuse = SurfaceColor * max(ndl, 0.0) + SubColor * max(subLambert, 0.0);
  FLOAT3 velvetFuzz = FuzzySpecColor * (1.0 - abs(dot(N, V))) * max(ndl, 0.0);
  diffuse += velvetDiffuse * lampColor * VelvetStrength;
  specular.rgb += velvetFuzz * lampColor * VelvetStrength;
#endif
}

// A point lamp: range in the w of its position, linear fall-off to zero at the range.
void AddPointLamp(FLOAT4 lampPos, FLOAT4 lampColor, FLOAT3 N, FLOAT3 V, FLOAT3 P, FLOAT specStrength,
                  inout FLOAT3 diffuse, inout FLOAT4 specular)
{
  FLOAT3 toLamp = lampPos.xyz - P;
  FLOAT dist = length(toLamp);
  FLOAT3 L = toLamp / max(dist, 0.0001);
  FLOAT atten = max(lampPos.w - dist, 0.0) / lampPos.w;
  AddLamp(N, V, L, lampColor.rgb * atten, specStrength, diffuse, specular);
}

// A spot lamp: the point lamp's fall-off, then the cone (its limit in the w of the direction).
void AddSpotLamp(FLOAT4 lampPos, FLOAT4 lampDir, FLOAT4 lampColor, FLOAT3 N, FLOAT3 V, FLOAT3 P,
                 FLOAT specStrength, inout FLOAT3 diffuse, inout FLOAT4 specular)
{
  FLOAT3 toLamp = lampPos.xyz - P;
  FLOAT dist = length(toLamp);
  FLOAT3 L = toLamp / max(dist, 0.0001);
  FLOAT atten = max(lampPos.w - dist, 0.0) / lampPos.w;
  FLOAT c = dot(-L, lampDir.xyz);
  FLOAT cone = c < lampDir.w ? 0.0 : smoothstep(lampDir.w, min(lampDir.w + 0.04, 1.0), c);
  AddLamp(N, V, L, lampColor.rgb * (atten * cone), specStrength, diffuse, specular);
}
#endif

// Varyings.
#if !defined(TARGET)
void FragmentMain(
#endif
#if defined(POINT_PARTICLE_SHADER) && defined(TARGET)
in mediump FLOAT vPointSize;
#endif
#if defined(VERTEX_PAINT_ENABLE)
in lowp FLOAT4 vColor SEM(COLOR0)
#endif
#if defined(USE_TEX0)
in mediump tex0_vec vTexcoord0 TEXCOORD_TEX0
#endif
#if defined(USE_TEX1)
in mediump FLOAT2 vTexcoord1 TEXCOORD_TEX1
#endif
#if defined(USE_TEX2)
in mediump FLOAT2 vTexcoord2 TEXCOORD_TEX2
#endif
#if defined(USE_WPOS)
in mediump FLOAT4 vWorldPosition TEXCOORD_WPOS
#endif
#if defined(USE_LVPOS)
in mediump FLOAT4 vLViewPosition TEXCOORD_LVPOS
#endif
#if defined(USE_COUV)
in mediump FLOAT2 vCoverUV TEXCOORD_COUV
#endif
#if defined(USE_NOM)
in lowp nom_vec vNormal TEXCOORD_NOM
#endif
#if defined(USE_TAN)
in lowp FLOAT3 vTangent TEXCOORD_TAN
#endif
#if defined(USE_BIN)
in lowp FLOAT3 vBinormal TEXCOORD_BIN
#endif
#if defined(USE_VIEW)
in mediump FLOAT3 vView TEXCOORD_VIEW
#endif
#if defined(USE_VIEW2)
in mediump FLOAT3 vView2 TEXCOORD_VIEW2
#endif
#if defined(USE_SPOS)
in mediump FLOAT4 vScreenPos TEXCOORD_SPOS
#endif
#if defined(USE_SHDW)
in mediump FLOAT4 vShadowMapCoord TEXCOORD_SHDW
#endif
#if defined(USE_FOG)
in mediump FLOAT vFogFactor TEXCOORD_FOG
#endif

#if defined(TARGET)
#if !defined(ES2)
out FLOAT4 oColor;
#endif
void main()
#else
out float4 oColor : COLOR)
#endif
{
#if defined(USE_NOM)
  FLOAT3 N = normalize(vNormal.xyz);
#else
  FLOAT3 N = FLOAT3(0.0, 0.0, 1.0);
#endif
#if defined(USE_VIEW)
  FLOAT3 V = normalize(vView);
#else
  FLOAT3 V = FLOAT3(0.0, 0.0, 1.0);
#endif
#if defined(VERTEX_PAINT_ENABLE)
  FLOAT4 vertexColor = vColor;
#else
  FLOAT4 vertexColor = FLOAT4(1.0, 1.0, 1.0, 1.0);
#endif
  FLOAT4 colorTex = FLOAT4(1.0, 1.0, 1.0, 1.0);
  FLOAT4 normalTex = FLOAT4(0.5, 0.5, 1.0, 1.0);
  FLOAT4 lightTex = FLOAT4(1.0, 1.0, 1.0, 1.0);
  FLOAT4 olColorTex = FLOAT4(1.0, 1.0, 1.0, 1.0);
  FLOAT4 olNormalTex = FLOAT4(0.5, 0.5, 1.0, 1.0);

  // 1. Parallax offsets from a height in a map's alpha, along the view in tangent space.
  FLOAT2 parallax = FLOAT2(0.0, 0.0);
  FLOAT2 olParallax = FLOAT2(0.0, 0.0);
#if defined(PARALLAX_MAP_ENABLE) || defined(OL_PARALLAX_MAP_ENABLE)
  FLOAT2 viewTS = FLOAT2(dot(V, normalize(vTangent)), dot(V, normalize(vBinormal)));
#endif
#if defined(PARALLAX_MAP_ENABLE)
#if HEIGHT_MAP_CHANNEL == NormalMapAlphaChannel && defined(NORMAL_SAMPLER_ENABLE)
  FLOAT height = tex2D(NormalSampler, NORMAL_ALPHA_UV).a;
#elif defined(COLOR_SAMPLER_ENABLE) && defined(COLOR_ALPHA_UV)
  FLOAT height = tex2D(ColorSampler, COLOR_ALPHA_UV).a;
#else
  FLOAT height = 0.0;
#endif
  parallax = (height * ParallaxBiasX + ParallaxBiasY) * viewTS;
#if defined(FLIP_TEXTURE_Y)
  parallax.y = 1.0 - parallax.y;
#endif
#endif
#if defined(OL_PARALLAX_MAP_ENABLE)
#if OL_HEIGHT_MAP_CHANNEL == NormalMapAlphaChannel && defined(OVERLAY_NORMAL_SAMPLER_ENABLE)
  FLOAT olHeight = tex2D(OverlayNormalSampler, OLNORMAL_ALPHA_UV).a;
#elif defined(OVERLAY_COLOR_SAMPLER_ENABLE)
  FLOAT olHeight = tex2D(OverlayColorSampler, OLCOLOR_ALPHA_UV).a;
#else
  FLOAT olHeight = 0.0;
#endif
  olParallax = (olHeight * OlParallaxBiasX + OlParallaxBiasY) * viewTS;
#if defined(FLIP_TEXTURE_Y)
  olParallax.y = 1.0 - olParallax.y;
#endif
#endif

  // 2. Texture fetches: overlay normal, normal, colour, light, overlay colour.
  FLOAT3 distortion = FLOAT3(0.0, 0.0, 0.0);
#if defined(OVERLAY_NORMAL_SAMPLER_ENABLE)
  olNormalTex = OLNORMAL_FETCH(olParallax);
#endif
  FLOAT2 normalOffset = parallax;
#if defined(NORMAL_DISTORTION)
  normalOffset += (olNormalTex.xy - 0.5) * DistortionStrength;
#endif
#if defined(NORMAL_SAMPLER_ENABLE)
  normalTex = NORMAL_FETCH(normalOffset);
#endif
#if defined(DISTORTION)
#if defined(DISTORTION_SOURCE_OVERRAY)
  distortion = (olNormalTex.rgb - 0.5) * DistortionStrength;
#else
  distortion = (normalTex.rgb - 0.5) * DistortionStrength;
#endif
#endif
#if defined(COLOR_SAMPLER_ENABLE)
  colorTex = COLOR_FETCH(parallax + distortion.xy);
#if defined(ALPHA_TEST_ENABLE) && !defined(LATE_DISCARD)
  if (colorTex.a < AlphaRef) discard;
#endif
#endif
#if defined(LIGHT_SAMPLER_ENABLE)
  lightTex = LIGHT_FETCH();
#endif
#if defined(OVERLAY_COLOR_SAMPLER_ENABLE)
  olColorTex = OLCOLOR_FETCH(olParallax);
#endif

  // 3. Overlay strength.
#if defined(OVERLAY_STRENGTH_ENABLE)
  FLOAT olStrength = OverlayStrength;
#if defined(OVERLAY_TRANSPARENT_MAP_CHANNEL)
  olStrength *= CHANNEL(OVERLAY_TRANSPARENT_MAP_CHANNEL, 1.0);
#endif
#if defined(OVERLAY_VERTEX_ALPHA_ENABLE)
  olStrength *= vertexColor.a;
#endif
#else
  FLOAT olStrength = 0.0;
#endif

  // 4. Normal, bent by the normal and overlay normal maps.
#if defined(USE_NOM) && (defined(NORMAL_MAP_ENABLE) || defined(OVERLAY_NORMAL_MAP_ENABLE))
  FLOAT3 T = normalize(vTangent);
  FLOAT3 B = normalize(vBinormal);
#if defined(NORMAL_MAP_ENABLE)
  FLOAT2 bump = (normalTex.xy - 0.5) * Bumpiness;
#if defined(OVERLAY_STRENGTH_ENABLE)
  bump *= 1.0 - olStrength;
#endif
  N += T * bump.x + B * bump.y;
#endif
#if defined(OVERLAY_NORMAL_MAP_ENABLE)
  FLOAT2 olBump = (olNormalTex.xy - 0.5) * (OverlayBumpiness * olStrength);
  N += T * olBump.x + B * olBump.y;
#endif
  N = normalize(N);
#endif

  // 5. Base colour.
#if defined(COLOR_MAP_ENABLE)
  FLOAT4 color = colorTex;
#elif defined(DIFFUSE_COLOR_ENABLE)
  FLOAT4 color = DiffuseColor;
#else
  FLOAT4 color = FLOAT4(1.0, 1.0, 1.0, 1.0);
#endif
#if defined(MAKE_SHADOW_SHADER)
#if defined(LIGHT_VIEW_POSITION)
  FLOAT depth = vLViewPosition.z / vLViewPosition.w;
  color = FLOAT4(depth, depth, depth, 1.0);
#else
  color = FLOAT4(ShadowColor.w, 0.0, 0.0, 1.0);
#endif
#endif
#if TRANSPARENT_MAP_CHANNEL != NoMapChannel
#if !defined(COLOR_MAP_ENABLE) \
    || (TRANSPARENT_MAP_CHANNEL != DiffuseMapAlphaChannel && TRANSPARENT_MAP_CHANNEL != DiffuseMapRedChannel)
  color.a = CHANNEL(TRANSPARENT_MAP_CHANNEL, color.a);
#endif
#endif
#if defined(OVERLAY_COLOR_MAP_ENABLE)
#if defined(OVERLAY_COLOR_MAP_ADD)
  color.rgb += olColorTex.rgb * olStrength;
#else
  color.rgb = color.rgb * (1.0 - olStrength) + olColorTex.rgb * olStrength;
#endif
#endif
#if defined(VERTEX_DIFFUSE_COLOR_ENABLE)
  color.rgb *= vertexColor.rgb;
#if defined(VERTEX_ALPHA_ENABLE)
  color.a *= vertexColor.a;
#endif
#endif
#if defined(COLOR_MAP_ENABLE) && defined(DIFFUSE_COLOR_ENABLE)
#if defined(DIFFUSE_STR_MAP_ENABLE)
  // The colour map's alpha, the normal map's alpha, the light map's alpha or red; else the normal map's red.
#if DIFFUSE_STR_MAP_CHANNEL == DiffuseMapAlphaChannel || DIFFUSE_STR_MAP_CHANNEL == NormalMapAlphaChannel \
    || DIFFUSE_STR_MAP_CHANNEL == LightMapAlphaChannel || DIFFUSE_STR_MAP_CHANNEL == LightMapRedChannel
  FLOAT diffuseStr = CHANNEL(DIFFUSE_STR_MAP_CHANNEL, normalTex.r);
#else
  FLOAT diffuseStr = normalTex.r;
#endif
  color *= FLOAT4(1.0, 1.0, 1.0, 1.0) + (DiffuseColor - 1.0) * diffuseStr;
#else
  color *= DiffuseColor;
#endif
#endif
#if defined(LIGHT_MAP_ENABLE)
  color.rgb *= lerp(FLOAT3(1.0, 1.0, 1.0), lightTex.rgb * LightMapPower, LightMapStrength);
#endif

  // 6. Specular strength.
  FLOAT specStrength = 0.0;
#if defined(SPECULAR_ENABLE)
#if defined(SPECULAR_MAP_ENABLE)
  specStrength = CHANNEL(SPECULAR_MAP_CHANNEL, 1.0);
#else
  specStrength = SpecularStrength;
#endif
#if defined(OVERLAY_SPECULAR_MAP_ENABLE)
#if OVERLAY_SPECULAR_MAP_CHANNEL == OverlayNormalMapAlphaChannel
  specStrength = specStrength * (1.0 - olStrength) + olNormalTex.a * olStrength;
#else
  specStrength = specStrength * (1.0 - olStrength) + olColorTex.a * olStrength;
#endif
#endif
#endif

  // 7. Lamps.
  FLOAT3 diffuse = FLOAT3(0.0, 0.0, 0.0);
  FLOAT4 specular = FLOAT4(0.0, 0.0, 0.0, 0.0);
#if !defined(NOLIGHT)
#if NUM_DIR_LAMP >= 1
  AddLamp(N, V, DIR_LAMP_DIR(01), DIR_LAMP_COLOR(01).rgb, specStrength, diffuse, specular);
#endif
#if NUM_DIR_LAMP >= 2
  AddLamp(N, V, DIR_LAMP_DIR(02), DIR_LAMP_COLOR(02).rgb, specStrength, diffuse, specular);
#endif
#if NUM_DIR_LAMP >= 3
  AddLamp(N, V, DIR_LAMP_DIR(03), DIR_LAMP_COLOR(03).rgb, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP > 0
  FLOAT3 P = vWorldPosition.xyz;
#elif NUM_SPOT_LAMP > 0
  FLOAT3 P = vWorldPosition.xyz;
#endif
#if NUM_POINT_LAMP >= 1
  AddPointLamp(POINT_LAMP_POS(01), POINT_LAMP_COLOR(01), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 2
  AddPointLamp(POINT_LAMP_POS(02), POINT_LAMP_COLOR(02), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 3
  AddPointLamp(POINT_LAMP_POS(03), POINT_LAMP_COLOR(03), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 4
  AddPointLamp(POINT_LAMP_POS(04), POINT_LAMP_COLOR(04), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 5
  AddPointLamp(POINT_LAMP_POS(05), POINT_LAMP_COLOR(05), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 6
  AddPointLamp(POINT_LAMP_POS(06), POINT_LAMP_COLOR(06), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_POINT_LAMP >= 7
  AddPointLamp(POINT_LAMP_POS(07), POINT_LAMP_COLOR(07), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 1
  AddSpotLamp(SPOT_LAMP_POS(01), SPOT_LAMP_DIR(01), SPOT_LAMP_COLOR(01), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 2
  AddSpotLamp(SPOT_LAMP_POS(02), SPOT_LAMP_DIR(02), SPOT_LAMP_COLOR(02), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 3
  AddSpotLamp(SPOT_LAMP_POS(03), SPOT_LAMP_DIR(03), SPOT_LAMP_COLOR(03), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 4
  AddSpotLamp(SPOT_LAMP_POS(04), SPOT_LAMP_DIR(04), SPOT_LAMP_COLOR(04), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 5
  AddSpotLamp(SPOT_LAMP_POS(05), SPOT_LAMP_DIR(05), SPOT_LAMP_COLOR(05), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 6
  AddSpotLamp(SPOT_LAMP_POS(06), SPOT_LAMP_DIR(06), SPOT_LAMP_COLOR(06), N, V, P, specStrength, diffuse, specular);
#endif
#if NUM_SPOT_LAMP >= 7
  AddSpotLamp(SPOT_LAMP_POS(07), SPOT_LAMP_DIR(07), SPOT_LAMP_COLOR(07), N, V, P, specStrength, diffuse, specular);
#endif
#if defined(DIFFUSE_LIGHT_MAP_CHANNEL) && DIFFUSE_LIGHT_MAP_CHANNEL != NoMapChannel
  diffuse *= CHANNEL(DIFFUSE_LIGHT_MAP_CHANNEL, 1.0);
#endif
#endif

  // 8. Reflection of the surroundings, into the specular sum.
#if defined(REFLECTION_ENABLE)
  FLOAT reflection = ReflectionStrength;
#if SPECULAR_MAP_CHANNEL == NormalMapAlphaChannel
  reflection *= normalTex.a;
#elif defined(SPECULAR_MAP_ENABLE)
  reflection *= color.a;
#endif
#if defined(FRESNEL_ENABLE)
  reflection = lerp(reflection, FresnelMin * reflection, pow(abs(dot(N, V)), 1.0 / FresnelExp));
#endif
  FLOAT3 R = reflect(-V, -N);
#if defined(DISTORTION)
  R = normalize(R + distortion);
#endif
#if defined(ENV_SPHERE)
  FLOAT m = 2.0 * sqrt(R.x * R.x + R.y * R.y + (R.z + 1.0) * (R.z + 1.0));
  specular += tex2D(EnvsSampler, R.xy / m + 0.5) * reflection;
#else
  specular += texCUBE(EnvSampler, R) * reflection;
#endif
#endif

  // 9. Rim glow.
#if defined(GLOW_A)
#if defined(GLOW_OFFSET)
  FLOAT glow = 1.0 - max(0.0, dot(N, normalize(vView2)));
#else
  FLOAT glow = 1.0 - max(0.0, dot(N, V));
#endif
#if defined(GLOW_A_MAP)
#if defined(GLOW_A_SUB)
  specular.rgb -= tex2D(GlowACLUTSampler, FLOAT2(glow * 0.5 + 0.5, 0.0)).rgb;
#else
  specular.rgb += tex2D(GlowACLUTSampler, FLOAT2(glow * 0.5 + 0.5, 0.0)).rgb;
#endif
#else
  FLOAT glowA = max(glow / (InnerGrowAValue.x * (1.0 - glow) + glow), 0.0) * InnerGrowAValue.y;
  glowA = glowA < InnerGrowAValue.z ? 0.0 : min(glowA, 1.0);
#if defined(GLOW_A_SUB)
  glowA = -glowA;
#endif
  specular.rgb += InnerGrowAColor * glowA;
#endif
#if defined(GLOW_B)
#if defined(GLOW_B_MAP)
#if defined(GLOW_B_SUB)
  specular.rgb -= tex2D(GlowBCLUTSampler, FLOAT2(glow * 0.5 + 0.5, 0.0)).rgb;
#else
  specular.rgb += tex2D(GlowBCLUTSampler, FLOAT2(glow * 0.5 + 0.5, 0.0)).rgb;
#endif
#else
  FLOAT glowB = max(glow / (InnerGrowBValue.x * (1.0 - glow) + glow), 0.0) * InnerGrowBValue.y;
  glowB = glowB < InnerGrowBValue.z ? 0.0 : glowB;
#if defined(GLOW_B_SUB)
  glowB = -glowB;
#endif
  specular.rgb += InnerGrowBColor * glowB;
#endif
#endif
#endif

  // 10. Glass: the back buffer behind the surface, bent by the curvature.
#if defined(GLASS_MAP_ENABLE)
  FLOAT4 screenPos = vScreenPos;
  screenPos.xy += (V.xy - N.xy) * Curvature * screenPos.w;
  color.rgb = lerp(color.rgb, tex2Dproj(BackBufferSampler, screenPos).rgb, GlassStrength);
#endif

  // 11. Shadow and ambient occlusion.
  FLOAT occlusion = 1.0;
#if defined(RECEIVE_SHADOW_ENABLE)
  occlusion = tex2Dproj(ShadowSampler, vShadowMapCoord).x;
#if defined(LIGHT_VIEW_POSITION)
  occlusion = occlusion * vLViewPosition.w < vLViewPosition.z - ShadowBias ? ShadowColor.w : 1.0;
#endif
#endif
#if defined(AMBIENT_OCCLUSION_ENABLE)
  // The normal map's alpha, the colour map's alpha, the vertex colour's red; else its alpha.
#if AMBIENT_OCCLUSION_CHANNEL == NormalMapAlphaChannel || AMBIENT_OCCLUSION_CHANNEL == DiffuseMapAlphaChannel \
    || AMBIENT_OCCLUSION_CHANNEL == VertexColorRedChanel
  occlusion *= CHANNEL(AMBIENT_OCCLUSION_CHANNEL, vertexColor.a);
#else
  occlusion *= vertexColor.a;
#endif
#endif
#if defined(RECEIVE_SHADOW_ENABLE) || defined(AMBIENT_OCCLUSION_ENABLE)
#define HAS_OCCLUSION
  FLOAT3 occlusionColor = lerp(ShadowColor.rgb, FLOAT3(1.0, 1.0, 1.0), occlusion);
#endif

  // 12. Ambient and combination.
#if AMBIENT_TYPE == AMBIENT_Hemisphere
  FLOAT3 ambient = lerp(GroundColor, AmbientColor, (dot(N, SkyDir) + 1.0) * 0.5);
#elif AMBIENT_TYPE > 0
  FLOAT3 ambient = AmbientColor;
#endif
#if !defined(NOLIGHT)
#if AMBIENT_TYPE > 0
  FLOAT3 lighting = diffuse + ambient;
#else
  FLOAT3 lighting = diffuse;
#endif
#if defined(HAS_OCCLUSION)
  lighting *= occlusionColor;
#endif
#if LIGHT_CALC == 1
  color.rgb += lighting;
#elif LIGHT_CALC == 2
  color.rgb -= lighting;
#else
  color.rgb *= lighting;
#endif
#elif AMBIENT_TYPE > 0
  color.rgb *= ambient;
#elif defined(HAS_OCCLUSION)
  color.rgb *= occlusionColor;
#endif
#if defined(SPECCONTRIB)
#if defined(HAS_OCCLUSION)
  color.rgb += specular.rgb * occlusionColor;
#else
  color.rgb += specular.rgb;
#endif
#endif
#if defined(REFLECTION_ALPHA)
  color.a *= specular.a;
#endif

  // 13. Finishing: sepia, saturation, fog, cover map, late alpha test.
#if defined(SEPIA) || defined(SATURATION)
  FLOAT luminance = dot(color.rgb, FLOAT3(0.299, 0.587, 0.114));
#endif
#if defined(SEPIA)
  FLOAT3 sepia = FLOAT3(luminance + 1.402 * 0.1, luminance - 0.34414 * -0.2 - 0.71414 * 0.1,
                        luminance + 1.772 * -0.2);
  color.rgb = lerp(sepia, color.rgb, SepiaStrength);
#endif
#if defined(SATURATION)
  color.rgb = lerp(FLOAT3(luminance, luminance, luminance), color.rgb, Saturation);
#endif
#if defined(FOG)
  FLOAT fog = vFogFactor;
#if defined(FOG_MAP)
#if FOG_MAP_CHANNEL == NormalMapAlphaChannel
  fog *= normalTex.a;
#else
  fog *= colorTex.a;
#endif
#endif
  color.rgb = FogColor * fog + color.rgb * (1.0 - fog);
#endif
#if defined(COVER_MAP_ENABLE)
  FLOAT4 cover = tex2D(CoverSampler, vCoverUV);
  color.rgb *= min(1.0, cover.r + cover.a + CoverAddition);
#endif
#if defined(ALPHA_TEST_ENABLE) && defined(LATE_DISCARD)
  if (color.a < AlphaRef) discard;
#endif
  oColor = color;
}
)glsl";

}  // namespace tarvi::shader_library
