// Materials and effects of the COLLADA document model: images, effect parameters (samplers, surfaces,
// values), COMMON and CG/FX profiles with techniques, passes, shaders and render states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/collada/fcd_entity.h"

namespace tarvi {

class FCDEffect;
class FCDImage;

namespace FUDaeProfileType {
enum Type { CG = 0, HLSL = 1, GLSL = 2, GLES = 3, COMMON = 4, UNKNOWN = 5 };
}  // namespace FUDaeProfileType

namespace FUDaeTextureChannel {
enum Channel {
  AMBIENT = 0,
  BUMP = 1,
  DIFFUSE = 2,
  DISPLACEMENT = 3,
  EMISSION = 4,
  FILTER = 5,
  REFLECTION = 6,
  REFRACTION = 7,
  SHININESS = 8,
  SPECULAR = 9,
  SPECULAR_LEVEL = 10,
  TRANSPARENT = 11,
  COUNT = 12,
};
}  // namespace FUDaeTextureChannel

namespace FUDaeTextureWrapMode {
enum WrapMode { NONE = 0, WRAP = 1, MIRROR = 2, CLAMP = 3, BORDER = 4, UNKNOWN = 5, DEFAULT = WRAP };
WrapMode FromString(const char* text);
}  // namespace FUDaeTextureWrapMode

namespace FUDaeTextureFilterFunction {
enum FilterFunction {
  NONE = 0,
  NEAREST = 1,
  LINEAR = 2,
  NEAREST_MIPMAP_NEAREST = 3,
  LINEAR_MIPMAP_NEAREST = 4,
  NEAREST_MIPMAP_LINEAR = 5,
  LINEAR_MIPMAP_LINEAR = 6,
  UNKNOWN = 7,
  DEFAULT = NONE,
};
FilterFunction FromString(const char* text);
}  // namespace FUDaeTextureFilterFunction

// An <image>: the file it names (a file:// prefix removed, %XX escapes decoded).
class FCDImage : public FCDEntity {
 public:
  explicit FCDImage(FCDocument* document) : FCDEntity(document, IMAGE) {}
  const std::string& GetFilename() const { return filename_; }
  void SetFilename(const std::string& filename) { filename_ = filename; }

 private:
  std::string filename_;
};

// A <newparam> or <setparam> of an effect, profile, technique or material.
class FCDEffectParameter {
 public:
  // Parameter kinds, in the kit's numbering.
  enum Type {
    SAMPLER = 0,
    INTEGER = 1,
    BOOLEAN = 2,
    FLOAT = 3,
    FLOAT2 = 4,
    FLOAT3 = 5,
    VECTOR = 6,
    MATRIX = 7,
    STRING = 8,
    SURFACE = 9,
  };
  virtual ~FCDEffectParameter() = default;
  Type GetType() const { return type_; }
  // The sid of a <newparam>, the ref of a <setparam>.
  const std::string& GetReference() const { return reference_; }
  void SetReference(const std::string& reference) { reference_ = reference; }
  const std::string& GetSemantic() const { return semantic_; }
  // A <newparam> (generator) rather than a <setparam> (modifier).
  bool IsGenerator() const { return generator_; }

 protected:
  explicit FCDEffectParameter(Type type) : type_(type) {}

 private:
  friend struct ColladaReader;
  Type type_;
  std::string reference_;
  std::string semantic_;
  bool generator_ = true;
};

// The value parameters: bool, int, float, float2, float3, float4/colour, float4x4 and string.
template <FCDEffectParameter::Type kType, class Value>
class FCDEffectParameterT : public FCDEffectParameter {
 public:
  FCDEffectParameterT() : FCDEffectParameter(kType) {}
  Value& GetValue() { return value_; }
  const Value& GetValue() const { return value_; }
  void SetValue(const Value& value) { value_ = value; }

