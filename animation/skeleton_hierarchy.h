// The joint hierarchy record of a skeleton blob: four (joint, parent word) pairs per entry, grouped so that
// no joint of an entry is the parent of another in it, and the parent word's flags.
#pragma once

#include <cstdint>

namespace tarvi {

// One hierarchy entry: four (joint, parent word) pairs; an entry with fewer joints repeats its last pair.
// Every parent lies in an earlier entry or is the root transform.
struct SimdHierarchyEntry {
  uint16_t pairs[4][2];
};
static_assert(sizeof(SimdHierarchyEntry) == 16);

// Parent word: bit 14 = the parent is the root transform; bit 15 = no scale compensation; otherwise the low
// 15 bits are the parent joint. A root's word 0xFFFF reads as "root transform, no compensation".
inline constexpr uint16_t kParentIsRoot = 0x4000;
inline constexpr uint16_t kParentNoScaleCompensation = 0x8000;
inline constexpr uint16_t kParentIndexMask = 0x7FFF;

}  // namespace tarvi
