// The animation block: one compiled skeletal animation, a self-contained little-endian byte block read in
// place by the evaluator. This header pins the block header's layout, the constants writer and readers
// share, and the label names the compiler lays the sections out with.
//
// Block layout, in order (offsets from the block's first byte; every offset and size in the header is a
// difference of two labels):
//   header (96 bytes)                       "StartHeader"
//   eight u16 channel index tables          "ChannelIndexTables": constant R (padded to 8 entries), T, S,
//                                           U, animated R, T, S, U (padded to 4), pad value = index count
//   constant R, T, S, U data                "ConstantRData" ... "ConstantUserData"
//   packing-format words (bit-packed kinds)   "PackingSpecs"
//   8-byte DMA entry per frame set          "FrameSetDmaEntries": u16 0, u16 transfer size, u32 offset
//   4-byte info per frame set               "FrameSetInfo": u16 first frame, u16 intra frame count
//                                           "EndHeader" (16-aligned; the header size ends here)
//   weights (when some weight <= 254/255)   "WeightsStart" ... "WeightsEnd"
//   frame sets, each 16-aligned             "FrameSetStart<i>" ... "FrameSetEnd<i>"
//   custom data (with a custom writer)      "StartCustomData"/"CustomData" ... "EndCustomData"
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi {

// The bytes "40AE" read as a little-endian u32.
inline constexpr uint32_t kAnimationBlockTag = 0x45413034u;
// The most bytes one frame set's transfer (with the next set's initial pose) may take: the size of the
// evaluator's block buffer beside its spare bytes.
inline constexpr uint32_t kFrameSetTransferLimit = 0x4000u;
// Spare bytes after the evaluator's block buffer: the header and a transfer are copied at an offset of up
// to 127 bytes, so header size + 127 and 127 + transfer must both fit kFrameSetTransferLimit + this.
inline constexpr uint32_t kEvaluatorSpareBytes = 256u;
// The most frames after its first that one frame set holds.
inline constexpr uint32_t kMaxIntraFrames = 128u;
// A track weight at or below this (as a float) makes the block carry a weights section.
inline constexpr float kFullWeightThreshold = 0.9980392f;

// Bits of AnimationBlockHeader::packingFlags: the kinds stored bit-packed.
inline constexpr uint16_t kPackedRotations = 1u << 0;
inline constexpr uint16_t kPackedTranslations = 1u << 1;
inline constexpr uint16_t kPackedScales = 1u << 2;
inline constexpr uint16_t kPackedUserChannels = 1u << 3;

// The block header. Fields named ...Offset without "from block" are self-relative: the section lies at the
// field's own offset plus the value.
struct AnimationBlockHeader {
  uint32_t tag;         // kAnimationBlockTag
  float duration;       // endTime - startTime, seconds
  float sampleRate;     // 1 / period
  uint16_t headerSize;  // "EndHeader" - "StartHeader"
  uint16_t jointCount;  // = skeleton joint count
  uint16_t frameCount;
  uint16_t frameSetCount;
  uint16_t transferLimit;           // kFrameSetTransferLimit
  uint16_t constantCounts[4];       // R, T, S, U
  uint16_t animatedCounts[4];       // R, T, S, U
  uint16_t packingFlags;            // kPacked* bits
  uint32_t weightsSize;             // 0 without weights
  uint32_t weightsFromBlock;        // offset of "WeightsStart" from the block start; 0 without weights
  uint32_t frameSetDmaOffset;       // self-relative
  uint32_t frameSetInfoOffset;      // self-relative
  uint32_t constantDataOffsets[4];  // self-relative: R, T, S, U
  uint32_t packingSpecsOffset;      // self-relative; 0 when no kind is bit-packed
  uint32_t customDataOffset;        // self-relative; 0 without custom data
  uint32_t replacementWeights;      // 0 as written
  uint32_t reserved;                // 0
  uint32_t customDataSize;          // 0 without custom data
  uint32_t nameHash;                // 0 as compiled; a figure image stores the animation's name hash here
};
static_assert(sizeof(AnimationBlockHeader) == 96);
static_assert(offsetof(AnimationBlockHeader, headerSize) == 12
              && offsetof(AnimationBlockHeader, frameSetCount) == 18
              && offsetof(AnimationBlockHeader, constantCounts) == 22
              && offsetof(AnimationBlockHeader, animatedCounts) == 30
              && offsetof(AnimationBlockHeader, packingFlags) == 38
              && offsetof(AnimationBlockHeader, weightsSize) == 40
              && offsetof(AnimationBlockHeader, frameSetDmaOffset) == 48
              && offsetof(AnimationBlockHeader, constantDataOffsets) == 56
              && offsetof(AnimationBlockHeader, packingSpecsOffset) == 72
              && offsetof(AnimationBlockHeader, customDataOffset) == 76
              && offsetof(AnimationBlockHeader, customDataSize) == 88
              && offsetof(AnimationBlockHeader, nameHash) == 92);

// One frame set's entry in "FrameSetDmaEntries".
struct FrameSetDmaEntry {
  uint16_t zero;
  uint16_t transferSize;  // this set's start to the next set's initial-pose end; 0 for the last set
  uint32_t offset;        // of "FrameSetStart<i>" from the block start
};
static_assert(sizeof(FrameSetDmaEntry) == 8 && offsetof(FrameSetDmaEntry, offset) == 4);

// One frame set's entry in "FrameSetInfo".
struct FrameSetInfoEntry {
  uint16_t firstFrame;
  uint16_t intraFrameCount;
};
static_assert(sizeof(FrameSetInfoEntry) == 4);

// A frame set's header: eight u16 sizes, each with the padding after its data: initial R, T, S, U, then
// intra R, T, S, U.
struct FrameSetHeader {
  uint16_t initialSizes[4];
  uint16_t intraSizes[4];
};
static_assert(sizeof(FrameSetHeader) == 16);

}  // namespace tarvi
