// The block invariants hold on every golden block and name the field when one is broken.
#include "tests/support/animation_block_invariants.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/animation_block_goldens.h"

namespace tarvi::testing {
namespace {

// Each golden block must pass the checks as it stands; on failure the block's name and the
// checker's message are printed.
TEST(AnimationBlockInvariants, GoldenBlocksHoldThem) {
  for (const GoldenBlock& g : AllGoldenBlocks()) {
    std::string error;
    EXPECT_TRUE(CheckAnimationBlockInvariants(g.bytes, g.animation, &error)) << g.name << ": " << error;
  }
}

// Each row corrupts one little-endian field of a fresh golden block and expects the checker to
// refuse it with a message that contains `message`.
TEST(AnimationBlockInvariants, BrokenFieldsAreNamed) {
  struct Row {
    const char* what;
    GoldenBlock (*golden)();
    std::size_t at;
    int width;
    uint32_t value;
    const char* message;
  };
  const Row rows[] = {
      {"pad value", &GoldenG2, 98, 2, 1, "table 1 entry 1 = 1 (count 1, pad 2)"},
      {"descending", &GoldenG1, 98, 2, 0, "table 0 entry 1 = 0"},
      {"header size", &GoldenG2, 12, 2, 160, "do not end the header at 160"},
      {"DMA table", &GoldenG2, 48, 4, 100, "DMA entries at 148"},
      {"set start", &GoldenG2, 148, 4, 192, "frame set 0 at 192, expected 176"},
      {"transfer", &GoldenG2, 146, 2, 96, "frame set 0 transfer 96, expected 80"},
      {"last transfer", &GoldenG2, 154, 2, 16, "last frame set's transfer size 16"},
      {"info", &GoldenG2, 162, 2, 0, "frame set 1 info (2, 0)"},
      {"flags", &GoldenG2, 38, 2, 1, "packing flags 1 with packing offset 0"},
      {"packing word", &GoldenG3, 72, 4, 0, "packing flags 15 with packing offset 0"},
      {"weights missing", &GoldenG2HalfWeight, 40, 4, 0, "weights of 0 bytes at 176, expected 16"},
      {"weight byte", &GoldenG2HalfWeight, 177, 1, 128, "joint 1 weight byte 128"},
      {"custom size", &GoldenG2CustomData, 88, 4, 32, "custom data of 32 bytes at 256"},
      {"reserved", &GoldenG1, 92, 4, 7, "reserved words not 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new copy for every row, so one row's corruption never carries into the next.
    GoldenBlock g = row.golden();
    // Byte i takes bits 8i to 8i+7 of the value; for example, width 2 and value 160 at offset 12
    // write 0xA0 to byte 12 and 0x00 to byte 13.
    for (int i = 0; i < row.width; ++i)
      g.bytes[row.at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(row.value >> (8 * i));
    std::string error;
    EXPECT_FALSE(CheckAnimationBlockInvariants(g.bytes, g.animation, &error));
    // A substring match: the checker's full message may add context around the named field.
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

// The checker takes the expected weights from the animation as well as from the bytes, so changing
// only the animation can break the match.
TEST(AnimationBlockInvariants, WeightsFollowTheAnimation) {
  // G2's bytes checked against G2's animation with a joint at the threshold, and G2w's against full weights.
  GoldenBlock g = GoldenG2();
  // A weight at kFullWeightThreshold no longer matches G2's bytes, while 0.9980393 on the next
  // check still does.
  g.animation.jointTracks[1].weight = kFullWeightThreshold;
  std::string error;
  EXPECT_FALSE(CheckAnimationBlockInvariants(g.bytes, g.animation, &error));
  g.animation.jointTracks[1].weight = 0.9980393f;
  EXPECT_TRUE(CheckAnimationBlockInvariants(g.bytes, g.animation, &error)) << error;
  GoldenBlock w = GoldenG2HalfWeight();
  // Full weight everywhere disagrees with the weight table stored in G2HalfWeight's bytes.
  w.animation.jointTracks[1].weight = 1.0f;
  EXPECT_FALSE(CheckAnimationBlockInvariants(w.bytes, w.animation, &error));
}

}  // namespace
}  // namespace tarvi::testing
