/*
 * Tests the single shared table of figure export options. Names are looked up by index or
 * case-insensitively by text, and values arrive as numbers or value words and are kept as single
 * bytes. A few getters read those bytes as flags, as a signed byte or as a separate float scale.
 * ApplyToShaderDescriptor folds the set options into the first eight words of a shader descriptor
 * key and leaves unset options and the remaining words alone. Because the manager is one instance
 * for all tests, every test starts from Reset, and the descriptor cases reset again before each
 * row.
 */
#include "trvcore/figure/tarviFigureExportConfigManager.h"

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// Instance() returns the same object in every test, so without the Reset in SetUp the options set
// by one test would carry into the next.
class ExportOptions : public ::testing::Test {
 protected:
  void SetUp() override { config.Reset(); }
  tarviFigureExportConfigManager& config = tarviFigureExportConfigManager::Instance();
};

TEST_F(ExportOptions, TableOrderAndLookup) {
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(0), "BASE_SCALE");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(7), "FREEZE_GEOMETORY");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(35), "SHADER_COLOR_TEXTURE_RGB_UV_SET");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(58), "RENDER_STATE_SCISSOR_TEST");
  // Each name from the table must map back to its own index, so the name table and FindOption
  // agree over all kFigureExportOptionCount entries.
  for (int i = 0; i < kFigureExportOptionCount; ++i) {
    EXPECT_EQ(config.FindOption(tarviFigureExportConfigManager::OptionName(i)), i);
  }
  // Lower-case and mixed-case names find the same options as the upper-case table entries.
  EXPECT_EQ(config.FindOption("clop_joint"), CLOP_JOINT);
  EXPECT_EQ(config.FindOption("Render_State_Z_Test"), RENDER_STATE_Z_TEST);
  EXPECT_EQ(config.FindOption("NOT_AN_OPTION"), -1);
  EXPECT_EQ(config.FindOption(""), -1);  // the terminator is not an option
}

TEST_F(ExportOptions, ValueWordsCaseInsensitive) {
  const struct {
    const char* word;
    int value;
  } cases[] = {
      {"false", 0},
      {"TRUE", 1},
      {"None", 0},
      {"normal", 0},
      {"add", 1},
      {"sub", 2},
      {"MUL", 3},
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
      {"Overlay_Normal_Red", 12},
      {"maybe", -1},
      {"", -1},
  };
  // Words are matched whole, not by prefix: "normal" gives 0 while "normal_alpha" gives 3, and an
  // unknown or empty word gives -1.
  for (const auto& c : cases)
    EXPECT_EQ(tarviFigureExportConfigManager::FindValueWord(c.word), c.value) << c.word;
}

TEST_F(ExportOptions, SetOptionStoresTheLowByte) {
  // Only the low byte of the long is kept, as two's complement: 256 becomes 0, -1 becomes 255, -56
  // becomes 200 and 0x1234 becomes 0x34.
  const struct {
    long value;
    uint8_t stored;
  } cases[] = {{0, 0},   {1, 1},    {2, 2},     {200, 200},    {255, 255},
               {256, 0}, {-1, 255}, {-56, 200}, {0x1234, 0x34}};
  for (const auto& c : cases) {
    config.SetOption("shader_color_texture", c.value);
    EXPECT_EQ(config.GetOptionValue(SHADER_COLOR_TEXTURE), c.stored) << c.value;
  }
}

TEST_F(ExportOptions, SetOptionWordAndUnknownNames) {
  config.SetOptionWord("RENDER_STATE_ALPHA_OP", "MUL");
  EXPECT_EQ(config.GetOptionValue(RENDER_STATE_ALPHA_OP), 3);
  // An unknown value word does not keep the previous 3 in place; it stores kOptionUnset over it.
  config.SetOptionWord("render_state_alpha_op", "sideways");
  EXPECT_EQ(config.GetOptionValue(RENDER_STATE_ALPHA_OP), kOptionUnset);
  // Both setters ignore unknown option names, so the loop below still finds every option unset.
  config.SetOption("NO_SUCH_OPTION", 1);
  config.SetOptionWord("NO_SUCH_OPTION", "true");
  for (int i = 0; i < kFigureExportOptionCount; ++i) EXPECT_EQ(config.GetOptionValue(i), kOptionUnset) << i;
}

