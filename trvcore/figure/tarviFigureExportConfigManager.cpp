/*
 * Holds the figure export options as one byte per option in a file-scope table, plus a base scale,
 * all reached through a single manager instance. Options are found by case-insensitive name and
 * set either from a number or from a value word that maps to a small integer. A byte of
 * kOptionUnset means unset. ApplyToShaderDescriptor pushes every applied option onto a shader
 * descriptor in a fixed order, and some steps read back fields that earlier steps wrote. Reset
 * clears every option and the scale.
 */
#include "trvcore/figure/tarviFigureExportConfigManager.h"

#include <array>
#include <cmath>

#include "base/engine_log.h"
#include "platform/os/path_split.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// One option: its name, stored inline and at most 47 characters, and its byte value. The table
// ends at the first entry whose name is empty.
struct OptionEntry {
  char name[48];
  uint8_t value;
};

// One value word and the integer it stands for. The table ends at the first empty word.
struct ValueWord {
  char word[24];
  int32_t value;
};

// Stringizes the enumerator so that each row's name is spelled exactly like its index constant,
// and starts each option unset. The rows must stay in enum order, because code indexes g_options
// by those constants.
#define TRV_OPTION(name) \
  { #name, kOptionUnset }

// The 59 options in index order, then the terminator with an empty name.
OptionEntry g_options[kFigureExportOptionCount + 1] = {
    TRV_OPTION(BASE_SCALE),
    TRV_OPTION(EXPORT_NAMES),
    TRV_OPTION(TRIANGLE_STRIP),
    TRV_OPTION(INHERIT_JOINT_NAME),
    TRV_OPTION(CLOP_JOINT),
    TRV_OPTION(GEN_MIPMAP),
    TRV_OPTION(KILL_MIPMAP),
    TRV_OPTION(FREEZE_GEOMETORY),
    TRV_OPTION(COMPUTE_PERIOD),
    TRV_OPTION(MATERIAL_PARAM_SPARE),
    TRV_OPTION(OPTIMIZE_MESH),
    TRV_OPTION(OPTIMIZE_VERTEX),
    TRV_OPTION(OPTIMIZE_ANIMATION),
    TRV_OPTION(SHADER_NUM_DIR_LAMP),
    TRV_OPTION(SHADER_NUM_POINT_LAMP),
    TRV_OPTION(SHADER_NUM_SPOT_LAMP),
    TRV_OPTION(SHADER_AMBIENT_TYPE),
    TRV_OPTION(SHADER_UV_OFFSET_SET0),
    TRV_OPTION(SHADER_UV_OFFSET_SET1),
    TRV_OPTION(SHADER_UV_OFFSET_SET2),
    TRV_OPTION(SHADER_UV_SCROLL_SET0),
    TRV_OPTION(SHADER_UV_SCROLL_SET1),
    TRV_OPTION(SHADER_UV_SCROLL_SET2),
    TRV_OPTION(SHADER_PROJECTION_MAPPING_SET0),
    TRV_OPTION(SHADER_PROJECTION_MAPPING_SET1),
    TRV_OPTION(SHADER_PROJECTION_MAPPING_SET2),
    TRV_OPTION(SHADER_MAKE_SHADOW),
    TRV_OPTION(SHADER_RECEIVE_SHADOW),
    TRV_OPTION(SHADER_DEPTH_SHADOW),
    TRV_OPTION(SHADER_DISTORTION),
    TRV_OPTION(SHADER_COLOR_TEXTURE),
    TRV_OPTION(SHADER_NORMAL_TEXTURE),
    TRV_OPTION(SHADER_LIGHT_TEXTURE),
    TRV_OPTION(SHADER_OVERLAY_COLOR_TEXTURE),
    TRV_OPTION(SHADER_OVERLAY_NORMAL_TEXTURE),
    TRV_OPTION(SHADER_COLOR_TEXTURE_RGB_UV_SET),
    TRV_OPTION(SHADER_NORMAL_TEXTURE_RGB_UV_SET),
    TRV_OPTION(SHADER_LIGHT_TEXTURE_RGB_UV_SET),
    TRV_OPTION(SHADER_OVERLAY_COLOR_TEXTURE_RGB_UV_SET),
    TRV_OPTION(SHADER_OVERLAY_NORMAL_TEXTURE_RGB_UV_SET),
    TRV_OPTION(SHADER_COLOR_TEXTURE_ALPHA_UV_SET),
    TRV_OPTION(SHADER_NORMAL_TEXTURE_ALPHA_UV_SET),
    TRV_OPTION(SHADER_LIGHT_TEXTURE_ALPHA_UV_SET),
    TRV_OPTION(SHADER_OVERLAY_COLOR_TEXTURE_ALPHA_UV_SET),
    TRV_OPTION(SHADER_OVERLAY_NORMAL_TEXTURE_ALPHA_UV_SET),
    TRV_OPTION(SHADER_ALPHA_MAP),
    TRV_OPTION(SHADER_SPECULAR),
    TRV_OPTION(SHADER_SPECULAR_MAP),
    TRV_OPTION(SHADER_VERTEX_COLOR),
    TRV_OPTION(SHADER_VERTEX_ALPHA),
    TRV_OPTION(RENDER_STATE_ALPHA_TEST),
    TRV_OPTION(RENDER_STATE_ALPHA_BLEND),
    TRV_OPTION(RENDER_STATE_ALPHA_OP),
    TRV_OPTION(RENDER_STATE_DOUBLESIDE),
    TRV_OPTION(RENDER_STATE_FRONT_FACE_CULLING),
    TRV_OPTION(RENDER_STATE_Z_TEST),
    TRV_OPTION(RENDER_STATE_Z_WRITE),
    TRV_OPTION(RENDER_STATE_COLOR_MASK),
    TRV_OPTION(RENDER_STATE_SCISSOR_TEST),
    {"", 0},
};
#undef TRV_OPTION

// The value words in table order, then the terminator with an empty word.
constexpr ValueWord kValueWords[] = {
    {"false", 0},
    {"true", 1},
    {"none", 0},
    {"normal", 0},
    {"add", 1},
    {"sub", 2},
    {"mul", 3},
    {"diffuse_alpha", 1},
    {"diffuse_red", 2},
    {"normal_alpha", 3},
    {"normal_red", 4},
    {"light_alpha", 5},
    {"light_red", 6},
    {"vertex_alpha", 7},
    {"vertex_red", 8},
    {"overlay_diffuse_alpha", 9},
    {"overlay_diffuse_red", 10},
    {"overlay_normal_alpha", 11},
    {"overlay_normal_red", 12},
    {"", 0},
};
// Pins the table at 19 words plus the terminator, so adding or removing a word has to update this
// check as well.
static_assert(std::size(kValueWords) == 20);

// Only SetBaseScale changes this, and only with a finite value above 0. Reset puts it back to 1.
float g_base_scale = 1.0f;

// The option byte read as a signed 8-bit number: 0-127 applies, negative (unset 255, and 128-254) does not.
int appliedValue(int index) {
  // Examples: a byte of 255 reads as -1 and is skipped, 3 reads as 3, and 200 reads as -56 and is
  // skipped.
  return static_cast<int8_t>(g_options[index].value);
}

// One texture's setters and getters, in the option order colour, normal, light, overlay colour, overlay
// normal.
struct TextureOptions {
  // Indices of the option that turns the texture on and of the options for its RGB and alpha UV
  // sets, followed by the descriptor members that set and read those values.
  int enable_option, rgb_option, alpha_option;
  void (tarviShaderDescriptor::*set_texture)(bool);
  void (tarviShaderDescriptor::*set_uv)(int, int);
  int (tarviShaderDescriptor::*rgb_set)() const;
  int (tarviShaderDescriptor::*alpha_set)() const;
};

// One row per texture. Steps 5 to 7 of ApplyToShaderDescriptor walk these rows three times.
constexpr TextureOptions kTextureOptions[] = {
    {SHADER_COLOR_TEXTURE, SHADER_COLOR_TEXTURE_RGB_UV_SET, SHADER_COLOR_TEXTURE_ALPHA_UV_SET,
     &tarviShaderDescriptor::SetColorTexture, &tarviShaderDescriptor::SetColorTextureUVSet,
     &tarviShaderDescriptor::GetColorTextureRGBUVSet, &tarviShaderDescriptor::GetColorTextureAlphaUVSet},
    {SHADER_NORMAL_TEXTURE, SHADER_NORMAL_TEXTURE_RGB_UV_SET, SHADER_NORMAL_TEXTURE_ALPHA_UV_SET,
     &tarviShaderDescriptor::SetNormalTexture, &tarviShaderDescriptor::SetNormalTextureUVSet,
     &tarviShaderDescriptor::GetNormalTextureRGBUVSet, &tarviShaderDescriptor::GetNormalTextureAlphaUVSet},
    {SHADER_LIGHT_TEXTURE, SHADER_LIGHT_TEXTURE_RGB_UV_SET, SHADER_LIGHT_TEXTURE_ALPHA_UV_SET,
     &tarviShaderDescriptor::SetLightTexture, &tarviShaderDescriptor::SetLightTextureUVSet,
     &tarviShaderDescriptor::GetLightTextureRGBUVSet, &tarviShaderDescriptor::GetLightTextureAlphaUVSet},
    {SHADER_OVERLAY_COLOR_TEXTURE, SHADER_OVERLAY_COLOR_TEXTURE_RGB_UV_SET,
     SHADER_OVERLAY_COLOR_TEXTURE_ALPHA_UV_SET, &tarviShaderDescriptor::SetOverlayColorTexture,
     &tarviShaderDescriptor::SetOverlayColorTextureUVSet,
     &tarviShaderDescriptor::GetOverlayColorTextureRGBUVSet,
     &tarviShaderDescriptor::GetOverlayColorTextureAlphaUVSet},
    {SHADER_OVERLAY_NORMAL_TEXTURE, SHADER_OVERLAY_NORMAL_TEXTURE_RGB_UV_SET,
     SHADER_OVERLAY_NORMAL_TEXTURE_ALPHA_UV_SET, &tarviShaderDescriptor::SetOverlayNormalTexture,
     &tarviShaderDescriptor::SetOverlayNormalTextureUVSet,
     &tarviShaderDescriptor::GetOverlayNormalTextureRGBUVSet,
     &tarviShaderDescriptor::GetOverlayNormalTextureAlphaUVSet},
};

}  // namespace

