// The materials walk of an FBX model load: each material of each mesh node into a figure material through
// the material builder, with its diffuse colour and opacity as DiffuseColor.
#include <cmath>
#include <vector>

#include "base/name_hash.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/fbx_load.h"
#include "trvtools/material_builder.h"

namespace tarvi {
namespace {

// Below this opacity a material is drawn with alpha blending.
constexpr float kBlendBelowOpacity = 0.99f;
constexpr float kAlphaRef = 0.5f;

// A value that is not a finite number reads fallback.
float FiniteOr(double value, float fallback) {
  const auto f = static_cast<float>(value);
  return std::isfinite(f) ? f : fallback;
}

void LoadMaterial(const fbx::Material& material, tarviEditableFigure* figure) {
  const double* diffuse = material.GetDiffuseColor();
  const float opacity = FiniteOr(material.GetOpacity(), 1.0f);

  FigureMaterialParam diffuse_color{};
  diffuse_color.value.floats[0] = FiniteOr(diffuse[0], 0.0f);
  diffuse_color.value.floats[1] = FiniteOr(diffuse[1], 0.0f);
  diffuse_color.value.floats[2] = FiniteOr(diffuse[2], 0.0f);
  diffuse_color.value.floats[3] = opacity;
  diffuse_color.nameHash = NameHash("DiffuseColor");
  diffuse_color.type = MaterialParamFloat4;
  std::vector<FigureMaterialParam> params{diffuse_color};
  std::vector<FigureMaterialParam> states;

  // Phong and Lambert materials alike: only the diffuse colour and the opacity are taken.
  tarviShaderDescriptor descriptor;
  if (opacity < kBlendBelowOpacity) descriptor.SetAlphaBlendEnable(true);
  descriptor.SetAmbientType(1);
  descriptor.SetNumDirLamp(1);
  BuildFigureMaterial(figure, material.GetName(), descriptor, params, states, kAlphaRef);
}

}  // namespace

void LoadFbxMaterials(const fbx::Node* node, tarviEditableFigure* figure) {
  if (node == nullptr) return;
  if (node->GetAttributeType() == fbx::AttributeType::Mesh && node->GetMesh() != nullptr) {
    const fbx::Node* holder = node->GetMesh()->GetNode();
    if (holder == nullptr) holder = node;
    for (int i = 0; i < holder->GetMaterialCount(); ++i) {
      const fbx::Material* material = holder->GetMaterial(i);
      if (material != nullptr) LoadMaterial(*material, figure);
    }
  }
  for (int i = 0; i < node->GetChildCount(); ++i) LoadFbxMaterials(node->GetChild(i), figure);
}

}  // namespace tarvi