 private:
  Value value_{};
};
using FCDEffectParameterBool = FCDEffectParameterT<FCDEffectParameter::BOOLEAN, bool>;
using FCDEffectParameterInt = FCDEffectParameterT<FCDEffectParameter::INTEGER, int32_t>;
using FCDEffectParameterFloat = FCDEffectParameterT<FCDEffectParameter::FLOAT, float>;
using FCDEffectParameterFloat2 = FCDEffectParameterT<FCDEffectParameter::FLOAT2, FMVector2>;
using FCDEffectParameterFloat3 = FCDEffectParameterT<FCDEffectParameter::FLOAT3, FMVector3>;
using FCDEffectParameterVector = FCDEffectParameterT<FCDEffectParameter::VECTOR, FMVector4>;
using FCDEffectParameterMatrix = FCDEffectParameterT<FCDEffectParameter::MATRIX, FMMatrix44>;
using FCDEffectParameterString = FCDEffectParameterT<FCDEffectParameter::STRING, std::string>;

// A <surface>: the images of its <init_from> elements.
class FCDEffectParameterSurface : public FCDEffectParameter {
 public:
  FCDEffectParameterSurface() : FCDEffectParameter(SURFACE) {}
  size_t GetImageCount() const { return images_.size(); }
  FCDImage* GetImage(size_t i = 0) const { return i < images_.size() ? images_[i] : nullptr; }
  void AddImage(FCDImage* image) { images_.push_back(image); }
  const std::string& GetFormat() const { return format_; }

 private:
  friend struct ColladaReader;
  std::vector<FCDImage*> images_;
  std::string format_;
};

// A <sampler1D/2D/3D/CUBE/RECT/DEPTH>: its surface, wrap modes and filters.
class FCDEffectParameterSampler : public FCDEffectParameter {
 public:
  FCDEffectParameterSampler() : FCDEffectParameter(SAMPLER) {}
  // Null when the <source> names no surface parameter in scope.
  FCDEffectParameterSurface* GetSurface() const { return surface_; }
  void SetSurface(FCDEffectParameterSurface* surface) { surface_ = surface; }
  FUDaeTextureWrapMode::WrapMode GetWrapS() const { return wrap_s_; }
  FUDaeTextureWrapMode::WrapMode GetWrapT() const { return wrap_t_; }
  FUDaeTextureWrapMode::WrapMode GetWrapP() const { return wrap_p_; }
  FUDaeTextureFilterFunction::FilterFunction GetMinFilter() const { return min_filter_; }
  FUDaeTextureFilterFunction::FilterFunction GetMagFilter() const { return mag_filter_; }
  FUDaeTextureFilterFunction::FilterFunction GetMipFilter() const { return mip_filter_; }

 private:
  friend struct ColladaReader;
  FCDEffectParameterSurface* surface_ = nullptr;
  FUDaeTextureWrapMode::WrapMode wrap_s_ = FUDaeTextureWrapMode::WRAP;
  FUDaeTextureWrapMode::WrapMode wrap_t_ = FUDaeTextureWrapMode::WRAP;
  FUDaeTextureWrapMode::WrapMode wrap_p_ = FUDaeTextureWrapMode::WRAP;
  FUDaeTextureFilterFunction::FilterFunction min_filter_ = FUDaeTextureFilterFunction::NONE;
  FUDaeTextureFilterFunction::FilterFunction mag_filter_ = FUDaeTextureFilterFunction::NONE;
  FUDaeTextureFilterFunction::FilterFunction mip_filter_ = FUDaeTextureFilterFunction::NONE;
};

// A <texture> of a COMMON-profile colour: the sampler it names and its texture-coordinate set.
class FCDTexture {
 public:
  FCDTexture();
  // Never null: a texture whose sampler is not found keeps a default sampler of its own.
  FCDEffectParameterSampler* GetSampler() const { return sampler_; }
  // The sampler surface's first image, or the image the texture names directly (older exporters).
  FCDImage* GetImage() const;
  const std::string& GetSet() const { return set_; }

