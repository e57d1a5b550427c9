// The COLLADA model road's material stage: each material the polygon instances use becomes a figure
// material (shader descriptor, parameters, texture sources, alpha reference) through the material builder.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "base/path_utils.h"
#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/material_builder.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// The alpha-test reference a material gets unless its CG pass sets one with alpha_func.
constexpr float kStartAlphaRef = 0.5f;

// Sampler word fields: wrap S bits 0-2, wrap T bits 3-5, min filter bits 6-8, mag filter bits 9-11 (the
// render context's sampler settings), and the mip filter in bits 12-14.
constexpr int kSamplerMipShift = 12;
// The common profile's fixed filters: min code 5 (linear, mipmap linear), mag code 0 (linear), mip code 5.
constexpr uint16_t kCommonSamplerFilters =
    (5u << kSamplerMinFilterShift) | (0u << kSamplerMagFilterShift) | (5u << kSamplerMipShift);
static_assert(kCommonSamplerFilters == 0x5140);

// Wrap codes of the sampler word, by the document model's wrap mode.
constexpr std::array<uint16_t, 6> kWrapCodes = {
    0,  // NONE
    0,  // WRAP (repeat)
    1,  // MIRROR
    2,  // CLAMP
    3,  // BORDER
    0,  // UNKNOWN
};
static_assert(FUDaeTextureWrapMode::UNKNOWN + 1 == kWrapCodes.size());

// Filter codes of the sampler word, by the document model's filter function.
constexpr std::array<uint16_t, 8> kFilterCodes = {
    0,  // NONE
    1,  // NEAREST
    0,  // LINEAR
    2,  // NEAREST_MIPMAP_NEAREST
    3,  // LINEAR_MIPMAP_NEAREST
    4,  // NEAREST_MIPMAP_LINEAR
    5,  // LINEAR_MIPMAP_LINEAR
    0,  // UNKNOWN
};
static_assert(FUDaeTextureFilterFunction::UNKNOWN + 1 == kFilterCodes.size());

uint16_t WrapCode(FUDaeTextureWrapMode::WrapMode mode) {
  const auto index = static_cast<size_t>(mode);
  return index < kWrapCodes.size() ? kWrapCodes[index] : 0;
}

uint16_t FilterCode(FUDaeTextureFilterFunction::FilterFunction filter) {
  const auto index = static_cast<size_t>(filter);
  return index < kFilterCodes.size() ? kFilterCodes[index] : 0;
}

bool IsFinite(const FMVector4& c) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) && std::isfinite(c.w);
}

// A value of the document, or 0 when it is not a finite number.
float FiniteOr0(float value) {
  return std::isfinite(value) ? value : 0.0f;
}

// Enters image's path as a texture source of figure and returns its index through out_index. False, with
// a log line naming the material, when the path does not fit a texture source.
bool AddImageSource(const FCDImage& image, bool normal_map, uint16_t wrap_s_code, const char* material_name,
                    tarviEditableFigure* figure, uint32_t* out_index) {
  const std::string& filename = image.GetFilename();
  TextureSource source{};
  if (filename.size() >= sizeof source.path) {
    EngineLog(
        "Material %s: its texture path is %zu characters long, more than a texture source holds (%zu); "
        "the texture is not used\n",
        material_name, filename.size(), sizeof source.path - 1);
    return false;
  }
  std::memcpy(source.path, filename.c_str(), filename.size());
  NormalizeSlashes(source.path);
  source.normalMap = normal_map ? 1 : 0;
  source.wrapRepeat = wrap_s_code == 0 ? 1 : 0;
  *out_index = figure != nullptr ? figure->AddTextureSource(source) : 0;
  return true;
}

