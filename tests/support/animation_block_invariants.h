// The layout invariants every compiled animation block (animation/animation_block.h) holds, checked on its
// bytes and the animation it was compiled from: the header size ends the header, the channel index tables
// are ascending and padded with their index space's count, frame sets are 16-aligned, contiguous and
// rising with transfers that fit the evaluator's block buffer, the frame-set info covers the frames, the
// packing-format word and flags agree, a weights section is there exactly when some weight needs one, and
// the frames are the animation's own or end on its end.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "animation/animation_block.h"
#include "animation/editable_animation.h"

namespace tarvi::testing {

namespace invariant_detail {

inline uint64_t Up(uint64_t v, uint64_t a) {
  return (v + a - 1) / a * a;
}

inline std::string N(uint64_t v) {
  return std::to_string(v);
}

}  // namespace invariant_detail

// True when `block` (exactly one block, as appended) holds every invariant for `animation`; otherwise false
// with the first broken one in *error.
inline bool CheckAnimationBlockInvariants(std::span<const uint8_t> block, const EditableAnimation& animation,
                                          std::string* error) {
  using invariant_detail::N;
  using invariant_detail::Up;
  auto fail = [&](const std::string& m) {
    *error = "block invariant: " + m;
    return false;
  };
  auto in = [&](uint64_t at, uint64_t size) { return at <= block.size() && size <= block.size() - at; };
  auto u16 = [&](uint64_t at) { return uint32_t{block[at]} | uint32_t{block[at + 1]} << 8; };
  auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
  if (block.size() < 96) return fail("size " + N(block.size()) + " below the header");
  const uint32_t headerSize = u16(12), joints = u16(14), frames = u16(16), sets = u16(18);
  const uint32_t users = static_cast<uint32_t>(animation.userChannelTracks.size());
  if (joints != animation.jointTracks.size())
    return fail("joint count " + N(joints) + " is not the animation's");
  // The animation's own frames, or (for keys off them) frames whose last lies on the animation's end.
  float rate = 0.0f;
  std::memcpy(&rate, block.data() + 8, 4);
  const double duration = static_cast<double>(animation.endTime) - animation.startTime;
  const bool ownFrames =
      frames == static_cast<uint32_t>(animation.numFrames) && rate == 1.0f / animation.period;
  if (!ownFrames
      && !(frames >= 1
           && std::fabs((frames - 1) / static_cast<double>(rate) - duration) <= 1e-5 * (1.0 + duration)))
    return fail("frame count " + N(frames) + " at " + std::to_string(rate)
                + " frames a second neither is the animation's nor ends on its end");

  // Tables: ascending within their index space, padded with its count.
  uint64_t at = 96;
  for (int t = 0; t < 8; ++t) {
    const uint32_t count = u16(22 + 2 * static_cast<uint64_t>(t));
    const uint32_t space = t % 4 == 3 ? users : joints;
    const uint64_t entries = Up(count, t == 0 ? 8 : 4);
    if (!in(at, 2 * entries)) return fail("table " + N(static_cast<uint64_t>(t)) + " past the block");
    for (uint64_t i = 0; i < entries; ++i) {
      const uint32_t v = u16(at + 2 * i);
      const bool ok = i < count ? v < space && (i == 0 || v > u16(at + 2 * i - 2)) : v == space;
      if (!ok)
        return fail("table " + N(static_cast<uint64_t>(t)) + " entry " + N(i) + " = " + N(v) + " (count "
                    + N(count) + ", pad " + N(space) + ")");
    }
    at += 2 * entries;
  }

  // Header size = EndHeader, after the frame-set info.
  const uint64_t dma = 48 + uint64_t{u32(48)}, info = 52 + uint64_t{u32(52)};
  if (dma % 16 != 0 || info != dma + 8 * uint64_t{sets} || Up(info + 4 * uint64_t{sets}, 16) != headerSize)
    return fail("DMA entries at " + N(dma) + ", info at " + N(info) + " for " + N(sets)
                + " sets do not end the header at " + N(headerSize));
  if (headerSize + 127u > kFrameSetTransferLimit + kEvaluatorSpareBytes)
    return fail("header size " + N(headerSize) + " + 127 exceeds the block buffer");
  if (!in(0, headerSize)) return fail("header size " + N(headerSize) + " past the block");

  // Packing flags and the packing word agree.
  if ((u16(38) == 0) != (u32(72) == 0))
    return fail("packing flags " + N(u16(38)) + " with packing offset " + N(u32(72)));

  // Weights exactly when some weight is at or below the threshold.
  bool needWeights = false;
  for (const JointTrack& t : animation.jointTracks)
    needWeights = needWeights || t.weight <= kFullWeightThreshold;
  for (const UserChannelTrack& t : animation.userChannelTracks)
    needWeights = needWeights || t.weight <= kFullWeightThreshold;
  const uint32_t weightsSize = u32(40), weightsAt = u32(44);
  const uint64_t expectWeights = needWeights ? Up(Up(joints, 4) + users, 16) : 0;
  if (weightsSize != expectWeights || weightsAt != (needWeights ? headerSize : 0))
    return fail("weights of " + N(weightsSize) + " bytes at " + N(weightsAt) + ", expected "
                + N(expectWeights));
  if (needWeights) {
    if (!in(weightsAt, weightsSize)) return fail("weights past the block");
    auto byte = [](float w) -> uint32_t {
      return w <= 0.0f ? 0u : w >= 1.0f ? 255u : static_cast<uint32_t>(w * 255.0f);
    };
    for (uint32_t j = 0; j < joints; ++j)
      if (block[weightsAt + j] != byte(animation.jointTracks[j].weight))
        return fail("joint " + N(j) + " weight byte " + N(block[weightsAt + j]));
    for (uint32_t u = 0; u < users; ++u)
      if (block[weightsAt + Up(joints, 4) + u] != byte(animation.userChannelTracks[u].weight))
        return fail("user channel " + N(u) + " weight byte");
  }

  // Frame-set info: from frame 0 to (frames - 1, 0), each set continuing the last.
  uint64_t covered = 0;
  for (uint32_t i = 0; i < sets; ++i) {
    const uint32_t first = u16(info + 4 * i), n = u16(info + 4 * i + 2);
    if (first != covered || n > kMaxIntraFrames || (i + 1 == sets && (n != 0 || first + 1 != frames)))
      return fail("frame set " + N(i) + " info (" + N(first) + ", " + N(n) + ")");
    covered += n + 1;
  }
  if (covered != frames) return fail("frame sets cover " + N(covered) + " of " + N(frames) + " frames");

  // Sets: 16-aligned, contiguous from the header (and weights), transfers to the next initial pose end.
  uint32_t animated = 0;
  for (int k = 0; k < 4; ++k) animated += u16(30 + 2 * static_cast<uint64_t>(k));
  uint64_t expectStart = uint64_t{headerSize} + weightsSize;
  uint64_t end = expectStart;
  for (uint32_t i = 0; i < sets; ++i) {
    const uint64_t entry = dma + 8 * uint64_t{i};
    const uint32_t start = u32(entry + 4), transfer = u16(entry + 2);
    if (u16(entry) != 0 || start != expectStart || start % 16 != 0 || !in(start, 16))
      return fail("frame set " + N(i) + " at " + N(start) + ", expected " + N(expectStart));
    uint64_t initial = 0, intra = 0;
    for (uint64_t s = 0; s < 4; ++s) initial += u16(start + 2 * s), intra += u16(start + 8 + 2 * s);
    end = start + 16 + initial + (uint64_t{animated} * u16(info + 4 * i + 2) + 7) / 8 + intra;
    if (end % 16 != 0 || !in(start, end - start))
      return fail("frame set " + N(i) + " ends at " + N(end) + " (block " + N(block.size()) + ")");
    if (i + 1 == sets) {
      if (transfer != 0) return fail("last frame set's transfer size " + N(transfer));
    } else {
      const uint64_t next = end;
      if (!in(next, 16)) return fail("frame set " + N(i + 1) + " past the block");
      uint64_t nextInitial = 0;
      for (uint64_t s = 0; s < 4; ++s) nextInitial += u16(next + 2 * s);
      const uint64_t expectTransfer = Up(next + 16 + nextInitial, 16) - start;
      if (transfer != expectTransfer)
        return fail("frame set " + N(i) + " transfer " + N(transfer) + ", expected " + N(expectTransfer));
      if (127 + dma + 127 + transfer > kFrameSetTransferLimit + kEvaluatorSpareBytes)
        return fail("frame set " + N(i) + " transfer " + N(transfer) + " with the DMA table at " + N(dma)
                    + " exceeds the block buffer");
    }
    expectStart = end;
  }

  // The block ends with the last set, or with its custom data.
  const uint32_t customField = u32(76), customSize = u32(88);
  if (customField != 0) {
    const uint64_t customAt = 76 + uint64_t{customField};
    if (customAt != Up(end, 16) || customSize % 16 != 0 || customAt + customSize != block.size())
      return fail("custom data of " + N(customSize) + " bytes at " + N(customAt) + " after " + N(end));
  } else if (customSize != 0 || end != block.size()) {
    return fail("block of " + N(block.size()) + " bytes ends at " + N(end));
  }
  if (u32(80) != 0 || u32(84) != 0 || u32(92) != 0) return fail("reserved words not 0");
  return true;
}

}  // namespace tarvi::testing