TEST_F(ExportOptions, FlagsAreTrueOnlyForOne) {
  // A flag reads true only for a stored 1; a 2 reads false even though it is nonzero.
  config.SetOption("CLOP_JOINT", 2);
  EXPECT_FALSE(config.IsClopJoint());
  config.SetOption("CLOP_JOINT", 1);
  EXPECT_TRUE(config.IsClopJoint());
  EXPECT_FALSE(config.IsInheritJointName());  // unset
  config.SetOptionWord("INHERIT_JOINT_NAME", "true");
  EXPECT_TRUE(config.IsInheritJointName());
  config.SetOption("FREEZE_GEOMETORY", 1);
  config.SetOption("COMPUTE_PERIOD", 1);
  EXPECT_TRUE(config.IsFreezeGeometory());
  EXPECT_TRUE(config.IsComputePeriod());
  config.Reset();
  EXPECT_FALSE(config.IsClopJoint());
  EXPECT_FALSE(config.IsComputePeriod());
}

TEST_F(ExportOptions, MaterialParamSpareIsASignedByte) {
  // The unset byte reads as 8, and a stored byte is read back signed, so 200 reads as -56.
  EXPECT_EQ(config.GetMaterialParamSpare(), 8);  // unset
  config.SetOption("MATERIAL_PARAM_SPARE", 200);
  EXPECT_EQ(config.GetMaterialParamSpare(), -56);
  config.SetOption("MATERIAL_PARAM_SPARE", 0);
  EXPECT_EQ(config.GetMaterialParamSpare(), 0);
  config.SetOption("MATERIAL_PARAM_SPARE", 12);
  EXPECT_EQ(config.GetMaterialParamSpare(), 12);
}

TEST_F(ExportOptions, BaseScaleOnlyUnderItsOwnNameAndResetWithTheOptions) {
  // SetBaseScale returns 0 for the BASE_SCALE name in any case and nonzero for any other option
  // name, and in that case it leaves the scale unchanged.
  EXPECT_EQ(config.SetBaseScale("base_scale", 2.5f), 0);
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  EXPECT_NE(config.SetBaseScale("CLOP_JOINT", 9.0f), 0);
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  // The float scale and the BASE_SCALE option byte are stored apart; Reset sets the scale back to
  // 1.0 and the byte back to kOptionUnset.
  config.SetOption("BASE_SCALE", 2);  // the option byte, not the scale
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  EXPECT_EQ(config.GetOptionValue(BASE_SCALE), 2);
  config.Reset();
  EXPECT_EQ(config.GetBaseScale(), 1.0f);
  EXPECT_EQ(config.GetOptionValue(BASE_SCALE), kOptionUnset);
}

using Key = std::array<uint32_t, 8>;

// Copies the first eight 32-bit words of the descriptor key, the words the apply may change, so
// whole keys compare in one EXPECT_EQ.
Key keyOf(const tarviShaderDescriptor& d) {
  Key k;
  std::memcpy(k.data(), d.GetValue(), sizeof(k));
  return k;
}