// The sampler value of a common-profile texture (fixed filters, the sampler's wraps); false when the
// texture has no image or its path is refused.
bool CommonSampler(const FCDTexture* texture, bool normal_map, const char* material_name,
                   tarviEditableFigure* figure, FigureParamValue* out) {
  if (texture == nullptr) return false;
  const FCDImage* image = texture->GetImage();
  if (image == nullptr) return false;
  const FCDEffectParameterSampler* sampler = texture->GetSampler();
  const uint16_t wrap_s = WrapCode(sampler->GetWrapS());
  const uint16_t wrap_t = WrapCode(sampler->GetWrapT());
  uint32_t index = 0;
  if (!AddImageSource(*image, normal_map, wrap_s, material_name, figure, &index)) return false;
  out->sampler.textureSourceIndex = index;
  out->sampler.samplerBits =
      static_cast<uint16_t>(kCommonSamplerFilters | wrap_s | wrap_t << kSamplerWrapTShift);
  return true;
}

void LoadCommonProfile(FCDEffectStandard* effect, const char* material_name,
                       tarviShaderDescriptor& descriptor, std::vector<FigureMaterialParam>& params,
                       tarviEditableFigure* figure) {
  const bool constant = effect->GetLightingType() == FCDEffectStandard::CONSTANT;
  if (!constant) {
    descriptor.SetAmbientType(1);
    descriptor.SetNumDirLamp(1);
  }
  const bool reflective = effect->IsReflective();
  if (reflective) descriptor.SetSpecular(true, 0);
  const FCDTexture* color_texture = effect->GetTextureCount(FUDaeTextureChannel::DIFFUSE) != 0
                                        ? effect->GetTexture(FUDaeTextureChannel::DIFFUSE, 0)
                                        : effect->GetTexture(FUDaeTextureChannel::EMISSION, 0);
  if (color_texture != nullptr) descriptor.SetColorTexture(true);
  const FCDTexture* normal_texture = effect->GetTexture(FUDaeTextureChannel::BUMP, 0);
  if (normal_texture != nullptr) descriptor.SetNormalTexture(true);
  tarviFigureExportConfigManager::Instance().ApplyToShaderDescriptor(descriptor);
  descriptor.UpdateDerivedFields();

  std::vector<MaterialUniform> uniforms;
  CollectMaterialUniforms(descriptor, uniforms);
  std::set<uint32_t> filled;
  for (const MaterialUniform& uniform : uniforms) {
    FigureMaterialParam record{};
    record.nameHash = NameHash(uniform.first.c_str());
    // A uniform both programs declare has the same value twice: one record serves.
    if (!filled.insert(record.nameHash).second) continue;
    record.type = GetUniformParamType(uniform.second.c_str());
    const std::string& name = uniform.first;
    if (name == "DiffuseColor") {
      FMVector4 color = constant ? effect->GetEmissionColor() : effect->GetDiffuseColor();
      if (!IsFinite(color)) color = FMVector4{0.0f, 0.0f, 0.0f, 1.0f};  // as if the document gave none
      const float transparent = effect->GetTranslucencyColor().x;
      if (color.w > 0.99f && std::isfinite(transparent) && transparent > 0.01f) {
        color.w = transparent;
        if (constant)
          effect->SetEmissionColor(color);
        else
          effect->SetDiffuseColor(color);
      }
      record.value.floats[0] = color.x;
      record.value.floats[1] = color.y;
      record.value.floats[2] = color.z;
      record.value.floats[3] = color.w;
      if (color.w < 0.99f) descriptor.SetAlphaBlendEnable(true);
    } else if (name == "ColorSampler") {
      CommonSampler(color_texture, false, material_name, figure, &record.value);
    } else if (name == "NormalSampler") {
      CommonSampler(normal_texture, true, material_name, figure, &record.value);
    } else if (name == "SpecularStrength") {
      if (reflective) record.value.floats[0] = 1.0f;
    } else if (name == "SpecularPower") {
      if (reflective) record.value.floats[0] = 60.0f;
    } else if (name == "Bumpiness") {
      if (reflective) record.value.floats[0] = 2.0f;
    }
    params.push_back(record);
  }
}

