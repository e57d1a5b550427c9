// The render context's parameter table, name lookup, render-state records and screen helpers.
#include "trvcore/tarviRenderContext.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "trvcore/name_hash.h"
#include "trvcore/render_state_ids.h"

namespace tarvi {

namespace {

// The static_assert makes the state ids the final ids of the parameter table, so one id can index
// both tables.
constexpr int kNumRenderStates = static_cast<int>(kRenderStateLast - kRenderStateFirst + 1);
static_assert(kNumRenderStates == 19 && kRenderStateLast + 1 == tarviRenderContext::kNumParameters);

// Builds the parameter table in id order at compile time. Names are assembled from pieces so that the
// numbered families (lamps, scroll, offset and scale sets) read as in their table.
class ParameterTableBuilder {
 public:
  using Table = std::array<RenderParameter, tarviRenderContext::kNumParameters>;

  // A whole parameter: name = a + b + c.
  constexpr void Add(const char* a, const char* b, const char* c, uint32_t scope, uint32_t type) {
    // The scope goes in the top byte and the type in the next byte; for a whole parameter the low
    // 16 bits stay zero.
    Append(a, b, c, (scope << 24) | (type << 16));
  }
  constexpr void Add(const char* name, uint32_t scope, uint32_t type) { Add(name, "", "", scope, type); }

  // A float component of the parameter `parent`: scope 4 above the parent's, the component index and the
  // parent's id in the low bytes.
  constexpr void AddComponent(const char* a, const char* b, const char* c, int parent, uint32_t component) {
    // The parent id is ORed into the low byte, so it must be below 256. For example, DiffuseAlpha
    // gets component 3 and parent 51 in its low bytes.
    const uint32_t scope =
        (table_[static_cast<std::size_t>(parent)].typeCode >> 24) + RenderScopeComponentBit;
    Append(a, b, c,
           (scope << 24) | (uint32_t{RenderParamFloat} << 16) | (component << 8)
               | static_cast<uint32_t>(parent));
  }

  // Returns the id that the next Add will take. The builder records it before adding a parent, so
  // that the parent's components can point back at it.
  constexpr int Next() const { return count_; }
  constexpr const Table& table() const { return table_; }

 private:
  // Joins the three name pieces and pads the rest of the name with zeros. Each row starts with no
  // value pointer and stamp 1, and its id is its position in the table.
  constexpr void Append(const char* a, const char* b, const char* c, uint32_t typeCode) {
    RenderParameter& row = table_[static_cast<std::size_t>(count_)];
    std::size_t n = 0;
    for (const char* piece : {a, b, c}) {
      for (; *piece != '\0'; ++piece) row.name[n++] = *piece;  // overflow fails the constant evaluation
    }
    while (n < sizeof(row.name)) row.name[n++] = '\0';
    row.value = nullptr;
    row.stamp = 1;
    row.id = count_;
    row.typeCode = typeCode;
    ++count_;
  }