// Runs once, on the first Instance call. EXPORT_NAMES starts at 1 here, but Reset later clears it
// to unset along with every other option.
tarviFigureExportConfigManager::tarviFigureExportConfigManager() {
  g_options[EXPORT_NAMES].value = 1;
}

// A function-local static, so it is built on first use and C++ makes that initialisation
// thread-safe.
tarviFigureExportConfigManager& tarviFigureExportConfigManager::Instance() {
  static tarviFigureExportConfigManager manager;
  return manager;
}

void tarviFigureExportConfigManager::Reset() {
  // The loop stops before the terminator, so the empty name that ends the table stays in place.
  for (int i = 0; i < kFigureExportOptionCount; ++i) g_options[i].value = kOptionUnset;
  g_base_scale = 1.0f;
}

int tarviFigureExportConfigManager::FindOption(const char* name) const {
  // A linear, case-insensitive scan that ends at the empty-name terminator. It returns the first
  // match, or -1 for an unknown name.
  for (int i = 0; g_options[i].name[0] != '\0'; ++i) {
    if (os::StrICmp(g_options[i].name, name) == 0) return i;
  }
  return -1;
}

void tarviFigureExportConfigManager::SetOption(const char* name, long value) {
  const int index = FindOption(name);
  // An unknown name is ignored silently. Only the low byte is kept: 300 stores 44, and -1 stores
  // 255, which reads as unset.
  if (index >= 0) g_options[index].value = static_cast<uint8_t>(value & 0xFF);
}

