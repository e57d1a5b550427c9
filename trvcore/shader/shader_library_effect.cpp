// The shader library's effect techniques: the render states and programs of the effect-file targets.
#include "trvcore/shader/shader_library.h"

namespace tarvi::shader_library {

// Emits, only when FX is defined, one technique Main with a single pass whose render states come
// from the descriptor's switches and which compiles VertexMain and FragmentMain. It uses Direct3D
// states with vs_3_0 and ps_3_0 when DIRECT3D_VERSION is defined, otherwise GL-style states with
// vp40 and fp40. ALPHA_BLEND_OP picks the blend: OPERATION_MUL is source-alpha over, OPERATION_ADD
// adds, OPERATION_SUB reverse-subtracts, and any other code, OPERATION_COL included, multiplies
// the target by the source colour. Culling is off under DOUBLE_SIDE; only the GL branch also sets
// front culling, colour and stencil masks and point sprites.
const std::string_view kEffectTechniques = R"glsl(//#ifdef FX
// ---- Effect techniques --------------------------------------------------------------------------------
#if defined(FX)
technique Main
{
  pass p0
  {
#if defined(DIRECT3D_VERSION)
    ZEnable = Z_ENABLE;
    ZFunc = LessEqual;
    ZWriteEnable = Z_WRITE_ENABLE;
#if defined(ALPHA_BLEND_STATE_ENABLE)
    AlphaBlendEnable = true;
#if ALPHA_BLEND_OP == OPERATION_MUL
    BlendOp = Add;
    SrcBlend = SrcAlpha;
    DestBlend = InvSrcAlpha;
#elif ALPHA_BLEND_OP == OPERATION_ADD
    BlendOp = Add;
    SrcBlend = SrcColor;
    DestBlend = One;
#elif ALPHA_BLEND_OP == OPERATION_SUB
    BlendOp = RevSubtract;
    SrcBlend = SrcColor;
    DestBlend = One;
#else
    BlendOp = Add;
    SrcBlend = Zero;
    DestBlend = SrcColor;
#endif
#else
    AlphaBlendEnable = false;
#endif
#if defined(ALPHA_TEST_ENABLE)
    AlphaTestEnable = true;
    AlphaFunc = Greater;
#if defined(POINT_SAMPLING)
    AlphaRef = 128;
#else
    AlphaRef = 10;
#endif
#else
    AlphaTestEnable = false;
#endif
#if defined(DOUBLE_SIDE)
    CullMode = None;
#endif
    VertexShader = compile vs_3_0 VertexMain();
    PixelShader = compile ps_3_0 FragmentMain();
#else
    DepthTestEnable = Z_ENABLE;
    DepthFunc = LEqual;
    DepthMask = Z_WRITE_ENABLE;
#if defined(ALPHA_BLEND_STATE_ENABLE)
    BlendEnable = true;
#if ALPHA_BLEND_OP == OPERATION_MUL
    BlendEquation = FuncAdd;
    BlendFunc = int2(SrcAlpha, OneMinusSrcAlpha);
#elif ALPHA_BLEND_OP == OPERATION_ADD
    BlendEquation = FuncAdd;
    BlendFunc = int2(SrcAlpha, One);
#elif ALPHA_BLEND_OP == OPERATION_SUB
    BlendEquation = FuncReverseSubtract;
    BlendFunc = int2(SrcAlpha, One);
#else
    BlendEquation = FuncAdd;
    BlendFunc = int2(Zero, SrcColor);
#endif
#else
    BlendEnable = false;
#endif
#if defined(ALPHA_TEST_ENABLE)
    AlphaTestEnable = true;
    AlphaFunc = float2(Greater, 0.5);
#else
    AlphaTestEnable = false;
#endif
#if defined(DOUBLE_SIDE)
    CullFaceEnable = false;
#elif defined(FRONT_FACE_CULLING)
    CullFaceEnable = true;
    CullFace = Front;
#else
    CullFaceEnable = true;
    CullFace = Back;
#endif
#if defined(COLOR_MASK_ENABLE)
    ColorMask = bool4(false, false, false, false);
#endif
#if defined(STENCIL_ENABLE)
    StencilTestEnable = true;
    StencilFunc = int3(Always, 3, 3);
    StencilOp = int3(Keep, Keep, Keep);
    StencilMask = 0;
#endif
#if defined(POINT_PARTICLE_SHADER)
    PointSpriteEnable = true;
    VertexProgramPointSizeEnable = true;
#endif
    VertexProgram = compile vp40 VertexMain();
    FragmentProgram = compile fp40 FragmentMain();
#endif
  }
}
#endif
)glsl";

}  // namespace tarvi::shader_library
