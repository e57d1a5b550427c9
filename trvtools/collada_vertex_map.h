// The vertex map of a COLLADA polygon set: each distinct tuple of input indices (one per input) gets a
// vertex number, in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/os/scratch_memory.h"

namespace tarvi {

// Order of vertex tuples: at the first position where two tuples differ, the smaller unsigned value comes
// first; equal tuples are equivalent (a shorter tuple that is a prefix of a longer one comes first).
struct UniqueVertCompare {
  bool operator()(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) const;
};

// Tuples stored flat, found through an open-addressing hash table with linear probing, so that a polygon
// set of n corners is numbered in O(n) without a comparison of tuples against each other beyond equal
// hashes. Vertex v's tuple is Tuple(v); numbers run 0 ... Size() - 1.
class ColladaVertexMap {
 public:
  // Empties the map for tuples of width indices; expected_tuples sizes the table (it grows past it).
  void Reset(size_t width, size_t expected_tuples);
  // The vertex number of tuple (width indices), inserting it with the next number when it is new. Inline:
  // it runs once per face corner.
  [[gnu::always_inline]] uint32_t Insert(const uint32_t* tuple) {
    if ((count_ + 1) * 2 > slots_.size()) grow();  // at most half full
    const size_t mask = slots_.size() - 1;
    const size_t width = width_;
    for (size_t s = Hash(tuple, width) >> shift_;; s = (s + 1) & mask) {
      const uint32_t entry = slots_[s];
      if (entry == 0) {
        slots_[s] = static_cast<uint32_t>(count_) + 1;
        append(tuple, width);
        return static_cast<uint32_t>(count_++);
      }
      // Tuples are a few indices: compared in place (a set without inputs has empty tuples, all equal).
      const uint32_t* stored = Tuple(entry - 1);
      size_t i = 0;
      while (i < width && stored[i] == tuple[i]) ++i;
      if (i == width) return entry - 1;
    }
  }
  // Insert for a map of width W (Width() == W), with the hash, the comparison and the copy of a tuple
  // unrolled: the same numbers as Insert.
  template <size_t W>
  [[gnu::always_inline]] uint32_t InsertWidth(const uint32_t* tuple) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t s = Hash(tuple, W) >> shift_;; s = (s + 1) & mask) {
      const uint32_t entry = slots_[s];
      if (entry == 0) {
        slots_[s] = static_cast<uint32_t>(count_) + 1;
        const size_t used = count_ * W;
        if (used + W > tuples_.size()) growTuples(used + W);
        Unrolled<W>::Copy(tuple, tuples_.data() + used);
        return static_cast<uint32_t>(count_++);
      }
      if (Unrolled<W>::Differ(Tuple(entry - 1), tuple) == 0) return entry - 1;
    }
  }
  // Gives the lookup table back once every tuple is in (it is the larger part of the map; its block is
  // kept as scratch memory for the thread's next table); numbers and tuples stay, and a later Insert
  // builds the table again.
  void DropTable() { os::ScratchVector<uint32_t>().swap(slots_); }
  size_t Size() const { return count_; }
  size_t Width() const { return width_; }
  const uint32_t* Tuple(uint32_t vertex) const { return tuples_.data() + size_t{vertex} * width_; }

 private:
  void grow();
  // Appends a new tuple's width indices. The tuple list grows in steps of at least kTupleStep words within
  // the block reserved by Reset, so that an append is a few stores rather than a vector insert.
  [[gnu::always_inline]] void append(const uint32_t* tuple, size_t width) {
    const size_t used = count_ * width;
    if (used + width > tuples_.size()) growTuples(used + width);
    uint32_t* out = tuples_.data() + used;
    for (size_t i = 0; i < width; ++i) out[i] = tuple[i];
  }
  void growTuples(size_t words);
  // The per-index work of a tuple of W indices, written out index by index.
  template <size_t W, class = std::make_index_sequence<W>>
  struct Unrolled;
  template <size_t W, size_t... I>
  struct Unrolled<W, std::index_sequence<I...>> {
    static void Copy(const uint32_t* from, uint32_t* to) { ((to[I] = from[I]), ...); }
    static uint32_t Differ(const uint32_t* a, const uint32_t* b) { return ((a[I] ^ b[I]) | ... | 0u); }
  };
  static constexpr size_t kTupleStep = 4096;
  // Two indices per multiply, the slot taken from the top bits of the last product (which every index
  // reaches); which slot a tuple lands in never changes its number.
  [[gnu::always_inline]] static uint64_t Hash(const uint32_t* tuple, size_t width) {
    constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
    uint64_t h = 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 2 <= width; i += 2) h = (h ^ (tuple[i] | uint64_t{tuple[i + 1]} << 32)) * kMultiplier;
    if (i < width) h = (h ^ tuple[i]) * kMultiplier;
    return h;
  }
  // The shift that leaves a hash's top log2(slots) bits.
  static unsigned SlotShift(size_t slots) { return static_cast<unsigned>(__builtin_clzll(slots) + 1); }

  size_t width_ = 0;
  size_t count_ = 0;
  os::ScratchVector<uint32_t> tuples_;  // count_ x width_ words in use, then unused words
  os::ScratchVector<uint32_t> slots_;   // vertex number + 1; 0 = empty; size a power of two
  unsigned shift_ = 60;                 // SlotShift(slots_.size()) once the table is made
};

}  // namespace tarvi