// A binding's record R for a component row (scope bit 2) of the render parameter table: R's first value
// goes to the component of the parent's record, which is appended when params has none.
void MergeComponent(const RenderParameter& component, FigureMaterialParam record,
                    std::vector<FigureMaterialParam>& params) {
  const RenderParameter* parent =
      tarviRenderContext::GetParameterInfo(static_cast<int>(component.ParentId()));
  const uint32_t index = component.Component();
  if (parent == nullptr || index >= 4) return;
  const uint32_t hash = NameHash(parent->name);
  for (FigureMaterialParam& existing : params) {
    if (existing.nameHash == hash) {
      existing.value.floats[index] = record.value.floats[0];
      return;
    }
  }
  record.nameHash = hash;
  record.type = static_cast<int32_t>(parent->Type());
  record.value.floats[index] = record.value.floats[0];
  params.push_back(record);
}

void LoadCgProfile(FCDMaterial* material, FCDEffectProfileFX* profile, tarviShaderDescriptor& descriptor,
                   std::vector<FigureMaterialParam>& params, float& alpha_ref, tarviEditableFigure* figure) {
  const char* material_name = material->GetName().c_str();
  const FCDEffectTechnique* technique = profile->GetTechnique(0);
  const FCDEffectPass* pass = technique != nullptr ? technique->GetPass(0) : nullptr;
  if (pass != nullptr) {
    // The material's parameters are searched no further than the profile has parameters, and never past
    // the material's last one.
    const size_t searched = std::min(profile->GetEffectParameterCount(), material->GetEffectParameterCount());
    for (size_t s = 0; s < pass->GetShaderCount(); ++s) {
      const FCDEffectPassShader* shader = pass->GetShader(s);
      for (size_t b = 0; b < shader->GetBindingCount(); ++b) {
        const FCDEffectPassShader::Binding* binding = shader->GetBinding(b);
        const RenderParameter* row = tarviRenderContext::FindParameter(binding->symbol.c_str());
        if (row != nullptr && (row->Scope() & 1u) != 0) continue;  // the render context supplies it
        FCDEffectParameter* parameter = nullptr;
        for (size_t i = 0; i < searched && parameter == nullptr; ++i) {
          FCDEffectParameter* candidate = material->GetEffectParameter(i);
          if (candidate != nullptr && candidate->GetReference() == binding->reference) parameter = candidate;
        }
        FigureMaterialParam record{};
        if (parameter == nullptr
            || !tarviColladaLoader::GetMaterialParam(parameter, record, figure, material_name))
          continue;
        if (row != nullptr && (row->Scope() & 4u) != 0) {
          MergeComponent(*row, record, params);
          continue;
        }
        record.nameHash = NameHash(binding->symbol.c_str());
        if (binding->symbol == "DiffuseColor") {
          record.type = MaterialParamFloat4;
          record.value.floats[3] = 1.0f;
        }
        params.push_back(record);
      }
    }
    // Of the pass states only alpha_func counts: its reference is the alpha reference. No state is kept.
    for (size_t i = 0; i < pass->GetRenderStateCount(); ++i) {
      const FCDEffectPassState* state = pass->GetRenderState(i);
      if (state->GetType() != FUDaePassState::ALPHA_FUNC || state->GetWordCount() < 2) continue;
      const float reference = state->GetFloat(1);
      if (std::isfinite(reference)) alpha_ref = reference;
    }
  }
  // The first code's file name is the material code; inline code has none.
  const FCDEffectCode* code = profile->GetCode(0);
  if (code != nullptr && !code->GetFilename().empty()) {
    char base_name[kPathBufferSize] = {};
    SplitPath(code->GetFilename().c_str(), SplitPathBaseName, base_name);
    descriptor.SetFromShaderCode(base_name);
  }
}