  Table table_{};
  int count_ = 0;
};

// Lamp numbers come from this array. During the constant evaluation, a lamp count above seven
// indexes past the array and fails the build.
constexpr const char* kTwoDigits[] = {"01", "02", "03", "04", "05", "06", "07"};
constexpr const char* kOneDigit[] = {"1", "2", "3"};
// Several reserved rows share this name, so NameMap maps it only to the last of them.
constexpr const char* kReservedName = "_________";

// The render states in id order; the rows 220-238 carry the same names.
struct StateRow {
  const char* name;
  // One suffix per value slot. Slots a row does not list are null and are skipped when records are
  // built.
  const char* suffixes[4];
  uint32_t defaults[4];
  // A slot with a kind other than RenderStateKindNone starts with all bits set in the record's
  // current values.
  uint8_t kinds[4];
  uint8_t valueCount;
  // Copied unchanged into the render-state record.
  uint8_t flag;
};

constexpr uint8_t kInt = RenderStateKindInteger, kFlt = RenderStateKindFloat;

// Row k becomes state id kRenderStateFirst + k, and its name becomes the parameter row with that
// id, so the order here fixes both.
constexpr StateRow kStateRows[] = {
    {"alpha_func", {"_func", "_ref"}, {0x204, 0}, {kInt, kFlt}, 2, 0},
    {"alpha_test_enable", {"_enabled"}, {0}, {kInt}, 1, 0},
    {"blend_func", {"_sRGBA", "_dRGBA"}, {0x302, 0x303}, {kInt, kInt}, 2, 0},
    {"blend_equation", {"_mode"}, {0x8006}, {kInt}, 2, 0},
    {"blend_enable", {"_enabled"}, {0}, {kInt}, 1, 0},
    {"cull_face", {"_mode"}, {0x405}, {kInt}, 1, 1},
    {"cull_face_enable", {"_enabled"}, {1}, {kInt}, 1, 1},
    {"depth_func", {"_mode"}, {0x203}, {kInt}, 1, 1},
    {"depth_mask", {"_enabled"}, {1}, {kInt}, 1, 1},
    {"depth_test_enable", {"_enabled"}, {1}, {kInt}, 1, 1},
    {"polygon_offset", {"_factor", "_units"}, {0, 0}, {kFlt, kFlt}, 2, 1},
    {"polygon_offset_fill_enable", {"_enabled"}, {0}, {kInt}, 1, 1},
    {"color_mask", {"_red", "_green", "_blue", "_alpha"}, {1, 1, 1, 1}, {kInt, kInt, kInt, kInt}, 4, 1},
    {"stencil_func", {"_func", "_ref", "_mask"}, {0x207, 0, 0xFF}, {kInt, kInt, kInt}, 3, 0},
    {"stencil_mask", {"_mask"}, {0xFF}, {kInt}, 1, 0},
    {"stencil_op", {"_fail", "_zfail", "_zpass"}, {0x1E00, 0x1E00, 0x1E00}, {kInt, kInt, kInt}, 3, 0},
    {"stencil_test_enable", {"_enabled"}, {0}, {kInt}, 1, 0},
    {"scissor_test_enable", {"_enabled"}, {0}, {kInt}, 1, 0},
    {"scissor", {"_x", "_y", "_width", "_height"}, {0, 0, 0, 0}, {kFlt, kFlt, kFlt, kFlt}, 4, 0},
};
static_assert(std::size(kStateRows) == kNumRenderStates);

// Each trailing number is the id of the row that the line starts. The static_assert after the
// build checks the final count against kNumParameters.
constexpr ParameterTableBuilder BuildParameterTable() {
  constexpr uint32_t Sampler = RenderParamSampler, Float = RenderParamFloat, Vec2 = RenderParamVec2,
                     Vec3 = RenderParamVec3, Vec4 = RenderParamVec4, Mat4 = RenderParamMat4;
  ParameterTableBuilder t;
  t.Add("Unknown", 0, Float);
  for (const char* name : {"ViewProj", "World", "View", "ViewInverse", "WorldInverse"}) t.Add(name, 3, Mat4);
  t.Add("MatrixPalette", 2, Mat4);
  t.Add("SystemAlpha", 0, Float);
  t.Add("ViewportPixelSize", 3, Vec2);
  for (int n = 0; n < tarviRenderContext::numDirLithts; ++n) {  // 9-17
    t.Add("DirLamp", kTwoDigits[n], "Color", 1, Vec4);
    t.Add("DirLight", kTwoDigits[n], "Intensity", 1, Float);
    t.Add("DirLamp", kTwoDigits[n], "Dir", 1, Vec3);
  }
  for (int n = 0; n < tarviRenderContext::numPointLithts; ++n) {  // 18-45
    t.Add("PointLamp", kTwoDigits[n], "Color", 1, Vec4);
    t.Add("PointLight", kTwoDigits[n], "Intensity", 1, Float);
    t.Add("PointLight", kTwoDigits[n], "Range", 1, Float);
    t.Add("PointLamp", kTwoDigits[n], "Pos", 1, Vec4);
  }
  t.Add("AmbientColor", 1, Vec3);  // 46
  t.Add("SkyDir", 1, Vec3);
  t.Add("SkyColor", 1, Vec4);
  t.Add("GroundColor", 1, Vec3);
  t.Add("ColorSampler", 0, Sampler);  // 50
  // Taken before DiffuseColor is added, so DiffuseColor gets 51 and its fourth component,
  // DiffuseAlpha, gets 52 and points back at 51.
  const int diffuseColor = t.Next();
  t.Add("DiffuseColor", 0, Vec4);
  t.AddComponent("DiffuseAlpha", "", "", diffuseColor, 3);
  t.Add("NormalSampler", 0, Sampler);  // 53
  t.Add("Bumpiness", 0, Float);
  t.Add("SpecularParams", 0, Vec2);
  t.Add("SpecularStrength", 0, Float);
  t.Add("SpecularPower", 0, Float);
  t.Add("EnvSampler", 0, Sampler);  // 58
  for (const char* name : {"ReflectionStrength", "FresnelMin", "FresnelExp"}) t.Add(name, 0, Float);
  for (const char* name : {"SurfaceColor", "FuzzySpecColor", "SubColor"}) t.Add(name, 0, Vec3);  // 62
  for (const char* name : {"RollOff", "VelvetStrength"}) t.Add(name, 0, Float);
  for (const char* name : {"LightSampler", "OverlayColorSampler", "OverlayNormalSampler"}) {  // 67
    t.Add(name, 0, Sampler);
  }
  for (const char* name : {"OverlayBumpiness", "OverlayStrength"}) t.Add(name, 0, Float);
  t.Add("CLUTSampler", 0, Sampler);
  t.Add("BackBufferSampler", 1, Sampler);  // 73
  t.Add("GlassParams", 0, Vec3);
  t.Add("GlassStrength", 0, Float);
  t.Add("Curvature", 0, Float);
  t.Add("UpsideDown", 2, Float);
  t.Add("ParallaxBias", 0, Vec2);  // 78: its X and Y are whole rows, not components
  t.Add("ParallaxBiasX", 0, Float);
  t.Add("ParallaxBiasY", 0, Float);
  t.Add("ShadowSampler", 1, Sampler);  // 81
  t.Add("LightViewProj", 3, Mat4);
  t.Add("CameraPosition", 1, Vec3);
  t.Add("Time", 3, Float);
  // Each set adds three rows: the Vec2 parameter and then its U and V components.
  for (int n = 0; n < 3; ++n) {  // 85-93
    const int set = t.Next();
    t.Add("ScrollSpeedSet", kOneDigit[n], "", 2, Vec2);
    t.AddComponent("ScrollSpeedSet", kOneDigit[n], "U", set, 0);
    t.AddComponent("ScrollSpeedSet", kOneDigit[n], "V", set, 1);
  }
  for (int n = 0; n < 2; ++n) {  // 94-99
    const int set = t.Next();
    t.Add("OffsetSet", kOneDigit[n], "", 2, Vec2);
    t.AddComponent("OffsetSet", kOneDigit[n], "U", set, 0);
    t.AddComponent("OffsetSet", kOneDigit[n], "V", set, 1);
  }
  t.Add("DistortionStrength", 0, Float);  // 100
  t.Add("FogParams", 1, Vec3);
  for (const char* name : {"FogNear", "FogFar", "FogAlpha"}) t.Add(name, 1, Float);
  t.Add("FogColor", 1, Vec3);
  t.Add("AlphaRef", 0, Float);  // 106
  t.Add("CoverSampler", 1, Sampler);
  const int coverScale = t.Next();
  t.Add("CoverScale", 3, Vec2);
  t.AddComponent("CoverScaleH", "", "", coverScale, 0);
  t.AddComponent("CoverScaleV", "", "", coverScale, 1);
  t.Add("CoverAddition", 0, Float);
  t.Add("MipBias", 1, Float);  // 112
  for (const char* name : {"LightMapPower", "LightMapStrength", "Saturation"}) t.Add(name, 0, Float);
  const int offsetSet3 = t.Next();  // 116
  t.Add("OffsetSet3", 2, Vec2);
  t.AddComponent("OffsetSet3U", "", "", offsetSet3, 0);
  t.AddComponent("OffsetSet3V", "", "", offsetSet3, 1);
  for (const char* name : {"Fat", "RotationSet1", "RotationSet2", "RotationSet3"})
    t.Add(name, 2, Float);                                     // 119
  // Reserved rows hold these ids in place, so the rows that follow keep their numbers.
  for (int i = 0; i < 6; ++i) t.Add(kReservedName, 0, Float);  // 123-128
  for (int n = 0; n < 3; ++n) {                                // 129-137
    const int set = t.Next();
    t.Add("ScaleSet", kOneDigit[n], "", 2, Vec2);
    t.AddComponent("ScaleSet", kOneDigit[n], "U", set, 0);
    t.AddComponent("ScaleSet", kOneDigit[n], "V", set, 1);
  }
  const int coverOffset = t.Next();  // 138
  t.Add("CoverOffset", 3, Vec2);
  t.AddComponent("CoverOffsetX", "", "", coverOffset, 0);
  t.AddComponent("CoverOffsetY", "", "", coverOffset, 1);
  t.Add("ZBias", 2, Float);
  t.Add("EnvsSampler", 0, Sampler);      // 142
  for (const char* glow : {"A", "B"}) {  // 143-152
    const int value = t.Next();
    t.Add("InnerGrow", glow, "Value", 0, Vec3);
    t.AddComponent("InnerGrow", glow, "Power", value, 0);
    t.AddComponent("InnerGrow", glow, "Strength", value, 1);
    t.AddComponent("InnerGrow", glow, "Limit", value, 2);
    t.Add("Glow", glow, "CLUTSampler", 0, Sampler);
  }
  t.Add("LocalIntensity", 0, Float);  // 153
  for (const char* name : {"InnerGrowAColor", "InnerGrowBColor"}) t.Add(name, 0, Vec3);
  t.Add("SepiaStrength", 0, Float);
  t.Add("ViewOffset", 2, Vec3);
  t.Add("ShadowColor", 1, Vec4);  // 158
  t.Add("ColorSamplerScale", 2, Vec2);
  t.Add("BloomLimit", 0, Float);
  t.Add("BlurOffset", 2, Vec2);
  t.Add("BloomScale", 0, Float);
  t.Add("UnifiedColor", 1, Vec4);
  for (const char* name : {"ColorCorrectionSampler", "BlurredSampler", "DepthSampler"}) {  // 164
    t.Add(name, 0, Sampler);
  }
  for (const char* name : {"DofParams", "DofOptions"}) t.Add(name, 0, Vec4);
  t.Add("DofGrayScale", 0, Float);
  for (const char* name : {"LightColor", "MulColor"}) t.Add(name, 0, Vec4);  // 170
  t.Add("ScreenVertexSize", 2, Vec4);
  t.Add("ColorTextureSize", 0, Vec4);
  t.Add("ShadowBias", 1, Float);
  for (int n = 0; n < tarviRenderContext::numSpotLithts; ++n) {  // 175-216
    t.Add("SpotLamp", kTwoDigits[n], "Color", 1, Vec4);
    t.Add("SpotLamp", kTwoDigits[n], "Intensity", 1, Float);
    t.Add("SpotLamp", kTwoDigits[n], "Range", 1, Float);
    t.Add("SpotLamp", kTwoDigits[n], "Pos", 1, Vec4);
    t.Add("SpotLamp", kTwoDigits[n], "Dir", 1, Vec4);
    t.Add("SpotLamp", kTwoDigits[n], "Angle", 1, Float);
  }
  for (int i = 0; i < 3; ++i) t.Add(kReservedName, 0, Float);                       // 217-219
  // Each render state gets a RenderParamState row with scope 1, in kStateRows order.
  for (const StateRow& state : kStateRows) t.Add(state.name, 1, RenderParamState);  // 220-238
  return t;
}

// The records start zeroed, so each name and suffix copied in stays terminated as long as it is
// shorter than its array. Defaults are stored twice, and slots with no kind keep zero current
// values.
constexpr std::array<RenderStateInfo, kNumRenderStates> BuildRenderStateTable() {
  std::array<RenderStateInfo, kNumRenderStates> records{};
  for (int k = 0; k < kNumRenderStates; ++k) {
    const StateRow& row = kStateRows[k];
    RenderStateInfo& record = records[static_cast<std::size_t>(k)];
    for (std::size_t n = 0; row.name[n] != '\0'; ++n) record.name[n] = row.name[n];
    for (std::size_t c = 0; c < 4; ++c) {
      if (row.suffixes[c] != nullptr) {
        for (std::size_t n = 0; row.suffixes[c][n] != '\0'; ++n) record.suffixes[c][n] = row.suffixes[c][n];
      }
      record.defaults[c] = row.defaults[c];
      record.defaultsCopy[c] = row.defaults[c];
      record.current[c] = row.kinds[c] != RenderStateKindNone ? 0xFFFFFFFFu : 0u;
      record.kinds[c] = row.kinds[c];
    }
    record.stateId = static_cast<int32_t>(kRenderStateFirst) + k;
    record.valueCount = row.valueCount;
    record.flag = row.flag;
  }
  return records;
}

// Constant-initialised: usable from any thread before anything runs. The context instance writes value
// pointers and stamps; the render-state tracking writes current values.
constexpr ParameterTableBuilder kBuiltParameters = BuildParameterTable();
static_assert(kBuiltParameters.Next() == tarviRenderContext::kNumParameters);
// constinit makes the table ready before any dynamic initialisation, so other static initialisers
// can read it.
constinit ParameterTableBuilder::Table gParameters = kBuiltParameters.table();
constinit std::array<RenderStateInfo, kNumRenderStates> gRenderStates = BuildRenderStateTable();

constexpr ScreenInfo kScreenInfo = {100, 100, 500.0f, 500.0f};

bool IsParameterId(int id) {
  return id >= 0 && id < tarviRenderContext::kNumParameters;
}
bool IsStateId(int id) {
  return id >= static_cast<int>(kRenderStateFirst) && id <= static_cast<int>(kRenderStateLast);
}

// NameHash of each name to its id, filled in id order: a name on several rows keeps its last id.
const std::map<uint32_t, int>& NameMap() {
  // Built once, on the first call. Two different names with the same hash keep only the later id,
  // and FindParameter then returns null for the earlier name.
  static const std::map<uint32_t, int> map = [] {
    std::map<uint32_t, int> built;
    for (const RenderParameter& row : gParameters) built[NameHash(row.name)] = row.id;
    return built;
  }();
  return map;
}

// trunc(value) as int32, saturating; NaN gives 0.
int32_t TruncateToInt32(float value) {
  // 2147483648.0f is exactly 2^31, so any value that would overflow the cast saturates. For
  // example, 3e9 gives INT32_MAX and -2.7 truncates to -2.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// Returns null for an id outside 0 to kNumParameters - 1.
const RenderParameter* tarviRenderContext::GetParameterInfo(int id) {
  return MutableParameterInfo(id);
}

RenderParameter* tarviRenderContext::MutableParameterInfo(int id) {
  return IsParameterId(id) ? &gParameters[static_cast<std::size_t>(id)] : nullptr;
}

// Returns null for a null name, an unknown hash, or a name whose hash maps to a different row.
const RenderParameter* tarviRenderContext::FindParameter(const char* name) {
  if (name == nullptr) return nullptr;
  const std::map<uint32_t, int>& map = NameMap();
  const auto found = map.find(NameHash(name));
  if (found == map.end()) return nullptr;
  const RenderParameter* row = GetParameterInfo(found->second);
  // The hash only points at a candidate: another name can share it.
  return std::strcmp(row->name, name) == 0 ? row : nullptr;
}

const RenderStateInfo* tarviRenderContext::GetRenderStateInfo(int id) {
  return MutableRenderStateInfo(id);
}

// A state id is turned into a record index by subtracting kRenderStateFirst; any other id gives
// null.
RenderStateInfo* tarviRenderContext::MutableRenderStateInfo(int id) {
  return IsStateId(id) ? &gRenderStates[static_cast<std::size_t>(id - static_cast<int>(kRenderStateFirst))]
                       : nullptr;
}

const ScreenInfo& tarviRenderContext::GetScreenInfo() {
  return kScreenInfo;
}

void tarviRenderContext::ToScreenRect(const float (&rect)[4], int32_t (&out)[4], uint32_t targetWidth,
                                      uint32_t targetHeight) {
  const float width = static_cast<float>(targetWidth), height = static_cast<float>(targetHeight);
  out[0] = TruncateToInt32(width * rect[0] / kScreenInfo.virtualWidth);
  out[1] = TruncateToInt32(height * rect[1] / kScreenInfo.virtualHeight);
  out[2] = TruncateToInt32(width * rect[2] / kScreenInfo.virtualWidth);
  out[3] = TruncateToInt32(height * rect[3] / kScreenInfo.virtualHeight);
}

// Uses the screen info's own width and height as the target size.
void tarviRenderContext::ToScreenRect(const float (&rect)[4], int32_t (&out)[4]) {
  ToScreenRect(rect, out, static_cast<uint32_t>(kScreenInfo.width),
               static_cast<uint32_t>(kScreenInfo.height));
}

// tan(pi/2 - fov/2) is the cotangent of half the field of view, given in radians; for fov = pi/2,
// f = 1. Index 11 holds -1 and index 14 holds the depth offset, and depth maps the near and far
// planes to -1 and 1.
void tarviRenderContext::PerspectiveMatrix(Mat<4, 4>& out, float fov, float aspect, float nearZ, float farZ) {
  constexpr float kHalfPi = 1.57079632679489661923f;
  const float f = std::tan(kHalfPi - fov / 2.0f);
  float* m = out.P();
  // Only five entries are set below, so every other entry must be cleared first.
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  m[0] = f / aspect;
  m[5] = f;
  m[10] = (nearZ + farZ) / (nearZ - farZ);
  m[11] = -1.0f;
  m[14] = 2.0f * nearZ * farZ / (nearZ - farZ);
}

}  // namespace tarvi
