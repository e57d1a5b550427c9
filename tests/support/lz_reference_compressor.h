// Test oracle: the LZ block compressor in its plain form, independent of trvcore's. A binary tree of window
// positions per hash bucket, one walk of at most 128 nodes per input position with bytes compared one at a
// time, and greedy parsing with one step of lazy evaluation; its own tables and its own match coding. It
// writes the blocks LzCompressor::Compress must write, byte for byte, and is slow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvi::testing {

class LzReferenceCompressor {
 public:
  // The LZ block of input (not empty): compressed, or stored when the stream would not fit n + 17 bytes.
  std::vector<uint8_t> Compress(const std::vector<uint8_t>& input) {
    const uint32_t n = static_cast<uint32_t>(input.size());
    const uint32_t bound = n + 17;
    const uint32_t header = bound < 256 ? 3 : bound <= 65535 ? 5 : 9;
    const uint32_t width = (header - 1) / 2;
    start(input);
    std::vector<uint8_t> out(header + 4, 0);
    size_t control_at = header;
    uint32_t control = 0x80000000u;
    unsigned item = 0;
    Match next;
    search(false);  // position 0 enters the tree
    while (position_ - 1 < n) {
      if (out.size() + 12 > bound) return storedBlock(input, width);
      if (item == 31) {
        putU32(&out, control_at, control);
        control = 0x80000000u;
        item = 0;
        control_at = out.size();
        out.resize(out.size() + 4);
      }
      Match current = next;
      next = search(true);
      if (current.length != 0
          && codedSize(current) * (next.length + 1) > (codedSize(next) + 1) * current.length) {
        current.length = 0;
      }
      if (current.length == 0) {
        out.push_back(input[position_ - 2]);
      } else {
        control |= 1u << item;
        const uint32_t size = codedSize(current);
        const uint32_t word = matchWord(current);
        for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
        for (uint32_t i = 0; i + 2 < current.length; ++i) search(false);
        next = search(true);
      }
      ++item;
    }
    putU32(&out, control_at, control);
    out.insert(out.end(), 4, 0);
    out[0] = static_cast<uint8_t>((width - 1) << 3);
    for (uint32_t i = 0; i < width; ++i) {
      out[1 + i] = static_cast<uint8_t>(n >> (8 * i));
      out[1 + width + i] = static_cast<uint8_t>(out.size() >> (8 * i));
    }
    return out;
  }

 private:
  struct Match {
    uint32_t length = 0;  // 0: no match
    uint32_t offset = 0;
  };

  static constexpr int32_t kWindow = 1 << 21;

  void start(const std::vector<uint8_t>& input) {
    input_ = &input;
    hash_.assign(size_t{1} << 20, -1);
    tree_.resize(size_t{2} << 21);  // every link is written before it is read
    position_ = 0;
  }

  // FNV-1a of the three bytes at p, low 20 bits.
  uint32_t hash3(uint32_t p) const {
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i = 0; i < 3; ++i) h = (h ^ (*input_)[p + i]) * 16777619u;
    return h & ((1u << 20) - 1);
  }

  // Coded size of a match: the first form that holds it; no match counts 4.
  static uint32_t codedSize(const Match& m) {
    if (m.length == 0) return 4;
    if (m.length == 3 && m.offset < 64) return 1;
    if (m.length == 3 && m.offset < 16384) return 2;
    if (m.length >= 4 && m.length <= 18 && m.offset < 1024) return 2;
    if (m.length <= 34 && m.offset <= 65535) return 3;
    return 4;
  }

  static uint32_t matchWord(const Match& m) {
    switch (codedSize(m)) {
      case 1:
        return m.offset * 4;
      case 2:
        return m.length == 3 ? m.offset * 4 + 1 : m.offset * 64 + (m.length - 3) * 4 + 2;
      case 3:
        return m.offset * 256 + (m.length - 3) * 8 + 3;
      default:
        return m.offset * 2048 + (m.length - 3) * 8 + 7;
    }
  }

  // Enters the current position into its bucket's tree and advances; with best, returns the longest
  // candidate met on the walk that codes in fewer bytes than it covers.
  Match search(bool best) {
    const uint32_t n = static_cast<uint32_t>(input_->size());
    const int32_t p = static_cast<int32_t>(position_++);
    if (n <= 11 || static_cast<uint32_t>(p) >= n - 11) return {};
    const std::vector<uint8_t>& in = *input_;
    const uint32_t max_length = std::min<uint32_t>(n - static_cast<uint32_t>(p) - 8, 258);
    const int32_t lowest = p < kWindow ? 0 : p - kWindow + 1;
    const size_t slot = static_cast<size_t>(p % kWindow);
    int32_t candidate = hash_[hash3(static_cast<uint32_t>(p))];
    hash_[hash3(static_cast<uint32_t>(p))] = p;
    size_t smaller_at = 2 * slot;      // where the next string smaller than p's is hung
    size_t greater_at = 2 * slot + 1;  // where the next greater or equal one is
    uint32_t smaller_known = 0, greater_known = 0;
    uint32_t longest = 0;
    Match found[128];
    size_t count = 0;
    for (int depth = 0; depth < 128 && candidate >= lowest; ++depth) {
      const size_t node = 2 * static_cast<size_t>(candidate % kWindow);
      uint32_t length = std::min(smaller_known, greater_known);
      while (length < max_length
             && in[static_cast<size_t>(p) + length] == in[static_cast<size_t>(candidate) + length]) {
        ++length;
      }
      if (length > longest && length >= 3) {
        longest = length;
        found[count++] = {length, static_cast<uint32_t>(p - candidate)};
        if (length == max_length) {
          tree_[smaller_at] = tree_[node];
          tree_[greater_at] = tree_[node + 1];
          return pick(found, count, best);
        }
      }
      if (in[static_cast<size_t>(p) + length] < in[static_cast<size_t>(candidate) + length]) {
        tree_[greater_at] = candidate;
        greater_at = node;
        greater_known = length;
        candidate = tree_[node];
      } else {
        tree_[smaller_at] = candidate;
        smaller_at = node + 1;
        smaller_known = length;
        candidate = tree_[node + 1];
      }
    }
    tree_[smaller_at] = -1;
    tree_[greater_at] = -1;
    return pick(found, count, best);
  }

  // GetBestMatch: of the candidates in increasing length, the longest that codes in fewer bytes.
  static Match pick(const Match* found, size_t count, bool best) {
    if (!best) return {};
    for (size_t i = count; i-- > 0;) {
      if (codedSize(found[i]) < found[i].length) return found[i];
    }
    return {};
  }

  static std::vector<uint8_t> storedBlock(const std::vector<uint8_t>& input, uint32_t width) {
    const uint32_t n = static_cast<uint32_t>(input.size());
    std::vector<uint8_t> block = {static_cast<uint8_t>(0x80 | ((width - 1) << 3))};
    for (uint32_t i = 0; i < width; ++i) block.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (uint32_t i = 0; i < width; ++i)
      block.push_back(static_cast<uint8_t>((n + 2 * width + 1) >> (8 * i)));
    block.insert(block.end(), input.begin(), input.end());
    return block;
  }

  static void putU32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  const std::vector<uint8_t>* input_ = nullptr;
  std::vector<int32_t> hash_;  // 2^20 bucket heads, -1 = none
  std::vector<int32_t> tree_;  // 2 links per window slot: smaller strings, greater or equal ones
  uint32_t position_ = 0;      // next position to enter
};

}  // namespace tarvi::testing