// The first match wins. "false", "none" and "normal" all give 0, and an unknown word gives -1.
int tarviFigureExportConfigManager::FindValueWord(const char* word) {
  for (int i = 0; kValueWords[i].word[0] != '\0'; ++i) {
    if (os::StrICmp(kValueWords[i].word, word) == 0) return kValueWords[i].value;
  }
  return -1;
}

void tarviFigureExportConfigManager::SetOptionWord(const char* name, const char* word) {
  const int index = FindOption(name);
  if (index < 0) return;
  const int value = FindValueWord(word);
  // An unknown word stores unset, which erases any earlier value of the option.
  g_options[index].value = value < 0 ? kOptionUnset : static_cast<uint8_t>(value & 0xFF);
}

int tarviFigureExportConfigManager::SetBaseScale(const char* name, float value) {
  // Returns the comparison result. Zero means the name was BASE_SCALE, whether or not the value
  // was accepted. Nonzero means the name was something else and nothing changed.
  const int compared = os::StrICmp(name, "BASE_SCALE");
  if (compared != 0) return compared;
  // The loaders multiply every position by the scale: zero, a negative, an infinite or a NaN scale would
  // give a figure folded, mirrored or made of non-numbers.
  if (!std::isfinite(value) || value <= 0.0f) {
    EngineLog("BASE_SCALE %g refused: the scale must be a finite number above 0; it stays %g\n",
              static_cast<double>(value), static_cast<double>(g_base_scale));
    return compared;
  }
  g_base_scale = value;
  return compared;
}

