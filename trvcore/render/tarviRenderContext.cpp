// The render context's parameter table, name lookup, render-state records and screen helpers, and the
// instance: its fields, value pointers, start values, pose caches and the render-state lists. The
// OpenGL calls are in trvcore/render/ogl/tarviRenderContextOGL.cpp.
#include "trvcore/render/tarviRenderContext.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "animation/pose_cache.h"
#include "base/name_hash.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_enums.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {

namespace {

// Number of render states. The static_assert pins them to ids 220-238, the tail of the 239-row
// table, so that row id minus kRenderStateFirst indexes gRenderStates.
constexpr int kNumRenderStates = static_cast<int>(kRenderStateLast - kRenderStateFirst + 1);
static_assert(kNumRenderStates == 19 && kRenderStateLast + 1 == tarviRenderContext::kNumParameters);

// Builds the parameter table in id order at compile time. Names are assembled from pieces so that the
// numbered families (lamps, scroll, offset and scale sets) read as in their table.
class ParameterTableBuilder {
 public:
  using Table = std::array<RenderParameter, tarviRenderContext::kNumParameters>;

  // A whole parameter: name = a + b + c.
  constexpr void Add(const char* a, const char* b, const char* c, uint32_t scope, uint32_t type) {
    // Scope goes into bits 31-24 and type into bits 23-16, with the low 16 bits zero. For example,
    // ViewProj (scope 3, Mat4 = 16) gets 0x03100000.
    Append(a, b, c, (scope << 24) | (type << 16));
  }
  constexpr void Add(const char* name, uint32_t scope, uint32_t type) { Add(name, "", "", scope, type); }

  // A float component of the parameter `parent`: scope 4 above the parent's, the component index and the
  // parent's id in the low bytes.
  constexpr void AddComponent(const char* a, const char* b, const char* c, int parent, uint32_t component) {
    // The component's scope is the parent's scope plus RenderScopeComponentBit, so a material
    // parent (scope 0) gives 4 and an object parent (scope 2) gives 6. The parent must already be
    // in table_, which is why callers capture its id with Next() before adding it.
    const uint32_t scope =
        (table_[static_cast<std::size_t>(parent)].typeCode >> 24) + RenderScopeComponentBit;
    Append(a, b, c,
           (scope << 24) | (uint32_t{RenderParamFloat} << 16) | (component << 8)
               | static_cast<uint32_t>(parent));
  }

  // The id the next Add or AddComponent will receive, which is also the count of rows so far.
  constexpr int Next() const { return count_; }
  constexpr const Table& table() const { return table_; }

