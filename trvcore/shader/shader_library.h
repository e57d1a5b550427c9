// The shader library: the fixed shading-language texts that follow the "#define" block of a generated
// program (tarviShaderDescriptor::GenerateDefines) and that tarviShaderGen::AddShaderPreamble appends.
//
// One uber-shader written once for GLSL 3.30 and GLSL ES 1.00/3.00 ("#define GLSL" with VP or FP, and ES2
// or ES3), and for a content tool's effect format ("#define CGFX"; the Direct3D variant when
// DIRECT3D_VERSION is defined). Every descriptor feature is a preprocessor switch. Under GLSL the texts
// declare, in a fixed order, the uniforms that become a shader's parameters and the vertex inputs that
// become a mesh's vertex layout; the declaration scan (CollectShaderDeclarations) reads them back, so the
// texts avoid what it would misread: no "in"-qualified function parameters in the vertex program, no
// highp, no uniform blocks, no #error in a reachable branch, no reliance on #extension or #pragma.
#pragma once

#include <string_view>

namespace tarvi::shader_library {

// Per-language macro layer: type names, in/out and texture-function mapping, semantics, constants and the
// skinning macros. First line "#if defined(GLSL)".
extern const std::string_view kCommonHeader;
// Vertex-stage uniforms. First line "//#ifdef VP".
extern const std::string_view kVertexDeclarations;
// Fragment-stage uniforms. First line "//#ifdef FP".
extern const std::string_view kFragmentDeclarations;
// Vertex inputs, varyings and the vertex main function. First line "//#ifdef VP".
extern const std::string_view kVertexProgram;
// The varyings as fragment inputs and the fragment main function. First line "//#ifdef FP".
extern const std::string_view kFragmentProgram;
// Technique and pass blocks of the effect-file targets. First line "//#ifdef FX".
extern const std::string_view kEffectTechniques;

}  // namespace tarvi::shader_library