float tarviFigureExportConfigManager::GetBaseScale() const {
  return g_base_scale;
}

// An index outside 0 to kFigureExportOptionCount-1 yields unset instead of reading past the table.
uint8_t tarviFigureExportConfigManager::GetOptionValue(int index) const {
  return (index >= 0 && index < kFigureExportOptionCount) ? g_options[index].value : kOptionUnset;
}

// Only a stored 1 counts as true. A value of 2, or an unset option, gives false.
bool tarviFigureExportConfigManager::IsInheritJointName() const {
  return g_options[INHERIT_JOINT_NAME].value == 1;
}
bool tarviFigureExportConfigManager::IsClopJoint() const {
  return g_options[CLOP_JOINT].value == 1;
}
bool tarviFigureExportConfigManager::IsFreezeGeometory() const {
  return g_options[FREEZE_GEOMETORY].value == 1;
}
bool tarviFigureExportConfigManager::IsComputePeriod() const {
  return g_options[COMPUTE_PERIOD].value == 1;
}

int tarviFigureExportConfigManager::GetMaterialParamSpare() const {
  const uint8_t value = g_options[MATERIAL_PARAM_SPARE].value;
  // An unset option gives 8. Any other byte is read as signed, so 3 gives 3 and 200 gives -56.
  return value == kOptionUnset ? 8 : static_cast<int8_t>(value);
}