 private:
  friend struct ColladaReader;
  FCDEffectParameterSampler* sampler_;
  std::unique_ptr<FCDEffectParameterSampler> own_sampler_;
  FCDImage* direct_image_ = nullptr;
  std::string set_;
};

// One profile of an effect; its own parameters (<newparam>) in document order.
class FCDEffectProfile {
 public:
  virtual ~FCDEffectProfile() = default;
  FUDaeProfileType::Type GetType() const { return type_; }
  FCDEffect* GetParent() const { return parent_; }
  size_t GetEffectParameterCount() const { return parameters_.size(); }
  FCDEffectParameter* GetEffectParameter(size_t i) const {
    return i < parameters_.size() ? parameters_[i].get() : nullptr;
  }

 protected:
  FCDEffectProfile(FCDEffect* parent, FUDaeProfileType::Type type) : type_(type), parent_(parent) {}

 private:
  friend struct ColladaReader;
  FUDaeProfileType::Type type_;
  FCDEffect* parent_;
  std::vector<std::unique_ptr<FCDEffectParameter>> parameters_;
};

// <profile_COMMON>: the lighting model, its colours, factors and textures.
class FCDEffectStandard : public FCDEffectProfile {
 public:
  enum LightingType { CONSTANT = 0, LAMBERT = 1, PHONG = 2, BLINN = 3, UNKNOWN = 4 };
  explicit FCDEffectStandard(FCDEffect* parent) : FCDEffectProfile(parent, FUDaeProfileType::COMMON) {}

  LightingType GetLightingType() const { return lighting_type_; }
  void SetLightingType(LightingType type) { lighting_type_ = type; }
  // The technique has a <reflective> or <reflectivity> element.
  bool IsReflective() const { return reflective_; }
  void SetReflective(bool reflective) { reflective_ = reflective; }
  size_t GetTextureCount(uint32_t channel) const;
  FCDTexture* GetTexture(uint32_t channel, size_t i) const;

  const FMVector4& GetDiffuseColor() const { return diffuse_; }
  void SetDiffuseColor(const FMVector4& c) { diffuse_ = c; }
  const FMVector4& GetEmissionColor() const { return emission_; }
  void SetEmissionColor(const FMVector4& c) { emission_ = c; }
  const FMVector4& GetAmbientColor() const { return ambient_; }
  const FMVector4& GetSpecularColor() const { return specular_; }
  const FMVector4& GetReflectivityColor() const { return reflective_color_; }
  // The <transparent> colour; (0, 0, 0, 1) when the technique has none.
  const FMVector4& GetTranslucencyColor() const { return transparent_; }
  void SetTranslucencyColor(const FMVector4& c) { transparent_ = c; }
  float GetTranslucencyFactor() const { return transparency_; }
  float GetShininess() const { return shininess_; }
  float GetReflectivityFactor() const { return reflectivity_; }
  float GetIndexOfRefraction() const { return index_of_refraction_; }

 private:
  friend struct ColladaReader;
  LightingType lighting_type_ = PHONG;
  bool reflective_ = false;
  FMVector4 diffuse_{0.0f, 0.0f, 0.0f, 1.0f};
  FMVector4 emission_{0.0f, 0.0f, 0.0f, 1.0f};
  FMVector4 ambient_{0.0f, 0.0f, 0.0f, 1.0f};
  FMVector4 specular_{0.0f, 0.0f, 0.0f, 1.0f};
  FMVector4 reflective_color_{0.0f, 0.0f, 0.0f, 1.0f};
  FMVector4 transparent_{0.0f, 0.0f, 0.0f, 1.0f};
  float transparency_ = 1.0f;
  float shininess_ = 20.0f;
  float reflectivity_ = 0.0f;
  float index_of_refraction_ = 1.0f;
  std::vector<std::unique_ptr<FCDTexture>> textures_[FUDaeTextureChannel::COUNT];
};

// A <code> or <include> of an FX profile or technique.
class FCDEffectCode {
 public:
  enum Type { CODE = 0, INCLUDE = 1 };
  Type GetType() const { return type_; }
  const std::string& GetSubId() const { return sid_; }
  // An <include>'s url (file:// removed); empty for inline <code>.
  const std::string& GetFilename() const { return filename_; }
  const std::string& GetCode() const { return code_; }

