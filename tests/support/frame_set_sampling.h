// Samples a whole animation block through DecompressFrameSet the way the evaluator does: the set holding
// the frame (the last set only when it is the only one), the header and that set's transfer copied into
// buffers of exactly their size, so a sanitizer sees any read past either.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "animation/animation_block.h"
#include "animation/frame_set_decoder.h"
#include "base/math_types.h"

namespace tarvi::testing {

inline uint32_t BlockU16(std::span<const uint8_t> block, std::size_t at) {
  return block[at] | uint32_t{block[at + 1]} << 8;
}
inline uint32_t BlockU32(std::span<const uint8_t> block, std::size_t at) {
  return BlockU16(block, at) | BlockU16(block, at + 2) << 16;
}

using FrameSetDecoder = void (*)(Joint*, float*, const uint8_t*, const uint8_t*, std::size_t, uint32_t,
                                 uint32_t, float);

// The pose of a block (already checked) at frame `frame` + x: joints start at basePose, user values at 0.
// A frame at or past the last set's first frame samples the set before it at its last frame, fraction 1.
// `decode` is DecompressFrameSet or a form with its contract.
inline void SampleBlockFrame(std::span<const uint8_t> block, std::span<const Joint> basePose,
                             uint32_t userChannels, uint32_t frame, float x, std::vector<Joint>* joints,
                             std::vector<float>* user, FrameSetDecoder decode = DecompressFrameSet) {
  joints->assign(basePose.begin(), basePose.end());
  user->assign(userChannels, 0.0f);
  const uint32_t headerSize = BlockU16(block, 12);
  const std::vector<uint8_t> header(block.begin(), block.begin() + headerSize);
  const uint32_t setCount = BlockU16(block, 18);
  const std::size_t dma = 48 + BlockU32(block, 48), info = 52 + BlockU32(block, 52);
  uint32_t set = 0;
  while (set + 2 < setCount && BlockU16(block, info + 4 * (set + 1)) <= frame) ++set;
  std::vector<uint8_t> transfer;
  uint32_t n = 0, f = 0;
  if (setCount != 0) {
    const uint32_t size = BlockU16(block, dma + 8 * set + 2), offset = BlockU32(block, dma + 8 * set + 4);
    transfer.assign(block.begin() + offset, block.begin() + offset + size);
    const uint32_t first = BlockU16(block, info + 4 * set);
    n = BlockU16(block, info + 4 * set + 2);
    f = frame > first ? frame - first : 0;
    if (f > n) f = n, x = 1.0f;
  }
  decode(joints->data(), user->data(), header.data(), transfer.data(), transfer.size(), n, f, x);
}

}  // namespace tarvi::testing
