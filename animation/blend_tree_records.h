// Records of a blend tree: branches that combine two poses and leaves that sample one animation block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarvi {

// Node references: bit 14 = branch (index = reference without bit 14); else bit 15 = leaf (low 15 bits).
inline constexpr uint16_t kBlendBranchRef = 0x4000;
inline constexpr uint16_t kBlendLeafRef = 0x8000;

// Blend modes used by the figures' fixed blend shapes.
inline constexpr uint16_t kBlendModeLerp = 0;      // weighted: first + factor * (second - first)
inline constexpr uint16_t kBlendModeAdditive = 3;  // second added onto first

struct BlendTreeBranch {
  uint16_t mode;
  uint16_t firstChild;
  uint16_t secondChild;
  uint16_t flags;  // bit 0: mirror the blended pose
  float factor;
  uint32_t reserved;
};
static_assert(sizeof(BlendTreeBranch) == 16 && offsetof(BlendTreeBranch, factor) == 8);
static_assert(std::is_trivially_copyable_v<BlendTreeBranch>);

// The source takes a full pointer slot on every platform.
struct BlendTreeLeaf {
  const void* source;   // the animation block, or a stored pose when flag bit 1 or 2 is set
  uint16_t headerSize;  // bytes of the block's header copied first (the block's own header-size field)
  uint16_t flags;       // bit 0 mirror; bit 1 stored pose of a whole slot; bit 2 stored pose rounded to 16
  float time;           // seconds
  uint8_t reserved[8];
};
static_assert(sizeof(BlendTreeLeaf) == 24 && offsetof(BlendTreeLeaf, headerSize) == 8
              && offsetof(BlendTreeLeaf, time) == 12 && offsetof(BlendTreeLeaf, reserved) == 16);
static_assert(std::is_trivially_copyable_v<BlendTreeLeaf>);

}  // namespace tarvi