 private:
  friend struct ColladaReader;
  Type type_ = CODE;
  std::string sid_;
  std::string filename_;
  std::string code_;
};

// A <shader> of a pass: stage, entry name, and <bind symbol><param ref/></bind> bindings.
class FCDEffectPassShader {
 public:
  struct Binding {
    std::string symbol;
    std::string reference;
  };
  bool IsFragmentShader() const { return fragment_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetCompilerTarget() const { return compiler_target_; }
  FCDEffectCode* GetCode() const { return code_; }
  size_t GetBindingCount() const { return bindings_.size(); }
  const Binding* GetBinding(size_t i) const { return i < bindings_.size() ? &bindings_[i] : nullptr; }

 private:
  friend struct ColladaReader;
  bool fragment_ = false;
  std::string name_;
  std::string compiler_target_;
  FCDEffectCode* code_ = nullptr;
  std::vector<Binding> bindings_;
};

namespace FUDaePassState {
// The pass states that map to engine render states; every other GL state reads as INVALID (its name is
// kept).
enum State {
  ALPHA_FUNC = 0,
  ALPHA_TEST_ENABLE,
  BLEND_FUNC,
  BLEND_EQUATION,
  BLEND_ENABLE,
  CULL_FACE,
  CULL_FACE_ENABLE,
  DEPTH_FUNC,
  DEPTH_MASK,
  DEPTH_TEST_ENABLE,
  POLYGON_OFFSET,
  POLYGON_OFFSET_FILL_ENABLE,
  COLOR_MASK,
  STENCIL_FUNC,
  STENCIL_MASK,
  STENCIL_OP,
  STENCIL_TEST_ENABLE,
  SCISSOR_TEST_ENABLE,
  SCISSOR,
  COUNT,
  INVALID = COUNT,
};
State FromString(const char* name);
}  // namespace FUDaePassState

// One render state of a pass. GetData holds one 32-bit word per value in document order: GL enum names
// and booleans as uint32, numbers as float (integers for scissor and the stencil reference and masks).
// alpha_func is thus {uint32 function, float reference}.
class FCDEffectPassState {
 public:
  FUDaePassState::State GetType() const { return type_; }
  const std::string& GetName() const { return name_; }
  const uint8_t* GetData() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  size_t GetDataSize() const { return words_.size() * 4; }
  size_t GetWordCount() const { return words_.size(); }
  uint32_t GetWord(size_t i) const { return i < words_.size() ? words_[i] : 0; }
  float GetFloat(size_t i) const;

 private:
  friend struct ColladaReader;
  FUDaePassState::State type_ = FUDaePassState::INVALID;
  std::string name_;
  std::vector<uint32_t> words_;
};

class FCDEffectPass {
 public:
  const std::string& GetPassName() const { return sid_; }
  size_t GetShaderCount() const { return shaders_.size(); }
  FCDEffectPassShader* GetShader(size_t i) const { return i < shaders_.size() ? shaders_[i].get() : nullptr; }
  size_t GetRenderStateCount() const { return states_.size(); }
  FCDEffectPassState* GetRenderState(size_t i) const {
    return i < states_.size() ? states_[i].get() : nullptr;
  }

