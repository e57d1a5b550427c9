// Materials and effects of the COLLADA document model: enum names, profiles and textures.
#include "platform/collada/fcd_effect.h"

#include <cstring>

namespace tarvi {

namespace FUDaeTextureWrapMode {
// Case-sensitive exact match; null or an unlisted name gives UNKNOWN, not DEFAULT.
WrapMode FromString(const char* text) {
  if (!text) return UNKNOWN;
  if (std::strcmp(text, "NONE") == 0) return NONE;
  if (std::strcmp(text, "WRAP") == 0) return WRAP;
  if (std::strcmp(text, "MIRROR") == 0) return MIRROR;
  if (std::strcmp(text, "CLAMP") == 0) return CLAMP;
  if (std::strcmp(text, "BORDER") == 0) return BORDER;
  return UNKNOWN;
}
}  // namespace FUDaeTextureWrapMode

namespace FUDaeTextureFilterFunction {
FilterFunction FromString(const char* text) {
  // Searched linearly in order; null or no match gives UNKNOWN.
  static const struct {
    const char* name;
    FilterFunction value;
  } kNames[] = {{"NONE", NONE},
                {"NEAREST", NEAREST},
                {"LINEAR", LINEAR},
                {"NEAREST_MIPMAP_NEAREST", NEAREST_MIPMAP_NEAREST},
                {"LINEAR_MIPMAP_NEAREST", LINEAR_MIPMAP_NEAREST},
                {"NEAREST_MIPMAP_LINEAR", NEAREST_MIPMAP_LINEAR},
                {"LINEAR_MIPMAP_LINEAR", LINEAR_MIPMAP_LINEAR}};
  if (!text) return UNKNOWN;
  for (const auto& entry : kNames)
    if (std::strcmp(entry.name, text) == 0) return entry.value;
  return UNKNOWN;
}
}  // namespace FUDaeTextureFilterFunction

namespace FUDaePassState {
State FromString(const char* name) {
  // Position in this table is the State value, so its order must follow the enum and hold COUNT
  // names.
  static const char* const kNames[COUNT] = {
      "alpha_func",          "alpha_test_enable",   "blend_func",       "blend_equation",
      "blend_enable",        "cull_face",           "cull_face_enable", "depth_func",
      "depth_mask",          "depth_test_enable",   "polygon_offset",   "polygon_offset_fill_enable",
      "color_mask",          "stencil_func",        "stencil_mask",     "stencil_op",
      "stencil_test_enable", "scissor_test_enable", "scissor"};
  // Null or an unmatched name gives INVALID, which equals COUNT.
  if (!name) return INVALID;
  for (int i = 0; i < COUNT; ++i)
    if (std::strcmp(kNames[i], name) == 0) return static_cast<State>(i);
  return INVALID;
}
}  // namespace FUDaePassState

// Reads the stored word's bits as a float through memcpy; an index past the end reads word 0,
// giving 0.0f.
float FCDEffectPassState::GetFloat(size_t i) const {
  float value = 0.0f;
  const uint32_t word = GetWord(i);
  std::memcpy(&value, &word, sizeof value);
  return value;
}

// sampler_ starts at the texture's own default sampler, so GetSampler is never null; if it is
// later pointed elsewhere, own_sampler_ still keeps the default alive.
FCDTexture::FCDTexture() : sampler_(nullptr), own_sampler_(std::make_unique<FCDEffectParameterSampler>()) {
  sampler_ = own_sampler_.get();
}

// The sampler surface's first image wins; otherwise direct_image_, which may be null.
FCDImage* FCDTexture::GetImage() const {
  if (sampler_ && sampler_->GetSurface() && sampler_->GetSurface()->GetImage(0))
    return sampler_->GetSurface()->GetImage(0);
  return direct_image_;
}

size_t FCDEffectStandard::GetTextureCount(uint32_t channel) const {
  // A channel at or above COUNT has no textures.
  return channel < FUDaeTextureChannel::COUNT ? textures_[channel].size() : 0;
}

FCDTexture* FCDEffectStandard::GetTexture(uint32_t channel, size_t i) const {
  // An out-of-range channel or index gives null.
  if (channel >= FUDaeTextureChannel::COUNT || i >= textures_[channel].size()) return nullptr;
  return textures_[channel][i].get();
}

// First match in document order; null when no profile has this type.
FCDEffectProfile* FCDEffect::FindProfile(FUDaeProfileType::Type type) const {
  for (const auto& profile : profiles_)
    if (profile->GetType() == type) return profile.get();
  return nullptr;
}

// COMMON gets an FCDEffectStandard and every other type an FCDEffectProfileFX; the effect owns the
// new profile.
FCDEffectProfile* FCDEffect::AddProfile(FUDaeProfileType::Type type) {
  if (type == FUDaeProfileType::COMMON)
    profiles_.push_back(std::make_unique<FCDEffectStandard>(this));
  else
    profiles_.push_back(std::make_unique<FCDEffectProfileFX>(this, type));
  return profiles_.back().get();
}

}  // namespace tarvi
