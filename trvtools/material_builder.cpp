// The material builder: uniforms a material must supply, the render states its descriptor implies, and the
// material stored on the editable figure.
#include "trvtools/material_builder.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/shader/shader_program_cache.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

// OpenGL enumerants the states carry.
constexpr uint32_t kGlFront = 0x0404;
// Named GL enumerants that appendDescriptorStates writes into the first or second value word of a
// render state.
constexpr uint32_t kGlFuncAdd = 0x8006;
constexpr uint32_t kGlFuncReverseSubtract = 0x800B;
constexpr uint32_t kGlOne = 1;
constexpr uint32_t kGlSrcAlpha = 0x0302;
constexpr uint32_t kGlOneMinusSrcAlpha = 0x0303;

// Blend operations of the descriptor's blend-op field.
constexpr int kBlendOpAdd = 1;
// Any other value of the blend-op field, 0 included, adds no equation or function state.
constexpr int kBlendOpSubtract = 2;
constexpr int kBlendOpNormal = 3;

// Uniform lists by descriptor words; emptied when it reaches kMaxEntries (lists handed out stay valid).
class UniformCache {
 public:
  // The map holds at most this many keys. The first new key after that empties the whole map
  // before it is inserted, so the map then holds one entry.
  static constexpr std::size_t kMaxEntries = 4096;
  using List = std::vector<MaterialUniform>;

  // Returns the shared list, or null when the key is absent. The caller then generates outside the
  // lock, so generation never blocks other look-ups.
  std::shared_ptr<const List> find(const GeneratedProgramKey& key) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = lists_.find(key);
    return found != lists_.end() ? found->second : nullptr;
  }
  // The stored list of key: list, or the one another thread stored first.
  std::shared_ptr<const List> store(const GeneratedProgramKey& key, std::shared_ptr<const List> list) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = lists_.find(key);
    // When two threads generate the same key at once, the loser gets the winner's list back, so
    // every caller ends up with one shared list per key.
    if (found != lists_.end()) return found->second;
    // The map is emptied before the insert, so the new list is always kept. Callers still holding
    // old lists keep them alive through their shared_ptr.
    if (lists_.size() >= kMaxEntries) lists_.clear();
    lists_.emplace(key, list);
    return list;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    lists_.clear();
  }

 private:
  std::mutex lock_;
  std::unordered_map<GeneratedProgramKey, std::shared_ptr<const List>, GeneratedProgramKeyHash> lists_;
};

// A function-local static is constructed once, even under concurrent first calls, and is shared by
// the whole process.
UniformCache& uniformCache() {
  static UniformCache cache;
  return cache;
}

// True when the render context supplies the uniform: its row has bit 0 of the scope set.
bool suppliedByContext(const std::string& name) {
  // A name with no render-parameter row is not supplied by the context, so the material must
  // supply it.
  const RenderParameter* row = tarviRenderContext::FindParameter(name.c_str());
  return row != nullptr && (row->Scope() & 1u) != 0;
}

// The material's uniforms of both programs, null when a program cannot be generated (logged there).
std::shared_ptr<const UniformCache::List> generateUniforms(const tarviShaderDescriptor& descriptor) {
  const std::shared_ptr<const GeneratedProgramPair> programs = GetGeneratedPrograms(descriptor);
  // A failed generation returns null, so the caller stores nothing in the cache.
  if (programs == nullptr) return nullptr;
  auto list = std::make_shared<UniformCache::List>();
  std::vector<std::string> tokens;
  std::vector<ShaderDeclaration> declarations;
  // The vertex program is read before the fragment program. A uniform declared in both therefore
  // appears twice, the vertex entry first.
  for (const std::string* source : {&programs->vertex, &programs->fragment}) {
    tarviShaderGen::DeclarationTokens(*source, tokens);
    declarations.clear();
    tarviShaderGen::CollectDeclarations(tokens, declarations, "uniform");
    for (ShaderDeclaration& declaration : declarations) {
      // Moving the declaration out is harmless because declarations is cleared before the next
      // program is read.
      if (!suppliedByContext(declaration.first)) list->push_back(std::move(declaration));
    }
  }
  return list;
}

