// The export option table: 59 named option bytes (255 = not set) and the BASE_SCALE float that steer how
// scenes become editable figures.
#pragma once

#include <cstdint>

namespace tarvi {

class tarviShaderDescriptor;

// Option indices, in table order.
enum FigureExportOption : int {
  BASE_SCALE = 0,
  EXPORT_NAMES,
  TRIANGLE_STRIP,
  INHERIT_JOINT_NAME,
  CLOP_JOINT,
  GEN_MIPMAP,
  KILL_MIPMAP,
  FREEZE_GEOMETORY,
  COMPUTE_PERIOD,
  MATERIAL_PARAM_SPARE,
  OPTIMIZE_MESH,
  OPTIMIZE_VERTEX,
  OPTIMIZE_ANIMATION,
  SHADER_NUM_DIR_LAMP,
  SHADER_NUM_POINT_LAMP,
  SHADER_NUM_SPOT_LAMP,
  SHADER_AMBIENT_TYPE,
  SHADER_UV_OFFSET_SET0,
  SHADER_UV_OFFSET_SET1,
  SHADER_UV_OFFSET_SET2,
  SHADER_UV_SCROLL_SET0,
  SHADER_UV_SCROLL_SET1,
  SHADER_UV_SCROLL_SET2,
  SHADER_PROJECTION_MAPPING_SET0,
  SHADER_PROJECTION_MAPPING_SET1,
  SHADER_PROJECTION_MAPPING_SET2,
  SHADER_MAKE_SHADOW,
  SHADER_RECEIVE_SHADOW,
  SHADER_DEPTH_SHADOW,
  SHADER_DISTORTION,
  SHADER_COLOR_TEXTURE,
  SHADER_NORMAL_TEXTURE,
  SHADER_LIGHT_TEXTURE,
  SHADER_OVERLAY_COLOR_TEXTURE,
  SHADER_OVERLAY_NORMAL_TEXTURE,
  SHADER_COLOR_TEXTURE_RGB_UV_SET,
  SHADER_NORMAL_TEXTURE_RGB_UV_SET,
  SHADER_LIGHT_TEXTURE_RGB_UV_SET,
  SHADER_OVERLAY_COLOR_TEXTURE_RGB_UV_SET,
  SHADER_OVERLAY_NORMAL_TEXTURE_RGB_UV_SET,
  SHADER_COLOR_TEXTURE_ALPHA_UV_SET,
  SHADER_NORMAL_TEXTURE_ALPHA_UV_SET,
  SHADER_LIGHT_TEXTURE_ALPHA_UV_SET,
  SHADER_OVERLAY_COLOR_TEXTURE_ALPHA_UV_SET,
  SHADER_OVERLAY_NORMAL_TEXTURE_ALPHA_UV_SET,
  SHADER_ALPHA_MAP,
  SHADER_SPECULAR,
  SHADER_SPECULAR_MAP,
  SHADER_VERTEX_COLOR,
  SHADER_VERTEX_ALPHA,
  RENDER_STATE_ALPHA_TEST,
  RENDER_STATE_ALPHA_BLEND,
  RENDER_STATE_ALPHA_OP,
  RENDER_STATE_DOUBLESIDE,
  RENDER_STATE_FRONT_FACE_CULLING,
  RENDER_STATE_Z_TEST,
  RENDER_STATE_Z_WRITE,
  RENDER_STATE_COLOR_MASK,
  RENDER_STATE_SCISSOR_TEST,
  kFigureExportOptionCount
};
static_assert(kFigureExportOptionCount == 59);

// Option value that means "not set".
inline constexpr uint8_t kOptionUnset = 255;

// The process-wide table. The manager holds nothing; every operation works on static data. Only the
// caller's (Python) thread reads or writes the table; creating the manager is thread-safe.
class tarviFigureExportConfigManager {
 public:
  // The manager, created on first use; creating it sets EXPORT_NAMES to 1.
  static tarviFigureExportConfigManager& Instance();

  tarviFigureExportConfigManager& operator=(const tarviFigureExportConfigManager&) { return *this; }

  // Every option byte becomes 255 and the BASE_SCALE float 1.0.
  void Reset();
  // Index of the option named name (case-insensitive), or -1.
  int FindOption(const char* name) const;
  // Stores the low 8 bits of value under name; an unknown name changes nothing.
  void SetOption(const char* name, long value);
  // Stores the number of the first value word equal to word (case-insensitive), or 255 when none is;
  // an unknown name changes nothing.
  void SetOptionWord(const char* name, const char* word);
  // Stores value as BASE_SCALE when name is "BASE_SCALE" (case-insensitive) and value is finite and above
  // 0; any other value is refused with an engine log line and the scale stays as it was. Returns the name
  // comparison's result (0 for BASE_SCALE, stored or refused).
  int SetBaseScale(const char* name, float value);
  float GetBaseScale() const;

  // The raw option byte at index (255 when unset).
  uint8_t GetOptionValue(int index) const;

  bool IsInheritJointName() const;
  bool IsClopJoint() const;
  bool IsFreezeGeometory() const;
  bool IsComputePeriod() const;
  // MATERIAL_PARAM_SPARE as a signed byte (200 reads as -56), or 8 when unset. Callers never size
  // anything from a negative count.
  int GetMaterialParamSpare() const;

  // Applies every set SHADER_* and RENDER_STATE_* option to desc through its setters, in table order. An
  // option applies when its byte read as a signed 8-bit number is 0 or more, so unset (255) and 128-254
  // leave the descriptor alone; flags are value != 0. Each shadow option changes only its own bit, and a UV
  // set option only its own half (RGB or alpha) of the texture's code. The derived words are not
  // recomputed: the caller runs UpdateDerivedFields.
  void ApplyToShaderDescriptor(tarviShaderDescriptor& desc) const;

  // The option's name (table order), for index in [0, kFigureExportOptionCount).
  static const char* OptionName(int index);
  // The number of a value word (case-insensitive), or -1 when the word is not in the table.
  static int FindValueWord(const char* word);

 private:
  tarviFigureExportConfigManager();
};

}  // namespace tarvi