// What the load of a material whose effect's first profile is the common one, without textures, reads from
// the document: two such materials with equal keys make the same figure material (the export options
// being the same within one load), and no texture source. The colour read is the emission colour for
// constant lighting and the diffuse colour otherwise; colours are compared bit for bit.
struct PlainCommonKey {
  std::string name;
  bool constant = false;
  bool reflective = false;
  std::array<uint32_t, 4> color{};
  uint32_t transparent = 0;
  bool operator==(const PlainCommonKey&) const = default;
};

// The key of material as it stands, or nothing when its load reads more (another profile, a texture).
std::optional<PlainCommonKey> PlainCommonKeyOf(const FCDMaterial* material) {
  const FCDEffect* effect = material->GetEffect();
  const FCDEffectProfile* profile = effect != nullptr ? effect->GetProfile(0) : nullptr;
  if (profile == nullptr || profile->GetType() != FUDaeProfileType::COMMON) return std::nullopt;
  const auto* common = static_cast<const FCDEffectStandard*>(profile);
  const FCDTexture* color_texture = common->GetTextureCount(FUDaeTextureChannel::DIFFUSE) != 0
                                        ? common->GetTexture(FUDaeTextureChannel::DIFFUSE, 0)
                                        : common->GetTexture(FUDaeTextureChannel::EMISSION, 0);
  if (color_texture != nullptr || common->GetTexture(FUDaeTextureChannel::BUMP, 0) != nullptr)
    return std::nullopt;
  PlainCommonKey key;
  key.name = material->GetName();
  key.constant = common->GetLightingType() == FCDEffectStandard::CONSTANT;
  key.reflective = common->IsReflective();
  const FMVector4& color = key.constant ? common->GetEmissionColor() : common->GetDiffuseColor();
  key.color =
      std::bit_cast<std::array<uint32_t, 4>>(std::array<float, 4>{color.x, color.y, color.z, color.w});
  key.transparent = std::bit_cast<uint32_t>(common->GetTranslucencyColor().x);
  return key;
}

// Loads material into figure; true when the figure stored it whole (BuildFigureMaterial).
bool LoadMaterial(FCDMaterial* material, tarviEditableFigure* figure) {
  tarviShaderDescriptor descriptor;  // word 1 = 0x60000000: depth test and depth write
  float alpha_ref = kStartAlphaRef;
  std::vector<FigureMaterialParam> params;
  std::vector<FigureMaterialParam> states;
  const FCDEffect* effect = material->GetEffect();
  FCDEffectProfile* profile = effect != nullptr ? effect->GetProfile(0) : nullptr;
  if (profile != nullptr) {
    if (profile->GetType() == FUDaeProfileType::CG) {
      LoadCgProfile(material, static_cast<FCDEffectProfileFX*>(profile), descriptor, params, alpha_ref,
                    figure);
    } else if (profile->GetType() == FUDaeProfileType::COMMON) {
      LoadCommonProfile(static_cast<FCDEffectStandard*>(profile), material->GetName().c_str(), descriptor,
                        params, figure);
    }
  }
  return BuildFigureMaterial(figure, material->GetName().c_str(), descriptor, params, states, alpha_ref);
}

}  // namespace