 private:
  friend struct ColladaReader;
  std::string sid_;
  std::vector<std::unique_ptr<FCDEffectPassShader>> shaders_;
  std::vector<std::unique_ptr<FCDEffectPassState>> states_;
};

class FCDEffectTechnique {
 public:
  const std::string& GetName() const { return sid_; }
  size_t GetPassCount() const { return passes_.size(); }
  FCDEffectPass* GetPass(size_t i) const { return i < passes_.size() ? passes_[i].get() : nullptr; }
  size_t GetCodeCount() const { return codes_.size(); }
  FCDEffectCode* GetCode(size_t i) const { return i < codes_.size() ? codes_[i].get() : nullptr; }
  size_t GetEffectParameterCount() const { return parameters_.size(); }
  FCDEffectParameter* GetEffectParameter(size_t i) const {
    return i < parameters_.size() ? parameters_[i].get() : nullptr;
  }

 private:
  friend struct ColladaReader;
  std::string sid_;
  std::vector<std::unique_ptr<FCDEffectPass>> passes_;
  std::vector<std::unique_ptr<FCDEffectCode>> codes_;
  std::vector<std::unique_ptr<FCDEffectParameter>> parameters_;
};

// <profile_CG>, <profile_GLSL>, <profile_HLSL> and <profile_GLES>: techniques and code.
class FCDEffectProfileFX : public FCDEffectProfile {
 public:
  FCDEffectProfileFX(FCDEffect* parent, FUDaeProfileType::Type type) : FCDEffectProfile(parent, type) {}
  const std::string& GetPlatform() const { return platform_; }
  size_t GetTechniqueCount() const { return techniques_.size(); }
  FCDEffectTechnique* GetTechnique(size_t i) const {
    return i < techniques_.size() ? techniques_[i].get() : nullptr;
  }
  size_t GetCodeCount() const { return codes_.size(); }
  FCDEffectCode* GetCode(size_t i) const { return i < codes_.size() ? codes_[i].get() : nullptr; }

 private:
  friend struct ColladaReader;
  std::string platform_;
  std::vector<std::unique_ptr<FCDEffectTechnique>> techniques_;
  std::vector<std::unique_ptr<FCDEffectCode>> codes_;
};

// An <effect>: its profiles in document order and its effect-scope parameters.
class FCDEffect : public FCDEntity {
 public:
  explicit FCDEffect(FCDocument* document) : FCDEntity(document, EFFECT) {}
  size_t GetProfileCount() const { return profiles_.size(); }
  FCDEffectProfile* GetProfile(size_t i) const { return i < profiles_.size() ? profiles_[i].get() : nullptr; }
  // The first profile of this type, or null.
  FCDEffectProfile* FindProfile(FUDaeProfileType::Type type) const;
  // A new, empty profile appended last: an FCDEffectStandard for COMMON, else an FCDEffectProfileFX.
  FCDEffectProfile* AddProfile(FUDaeProfileType::Type type);
  size_t GetEffectParameterCount() const { return parameters_.size(); }
  FCDEffectParameter* GetEffectParameter(size_t i) const {
    return i < parameters_.size() ? parameters_[i].get() : nullptr;
  }

 private:
  friend struct ColladaReader;
  std::vector<std::unique_ptr<FCDEffectProfile>> profiles_;
  std::vector<std::unique_ptr<FCDEffectParameter>> parameters_;
};

// A <material>: its effect and the parameters of its <instance_effect> (<setparam>), in document order.
class FCDMaterial : public FCDEntity {
 public:
  explicit FCDMaterial(FCDocument* document) : FCDEntity(document, MATERIAL) {}
  FCDEffect* GetEffect() const { return effect_; }
  void SetEffect(FCDEffect* effect) { effect_ = effect; }
  size_t GetEffectParameterCount() const { return parameters_.size(); }
  FCDEffectParameter* GetEffectParameter(size_t i) const {
    return i < parameters_.size() ? parameters_[i].get() : nullptr;
  }

 private:
  friend struct ColladaReader;
  FCDEffect* effect_ = nullptr;
  std::vector<std::unique_ptr<FCDEffectParameter>> parameters_;
};

}  // namespace tarvi
