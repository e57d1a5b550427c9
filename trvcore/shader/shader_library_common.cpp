// The shader library's common header: the macro layer that lets one text serve GLSL 3.30, GLSL ES 1.00 and
// 3.00 and the effect format, the library's named constants and the skinning macros.
#include "trvcore/shader/shader_library.h"

namespace tarvi::shader_library {

// Maps the effect-format spellings the other library texts use (FLOAT4, tex2D, saturate, MUL, SEM)
// onto each target, so it must come before them in a program. Under GLSL it maps them to GLSL
// types and to texture calls biased by MipBias, with attribute and varying for ES 1.00. Under CGFX
// it maps them to effect names and defines VP, FP and FX, so one file holds both stages and the
// techniques. It also names the descriptor's channel, ambient, operation and space codes. Under
// SKINNING_ENABLE, BONE_INFLUENCE picks the weight types: 6 reads as 4 with float4 weights, 1 uses
// a scalar and IDX(i) reads Indices whole, and any other value gives no influences.
const std::string_view kCommonHeader = R"glsl(#if defined(GLSL)
// ---- GLSL: the engine's own programs -------------------------------------------------------------------
// TARGET selects the engine-fed form of every declaration: one uniform per value, fed by the render context
// or by a material.
#define TARGET
// Input and varying semantics end the declaration.
#define SEM(s) ;
#define vHPosition gl_Position
#if defined(ES2)
#if defined(VP)
#define out varying
#define in attribute
#else
#define in varying
#define oColor gl_FragColor
#define tex2D(s, uv) texture2D(s, uv, MipBias)
#define tex2Dproj(s, uv) texture2DProj(s, uv)
#define texCUBE(s, v) textureCube(s, v)
#endif
// GLSL ES 1.00 builds no matrix from a matrix.
#define MAT3(m) mat3((m)[0].xyz, (m)[1].xyz, (m)[2].xyz)
#else
#define tex2D(s, uv) texture(s, uv, MipBias)
#define tex2Dproj(s, uv) textureProj(s, uv)
// textureCube is not part of GLSL ES 3.00; the overloaded texture() serves every version but ES 1.00.
#define texCUBE(s, v) texture(s, v)
#define MAT3(m) mat3(m)
#endif
#if defined(ALPHA_TEST_ENABLE)
#define FP_ALPHA_TEST
#endif
// The effect format's cube-sampler type name; the declaration keeps it, GLSL reads it as samplerCube.
#define samplerCUBE samplerCube
#define frac fract
#define saturate(x) clamp((x), 0.0, 1.0)
#define float2 vec2
#define float3 vec3
#define float4 vec4
#define float2x2 mat2
#define float3x3 mat3
#define float4x4 mat4
#define FLOAT float
#define FLOAT2 vec2
#define FLOAT3 vec3
#define FLOAT4 vec4
#define FLOAT2x2 mat2
#define FLOAT3x3 mat3
#define FLOAT4x4 mat4
#define int2 ivec2
#define int3 ivec3
#define int4 ivec4
#define MUL(A, B) ((B) * (A))
#elif defined(CGFX)
// ---- Effect file for a content tool (CgFX; Direct3D effect when DIRECT3D_VERSION is defined) -----------
#define HALFTONE
#define LIGHTCOLOR Diffuse
#define FP
#define VP
#define FX
// The tool previews rigid geometry.
#undef SKINNING_ENABLE
#if !defined(OGL)
#define TANGENT TEXCOORD6
#define BINORMAL TEXCOORD7
#endif
#define SEM(s) : s,
#define MAT3(m) ((float3x3)(m))
#define FLOAT float
#define FLOAT2 float2
#define FLOAT3 float3
#define FLOAT4 float4
#define FLOAT2x2 float2x2
#define FLOAT3x3 float3x3
#define FLOAT4x4 float4x4
#if defined(DIRECT3D_VERSION)
#define MUL(A, B) mul(B, A)
#else
#define MUL(A, B) mul(A, B)
#endif
#endif
#undef HALFTONE

// Linear interpolation with the effect format's name: A at t = 0, B at t = 1.
#define lerp(A, B, t) (((B) * (t)) + ((A) * (1.0 - (t))))
#if !defined(ES2) && !defined(ES3)
#define mediump
#define lowp
#endif

// ---- Constants ----------------------------------------------------------------------------------------
#define WRAMMODE_REPEAT 0
#define WRAMMODE_CLAMP 1
#define WRAMMODE_MIRROR 2

// Texture channels that drive an effect (the descriptor's channel codes).
#define NoMapChannel 0
#define DiffuseMapAlphaChannel 1
#define DiffuseMapRedChannel 2
#define NormalMapAlphaChannel 3
#define NormalMapRedChannel 4
#define LightMapAlphaChannel 5
#define LightMapRedChannel 6
#define VertexColorRedChanel 7
#define VertexColorAlphaChanel 8
#define OverlayDiffuseMapAlphaChannel 9
#define OverlayDiffuseMapRedChannel 10
#define OverlayNormalMapAlphaChannel 11
#define OverlayNormalMapRedChannel 12

#define AMBIENT_None 0
#define AMBIENT_Ambient 1
#define AMBIENT_Hemisphere 2

#define OPERATION_COL 0
#define OPERATION_ADD 1
#define OPERATION_SUB 2
#define OPERATION_MUL 3

// Cover-map spaces.
#define LocalSpace 0
#define WorldSpace 1
#define ViewSpace 2
#define ProjectionSpace 3

// ---- Skinning -----------------------------------------------------------------------------------------
// Positions come out of the matrix palette in world space, so World is not used. Each joint owns three
// rows of MatrixPalette (a 3x4 matrix for column vectors, translation in the fourth column).
#if defined(SKINNING_ENABLE)
#define WORLD_COORDINATE
#define MAX_PALETTE_JOINTS 150
#if BONE_INFLUENCE >= 4
// Four influences at most per vertex; larger counts read as four.
#define WEIGHT_FLOAT float4
#define WEIGHT_INT int4
#define ENABLE_WEIGHTS
#define SKIN_INFLUENCES 4
#define IDX(i) int(Indices.i)
#elif BONE_INFLUENCE == 3
#define WEIGHT_FLOAT float3
#define WEIGHT_INT int3
#define ENABLE_WEIGHTS
#define SKIN_INFLUENCES 3
#define IDX(i) int(Indices.i)
#elif BONE_INFLUENCE == 2
#define WEIGHT_FLOAT float2
#define WEIGHT_INT int2
#define ENABLE_WEIGHTS
#define SKIN_INFLUENCES 2
#define IDX(i) int(Indices.i)
#elif BONE_INFLUENCE == 1
#define WEIGHT_FLOAT float
#define WEIGHT_INT int
#define SKIN_INFLUENCES 1
#define IDX(i) int(Indices)
#else
#define SKIN_INFLUENCES 0
#define IDX(i) 0
#endif
#endif
)glsl";

}  // namespace tarvi::shader_library