void tarviColladaLoader::LoadMaterials(const std::vector<PolygonsInstance>& instances,
                                       const std::map<FCDMaterial*, uint32_t>& material_hashes,
                                       tarviEditableFigure* figure) {
  if (figure == nullptr) return;
  // In order of first use, so that the figure's material order and the winner between two materials of
  // one name follow the document, not addresses.
  // The materials of material_hashes in its (address) order, each with its mark of having been met: one
  // block rather than a set of one allocation per material.
  std::vector<std::pair<const FCDMaterial*, bool>> met;
  met.reserve(material_hashes.size());
  for (const auto& entry : material_hashes) met.emplace_back(entry.first, false);
  // A plain common material loaded right after one of the same key (the "default" material every
  // unbound polygon set gets, say) would store what the figure already holds: its load is left out when
  // the previous load stored its material whole (no log line to repeat).
  std::optional<PlainCommonKey> previous;
  for (const PolygonsInstance& instance : instances) {
    FCDMaterial* material = instance.material;
    if (material == nullptr) continue;
    const auto at =
        std::lower_bound(met.begin(), met.end(), material, [](const auto& entry, const FCDMaterial* m) {
          return std::less<const FCDMaterial*>()(entry.first, m);
        });
    if (at == met.end() || at->first != material || at->second) continue;  // not listed, or met before
    at->second = true;
    std::optional<PlainCommonKey> key = PlainCommonKeyOf(material);
    if (key.has_value() && previous == key) continue;
    const bool whole = LoadMaterial(material, figure);
    previous = whole ? std::move(key) : std::nullopt;
  }
}

bool tarviColladaLoader::GetMaterialParam(FCDEffectParameter* parameter, FigureMaterialParam& out,
                                          tarviEditableFigure* figure, const char* material_name) {
  std::memset(&out.value, 0, sizeof out.value);
  if (parameter == nullptr) return false;
  if (material_name == nullptr) material_name = "";
  switch (parameter->GetType()) {
    case FCDEffectParameter::SAMPLER: {
      const auto* sampler = static_cast<const FCDEffectParameterSampler*>(parameter);
      const FCDEffectParameterSurface* surface = sampler->GetSurface();
      const FCDImage* image = surface != nullptr ? surface->GetImage(0) : nullptr;
      if (image == nullptr) return false;  // no texture path to enter
      const uint16_t wrap_s = WrapCode(sampler->GetWrapS());
      const uint16_t word =
          static_cast<uint16_t>(wrap_s | WrapCode(sampler->GetWrapT()) << kSamplerWrapTShift
                                | FilterCode(sampler->GetMinFilter()) << kSamplerMinFilterShift
                                | FilterCode(sampler->GetMagFilter()) << kSamplerMagFilterShift
                                | FilterCode(sampler->GetMipFilter()) << kSamplerMipShift);
      const bool normal_map = parameter->GetReference().find("NormalSampler") != std::string::npos;
      uint32_t index = 0;
      if (!AddImageSource(*image, normal_map, wrap_s, material_name, figure, &index)) return false;
      out.value.sampler.textureSourceIndex = index;
      out.value.sampler.samplerBits = word;
      out.type = MaterialParamSampler;
      return true;
    }
    case FCDEffectParameter::FLOAT:
      out.value.floats[0] = FiniteOr0(static_cast<const FCDEffectParameterFloat*>(parameter)->GetValue());
      out.type = 1;
      return true;
    case FCDEffectParameter::FLOAT2: {
      const FMVector2& v = static_cast<const FCDEffectParameterFloat2*>(parameter)->GetValue();
      out.value.floats[0] = FiniteOr0(v.x);
      out.value.floats[1] = FiniteOr0(v.y);
      out.type = 2;
      return true;
    }
    case FCDEffectParameter::FLOAT3: {
      const FMVector3& v = static_cast<const FCDEffectParameterFloat3*>(parameter)->GetValue();
      out.value.floats[0] = FiniteOr0(v.x);
      out.value.floats[1] = FiniteOr0(v.y);
      out.value.floats[2] = FiniteOr0(v.z);
      out.type = 3;
      return true;
    }
    case FCDEffectParameter::VECTOR: {
      const FMVector4& v = static_cast<const FCDEffectParameterVector*>(parameter)->GetValue();
      out.value.floats[0] = FiniteOr0(v.x);
      out.value.floats[1] = FiniteOr0(v.y);
      out.value.floats[2] = FiniteOr0(v.z);
      out.value.floats[3] = FiniteOr0(v.w);
      out.type = 4;
      return true;
    }
    default:  // integer, boolean, matrix, string, surface
      return false;
  }
}

}  // namespace tarvi
