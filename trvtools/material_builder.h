// The material builder both scene loaders share: a material as a loader read it (shader descriptor,
// parameters found, render states chosen, alpha-test reference) into a material of the editable figure,
// with the parameters its generated shader still needs and the render states its descriptor implies.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {

class tarviShaderDescriptor;

// A uniform declaration of a generated program: (name, GLSL type name).
using MaterialUniform = std::pair<std::string, std::string>;

// The parameter type of a GLSL type name: "sampler2D" 0, "float" 1, "vec2" 2, "vec3" 3, "vec4" 4, "mat4"
// 16, any other text (or null) -1. Exact, case-sensitive.
int GetUniformParamType(const char* glsl_type);

// Appends the uniforms a material must supply for descriptor: the "uniform" declarations of its "GL3VP"
// program, then of its "GL3FP" program, in source order, without those the render context supplies (a
// name whose render parameter row has bit 0 of its scope set). A uniform declared by both programs is
// listed twice. descriptor must have been through UpdateDerivedFields. Nothing is appended when a program
// cannot be generated (the preprocessor's message is logged).
//
// The list depends only on descriptor words 0-11 (what the generator reads): it is kept in a process-wide
// cache by those words, so a repeated descriptor costs a look-up and a copy; the programs themselves come
// from the cache the shader resource's build shares (GetGeneratedPrograms). The cache is emptied when it
// reaches a few thousand descriptors. Any thread.
void CollectMaterialUniforms(const tarviShaderDescriptor& descriptor, std::vector<MaterialUniform>& out);

// Empties CollectMaterialUniforms' cache (benchmarks use it to measure first sights; the program cache has
// its own, ClearGeneratedProgramCache). Lists handed out stay valid. Any thread.
void ClearMaterialUniformCache();

// Builds and stores the material named material_name in figure (replacing a material of that name):
//  1. the export options are applied to descriptor, then its derived words recomputed;
//  2. every uniform of CollectMaterialUniforms that params lacks (by name hash) is appended with value 0;
//  3. an alpha-tested descriptor gets "AlphaRef" = (alpha_ref, 0, 0, 0) unless params has one (its program
//     declares "AlphaRef": the entry step 2 appends for it takes alpha_ref rather than 0);
//  4. states gains blend_enable, then by the descriptor's blend operation blend_equation and blend_func,
//     depth_test_enable 0 and depth_mask 0 when depth test or write is off, and cull_face_enable 0 for a
//     double-sided material, else cull_face GL_FRONT for front-face culling;
//  5. the material is set from descriptor, then each parameter and each state is stored on it in order (a
//     parameter its shader does not declare with that type is dropped).
// descriptor, params and states leave changed. The results of the parameter and state stores are ignored.
// When the figure refuses the material (SetMaterial fails), one engine log line names it and nothing more is
// stored on the figure; when its shader does not build, one engine log line names it and the states are still
// stored. A null figure leaves only the descriptor and the lists changed. True when the material was stored
// and its shader built (nothing logged); false for a null figure. Caller's thread; may wait for the
// shader's build.
bool BuildFigureMaterial(tarviEditableFigure* figure, const char* material_name,
                         tarviShaderDescriptor& descriptor, std::vector<FigureMaterialParam>& params,
                         std::vector<FigureMaterialParam>& states, float alpha_ref);

}  // namespace tarvi