// Each case sets a few options on a reset table and applies them to a start key. Expected keys are written
// from the descriptor's key layout (word, bit).
TEST_F(ExportOptions, ApplyToShaderDescriptor) {
  constexpr Key kZero{};
  // A value whose byte is negative as a signed byte is skipped like an unset one: 200 neither
  // clears bit 23 nor sets it, and 128 leaves the lamp field as it was. Other values are masked to
  // their field width: 127 & 3 = 3 lands at bit 5, and an alpha op of 7 becomes 3 at bit 26 of
  // word 1.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, long>> options;
    Key start;
    // Expected keys also show where the states sit: turning off Z test and Z write takes word 1
    // from 0x60000000 to 0, so those two states hold bits 29 and 30.
    Key expected;
  } cases[] = {
      {"nothing set", {}, {0x1234, 0x60000000, 7}, {0x1234, 0x60000000, 7}},
      {"200 is negative as a signed byte", {{"SHADER_COLOR_TEXTURE", 200}}, {1u << 23}, {1u << 23}},
      {"200 leaves a clear bit clear", {{"SHADER_COLOR_TEXTURE", 200}}, kZero, kZero},
      {"127 applies", {{"SHADER_NUM_DIR_LAMP", 127}}, kZero, {3u << 5}},
      {"128 does not", {{"SHADER_NUM_DIR_LAMP", 128}}, {1u << 5}, {1u << 5}},
      {"lamps cut to their widths",
       {{"SHADER_NUM_DIR_LAMP", 5},
        {"SHADER_NUM_POINT_LAMP", 9},
        {"SHADER_NUM_SPOT_LAMP", 3},
        {"SHADER_AMBIENT_TYPE", 2}},
       kZero,
       {(1u << 5) | (1u << 7) | (2u << 10), 0, 0, 0, 0, 3u << 20}},
      {"UV offsets, scrolls, projections",
       {{"SHADER_UV_OFFSET_SET0", 1},
        {"SHADER_UV_OFFSET_SET2", 4},
        {"SHADER_UV_SCROLL_SET1", 1},
        {"SHADER_PROJECTION_MAPPING_SET2", 1},
        {"SHADER_PROJECTION_MAPPING_SET0", 0}},
       {0, 0, 0, 0, 1u << 13},
       {0, 0, (1u << 17) | (1u << 24) | (1u << 15), 0, 1u << 15}},
      {"distortion", {{"SHADER_DISTORTION", 1}}, kZero, {0, 0, 0, 0, 1u << 26}},
      {"receive shadow alone keeps make and depth",
       {{"SHADER_RECEIVE_SHADOW", 1}},
       {0, 0, 1u << 6, 0, 0, 1u << 11},
       {0, 0, (1u << 6) | (1u << 7), 0, 0, 1u << 11}},
      {"receive shadow alone on a clear key", {{"SHADER_RECEIVE_SHADOW", 1}}, kZero, {0, 0, 1u << 7}},
      {"make shadow off keeps receive", {{"SHADER_MAKE_SHADOW", 0}}, {0, 0, 0xC0}, {0, 0, 0x80}},
      {"depth shadow", {{"SHADER_DEPTH_SHADOW", 1}}, {0, 0, 0x80}, {0, 0, 0x80, 0, 0, 1u << 11}},
      {"textures",
       {{"SHADER_COLOR_TEXTURE", 1},
        {"SHADER_NORMAL_TEXTURE", 0},
        {"SHADER_LIGHT_TEXTURE", 1},
        {"SHADER_OVERLAY_COLOR_TEXTURE", 1},
        {"SHADER_OVERLAY_NORMAL_TEXTURE", 2}},
       {1u << 24},
       {(1u << 23) | (1u << 25) | (1u << 26) | (1u << 27)}},
      {"colour RGB set 2 on code 4 gives 7", {{"SHADER_COLOR_TEXTURE_RGB_UV_SET", 2}}, {0, 4}, {0, 7}},
      {"colour alpha set 0 on code 7 gives 6", {{"SHADER_COLOR_TEXTURE_ALPHA_UV_SET", 0}}, {0, 7}, {0, 6}},
      {"RGB then alpha of the overlay normal",
       {{"SHADER_OVERLAY_NORMAL_TEXTURE_RGB_UV_SET", 1}, {"SHADER_OVERLAY_NORMAL_TEXTURE_ALPHA_UV_SET", 2}},
       kZero,
       {0, 5u << 16}},
      {"each UV option its own texture",
       {{"SHADER_NORMAL_TEXTURE_RGB_UV_SET", 2},
        {"SHADER_LIGHT_TEXTURE_ALPHA_UV_SET", 1},
        {"SHADER_OVERLAY_COLOR_TEXTURE_RGB_UV_SET", 1}},
       {0, 0x1},
       {0, 0x1 | (6u << 4) | (1u << 8) | (3u << 12)}},
      // A set that no mesh has is set 0, never a code that reads as other sets.
      {"RGB set 5 is set 0", {{"SHADER_COLOR_TEXTURE_RGB_UV_SET", 5}}, {0, 4}, {0, 1}},
      {"alpha set 3 is set 0", {{"SHADER_COLOR_TEXTURE_ALPHA_UV_SET", 3}}, {0, 7}, {0, 6}},
      {"alpha map", {{"SHADER_ALPHA_MAP", 9}}, kZero, {0, 0, 0, 9u << 24}},
      {"specular keeps the map channel", {{"SHADER_SPECULAR", 1}}, {3u << 14}, {(1u << 13) | (3u << 14)}},
      {"specular map keeps the specular bit",
       {{"SHADER_SPECULAR_MAP", 4}},
       {1u << 13},
       {(1u << 13) | (4u << 14)}},
      {"specular off, map 12",
       {{"SHADER_SPECULAR", 0}, {"SHADER_SPECULAR_MAP", 12}},
       {(1u << 13) | (3u << 14)},
       {12u << 14}},
      {"vertex alpha wins over vertex colour",
       {{"SHADER_VERTEX_COLOR", 1}, {"SHADER_VERTEX_ALPHA", 0}},
       kZero,
       kZero},
      {"vertex alpha alone", {{"SHADER_VERTEX_ALPHA", 1}}, kZero, {1u << 22}},
      {"render states on",
       {{"RENDER_STATE_ALPHA_TEST", 1},
        {"RENDER_STATE_ALPHA_BLEND", 1},
        {"RENDER_STATE_ALPHA_OP", 2},
        {"RENDER_STATE_DOUBLESIDE", 1},
        {"RENDER_STATE_FRONT_FACE_CULLING", 1},
        {"RENDER_STATE_COLOR_MASK", 1},
        {"RENDER_STATE_SCISSOR_TEST", 1}},
       {0, 0x60000000},
       {0, 0x60000000 | (1u << 24) | (2u << 26) | (1u << 28) | (1u << 31), 1u << 12, 0, 0,
        (1u << 13) | (1u << 14)}},
      {"depth states off", {{"RENDER_STATE_Z_TEST", 0}, {"RENDER_STATE_Z_WRITE", 0}}, {0, 0x60000000}, kZero},
      {"blend op 7 cut to 3", {{"RENDER_STATE_ALPHA_OP", 7}}, kZero, {0, 3u << 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each row so options from the previous row don't leak into this one.
    config.Reset();
    for (const auto& [name, value] : c.options) config.SetOption(name, value);
    tarviShaderDescriptor d;
    std::memcpy(d.GetValue(), c.start.data(), sizeof(Key));
    // Words 8 to 15 get a fill pattern, so the check below proves the apply writes only the first
    // eight words.
    for (int w = 8; w < 16; ++w) d.GetValue()[w] = 0xA5A5A5A5u;
    config.ApplyToShaderDescriptor(d);
    EXPECT_EQ(keyOf(d), c.expected);
    for (int w = 8; w < 16; ++w)
      EXPECT_EQ(d.GetValue()[w], 0xA5A5A5A5u) << "derived word " << w << " untouched";
  }
}

TEST_F(ExportOptions, ApplyAfterResetChangesNothing) {
  // A fixed seed keeps the random option values and keys the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    for (int option = 0; option < kFigureExportOptionCount; ++option) {
      config.SetOption(tarviFigureExportConfigManager::OptionName(option), static_cast<long>(rng() % 3));
    }
    // After Reset every option is unset, so applying must leave all 16 words (64 bytes) of a
    // random key unchanged, whatever was set before.
    config.Reset();
    tarviShaderDescriptor d;
    for (int w = 0; w < 16; ++w) d.GetValue()[w] = static_cast<uint32_t>(rng());
    const tarviShaderDescriptor before = d;
    config.ApplyToShaderDescriptor(d);
    EXPECT_EQ(std::memcmp(d.GetValue(), before.GetValue(), 64), 0);
  }
}

TEST_F(ExportOptions, ApplyValueWords) {
  config.SetOptionWord("render_state_alpha_op", "MUL");
  config.SetOptionWord("SHADER_SPECULAR_MAP", "overlay_normal_red");
  config.SetOptionWord("SHADER_SPECULAR", "true");
  config.SetOptionWord("SHADER_ALPHA_MAP", "no_such_word");  // 255: unset
  tarviShaderDescriptor d;
  // The alpha map channel is set to 2 beforehand, so the check of the top byte of word 3 shows
  // that the unset SHADER_ALPHA_MAP left it alone.
  d.SetAlphaMapChannel(2);
  config.ApplyToShaderDescriptor(d);
  // MUL gives 3 and overlay_normal_red gives 12, the same numbers the word table maps them to.
  EXPECT_EQ(d.GetAlphaBlendOP(), 3);
  EXPECT_TRUE(d.IsSpecular());
  EXPECT_EQ(d.GetSpecularMap(), 12);
  EXPECT_EQ(d.GetValue()[3] >> 24, 2u);
}

}  // namespace
}  // namespace tarvi
