// The shader library's vertex stage: its uniforms, and the vertex program (inputs, varyings, main).
#include "trvcore/shader/shader_library.h"

namespace tarvi::shader_library {

// Vertex-stage declarations whose effect-form branch declares tool fields and #defines each engine
// name over them, so the program text compiles unchanged in both forms. Scale pairs default to
// 1.0, scroll and offset pairs to 0.0. FogParams is derived from near and far: with FogNear 10 and
// FogFar 100 it is (-10/90, 1/90, FogAlpha). The program's fog factor 1 - (x + depth * y) is then
// 1 at depth 10, 0.5 at depth 55 and 0 at depth 100, before the FogAlpha scale. ViewProj is left
// out exactly when the program builds its clip position from LightViewProj or from the world
// position.
const std::string_view kVertexDeclarations = R"glsl(//#ifdef VP
// ---- Vertex-stage uniforms ----------------------------------------------------------------------------
// Under TARGET each value is one uniform; the effect form declares what the content tool edits and
// rebuilds the engine's value from it under the same name.
#if defined(TARGET)
#define VS_MATRIX(name, semantic) uniform FLOAT4x4 name;
#else
#define VS_MATRIX(name, semantic) uniform float4x4 name : semantic;
// Two floats the tool shows, read as one vector: TOOL_UV(ScrollSpeedSet0, 0.0) declares ScrollSpeedSet0U
// and ScrollSpeedSet0V.
#define TOOL_UV(name, value) float name##U = value; float name##V = value;
#endif

#if !defined(LIGHT_VIEW_TRANSFORM) && !defined(NO_VIEW_PROJ)
VS_MATRIX(ViewProj, ViewProjection)
#endif
#if defined(VIEW_INVERSE_MATRIX)
VS_MATRIX(ViewInverse, ViewInverse)
#endif
#if defined(VIEW_MATRIX)
VS_MATRIX(View, View)
#endif
#if !defined(WORLD_COORDINATE)
VS_MATRIX(World, World)
#if defined(USE_NOM)
VS_MATRIX(WorldInverse, WorldInverse)
#endif
#endif
#if defined(POINT_PARTICLE_SHADER)
#if defined(TARGET)
uniform FLOAT2 ViewportPixelSize;
#else
uniform float2 ViewportPixelSize : ViewportPixelSize;
#endif
#endif
#if defined(LIGHT_VIEW_POSITION) || defined(LIGHT_VIEW_TRANSFORM) || defined(USE_SHDW)
#if defined(TARGET)
uniform FLOAT4x4 LightViewProj;
#else
float4x4 LightViewProj < string UIName = "Light view projection"; >;
#endif
#endif
#if defined(TIME_ENABLE)
#if defined(TARGET)
uniform FLOAT Time;
#else
float Time : Time < string UIWidget = "None"; >;
#endif
#endif

#if defined(TARGET)
#if defined(SCROLL_SET0)
uniform FLOAT2 ScrollSpeedSet0;
#endif
#if defined(SCROLL_SET1)
uniform FLOAT2 ScrollSpeedSet1;
#endif
#if defined(SCROLL_SET2)
uniform FLOAT2 ScrollSpeedSet2;
#endif
#if defined(ROTATION_SET0)
uniform FLOAT RotationSet0;
#endif
#if defined(ROTATION_SET1)
uniform FLOAT RotationSet1;
#endif
#if defined(ROTATION_SET2)
uniform FLOAT RotationSet2;
#endif
#if defined(OFFSET_SET0)
uniform FLOAT2 OffsetSet0;
#endif
#if defined(OFFSET_SET1)
uniform FLOAT2 OffsetSet1;
#endif
#if defined(OFFSET_SET2)
uniform FLOAT2 OffsetSet2;
#endif
#if defined(SCALE_SET0)
uniform FLOAT2 ScaleSet0;
#endif
#if defined(SCALE_SET1)
uniform FLOAT2 ScaleSet1;
#endif
#if defined(SCALE_SET2)
uniform FLOAT2 ScaleSet2;
#endif
#if defined(ZBIAS)
uniform FLOAT ZBias;
#endif
#if defined(FOG)
// x, y: offset and slope of the fog line over depth; z: the fog's strength.
uniform FLOAT3 FogParams;
#endif
#if defined(USE_VIEW)
uniform FLOAT3 CameraPosition;
#endif
#if defined(GLASS_MAP_ENABLE)
uniform FLOAT UpsideDown;
#endif
#if defined(COVER_MAP_ENABLE)
uniform FLOAT2 CoverScale;
uniform FLOAT2 CoverOffset;
#endif
#if defined(FAT)
uniform FLOAT Fat;
#endif
#if defined(VIEW_OFFSET)
uniform FLOAT3 ViewOffset;
#endif
#if defined(SKINNING_ENABLE)
uniform FLOAT4 MatrixPalette[MAX_PALETTE_JOINTS * 4];
#endif

#else
// The effect form: separate U and V values, fog distances, the camera from the view inverse.
#if defined(SCROLL_SET0)
TOOL_UV(ScrollSpeedSet0, 0.0)
#define ScrollSpeedSet0 float2(ScrollSpeedSet0U, ScrollSpeedSet0V)
#endif
#if defined(SCROLL_SET1)
TOOL_UV(ScrollSpeedSet1, 0.0)
#define ScrollSpeedSet1 float2(ScrollSpeedSet1U, ScrollSpeedSet1V)
#endif
#if defined(SCROLL_SET2)
TOOL_UV(ScrollSpeedSet2, 0.0)
#define ScrollSpeedSet2 float2(ScrollSpeedSet2U, ScrollSpeedSet2V)
#endif
#if defined(ROTATION_SET0)
float RotationSet0 < string UIName = "Rotation set 0"; > = 0.0;
#endif
#if defined(ROTATION_SET1)
float RotationSet1 < string UIName = "Rotation set 1"; > = 0.0;
#endif
#if defined(ROTATION_SET2)
float RotationSet2 < string UIName = "Rotation set 2"; > = 0.0;
#endif
#if defined(OFFSET_SET0)
TOOL_UV(OffsetSet0, 0.0)
#define OffsetSet0 float2(OffsetSet0U, OffsetSet0V)
#endif
#if defined(OFFSET_SET1)
TOOL_UV(OffsetSet1, 0.0)
#define OffsetSet1 float2(OffsetSet1U, OffsetSet1V)
#endif
#if defined(OFFSET_SET2)
TOOL_UV(OffsetSet2, 0.0)
#define OffsetSet2 float2(OffsetSet2U, OffsetSet2V)
#endif
#if defined(SCALE_SET0)
TOOL_UV(ScaleSet0, 1.0)
#define ScaleSet0 float2(ScaleSet0U, ScaleSet0V)
#endif
#if defined(SCALE_SET1)
TOOL_UV(ScaleSet1, 1.0)
#define ScaleSet1 float2(ScaleSet1U, ScaleSet1V)
#endif
#if defined(SCALE_SET2)
TOOL_UV(ScaleSet2, 1.0)
#define ScaleSet2 float2(ScaleSet2U, ScaleSet2V)
#endif
#if defined(ZBIAS)
float ZBias < string UIName = "Depth bias"; > = 0.0;
#endif
#if defined(FOG)
float FogNear < string UIName = "Fog near"; > = 10.0;
float FogFar < string UIName = "Fog far"; > = 100.0;
float FogAlpha < string UIName = "Fog alpha"; float UIMin = 0.0; float UIMax = 1.0; > = 1.0;
#define FogParams float3(-FogNear / (FogFar - FogNear), 1.0 / (FogFar - FogNear), FogAlpha)
#endif
#if defined(USE_VIEW)
#if !defined(VIEW_INVERSE_MATRIX)
VS_MATRIX(ViewInverse, ViewInverse)
#endif
#define CameraPosition (ViewInverse[3].xyz)
#endif
#if defined(GLASS_MAP_ENABLE)
#define UpsideDown 1.0
#endif
#if defined(COVER_MAP_ENABLE)
TOOL_UV(CoverScale, 1.0)
TOOL_UV(CoverOffset, 0.0)
#define CoverScale float2(CoverScaleU, CoverScaleV)
#define CoverOffset float2(CoverOffsetU, CoverOffsetV)
#endif
#if defined(FAT)
float Fat < string UIName = "Fat"; > = 0.0;
#endif
#if defined(VIEW_OFFSET)
float3 ViewOffset < string UIName = "View offset"; > = {0.0, 0.0, 0.0};
#endif
#endif
)glsl";

