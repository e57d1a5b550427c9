// The skeleton blob's header and in-place readers of its sections (joint hierarchy in groups of four, base
// pose, parent words, name hashes). Sections are found through self-relative offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "animation/skeleton_hierarchy.h"
#include "base/math_types.h"

namespace tarvi {

// Bytes "20SE" read as a little-endian word.
inline constexpr uint32_t kSkeletonBlobTag = 0x45533032u;

// The 64-byte header. Offsets of sections count from the offset field itself; 0 = the section is absent.
struct SkeletonBlobHeader {
  uint32_t tag;
  uint32_t totalSize;
  uint32_t customDataSize;
  uint32_t namesSize;
  uint16_t numJoints;
  uint16_t numUserChannels;
  uint16_t numHierarchyEntries;
  uint16_t zero;
  uint32_t basePoseOffset;
  uint32_t parentIndicesOffset;
  uint32_t jointNameHashesOffset;
  uint32_t userChannelNameHashesOffset;
  uint32_t userChannelNodeNameHashesOffset;
  uint32_t userChannelFlagsOffset;
  uint32_t customDataOffset;
  uint32_t reserved[3];
};
static_assert(sizeof(SkeletonBlobHeader) == 64);
static_assert(offsetof(SkeletonBlobHeader, numJoints) == 16
              && offsetof(SkeletonBlobHeader, basePoseOffset) == 24
              && offsetof(SkeletonBlobHeader, customDataOffset) == 48);

// Read-only view of a blob in memory. The blob is trusted: it was written by this engine's blob writer or
// checked by the figure-image reader, and it is 16-byte aligned. A null blob reads as empty.
class SkeletonBlobView {
 public:
  explicit SkeletonBlobView(const uint8_t* blob) : blob_(blob) {}

  bool Valid() const { return blob_ != nullptr; }
  int NumJoints() const { return blob_ != nullptr ? header()->numJoints : 0; }
  int NumUserChannels() const { return blob_ != nullptr ? header()->numUserChannels : 0; }
  int NumHierarchyEntries() const { return blob_ != nullptr ? header()->numHierarchyEntries : 0; }

  const SimdHierarchyEntry* Hierarchy() const {
    return reinterpret_cast<const SimdHierarchyEntry*>(blob_ + sizeof(SkeletonBlobHeader));
  }
  // Base-pose joints (48 bytes each), in joint order.
  const Joint* BasePose() const { return reinterpret_cast<const Joint*>(section(&header()->basePoseOffset)); }
  // The blob is writable where its owner made it so (SetJoint in space 0 edits the base pose in place).
  Joint* MutableBasePose() const { return const_cast<Joint*>(BasePose()); }
  uint16_t ParentWord(int joint) const {
    uint16_t word;
    std::memcpy(&word, section(&header()->parentIndicesOffset) + 2 * joint, 2);
    return word;
  }
  uint32_t JointNameHash(int joint) const {
    uint32_t hash;
    std::memcpy(&hash, section(&header()->jointNameHashesOffset) + 4 * joint, 4);
    return hash;
  }

 private:
  const SkeletonBlobHeader* header() const { return reinterpret_cast<const SkeletonBlobHeader*>(blob_); }
  const uint8_t* section(const uint32_t* field) const {
    return reinterpret_cast<const uint8_t*>(field) + *field;
  }

  const uint8_t* blob_;
};

}  // namespace tarvi