void tarviFigureExportConfigManager::ApplyToShaderDescriptor(tarviShaderDescriptor& desc) const {
  // Calls apply only when the option's signed byte is 0 or more, so an unset option leaves the
  // descriptor as it was.
  const auto value = [](int option, auto&& apply) {
    const int v = appliedValue(option);
    if (v >= 0) apply(v);
  };

  // 1. Lamps and ambient.
  value(SHADER_NUM_DIR_LAMP, [&](int v) { desc.SetNumDirLamp(v); });
  value(SHADER_NUM_POINT_LAMP, [&](int v) { desc.SetNumPointLamp(v); });
  value(SHADER_NUM_SPOT_LAMP, [&](int v) { desc.SetNumSpotLamp(v); });
  value(SHADER_AMBIENT_TYPE, [&](int v) { desc.SetAmbientType(v); });

  // 2. UV animation and projection, sets 0-2.
  for (int set = 0; set < 3; ++set) {
    // The lambda runs inside value before the loop moves on, so capturing set by reference sees
    // the current set.
    value(SHADER_UV_OFFSET_SET0 + set, [&](int v) { desc.SetUVOffset(set, v != 0); });
  }
  for (int set = 0; set < 3; ++set) {
    value(SHADER_UV_SCROLL_SET0 + set, [&](int v) { desc.SetUVScroll(set, v != 0); });
  }
  for (int set = 0; set < 3; ++set) {
    value(SHADER_PROJECTION_MAPPING_SET0 + set, [&](int v) { desc.SetProjectionMapping(set, v != 0); });
  }

  // 3.
  value(SHADER_DISTORTION, [&](int v) { desc.SetDistortion(v != 0); });

  // 4. Each shadow option keeps the other two bits.
  value(SHADER_MAKE_SHADOW,
        [&](int v) { desc.SetShadow(v != 0, desc.IsReceiveShadow(), desc.IsDepthShadow()); });
  // Each shadow call reads the other two flags back from desc, so an earlier shadow option's
  // result survives the later calls.
  value(SHADER_RECEIVE_SHADOW,
        [&](int v) { desc.SetShadow(desc.IsMakeShadow(), v != 0, desc.IsDepthShadow()); });
  value(SHADER_DEPTH_SHADOW,
        [&](int v) { desc.SetShadow(desc.IsMakeShadow(), desc.IsReceiveShadow(), v != 0); });

  // 5-7. Textures, then the RGB halves of their UV codes, then the alpha halves.
  for (const TextureOptions& t : kTextureOptions) {
    value(t.enable_option, [&](int v) { (desc.*t.set_texture)(v != 0); });
  }
  for (const TextureOptions& t : kTextureOptions) {
    // The UV setter takes both halves at once. The RGB pass keeps the descriptor's current alpha
    // set, and the alpha pass then reads the RGB set just written. Example: RGB option 1 and alpha
    // option 2 give SetUV(1, old alpha) and then SetUV(1, 2).
    value(t.rgb_option, [&](int v) { (desc.*t.set_uv)(v, (desc.*t.alpha_set)()); });
  }
  for (const TextureOptions& t : kTextureOptions) {
    value(t.alpha_option, [&](int v) { (desc.*t.set_uv)((desc.*t.rgb_set)(), v); });
  }

  // 8-10.
  value(SHADER_ALPHA_MAP, [&](int v) { desc.SetAlphaMapChannel(v); });
  // SetSpecular takes the flag and the map together, so each of these two options passes the
  // other's current value through unchanged.
  value(SHADER_SPECULAR, [&](int v) { desc.SetSpecular(v != 0, desc.GetSpecularMap()); });
  value(SHADER_SPECULAR_MAP, [&](int v) { desc.SetSpecular(desc.IsSpecular(), v); });
  // The key has no vertex-alpha bit of its own: both options drive the vertex colour, the later one wins.
  value(SHADER_VERTEX_COLOR, [&](int v) { desc.SetVertexColor(v != 0); });
  value(SHADER_VERTEX_ALPHA, [&](int v) { desc.SetVertexColor(v != 0); });

  // 11. Render states.
  value(RENDER_STATE_ALPHA_TEST, [&](int v) { desc.SetAlphaTestEnable(v != 0); });
  value(RENDER_STATE_ALPHA_BLEND, [&](int v) { desc.SetAlphaBlendEnable(v != 0); });
  // The raw number is passed through unchanged, so the word "sub" arrives as 2.
  value(RENDER_STATE_ALPHA_OP, [&](int v) { desc.SetAlphaBlendOP(v); });
  value(RENDER_STATE_DOUBLESIDE, [&](int v) { desc.SetDoubleSide(v != 0); });
  value(RENDER_STATE_FRONT_FACE_CULLING, [&](int v) { desc.SetFrontFaceCulling(v != 0); });
  value(RENDER_STATE_Z_TEST, [&](int v) { desc.SetZTestEnable(v != 0); });
  value(RENDER_STATE_Z_WRITE, [&](int v) { desc.SetZWriteEnable(v != 0); });
  value(RENDER_STATE_COLOR_MASK, [&](int v) { desc.SetColorMask(v != 0); });
  value(RENDER_STATE_SCISSOR_TEST, [&](int v) { desc.SetScissorTestEnable(v != 0); });
}

const char* tarviFigureExportConfigManager::OptionName(int index) {
  // Names live in the file-scope table, so the returned pointer stays valid. An index outside the
  // range gets an empty string.
  return (index >= 0 && index < kFigureExportOptionCount) ? g_options[index].name : "";
}

}  // namespace tarvi
