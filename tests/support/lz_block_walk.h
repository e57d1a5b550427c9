// Test helper: lists the items of a compressed LZ block (header, control words, literals, matches), so
// tests can see which match forms an encoder chose. Independent of the decoder under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/archive/lz_compressor.h"

namespace tarvi::testing {

struct LzItem {
  bool match = false;
  uint8_t literal = 0;
  unsigned length = 1;  // bytes of output
  unsigned offset = 0;
  unsigned size = 1;  // coded bytes
};

struct LzWalk {
  bool ok = false;  // the block parsed to its end marker and its uncompressed size
  bool stored = false;
  unsigned header_size = 0;
  uint64_t uncompressed = 0;
  uint64_t block_size = 0;
  std::vector<LzItem> items;
  std::vector<unsigned> group_sizes;  // items per control word
};

// The match item whose first byte is the low byte of w (the form is in its low bits).
inline LzItem DecodeLzMatchWord(uint32_t w) {
  switch (w & 3u) {
    case 0:
      return {true, 0, 3, (w & 0xFFu) >> 2, 1};
    case 1:
      return {true, 0, 3, (w & 0xFFFFu) >> 2, 2};
    case 2:
      return {true, 0, ((w >> 2) & 0xFu) + 3, (w & 0xFFFFu) >> 6, 2};
    default:
      if ((w & 7u) == 3) return {true, 0, ((w >> 3) & 0x1Fu) + 3, (w & 0xFFFFFFu) >> 8, 3};
      return {true, 0, ((w >> 3) & 0xFFu) + 3, w >> 11, 4};
  }
}

inline LzWalk WalkLzBlock(const std::vector<uint8_t>& block) {
  LzWalk walk;
  if (block.empty()) return walk;
  const unsigned width = ((block[0] >> 3) & 7u) + 1;
  walk.header_size = 2 * width + 1;
  walk.stored = (block[0] & 0x80) != 0;
  if (block.size() < walk.header_size) return walk;
  for (unsigned i = 0; i < width; ++i) {
    walk.uncompressed |= uint64_t{block[1 + i]} << (8 * i);
    walk.block_size |= uint64_t{block[1 + width + i]} << (8 * i);
  }
  if (walk.stored) {
    walk.ok = walk.block_size == block.size() && walk.header_size + walk.uncompressed == block.size();
    return walk;
  }
  size_t in = walk.header_size;
  uint64_t produced = 0;
  auto get = [&](size_t at) -> unsigned { return at < block.size() ? block[at] : 0u; };
  while (produced < walk.uncompressed) {
    if (in + 4 > block.size()) return walk;
    const uint32_t control = get(in) | get(in + 1) << 8 | get(in + 2) << 16 | uint32_t{get(in + 3)} << 24;
    in += 4;
    if ((control & 0x80000000u) == 0) return walk;
    unsigned count = 0;
    for (; count < 31 && produced < walk.uncompressed; ++count) {
      LzItem item;
      if (control & (1u << count)) {
        const uint32_t w = get(in) | get(in + 1) << 8 | get(in + 2) << 16 | uint32_t{get(in + 3)} << 24;
        item = DecodeLzMatchWord(w);
      } else {
        item.literal = static_cast<uint8_t>(get(in));
      }
      in += item.size;
      produced += item.length;
      walk.items.push_back(item);
    }
    walk.group_sizes.push_back(count);
  }
  walk.ok = produced == walk.uncompressed && in + 4 == block.size() && get(in) == 0 && get(in + 1) == 0
            && get(in + 2) == 0 && get(in + 3) == 0 && walk.block_size == block.size();
  return walk;
}

// Packs input into one block with compressor (or a fresh one), expecting success.
inline std::vector<uint8_t> compressBlock(LzCompressor& compressor, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> block(input.size() + 17);
  unsigned size = 0;
  EXPECT_EQ(compressor.Compress(input.data(), static_cast<unsigned>(input.size()), block.data(),
                                static_cast<unsigned>(block.size()), &size),
            kLzCompressOk);
  block.resize(size);
  return block;
}

inline std::vector<uint8_t> compressBlock(const std::vector<uint8_t>& input) {
  LzCompressor compressor;
  return compressBlock(compressor, input);
}

}  // namespace tarvi::testing