// A linear scan, so the uniform loop in BuildFigureMaterial costs uniforms × params comparisons.
bool hasParam(const std::vector<FigureMaterialParam>& params, uint32_t name_hash) {
  for (const FigureMaterialParam& p : params) {
    if (p.nameHash == name_hash) return true;
  }
  return false;
}

FigureMaterialParam renderState(uint32_t id, uint32_t word0, uint32_t word1 = 0) {
  // Value-initialised, so every value word the two arguments do not set stays zero.
  FigureMaterialParam state{};
  state.value.words[0] = word0;
  state.value.words[1] = word1;
  state.nameHash = id;
  state.type = MaterialParamRenderState;
  return state;
}

// Steps 5-8: the states the descriptor's blend, depth and cull bits imply, appended in this order.
void appendDescriptorStates(const tarviShaderDescriptor& descriptor,
                            std::vector<FigureMaterialParam>& states) {
  // Always pushed, and always first, so this function adds at least one state.
  states.push_back(renderState(kRenderStateBlendEnable, descriptor.IsAlphaBlendEnable() ? 1u : 0u));
  // Example: op 3 gives equation FUNC_ADD and function (SRC_ALPHA, ONE_MINUS_SRC_ALPHA). Ops 1 and
  // 2 share (SRC_ALPHA, ONE) and differ only in the equation.
  switch (descriptor.GetAlphaBlendOP()) {
    case kBlendOpAdd:
      states.push_back(renderState(kRenderStateBlendEquation, kGlFuncAdd));
      states.push_back(renderState(kRenderStateBlendFunc, kGlSrcAlpha, kGlOne));
      break;
    case kBlendOpSubtract:
      states.push_back(renderState(kRenderStateBlendEquation, kGlFuncReverseSubtract));
      states.push_back(renderState(kRenderStateBlendFunc, kGlSrcAlpha, kGlOne));
      break;
    case kBlendOpNormal:
      states.push_back(renderState(kRenderStateBlendEquation, kGlFuncAdd));
      states.push_back(renderState(kRenderStateBlendFunc, kGlSrcAlpha, kGlOneMinusSrcAlpha));
      break;
    default:  // 0: the context's blending
      break;
  }
  // Only a disabled test or write adds a state; an enabled one leaves it to the context.
  if (!descriptor.IsZTestEnable()) states.push_back(renderState(kRenderStateDepthTestEnable, 0));
  if (!descriptor.IsZWriteeEnable()) states.push_back(renderState(kRenderStateDepthMask, 0));
  // Double-sided wins over front-face culling. When neither is set, no cull state is added.
  if (descriptor.IsDoubleside()) {
    states.push_back(renderState(kRenderStateCullFaceEnable, 0));
  } else if (descriptor.IsFrontFaceCulling()) {
    states.push_back(renderState(kRenderStateCullFace, kGlFront));
  }
}