 private:
  // Concatenates the three pieces into row.name and zero-fills the rest. Every row starts with a
  // null value pointer and stamp 1, and its id is its position, so ids always equal table indexes.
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

// Lamp numbers are 1-based, two-digit strings indexed by lamp index: seven entries cover the 7
// point and spot lamps and the first three serve the 3 directional ones. kOneDigit numbers the
// scroll, offset and scale sets.
constexpr const char* kTwoDigits[] = {"01", "02", "03", "04", "05", "06", "07"};
constexpr const char* kOneDigit[] = {"1", "2", "3"};
// Filler name shared by all nine reserved rows. Only the last of them (id 219) can be found by
// name.
constexpr const char* kReservedName = "_________";

// The render states in id order; the rows 220-238 carry the same names.
struct StateRow {
  // Unlisted suffixes stay null and unlisted defaults and kinds stay 0 (RenderStateKindNone)
  // through aggregate initialisation. BuildRenderStateTable relies on this to leave the extra
  // components empty.
  const char* name;
  const char* suffixes[4];
  uint32_t defaults[4];
  uint8_t kinds[4];
  uint8_t valueCount;
  uint8_t flag;
};

// Short aliases so each kStateRows entry fits on one line.
constexpr uint8_t kInt = RenderStateKindInteger, kFlt = RenderStateKindFloat;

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
// One row per state id, in id order: row k describes id kRenderStateFirst + k.
static_assert(std::size(kStateRows) == kNumRenderStates);

// Each comment with a number gives the id of the first row added on that line. The loops emit rows
// in the order shown, so reordering any Add changes every later id that materials and shaders
// refer to.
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
  // Captured before the Add, so diffuseColor is 51. DiffuseAlpha (id 52) then gets typeCode (4 <<
  // 24) | (1 << 16) | (3 << 8) | 51 = 0x04010333.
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
  for (int n = 0; n < 3; ++n) {  // 85-93
    // For n = 0, set is 85: ScrollSpeedSet1 is row 85, ScrollSpeedSet1U is 86 (component 0) and
    // ScrollSpeedSet1V is 87 (component 1), both with scope 6.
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
  // The state rows carry type RenderParamState and no value. ValueBytes returns 0 for them, so
  // SetParameterValue always refuses them.
  for (const StateRow& state : kStateRows) t.Add(state.name, 1, RenderParamState);  // 220-238
  return t;
}

// Turns kStateRows into the records. records starts zeroed, so names and suffixes are terminated,
// unused suffixes stay empty and reserved is 0.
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
      // A used component starts at 0xFFFFFFFF (unknown). Any used word other than 0xFFFFFFFF then
      // differs from current, so the first SetRenderState of a state with such a value reaches
      // ApplyRenderState.
      record.current[c] = row.kinds[c] != RenderStateKindNone ? 0xFFFFFFFFu : 0u;
      record.kinds[c] = row.kinds[c];
    }
    // For example, k = 0 (alpha_func) gets id 220 and k = 18 (scissor) gets 238.
    record.stateId = static_cast<int32_t>(kRenderStateFirst) + k;
    record.valueCount = row.valueCount;
    record.flag = row.flag;
  }
  return records;
}

// Constant-initialised: usable from any thread before anything runs. The context instance writes value
// pointers and stamps; the render-state tracking writes current values.
constexpr ParameterTableBuilder kBuiltParameters = BuildParameterTable();
// Fails the build if the loops produce more or fewer than 239 rows.
static_assert(kBuiltParameters.Next() == tarviRenderContext::kNumParameters);
// A writable copy of the compile-time table. Only value and stamp change later, through
// MutableParameterInfo, and the render-state tracking writes only current in gRenderStates.
constinit ParameterTableBuilder::Table gParameters = kBuiltParameters.table();
constinit std::array<RenderStateInfo, kNumRenderStates> gRenderStates = BuildRenderStateTable();

// width 100, height 100, virtualWidth 500, virtualHeight 500: one pixel per five virtual units on
// each axis.
constexpr ScreenInfo kScreenInfo = {100, 100, 500.0f, 500.0f};

bool IsParameterId(int id) {
  return id >= 0 && id < tarviRenderContext::kNumParameters;
}
bool IsStateId(int id) {
  return id >= static_cast<int>(kRenderStateFirst) && id <= static_cast<int>(kRenderStateLast);
}

// NameHash of each name to its id, filled in id order: a name on several rows keeps its last id.
const std::map<uint32_t, int>& NameMap() {
  // A function-local static, so the first caller on any thread builds it exactly once. Rows are
  // walked in id order, so a later row with the same hash overwrites the earlier entry.
  static const std::map<uint32_t, int> map = [] {
    std::map<uint32_t, int> built;
    for (const RenderParameter& row : gParameters) built[NameHash(row.name)] = row.id;
    return built;
  }();
  return map;
}