// The vertex program runs in a fixed order. The object-space position is pushed along the normal
// by Fat, scaled by the red vertex colour under FAT_PAINT, before skinning or the World transform.
// An optional billboard then replaces the world position, and the clip position comes after it, so
// projected texture sets and screen and shadow coordinates all read it. Each texture set applies
// scroll, rotation, offset, then scale: (0.25, 0) rotated by π/2 is (0, 0.25), offset (0.1, 0)
// gives (0.1, 0.25), and scale (2, 2) gives (0.2, 0.5). Screen and shadow coordinates use (xy + w)
// * 0.5, which maps clip x from -w..w onto 0..w for a later projective divide.
const std::string_view kVertexProgram = R"glsl(//#ifdef VP
// ---- Vertex program -----------------------------------------------------------------------------------
// Under GLSL the list below is a run of global declarations; in the effect format it is the parameter list
// of VertexMain. Nothing in this program takes an "in" parameter: the engine reads the vertex inputs back
// by that keyword.
#if !defined(TARGET)
void VertexMain(
#endif
in FLOAT4 Position SEM(POSITION)
#if defined(USE_NOM) || defined(FAT)
in FLOAT4 Normal SEM(NORMAL)
#endif
#if defined(NORMAL_MAP_ENABLE)
in FLOAT4 Tangent SEM(TANGENT)
#if !defined(CALC_BINORMAL)
in FLOAT4 Binormal SEM(BINORMAL)
#endif
#endif
#if defined(USE_TEX0) && !defined(PROJ_MAP0)
in FLOAT2 Texcoord0 SEM(TEXCOORD0)
#endif
#if defined(USE_TEX1) && !defined(PROJ_MAP1)
in FLOAT2 Texcoord1 SEM(TEXCOORD1)
#endif
#if defined(USE_TEX2) && !defined(PROJ_MAP2)
in FLOAT2 Texcoord2 SEM(TEXCOORD2)
#endif
#if defined(VERTEX_COLOR_ENABLE)
in FLOAT4 Color SEM(COLOR0)
#endif
#if defined(SKINNING_ENABLE)
#if defined(ENABLE_WEIGHTS)
in WEIGHT_FLOAT Indices SEM(BLENDINDICES)
in WEIGHT_FLOAT Weights SEM(BLENDWEIGHT)
#elif SKIN_INFLUENCES == 1
in FLOAT Indices SEM(BLENDINDICES)
#endif
#endif
#if defined(POINT_PARTICLE_SHADER)
in FLOAT PointSize SEM(PSIZE)
#endif

// Varyings. Colour and normal-like values are lowp, the others mediump (meaningful under ES only).
#if defined(POINT_PARTICLE_SHADER)
out mediump FLOAT vPointSize SEM(PSIZE)
#endif
#if defined(VERTEX_PAINT_ENABLE)
out lowp FLOAT4 vColor SEM(COLOR0)
#endif
#if defined(USE_TEX0)
out mediump tex0_vec vTexcoord0 TEXCOORD_TEX0
#endif
#if defined(USE_TEX1)
out mediump FLOAT2 vTexcoord1 TEXCOORD_TEX1
#endif
#if defined(USE_TEX2)
out mediump FLOAT2 vTexcoord2 TEXCOORD_TEX2
#endif
#if defined(USE_WPOS)
out mediump FLOAT4 vWorldPosition TEXCOORD_WPOS
#endif
#if defined(USE_LVPOS)
out mediump FLOAT4 vLViewPosition TEXCOORD_LVPOS
#endif
#if defined(USE_COUV)
out mediump FLOAT2 vCoverUV TEXCOORD_COUV
#endif
#if defined(USE_NOM)
out lowp nom_vec vNormal TEXCOORD_NOM
#endif
#if defined(USE_TAN)
out lowp FLOAT3 vTangent TEXCOORD_TAN
#endif
#if defined(USE_BIN)
out lowp FLOAT3 vBinormal TEXCOORD_BIN
#endif
#if defined(USE_VIEW)
out mediump FLOAT3 vView TEXCOORD_VIEW
#endif
#if defined(USE_VIEW2)
out mediump FLOAT3 vView2 TEXCOORD_VIEW2
#endif
#if defined(USE_SPOS)
out mediump FLOAT4 vScreenPos TEXCOORD_SPOS
#endif
#if defined(USE_SHDW)
out mediump FLOAT4 vShadowMapCoord TEXCOORD_SHDW
#endif
#if defined(USE_FOG)
out mediump FLOAT vFogFactor TEXCOORD_FOG
#endif

#if defined(TARGET)
void main()
#else
out float4 vHPosition : POSITION)
#endif
{
  // 1. Object-space position, normal, tangent and binormal.
  FLOAT4 pos = FLOAT4(Position.xyz, 1.0);
#if defined(USE_NOM) || defined(FAT)
  FLOAT3 nrm = Normal.xyz;
#endif
#if defined(FAT)
#if defined(FAT_PAINT)
  pos.xyz += nrm * (Fat * Color.r);
#else
  pos.xyz += nrm * Fat;
#endif
#endif
#if defined(USE_TAN) || defined(USE_BIN)
#if defined(NORMAL_MAP_ENABLE)
  FLOAT3 tng = Tangent.xyz;
#if defined(CALC_BINORMAL)
  tng = normalize(tng - nrm * dot(nrm, tng));
  FLOAT3 bin = cross(nrm, tng) * Tangent.w;
#else
  FLOAT3 bin = Binormal.xyz;
#endif
#else
  // No tangent input (overlay normal map or parallax alone): any frame around the normal.
  FLOAT3 tng = normalize(cross(abs(nrm.y) < 0.99 ? FLOAT3(0.0, 1.0, 0.0) : FLOAT3(1.0, 0.0, 0.0), nrm));
  FLOAT3 bin = cross(nrm, tng);
#endif
#endif

#if defined(SKINNING_ENABLE)
  // Weighted sum of the influencing joints' rows.
#if SKIN_INFLUENCES >= 2
  FLOAT4 row0 = MatrixPalette[3 * IDX(x)] * Weights.x + MatrixPalette[3 * IDX(y)] * Weights.y;
  FLOAT4 row1 = MatrixPalette[3 * IDX(x) + 1] * Weights.x + MatrixPalette[3 * IDX(y) + 1] * Weights.y;
  FLOAT4 row2 = MatrixPalette[3 * IDX(x) + 2] * Weights.x + MatrixPalette[3 * IDX(y) + 2] * Weights.y;
#if SKIN_INFLUENCES >= 3
  row0 += MatrixPalette[3 * IDX(z)] * Weights.z;
  row1 += MatrixPalette[3 * IDX(z) + 1] * Weights.z;
  row2 += MatrixPalette[3 * IDX(z) + 2] * Weights.z;
#endif
#if SKIN_INFLUENCES >= 4
  row0 += MatrixPalette[3 * IDX(w)] * Weights.w;
  row1 += MatrixPalette[3 * IDX(w) + 1] * Weights.w;
  row2 += MatrixPalette[3 * IDX(w) + 2] * Weights.w;
#endif
#else
  FLOAT4 row0 = MatrixPalette[3 * IDX(x)];
  FLOAT4 row1 = MatrixPalette[3 * IDX(x) + 1];
  FLOAT4 row2 = MatrixPalette[3 * IDX(x) + 2];
#endif
  FLOAT4 wpos = FLOAT4(dot(row0, pos), dot(row1, pos), dot(row2, pos), 1.0);
#if defined(USE_NOM)
  nrm = normalize(FLOAT3(dot(row0.xyz, nrm), dot(row1.xyz, nrm), dot(row2.xyz, nrm)));
#endif
#if defined(USE_TAN) || defined(USE_BIN)
  tng = normalize(FLOAT3(dot(row0.xyz, tng), dot(row1.xyz, tng), dot(row2.xyz, tng)));
  bin = normalize(FLOAT3(dot(row0.xyz, bin), dot(row1.xyz, bin), dot(row2.xyz, bin)));
#endif
#else
  // 2. To world space.
  FLOAT4 wpos = MUL(pos, World);
#if defined(USE_NOM)
  nrm = normalize(MUL(MAT3(WorldInverse), nrm));
#endif
#if defined(USE_TAN) || defined(USE_BIN)
  tng = normalize(MUL(MAT3(WorldInverse), tng));
  bin = normalize(MUL(MAT3(WorldInverse), bin));
#endif
#endif

#if defined(BILLBOARD)
  // 3. Face the camera: orientation from the view, only scale and translation from the object.
#if defined(WORLD_COORDINATE)
  FLOAT3 bbOrigin = FLOAT3(row0.w, row1.w, row2.w);
  FLOAT3 bbScale = FLOAT3(length(FLOAT3(row0.x, row1.x, row2.x)), length(FLOAT3(row0.y, row1.y, row2.y)),
                          length(FLOAT3(row0.z, row1.z, row2.z)));
#else
  FLOAT3 bbOrigin = World[3].xyz;
  FLOAT3 bbScale = FLOAT3(length(World[0].xyz), length(World[1].xyz), length(World[2].xyz));
#endif
  FLOAT3 bbRight = ViewInverse[0].xyz;
  FLOAT3 bbUp = ViewInverse[1].xyz;
  FLOAT3 bbBack = ViewInverse[2].xyz;
#if defined(YLOCK)
  bbUp = FLOAT3(0.0, 1.0, 0.0);
  bbRight = normalize(FLOAT3(bbRight.x, 0.0, bbRight.z));
  bbBack = cross(bbRight, bbUp);
#endif
  FLOAT3 bbLocal = pos.xyz * bbScale;
  wpos = FLOAT4(bbRight * bbLocal.x + bbUp * bbLocal.y + bbBack * bbLocal.z + bbOrigin, 1.0);
#endif

  // 4. World, light-view and clip positions.
#if defined(USE_WPOS)
  vWorldPosition = wpos;
#endif
#if defined(LIGHT_VIEW_POSITION)
  FLOAT4 lvpos = MUL(wpos, LightViewProj);
  lvpos.z = min(lvpos.z, 1.0);
#if defined(USE_LVPOS)
  vLViewPosition = lvpos;
#endif
#endif
#if defined(LIGHT_VIEW_TRANSFORM)
  FLOAT4 hpos = MUL(wpos, LightViewProj);
#elif defined(NO_VIEW_PROJ)
  FLOAT4 hpos = wpos;
#else
  FLOAT4 hpos = MUL(wpos, ViewProj);
#endif

  // 5. Texture-coordinate sets: source, scroll, rotation, offset, scale.
#if defined(USE_TEX0)
#if defined(PROJ_MAP0)
  FLOAT2 uv0 = hpos.xy / hpos.w;
#else
  FLOAT2 uv0 = Texcoord0;
#endif
#if defined(SCROLL_SET0)
  uv0 += frac(ScrollSpeedSet0 * Time);
#endif
#if defined(ROTATION_SET0)
  uv0 = FLOAT2(uv0.x * cos(RotationSet0) - uv0.y * sin(RotationSet0),
               uv0.x * sin(RotationSet0) + uv0.y * cos(RotationSet0));
#endif
#if defined(OFFSET_SET0)
  uv0 += OffsetSet0;
#endif
#if defined(SCALE_SET0)
  uv0 *= ScaleSet0;
#endif
#if defined(FLIP_TEXTURE_Y)
  uv0.y = 1.0 - uv0.y;
#endif
  vTexcoord0.xy = uv0;
#endif
#if defined(USE_TEX1)
#if defined(PROJ_MAP1)
  FLOAT2 uv1 = hpos.xy / hpos.w;
#else
  FLOAT2 uv1 = Texcoord1;
#endif
#if defined(SCROLL_SET1)
  uv1 += frac(ScrollSpeedSet1 * Time);
#endif
#if defined(ROTATION_SET1)
  uv1 = FLOAT2(uv1.x * cos(RotationSet1) - uv1.y * sin(RotationSet1),
               uv1.x * sin(RotationSet1) + uv1.y * cos(RotationSet1));
#endif
#if defined(OFFSET_SET1)
  uv1 += OffsetSet1;
#endif
#if defined(SCALE_SET1)
  uv1 *= ScaleSet1;
#endif
#if defined(FLIP_TEXTURE_Y)
  uv1.y = 1.0 - uv1.y;
#endif
  vTexcoord1 = uv1;
#endif
#if defined(USE_TEX2)
#if defined(PROJ_MAP2)
  FLOAT2 uv2 = hpos.xy / hpos.w;
#else
  FLOAT2 uv2 = Texcoord2;
#endif
#if defined(SCROLL_SET2)
  uv2 += frac(ScrollSpeedSet2 * Time);
#endif
#if defined(ROTATION_SET2)
  uv2 = FLOAT2(uv2.x * cos(RotationSet2) - uv2.y * sin(RotationSet2),
               uv2.x * sin(RotationSet2) + uv2.y * cos(RotationSet2));
#endif
#if defined(OFFSET_SET2)
  uv2 += OffsetSet2;
#endif
#if defined(SCALE_SET2)
  uv2 *= ScaleSet2;
#endif
#if defined(FLIP_TEXTURE_Y)
  uv2.y = 1.0 - uv2.y;
#endif
  vTexcoord2 = uv2;
#endif

  // 6. Vertex colour, point size, cover UV, screen position, shadow-map coordinate.
#if defined(VERTEX_PAINT_ENABLE)
  vColor = Color;
#endif
#if defined(POINT_PARTICLE_SHADER)
  FLOAT pointSize = ViewportPixelSize.y * PointSize / length(ViewInverse[3].xyz);
  vPointSize = pointSize;
#if defined(TARGET)
  gl_PointSize = pointSize;
#endif
#endif
#if defined(USE_COUV)
#if COVER_MAP_SPACE == WorldSpace
  FLOAT3 coverPos = wpos.xyz / wpos.w;
#else
  FLOAT3 coverPos = Position.xyz;
#endif
#if defined(FLIP_TEXTURE_Y)
  coverPos.z = -coverPos.z;
#endif
  vCoverUV = (coverPos.xz * CoverScale + CoverOffset) * 0.5 - 0.5;
#endif
#if defined(USE_SPOS)
  FLOAT4 screenPos = hpos;
#if defined(GLASS_MAP_ENABLE)
  screenPos.y *= UpsideDown;
#endif
  screenPos.xy = (screenPos.xy + screenPos.w) * 0.5;
  vScreenPos = screenPos;
#endif
#if defined(RECEIVE_SHADOW_ENABLE) && defined(USE_SHDW)
  FLOAT4 shadowCoord = MUL(wpos, LightViewProj);
  shadowCoord.x = shadowCoord.x * 0.5 + shadowCoord.w * 0.5;
#if defined(FLIP_TEXTURE_Y)
  shadowCoord.y = -shadowCoord.y * 0.5 + shadowCoord.w * 0.5;
#else
  shadowCoord.y = shadowCoord.y * 0.5 + shadowCoord.w * 0.5;
#endif
  vShadowMapCoord = shadowCoord;
#endif

  // Normal-like varyings.
#if defined(USE_NOM)
  vNormal.xyz = nrm;
#endif
#if defined(USE_TAN)
  vTangent = tng;
#endif
#if defined(USE_BIN)
  vBinormal = bin;
#endif

  // 7. Fog factor, in its own varying, the normal's w or the first set's z.
#if defined(FOG)
#if defined(HEIGHT_FOG)
  FLOAT fogDepth = wpos.y;
#else
  FLOAT fogDepth = hpos.w;
#endif
  vFogFactor = saturate(1.0 - (FogParams.x + fogDepth * FogParams.y)) * FogParams.z;
#endif

  // 8. View vectors and depth bias.
#if defined(USE_VIEW)
  FLOAT3 view = normalize(CameraPosition - wpos.xyz);
  vView = view;
#if defined(USE_VIEW2)
  vView2 = normalize(view + MUL(ViewOffset, MAT3(View)));
#endif
#endif
#if defined(ZBIAS)
  hpos.z += ZBias * 0.3;
#endif
  vHPosition = hpos;
}
)glsl";

}  // namespace tarvi::shader_library
