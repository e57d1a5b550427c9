// The render context without OpenGL: parameter table, name lookup, render-state records, screen rectangles
// and the perspective matrix.
#include "trvcore/render/tarviRenderContext.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "trvcore/render/render_state_ids.h"

namespace tarvi {
namespace {

// Float components of a whole row of type `type`.
uint32_t ComponentCount(uint32_t type) {
  // Sampler and state types give 0, which the table checks read as not a float row.
  switch (type) {
    case RenderParamFloat:
      return 1;
    case RenderParamVec2:
      return 2;
    case RenderParamVec3:
      return 3;
    case RenderParamVec4:
      return 4;
    case RenderParamMat4:
      return 16;
    default:
      return 0;
  }
}

// A name other than `prefix`-only whose NameHash equals target: prefix followed by four bytes chosen by
// running the CRC register backwards. Empty when a chosen byte would be NUL.
std::string NameWithHash(const std::string& prefix, uint32_t target) {
  // The byte-wise table of the reflected CRC register; the test relies on NameHash following this
  // table, which the assertion on the result checks.
  uint32_t table[256];
  uint32_t topByteIndex[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
    topByteIndex[c >> 24] = i;  // the top bytes of the 256 entries are distinct
  }
  // Backwards from the target: each step's table index follows from the register's top byte.
  uint32_t index[4];
  // A forward step is reg = (reg >> 8) ^ table[index], and reg >> 8 has a zero top byte, so the
  // new top byte is the entry's own; backwards, that top byte names the index, the XOR removes the
  // entry and the shift restores the rest.
  uint32_t reg = target;
  for (int k = 3; k >= 0; --k) {
    index[k] = topByteIndex[reg >> 24];
    reg = (reg ^ table[index[k]]) << 8;
  }
  // Forward again from the prefix's hash: the index of a step is (reg ^ byte) & 0xFF, so the byte
  // that reaches the required index is (reg ^ index) & 0xFF.
  reg = NameHash(prefix.c_str());
  std::string name = prefix;
  for (int k = 0; k < 4; ++k) {
    const uint32_t byte = (reg ^ index[k]) & 0xFFu;
    // A NUL would end the C string early, so the caller tries a longer prefix instead.
    if (byte == 0) return {};
    name.push_back(static_cast<char>(byte));
    reg = (reg >> 8) ^ table[index[k]];
  }
  return name;
}

// Each case pairs a name with its id and full type code; the reserved name "_________" resolves to
// row 219, the last row bearing it.
TEST(RenderParameterTable, RowsByNameAndId) {
  const struct {
    const char* name;
    int id;
    uint32_t typeCode;
  } cases[] = {
      {"Unknown", 0, 0x00010000},           {"ViewProj", 1, 0x03100000},
      {"DirLamp02Dir", 14, 0x01030000},     {"DiffuseAlpha", 52, 0x04010333},
      {"ScrollSpeedSet2V", 90, 0x06010158}, {"CoverScaleV", 110, 0x0701016C},
      {"InnerGrowALimit", 146, 0x0401028F}, {"SpotLamp07Angle", 216, 0x01010000},
      {"blend_enable", 224, 0x01640000},    {"_________", 219, 0x00010000},
      {"scissor", 238, 0x01640000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderParameter* row = tarviRenderContext::FindParameter(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, tarviRenderContext::GetParameterInfo(c.id));
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->id, c.id);
    EXPECT_EQ(row->typeCode, c.typeCode);
  }
}

TEST(RenderParameterTable, LookupMissesGiveNull) {
  // The table has 239 rows with ids 0 to 238.
  EXPECT_EQ(tarviRenderContext::NumParameters(), 239);
  EXPECT_EQ(tarviRenderContext::GetParameterInfo(-1), nullptr);
  EXPECT_EQ(tarviRenderContext::GetParameterInfo(239), nullptr);
  EXPECT_NE(tarviRenderContext::GetParameterInfo(238), nullptr);
  // Lookup is exact and case-sensitive: a different case, a trailing space and the empty name all
  // miss, as do names the table lacks.
  for (const char* name : {"diffusealpha", "DiffuseAlpha ", "", "DirLamp04Dir", "ParallaxBiasZ"}) {
    EXPECT_EQ(tarviRenderContext::FindParameter(name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(tarviRenderContext::FindParameter(nullptr), nullptr);
}

TEST(RenderParameterTable, NameSharingTheHashOfARowIsNotThatRow) {
  const uint32_t target = NameHash("DiffuseAlpha");
  std::string forged;
  // Prefixes grow as "x", "xx" and so on until no chosen byte is NUL.
  for (std::string prefix = "x"; forged.empty(); prefix += 'x') forged = NameWithHash(prefix, target);
  ASSERT_EQ(NameHash(forged.c_str()), target);
  ASSERT_NE(forged, "DiffuseAlpha");
  // The lookup does not stop at an equal hash: the name itself has to match.
  EXPECT_EQ(tarviRenderContext::FindParameter(forged.c_str()), nullptr);
}

TEST(RenderParameterTable, EveryRowIsConsistent) {
  std::map<uint32_t, std::string> namesByHash;
  for (int id = 0; id < tarviRenderContext::NumParameters(); ++id) {
    SCOPED_TRACE(id);
    const RenderParameter& row = *tarviRenderContext::GetParameterInfo(id);
    // The name is a fixed array, so it must hold its NUL within it.
    ASSERT_NE(std::memchr(row.name, '\0', sizeof(row.name)), nullptr);
    EXPECT_EQ(row.id, id);
    // Before any instance exists, every stamp is 1 and every value pointer is null.
    EXPECT_EQ(row.stamp, 1);
    EXPECT_EQ(row.value, nullptr);  // no instance yet

    const bool reserved = std::strcmp(row.name, "_________") == 0;
    // The reserved rows are exactly ids 123 to 128 and 217 to 219, nine rows sharing one name.
    EXPECT_EQ(reserved, (id >= 123 && id <= 128) || (id >= 217 && id <= 219));
    const auto [entry, inserted] = namesByHash.emplace(NameHash(row.name), row.name);
    // Hashes are unique across rows, apart from the reserved rows repeating their one name.
    EXPECT_TRUE(inserted || (reserved && entry->second == row.name)) << row.name << " vs " << entry->second;
    if (!reserved) {
      EXPECT_EQ(tarviRenderContext::FindParameter(row.name), &row) << row.name;
    }

    // Every row from kRenderStateFirst on is a state row, named as its state record.
    const bool state = id >= static_cast<int>(kRenderStateFirst);
    EXPECT_EQ(row.Type() == RenderParamState, state);
    if (state) {
      EXPECT_EQ(row.typeCode, 0x01640000u);
      EXPECT_STREQ(row.name, tarviRenderContext::GetRenderStateInfo(id)->name);
    } else if ((row.Scope() & RenderScopeComponentBit) != 0) {
      // A float component of a whole row with more components than its index, four scopes below it.
      EXPECT_EQ(row.Type(), static_cast<uint32_t>(RenderParamFloat));
      const RenderParameter& parent = *tarviRenderContext::GetParameterInfo(static_cast<int>(row.ParentId()));
      EXPECT_EQ(parent.Scope() & RenderScopeComponentBit, 0u) << parent.name;
      // A component row's scope is its parent's plus 4, and its component index stays below the
      // parent's float count.
      EXPECT_EQ(row.Scope(), parent.Scope() + 4) << parent.name;
      EXPECT_LT(row.Component(), ComponentCount(parent.Type())) << parent.name;
      // A parent always comes before its component rows.
      EXPECT_LT(static_cast<int>(row.ParentId()), id);
    } else {
      // A whole row has scope 0 to 3, zero low 16 bits, and is either a sampler or a float type.
      EXPECT_LE(row.Scope(), 3u);
      EXPECT_EQ(row.typeCode & 0xFFFFu, 0u);
      EXPECT_TRUE(row.Type() == RenderParamSampler || ComponentCount(row.Type()) != 0) << row.Type();
    }
  }
}

TEST(RenderStateInfo, RecordsOfTheStates) {
  const struct {
    uint32_t id;
    const char* name;
    const char* suffixes[4];
    uint32_t defaults[4];
    uint8_t kinds[4];
    int valueCount;
    int flag;
  } cases[] = {
      {kRenderStateAlphaFunc, "alpha_func", {"_func", "_ref"}, {0x204, 0}, {1, 2}, 2, 0},
      {kRenderStateAlphaTestEnable, "alpha_test_enable", {"_enabled"}, {0}, {1}, 1, 0},
      {kRenderStateBlendFunc, "blend_func", {"_sRGBA", "_dRGBA"}, {0x302, 0x303}, {1, 1}, 2, 0},
      {kRenderStateBlendEquation, "blend_equation", {"_mode"}, {0x8006}, {1}, 2, 0},
      {kRenderStateBlendEnable, "blend_enable", {"_enabled"}, {0}, {1}, 1, 0},
      {kRenderStateCullFace, "cull_face", {"_mode"}, {0x405}, {1}, 1, 1},
      {kRenderStateCullFaceEnable, "cull_face_enable", {"_enabled"}, {1}, {1}, 1, 1},
      {kRenderStateDepthFunc, "depth_func", {"_mode"}, {0x203}, {1}, 1, 1},
      {kRenderStateDepthMask, "depth_mask", {"_enabled"}, {1}, {1}, 1, 1},
      {kRenderStateDepthTestEnable, "depth_test_enable", {"_enabled"}, {1}, {1}, 1, 1},
      {kRenderStatePolygonOffset, "polygon_offset", {"_factor", "_units"}, {0, 0}, {2, 2}, 2, 1},
      {kRenderStatePolygonOffsetFillEnable, "polygon_offset_fill_enable", {"_enabled"}, {0}, {1}, 1, 1},
      {kRenderStateColorMask,
       "color_mask",
       {"_red", "_green", "_blue", "_alpha"},
       {1, 1, 1, 1},
       {1, 1, 1, 1},
       4,
       1},
      {kRenderStateStencilFunc,
       "stencil_func",
       {"_func", "_ref", "_mask"},
       {0x207, 0, 0xFF},
       {1, 1, 1},
       3,
       0},
      {kRenderStateStencilMask, "stencil_mask", {"_mask"}, {0xFF}, {1}, 1, 0},
      {kRenderStateStencilOp,
       "stencil_op",
       {"_fail", "_zfail", "_zpass"},
       {0x1E00, 0x1E00, 0x1E00},
       {1, 1, 1},
       3,
       0},
      {kRenderStateStencilTestEnable, "stencil_test_enable", {"_enabled"}, {0}, {1}, 1, 0},
      {kRenderStateScissorTestEnable, "scissor_test_enable", {"_enabled"}, {0}, {1}, 1, 0},
      {kRenderStateScissor, "scissor", {"_x", "_y", "_width", "_height"}, {0, 0, 0, 0}, {2, 2, 2, 2}, 4, 0},
  };
  static_assert(std::size(cases) == 19);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(static_cast<int>(c.id));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, c.name);
    EXPECT_EQ(record->stateId, static_cast<int32_t>(c.id));
    EXPECT_EQ(record->valueCount, c.valueCount);
    EXPECT_EQ(record->flag, c.flag);
    EXPECT_EQ(record->reserved[0] | record->reserved[1], 0);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(record->suffixes[i], c.suffixes[i] != nullptr ? c.suffixes[i] : "");
      EXPECT_EQ(record->defaults[i], c.defaults[i]);
      EXPECT_EQ(record->defaultsCopy[i], c.defaults[i]);
      EXPECT_EQ(record->kinds[i], c.kinds[i]);
      // The first setting of a used component always differs from the current value.
      EXPECT_EQ(record->current[i], c.kinds[i] != 0 ? 0xFFFFFFFFu : 0u);
    }
  }
  // Ids before the first state, past the table or negative give no record.
  for (int id : {-1, 0, 219, 239, 1000}) EXPECT_EQ(tarviRenderContext::GetRenderStateInfo(id), nullptr) << id;
}

// With a target, x scales by width/500 and y by height/500: 100 × 640/500 = 128, 50 × 480/500 =
// 48. Without one each value is multiplied by 0.2, so 250 gives 50.
TEST(tarviRenderContext, ToScreenRectScalesVirtualUnitsAndTruncates) {
  const struct {
    const char* name;
    float rect[4];
    uint32_t width, height;  // 0 x 0: no render target
    int32_t expected[4];
  } cases[] = {
      {"virtual screen", {100, 100, 250, 250}, 0, 0, {20, 20, 50, 50}},
      {"truncated toward zero", {7, 4.99f, -7, -4.99f}, 0, 0, {1, 0, -1, 0}},
      {"target", {100, 50, 250, 500}, 640, 480, {128, 48, 320, 480}},
      {"target width for x, height for y", {500, 500, 1, 1}, 1920, 1080, {1920, 1080, 3, 2}},
      {"saturated",
       {1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(), 0},
       0,
       0,
       {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is prefilled with -7 so that every component has to be written.
    int32_t out[4] = {-7, -7, -7, -7};
    if (c.width == 0) {
      // Truncation: 7 × 0.2 = 1.4 gives 1, 4.99 × 0.2 = 0.998 gives 0 and -1.4 gives -1; 1 ×
      // 1920/500 = 3.84 gives 3.
      tarviRenderContext::ToScreenRect(c.rect, out);
    } else {
      tarviRenderContext::ToScreenRect(c.rect, out, c.width, c.height);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << i;
  }
}

// Column-major, with f = 1/tan(fov/2): a quarter turn gives f = 1, m[10] = (far+near)/(near−far) =
// 4/−2 = −2 and m[14] = 2·far·near/(near−far) = 6/−2 = −3. The wide case divides f = 0.57735 by
// aspect 2 to get 0.288675.
TEST(tarviRenderContext, PerspectiveMatrix) {
  const struct {
    const char* name;
    float fov, aspect, nearZ, farZ;
    float expected[16];
  } cases[] = {
      {"quarter turn", 1.5707964f, 1, 1, 3, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0}},
      {"wide, third of a turn",
       2.0943952f,
       2,
       0.5f,
       100,
       {0.28867513f, 0, 0, 0, 0, 0.57735027f, 0, 0, 0, 0, -1.0100503f, -1, 0, 0, -1.0050251f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling with 9 shows that the zero entries are written too, not left as they were.
    Mat<4, 4> m(Vec<4>(9, 9, 9, 9), Vec<4>(9, 9, 9, 9), Vec<4>(9, 9, 9, 9), Vec<4>(9, 9, 9, 9));
    tarviRenderContext::PerspectiveMatrix(m, c.fov, c.aspect, c.nearZ, c.farZ);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.P()[i], c.expected[i], 1e-6f) << i;
  }
}

}  // namespace
}  // namespace tarvi