// trunc(value) as int32, saturating; NaN gives 0.
int32_t TruncateToInt32(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648.0f is exactly 2^31. Every float below it and above -2^31 fits in int32, so the cast
  // on the last line stays in range.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

const RenderParameter* tarviRenderContext::GetParameterInfo(int id) {
  // Both public lookups share the bounds check of the writable variants and add only const.
  return MutableParameterInfo(id);
}

RenderParameter* tarviRenderContext::MutableParameterInfo(int id) {
  // Rejects negatives and ids of 239 or more, returning null.
  return IsParameterId(id) ? &gParameters[static_cast<std::size_t>(id)] : nullptr;
}

const RenderParameter* tarviRenderContext::FindParameter(const char* name) {
  if (name == nullptr) return nullptr;
  const std::map<uint32_t, int>& map = NameMap();
  const auto found = map.find(NameHash(name));
  if (found == map.end()) return nullptr;
  // found->second is always a valid id because every key comes from a table row, so row is never
  // null here.
  const RenderParameter* row = GetParameterInfo(found->second);
  // The hash only points at a candidate: another name can share it.
  return std::strcmp(row->name, name) == 0 ? row : nullptr;
}

const RenderStateInfo* tarviRenderContext::GetRenderStateInfo(int id) {
  return MutableRenderStateInfo(id);
}

RenderStateInfo* tarviRenderContext::MutableRenderStateInfo(int id) {
  // Maps ids 220-238 to record indexes 0-18.
  return IsStateId(id) ? &gRenderStates[static_cast<std::size_t>(id - static_cast<int>(kRenderStateFirst))]
                       : nullptr;
}

const ScreenInfo& tarviRenderContext::GetScreenInfo() {
  return kScreenInfo;
}

void tarviRenderContext::ToScreenRect(const float (&rect)[4], int32_t (&out)[4], uint32_t targetWidth,
                                      uint32_t targetHeight) {
  const float width = static_cast<float>(targetWidth), height = static_cast<float>(targetHeight);
  // Multiplies before dividing, in float. For example, rect {250, 100, 50, 500} on a 1280 x 720
  // target gives {640, 144, 128, 720}; on the 100 x 100 screen record it gives {50, 20, 10, 100}.
  out[0] = TruncateToInt32(width * rect[0] / kScreenInfo.virtualWidth);
  out[1] = TruncateToInt32(height * rect[1] / kScreenInfo.virtualHeight);
  out[2] = TruncateToInt32(width * rect[2] / kScreenInfo.virtualWidth);
  out[3] = TruncateToInt32(height * rect[3] / kScreenInfo.virtualHeight);
}

void tarviRenderContext::ToScreenRect(const float (&rect)[4], int32_t (&out)[4]) {
  // The screen record's int32 sizes (100 x 100) are passed as the target size.
  ToScreenRect(rect, out, static_cast<uint32_t>(kScreenInfo.width),
               static_cast<uint32_t>(kScreenInfo.height));
}

void tarviRenderContext::PerspectiveMatrix(Mat<4, 4>& out, float fov, float aspect, float nearZ, float farZ) {
  constexpr float kHalfPi = 1.57079632679489661923f;
  // tan(pi/2 - fov/2) is the cotangent of half the field of view. For example, fov = pi/2 gives f
  // = 1, and aspect 2 then gives element 0 = 0.5.
  const float f = std::tan(kHalfPi - fov / 2.0f);
  float* m = out.P();
  // Clears all sixteen elements first, since only five are nonzero.
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  m[0] = f / aspect;
  m[5] = f;
  // Elements 10 and 14 scale and offset z. Read with element 11 feeding w = -z, they map z =
  // -nearZ to depth -1 and z = -farZ to +1.
  m[10] = (nearZ + farZ) / (nearZ - farZ);
  m[11] = -1.0f;
  m[14] = 2.0f * nearZ * farZ / (nearZ - farZ);
}

// ---- Instance ----

namespace {

// The state lists, module-wide like the state records: indexes 0-18 (id - 220), each at most once.
struct StateList {
  // Indexes 0-18, each at most once, so 19 slots always suffice. count is the number in use.
  uint8_t items[kNumRenderStates];
  uint8_t count;

  bool Contains(uint8_t k) const {
    for (uint8_t i = 0; i < count; ++i) {
      if (items[i] == k) return true;
    }
    return false;
  }
  // Checking first keeps each index unique, which Remove relies on when it stops at the first
  // match.
  void AppendIfAbsent(uint8_t k) {
    if (!Contains(k)) items[count++] = k;  // 19 distinct indexes fit
  }
  // The last entry takes the place of the removed one.
  void RemoveAt(uint8_t i) { items[i] = items[--count]; }
  // Removing an absent index does nothing. The swap in RemoveAt does not keep list order.
  void Remove(uint8_t k) {
    for (uint8_t i = 0; i < count; ++i) {
      if (items[i] == k) {
        RemoveAt(i);
        return;
      }
    }
  }
};
// Indexes whose tracked OpenGL value differs from their default.
StateList gChanged{};
// Indexes set to a non-default value since the last ClearRenderStateSet.
StateList gSetThisDraw{};

// Compares all four words, including the unused ones.
bool SameWords(const uint32_t (&a)[4], const uint32_t (&b)[4]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// The lock orders creation and destruction; Instance reads without it (texture hooks call it from inside
// the constructor).
std::mutex gInstanceLock;
// Written only under gInstanceLock. Read with acquire so a caller seeing the pointer also sees the
// finished constructor.
std::atomic<tarviRenderContext*> gInstance{nullptr};

constexpr uint16_t kSharedSamplerSettings = 0x12;  // wrap S and T clamp to edge, linear filters

// Bytes of a parameter value of the given type; 0 for a type without a value (render states).
std::size_t ValueBytes(uint32_t type) {
  switch (type) {
    case RenderParamSampler:
      return sizeof(SamplerState);
    case RenderParamFloat:
      return 4;
    case RenderParamVec2:
      return 8;
    case RenderParamVec3:
      return 12;
    case RenderParamVec4:
      return 16;
    case RenderParamMat4:
      return 64;
    default:
      return 0;
  }
}

Mat<4, 4> IdentityMatrix() {
  return Mat<4, 4>(Vec<4>(1, 0, 0, 0), Vec<4>(0, 1, 0, 0), Vec<4>(0, 0, 1, 0), Vec<4>(0, 0, 0, 1));
}

Mat<4, 4> ZeroMatrix() {
  return Mat<4, 4>(Vec<4>(), Vec<4>(), Vec<4>(), Vec<4>());
}

// A zero-filled block of size bytes, 16-byte aligned; null when the allocation fails.
void* AllocateAligned(std::size_t size) {
  // aligned_alloc needs a size that is a multiple of the alignment, so size is rounded up: 100
  // becomes 112. Only the requested size bytes are zeroed.
  void* block = std::aligned_alloc(16, (size + 15) & ~std::size_t{15});
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

}  // namespace

void tarviRenderContext::FreeBlock::operator()(void* block) const noexcept {
  // Matches AllocateAligned's aligned_alloc, which free releases.
  std::free(block);
}

tarviRenderContext* tarviRenderContext::CreateInstance(gl::DeviceHandle device) {
  // The whole check-and-create runs under the lock, so two racing callers create at most one
  // instance.
  const std::lock_guard<std::mutex> lock(gInstanceLock);
  if (gInstance.load(std::memory_order_acquire) == nullptr) {
    // gInstance is stored only after the constructor returns. Texture hooks that call Instance()
    // during construction therefore see null and do nothing.
    gInstance.store(new tarviRenderContext(device),
                    std::memory_order_release);  // tarviObject: null on failure
  }
  return gInstance.load(std::memory_order_acquire);
}

tarviRenderContext* tarviRenderContext::Instance() {
  // Takes no lock, so hooks called while CreateInstance holds gInstanceLock do not deadlock on the
  // non-recursive mutex.
  return gInstance.load(std::memory_order_acquire);
}

void tarviRenderContext::DestroyInstance() {
  std::unique_ptr<tarviRenderContext> instance;
  {
    const std::lock_guard<std::mutex> lock(gInstanceLock);
    // The pointer is detached under the lock but deleted when instance leaves scope, after the
    // lock is released. By then Instance() returns null for any hook the destructor triggers.
    instance.reset(gInstance.exchange(nullptr, std::memory_order_acq_rel));
  }
}

tarviRenderContext::tarviRenderContext(gl::DeviceHandle device)
    : world_(IdentityMatrix()),
      renderView_(ZeroMatrix()),
      renderProjection_(ZeroMatrix()),
      renderViewProjection_(ZeroMatrix()),
      spareMatrix0_(ZeroMatrix()),
      worldInverse_(IdentityMatrix()),
      view_(ZeroMatrix()),
      spareMatrix1_(ZeroMatrix()),
      viewProjection_(ZeroMatrix()),
      viewInverse_(ZeroMatrix()),
      lightViewProjection_(IdentityMatrix()),
      spareMatrix2_(ZeroMatrix()) {
  // Runs before CreateGLContext so that a constructor whose GL context fails still starts with
  // unknown states, empty lists and forgotten bindings.
  ResetTracking();  // whatever OpenGL holds is unknown to a new instance
  NameMap();        // the name map is built once, here at the latest
  // Value pointers are bound before the start values are written. Each bound row then points at a
  // field holding its start value.
  BindParameterValues(false);

  // Start values.
  for (int i = 0; i < numDirLithts; ++i) {
    // Normalised, so (0.5, 1, 0.5) becomes about (0.408, 0.816, 0.408).
    dirLampDir_[i] = Vec<3>::Normalize(Vec<3>(0.5f, 1.0f, 0.5f));
    dirLampColor_[i] = Vec<3>(0.5f, 0.5f, 0.5f);
  }
  for (int i = 0; i < numPointLithts; ++i) {
    pointLampPos_[i] = Vec<4>(0.0f, 1.0f, 0.0f, 1000.0f);
    pointLampColor_[i] = Vec<4>(0.3f, 0.3f, 0.3f, 1.0f);
  }
  for (int i = 0; i < numSpotLithts; ++i) {
    spotLampPos_[i] = Vec<4>(0.0f, 1.0f, 0.0f, 1000.0f);
    spotLampColor_[i] = Vec<4>(0.3f, 0.3f, 0.3f, 1.0f);
    spotLampDir_[i] = Vec<4>(0.0f, -1.0f, 0.0f, 0.6666666f);
  }
  ambientColor_ = Vec<3>(0.5f, 0.5f, 0.5f);
  skyDir_ = Vec<3>(0.0f, -1.0f, 0.0f);
  groundColor_ = Vec<3>(0.3f, 0.3f, 0.3f);
  fogParams_ = Vec<3>(1.5f, -0.005f, 1.0f);
  fogColor_ = Vec<3>(1.0f, 1.0f, 1.0f);
  coverScale_ = Vec<3>(1.0f, 1.0f, 0.0f);
  shadowColor_ = Vec<4>(0.0f, 0.0f, 0.0f, 0.2f);
  unifiedColor_ = Vec<4>(0.0f, 0.0f, 0.0f, 1.0f);

  // The shared samplers hold the "dummy" texture, one reference each. A dummy already registered comes
  // back from the creator with a reference for the caller, which the samplers' own replace.
  tarviResourceManager* manager = tarviResourceManager::Instance();
  const bool registered =
      manager != nullptr && manager->FindResource("dummy", ResourceTypeTexture, 1) != nullptr;
  tarviTexture* dummy =
      tarviResourceCreator::Instance()->CreateTexture("dummy", nullptr, 32, 32, kGlRgba, false);
  for (SamplerState* sampler : {&shadowSampler_, &backBufferSampler_, &coverSampler_}) {
    // Each of the three samplers adds its own reference, for three in all.
    HoldTexture(*sampler, dummy);
    sampler->settings = kSharedSamplerSettings;
    sampler->unit = 0;
  }
  // Only the shadow sampler adds the white border, bit 15, giving 0x8012.
  shadowSampler_.settings |= kSamplerWhiteBorder;
  if (registered && dummy != nullptr) dummy->DecReference();
  // Sets the ShadowSampler stamp to the frame counter, which is 1 at construction.
  MutableParameterInfo(FindParameter("ShadowSampler")->id)->stamp = frameCounter_;

  // Pose caches: entry 0 of the table is one cache with memory of its own; the scratch block the figures
  // evaluate in is apart from it, so a spilling push never overwrites the poses being evaluated.
  poseCacheTable_.reset(static_cast<PoseCacheTable*>(AllocateAligned(sizeof(PoseCacheTable))));
  // Entry 0's memory, sized by GetPoseCacheSize for one cache of kPoseCacheCapacity (0x80000)
  // bytes.
  poseCache_.reset(static_cast<uint8_t*>(AllocateAligned(GetPoseCacheSize(1, ~0u, kPoseCacheCapacity))));
  poseScratch_.reset(static_cast<uint8_t*>(AllocateAligned(kPoseCacheCapacity)));
  // The table is initialised only when both blocks were allocated. The scratch block is
  // independent and may be null on its own.
  if (poseCacheTable_ != nullptr && poseCache_ != nullptr) {
    InitPoseCacheTable(poseCacheTable_.get(), 1, ~0u, kPoseCacheCapacity, poseCache_.get());
  }

  // Runs last, after the tracking reset and value binding. With a null or -1 device it makes no
  // context and the instance issues no OpenGL calls.
  CreateGLContext(device);
}

tarviRenderContext::~tarviRenderContext() {
  // Drops the three references taken in the constructor, setting the samplers' textures to null.
  for (SamplerState* sampler : {&shadowSampler_, &backBufferSampler_, &coverSampler_}) {
    HoldTexture(*sampler, nullptr);
  }
  // Clears the value pointers so the module-wide rows no longer point into this destroyed
  // instance.
  BindParameterValues(true);
  // The OpenGL context (when this instance made one) and the pose blocks go with their owners.
}

void tarviRenderContext::BindParameterValues(bool clear) {
  // Rows not found are skipped. Rows never named here, such as the intensities, ranges, SkyColor
  // and every material row, keep a null value, so SetParameterValue refuses them.
  const auto bind = [clear](const char* name, void* field) {
    const RenderParameter* row = FindParameter(name);
    if (row != nullptr) MutableParameterInfo(row->id)->value = clear ? nullptr : field;
  };
  bind("World", &world_);
  bind("WorldInverse", &worldInverse_);
  bind("View", &view_);
  bind("ViewProj", &viewProjection_);
  bind("ViewInverse", &viewInverse_);
  bind("LightViewProj", &lightViewProjection_);
  bind("CameraPosition", &cameraPosition_);
  char name[32];
  for (int i = 0; i < numDirLithts; ++i) {
    // "%02d" with i + 1 reproduces the table's two-digit numbering: i = 0 gives "DirLamp01Dir".
    std::snprintf(name, sizeof(name), "DirLamp%02dDir", i + 1);
    bind(name, &dirLampDir_[i]);
    std::snprintf(name, sizeof(name), "DirLamp%02dColor", i + 1);
    bind(name, &dirLampColor_[i]);
  }
  for (int i = 0; i < numPointLithts; ++i) {
    std::snprintf(name, sizeof(name), "PointLamp%02dPos", i + 1);
    bind(name, &pointLampPos_[i]);
    std::snprintf(name, sizeof(name), "PointLamp%02dColor", i + 1);
    bind(name, &pointLampColor_[i]);
  }
  for (int i = 0; i < numSpotLithts; ++i) {
    std::snprintf(name, sizeof(name), "SpotLamp%02dPos", i + 1);
    bind(name, &spotLampPos_[i]);
    std::snprintf(name, sizeof(name), "SpotLamp%02dColor", i + 1);
    bind(name, &spotLampColor_[i]);
    std::snprintf(name, sizeof(name), "SpotLamp%02dDir", i + 1);
    bind(name, &spotLampDir_[i]);
  }
  bind("AmbientColor", &ambientColor_);
  bind("SkyDir", &skyDir_);
  bind("GroundColor", &groundColor_);
  bind("FogParams", &fogParams_);
  bind("FogColor", &fogColor_);
  bind("MipBias", &mipBias_);
  bind("Time", &time_);
  bind("ShadowBias", &shadowBias_);
  bind("ShadowSampler", &shadowSampler_);
  bind("BackBufferSampler", &backBufferSampler_);
  bind("CoverSampler", &coverSampler_);
  bind("CoverScale", &coverScale_);
  bind("CoverOffset", &coverOffset_);
  bind("ShadowColor", &shadowColor_);
  bind("UnifiedColor", &unifiedColor_);
}

void tarviRenderContext::BumpStamp(int id) {
  RenderParameter* row = MutableParameterInfo(id);
  if (row == nullptr) return;
  // Wraps past INT32_MAX and skips 0, which shaders may use for "never uploaded".
  uint32_t stamp = static_cast<uint32_t>(row->stamp) + 1u;
  if (stamp == 0) stamp = 1;
  row->stamp = static_cast<int32_t>(stamp);
}

void tarviRenderContext::HoldTexture(SamplerState& sampler, tarviTexture* texture) {
  // Adds the new reference before dropping the old. Passing the texture the sampler already holds
  // therefore never drops it to zero in between.
  if (texture != nullptr) texture->IncReference();
  if (sampler.texture != nullptr) sampler.texture->DecReference();
  sampler.texture = texture;
}

bool tarviRenderContext::SetParameterValue(int id, const void* value) {
  RenderParameter* row = MutableParameterInfo(id);
  // Refuses a bad id, a row without a bound field (component rows, state rows, unbound lamps) and
  // a null source.
  if (row == nullptr || row->value == nullptr || value == nullptr) return false;
  const std::size_t bytes = ValueBytes(row->Type());
  if (bytes == 0) return false;
  if (row->Type() == RenderParamSampler) {
    // The shared samplers hold a reference on their texture.
    SamplerState incoming;
    // Copying into a local reads the source bytes without assuming the caller's alignment.
    std::memcpy(&incoming, value, sizeof(incoming));
    auto* sampler = static_cast<SamplerState*>(row->value);
    // Samplers are copied field by field so the texture goes through HoldTexture's reference
    // counting rather than being overwritten raw.
    HoldTexture(*sampler, incoming.texture);
    sampler->compare = incoming.compare;
    sampler->settings = incoming.settings;
    sampler->unit = incoming.unit;
  } else {
    std::memcpy(row->value, value, bytes);
  }
  // The stamp is bumped even when the bytes are unchanged.
  BumpStamp(id);
  return true;
}

void tarviRenderContext::SetMipmapBias(float bias) {
  mipBias_ = bias;
  // "MipBias" is always in the table, so the lookup is never null.
  BumpStamp(FindParameter("MipBias")->id);
}

void tarviRenderContext::SetCoverScale(float h, float v) {
  // Stores reciprocals: h = 2 and v = 4 give (0.5, 0.25, 0).
  coverScale_ = Vec<3>(1.0f / h, 1.0f / v, 0.0f);
  BumpStamp(FindParameter("CoverScale")->id);
}

void tarviRenderContext::SetCoverOffset(float x, float y) {
  coverOffset_ = Vec<3>(x, y, 0.0f);
  BumpStamp(FindParameter("CoverOffset")->id);
}

bool tarviRenderContext::BackupShader(tarviShader* shader) {
  // Compares pointers only, so null can be current too.
  if (shader == currentShader_) return false;
  currentShader_ = shader;
  return true;
}

void tarviRenderContext::ResetTracking() {
  for (RenderStateInfo& record : gRenderStates) {
    // Restores the same unknown marking BuildRenderStateTable used.
    for (int c = 0; c < 4; ++c) record.current[c] = record.kinds[c] != RenderStateKindNone ? 0xFFFFFFFFu : 0u;
  }
  gChanged.count = 0;
  gSetThisDraw.count = 0;
  for (BoundSampler& bound : boundSamplers_) bound.valid = false;
}

// ---- Render states ----

void tarviRenderContext::ClearRenderStateSet() {
  // Leaves gChanged as it is. Only the per-draw list is emptied.
  gSetThisDraw.count = 0;
}

void tarviRenderContext::SetRenderState(int id, const uint32_t (&values)[4]) {
  RenderStateInfo* record = MutableRenderStateInfo(id);
  if (record == nullptr) return;
  const auto k = static_cast<uint8_t>(id - static_cast<int>(kRenderStateFirst));
  // Same as current means no OpenGL call. A non-default value is still listed for this draw so
  // FlushRenderStates keeps it. For example, blend_enable {1, 0, 0, 0} set again in the next draw
  // is listed without being reapplied.
  if (SameWords(values, record->current)) {
    if (!SameWords(values, record->defaults)) gSetThisDraw.AppendIfAbsent(k);
    return;
  }
  // current is updated before ApplyRenderState, so it records the request even when no context
  // exists to apply it.
  std::memcpy(record->current, values, sizeof(record->current));
  ApplyRenderState(id, values);
  if (SameWords(record->current, record->defaults)) {
    // Back at its default: leaves gChanged, and is not added to the per-draw list.
    gChanged.Remove(k);
    return;
  }
  gChanged.AppendIfAbsent(k);
  gSetThisDraw.AppendIfAbsent(k);
}

void tarviRenderContext::FlushRenderStates() {
  uint8_t i = 0;
  while (i < gChanged.count) {
    const uint8_t k = gChanged.items[i];
    // Kept: this draw wants the non-default value.
    if (gSetThisDraw.Contains(k)) {
      ++i;
      continue;
    }
    RenderStateInfo& record = gRenderStates[k];
    // Restores the default in OpenGL and records it as current, so a later SetRenderState with the
    // default sees no change.
    ApplyRenderState(record.stateId, record.defaults);
    std::memcpy(record.current, record.defaults, sizeof(record.current));
    // i is not advanced because the entry swapped into slot i has not been checked yet.
    gChanged.RemoveAt(i);  // the last entry moves here and is examined next
  }
}

std::span<const uint8_t> tarviRenderContext::ChangedRenderStates() {
  // A view of the module-wide list; a later SetRenderState, flush or reset changes what it shows.
  return {gChanged.items, gChanged.count};
}

std::span<const uint8_t> tarviRenderContext::RenderStatesSetThisDraw() {
  return {gSetThisDraw.items, gSetThisDraw.count};
}

// ---- Bound-sampler cache hooks ----

void tarviRenderContext::ForgetUnitBinding(uint32_t unit) {
  tarviRenderContext* context = Instance();
  // Units of kMaxTextureUnits or more are ignored.
  if (context != nullptr && unit < kMaxTextureUnits) context->boundSamplers_[unit].valid = false;
}

void tarviRenderContext::ForgetBoundTexture(uint32_t glName) {
  tarviRenderContext* context = Instance();
  // glName 0 is ignored, so entries whose recorded name is 0 stay valid.
  if (context == nullptr || glName == 0) return;
  for (BoundSampler& bound : context->boundSamplers_) {
    // Every unit holding the name is forgotten, not only the first.
    if (bound.glName == glName) bound.valid = false;
  }
}

void tarviRenderContext::ForgetBoundTexture(const tarviTexture* texture) {
  tarviRenderContext* context = Instance();
  if (context == nullptr || texture == nullptr) return;
  for (BoundSampler& bound : context->boundSamplers_) {
    // Matches by pointer, so a texture bound on several units is forgotten on all of them.
    if (bound.state.texture == texture) bound.valid = false;
  }
}

}  // namespace tarvi
