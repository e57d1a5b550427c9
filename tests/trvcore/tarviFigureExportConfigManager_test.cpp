/*
 * Tests the figure export option table through its shared singleton instance. Options are found by
 * name without regard to case, and their values are set as numbers or as value words. Each option
 * is stored as a single byte. Flag getters read only the value 1 as true. The material spare
 * option is read back as a signed byte. The base scale is kept apart from the BASE_SCALE option
 * byte.
 */
#include "trvcore/tarviFigureExportConfigManager.h"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

class ExportOptions : public ::testing::Test {
 protected:
  // Instance returns one shared object, so each test starts from Reset and does not see options
  // left behind by an earlier test.
  void SetUp() override { config.Reset(); }
  tarviFigureExportConfigManager& config = tarviFigureExportConfigManager::Instance();
};

TEST_F(ExportOptions, TableOrderAndLookup) {
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(0), "BASE_SCALE");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(7), "FREEZE_GEOMETORY");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(35), "SHADER_COLOR_TEXTURE_RGB_UV_SET");
  EXPECT_STREQ(tarviFigureExportConfigManager::OptionName(58), "RENDER_STATE_SCISSOR_TEST");
  // Each index round-trips from its name back to itself.
  for (int i = 0; i < kFigureExportOptionCount; ++i) {
    EXPECT_EQ(config.FindOption(tarviFigureExportConfigManager::OptionName(i)), i);
  }
  // Lower-case and mixed-case names find the same index as the table's upper-case names.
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
      {"false", 0},          {"TRUE", 1},           {"None", 0},
      {"normal", 0},         {"add", 1},            {"sub", 2},
      {"MUL", 3},            {"diffuse_alpha", 1},  {"diffuse_red", 2},
      {"normal_alpha", 3},   {"normal_red", 4},     {"light_alpha", 5},
      {"light_red", 6},      {"vertex_alpha", 7},   {"vertex_red", 8},
      {"overlay_diffuse_alpha", 9}, {"overlay_diffuse_red", 10}, {"overlay_normal_alpha", 11},
      {"Overlay_Normal_Red", 12},   {"maybe", -1},               {"", -1},
  };
  // Unknown words and the empty string both give -1.
  for (const auto& c : cases) EXPECT_EQ(tarviFigureExportConfigManager::FindValueWord(c.word), c.value) << c.word;
}

TEST_F(ExportOptions, SetOptionStoresTheLowByte) {
  const struct {
    long value;
    uint8_t stored;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {200, 200}, {255, 255}, {256, 0}, {-1, 255}, {-56, 200}, {0x1234, 0x34}};
  for (const auto& c : cases) {
    config.SetOption("shader_color_texture", c.value);
    EXPECT_EQ(config.GetOptionValue(SHADER_COLOR_TEXTURE), c.stored) << c.value;
  }
}

TEST_F(ExportOptions, SetOptionWordAndUnknownNames) {
  config.SetOptionWord("RENDER_STATE_ALPHA_OP", "MUL");
  EXPECT_EQ(config.GetOptionValue(RENDER_STATE_ALPHA_OP), 3);
  // An unrecognised value word stores kOptionUnset rather than keeping the earlier 3, and unknown
  // option names change nothing, so every option ends unset.
  config.SetOptionWord("render_state_alpha_op", "sideways");
  EXPECT_EQ(config.GetOptionValue(RENDER_STATE_ALPHA_OP), kOptionUnset);
  config.SetOption("NO_SUCH_OPTION", 1);
  config.SetOptionWord("NO_SUCH_OPTION", "true");
  for (int i = 0; i < kFigureExportOptionCount; ++i) EXPECT_EQ(config.GetOptionValue(i), kOptionUnset) << i;
}

TEST_F(ExportOptions, FlagsAreTrueOnlyForOne) {
  // A value of 2 reads false because the flags test for exactly 1.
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
  // The stored byte is read as signed, so 200 comes back as 200 - 256 = -56.
  EXPECT_EQ(config.GetMaterialParamSpare(), 8);  // unset
  config.SetOption("MATERIAL_PARAM_SPARE", 200);
  EXPECT_EQ(config.GetMaterialParamSpare(), -56);
  config.SetOption("MATERIAL_PARAM_SPARE", 0);
  EXPECT_EQ(config.GetMaterialParamSpare(), 0);
  config.SetOption("MATERIAL_PARAM_SPARE", 12);
  EXPECT_EQ(config.GetMaterialParamSpare(), 12);
}

TEST_F(ExportOptions, BaseScaleOnlyUnderItsOwnName) {
  EXPECT_EQ(config.SetBaseScale("base_scale", 2.5f), 0);
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  // A nonzero result means the name was refused, and the scale stays 2.5.
  EXPECT_NE(config.SetBaseScale("CLOP_JOINT", 9.0f), 0);
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  config.Reset();
  // Reset clears the option bytes but leaves the scale as it was.
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  config.SetOption("BASE_SCALE", 2);  // the option byte, not the scale
  EXPECT_EQ(config.GetBaseScale(), 2.5f);
  EXPECT_EQ(config.GetOptionValue(BASE_SCALE), 2);
  // The scale is put back to 1.0 because Reset does not touch it, and later tests share this
  // instance.
  config.SetBaseScale("BASE_SCALE", 1.0f);
}

}  // namespace
}  // namespace tarvi