// The index of the material named name, or -1.
int materialIndex(const tarviEditableFigure& figure, const char* name) {
  for (std::size_t i = 0; i < figure.materialNames.size(); ++i) {
    // The first material with that name wins.
    if (figure.materialNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int GetUniformParamType(const char* glsl_type) {
  static constexpr std::pair<std::string_view, int> kTypes[] = {
      {"sampler2D", MaterialParamSampler}, {"float", MaterialParamFloat1}, {"vec2", 2}, {"vec3", 3},
      {"vec4", MaterialParamFloat4},       {"mat4", MaterialParamMatrix},
  };
  // Checked first because building a string_view from a null pointer in the comparison below is
  // undefined.
  if (glsl_type == nullptr) return MaterialParamUnknown;
  for (const auto& [text, type] : kTypes) {
    // An exact comparison of the whole text, so "vec4 " or "Vec4" gives MaterialParamUnknown.
    if (text == glsl_type) return type;
  }
  return MaterialParamUnknown;
}

void CollectMaterialUniforms(const tarviShaderDescriptor& descriptor, std::vector<MaterialUniform>& out) {
  // The key is taken from the descriptor as given. The caller must already have run
  // UpdateDerivedFields, or the key and the programs may not match.
  const GeneratedProgramKey key = GeneratedProgramKeyOf(descriptor);
  UniformCache& cache = uniformCache();
  std::shared_ptr<const UniformCache::List> list = cache.find(key);
  if (list == nullptr) {
    list = generateUniforms(descriptor);
    if (list == nullptr) return;  // not stored: a later call logs the failure again
    // Another thread's list may come back in place of ours; the copy below reads whichever is
    // stored.
    list = cache.store(key, std::move(list));
  }
  // Appends without clearing out, so entries already in out are kept.
  out.insert(out.end(), list->begin(), list->end());
}

void ClearMaterialUniformCache() {
  uniformCache().clear();
}

bool BuildFigureMaterial(tarviEditableFigure* figure, const char* material_name,
                         tarviShaderDescriptor& descriptor, std::vector<FigureMaterialParam>& params,
                         std::vector<FigureMaterialParam>& states, float alpha_ref) {
  // An empty name stands in for a null one, so the later name comparison and log formatting always
  // get a string.
  if (material_name == nullptr) material_name = "";
  // The export options must be applied before the derived words are recomputed, and both before
  // the uniforms are collected, because the cache key reads the derived words.
  tarviFigureExportConfigManager::Instance().ApplyToShaderDescriptor(descriptor);
  descriptor.UpdateDerivedFields();

  // An alpha-tested program declares "AlphaRef" itself: that uniform takes the reference, not zero, or
  // the material would pass every fragment whatever reference the loader read.
  const bool alpha_test = descriptor.IsAlphaTestEnable();
  const uint32_t alpha_ref_hash = NameHash("AlphaRef");
  std::vector<MaterialUniform> uniforms;
  CollectMaterialUniforms(descriptor, uniforms);
  for (const auto& [name, type] : uniforms) {
    const uint32_t hash = NameHash(name.c_str());
    // A parameter the caller already supplied keeps its value, AlphaRef included.
    if (hasParam(params, hash)) continue;
    FigureMaterialParam param{};
    param.nameHash = hash;
    param.type = GetUniformParamType(type.c_str());
    // Example: alpha_ref 0.5 gives floats[0] = 0.5 with the declared type. The other value words
    // stay 0.
    if (alpha_test && hash == alpha_ref_hash) param.value.floats[0] = alpha_ref;
    params.push_back(param);
  }
  // This covers a program that does not declare AlphaRef: the entry is then appended as
  // MaterialParamFloat1.
  if (alpha_test) {
    const uint32_t hash = alpha_ref_hash;
    if (!hasParam(params, hash)) {
      FigureMaterialParam param{};
      param.value.floats[0] = alpha_ref;
      param.nameHash = hash;
      param.type = MaterialParamFloat1;
      params.push_back(param);
    }
  }
  // The descriptor's states are added after any states the caller passed in, and are stored in
  // that order.
  appendDescriptorStates(descriptor, states);

  // By this point descriptor, params and states have already been changed.
  if (figure == nullptr) return false;
  const int index =
      figure->SetMaterial(material_name, descriptor) ? materialIndex(*figure, material_name) : -1;
  if (index < 0) {
    EngineLog("Material %s: the figure refused it; its parameters and render states are not stored\n",
              material_name);
    return false;
  }
  tarviShader* shader = tarviResourceCreator::Instance()->CreateShader(descriptor);
  // EnsureBuilt runs before the success query, so the query sees a finished build.
  if (shader != nullptr) shader->EnsureBuilt();
  const bool built = shader != nullptr && shader->IsBuidSuccess();
  if (!built) {
    EngineLog("Material %s: its shader %s did not build; the material has no parameters\n", material_name,
              descriptor.ToHexString().c_str());
  }
  // Parameters and states are stored even when the shader did not build. The results of these
  // stores are ignored.
  for (FigureMaterialParam& param : params) {
    figure->SetMaterialParam(index, param.nameHash, &param.value, param.type);
  }
  for (FigureMaterialParam& state : states) figure->SetMaterialState(index, state.nameHash, &state.value);
  return built;
}

}  // namespace tarvi
