// The vertex map of a COLLADA polygon set: each distinct tuple of input indices (one per input) gets a
// vertex number, in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  // The vertex number of tuple (width indices), inserting it with the next number when it is new.
  uint32_t Insert(const uint32_t* tuple);
  // Frees the lookup table once every tuple is in (it is the larger part of the map); numbers and tuples
  // stay, and a later Insert builds the table again.
  void DropTable() { std::vector<uint32_t>().swap(slots_); }
  size_t Size() const { return count_; }
  size_t Width() const { return width_; }
  const uint32_t* Tuple(uint32_t vertex) const { return tuples_.data() + size_t{vertex} * width_; }

 private:
  void grow();
  uint32_t hash(const uint32_t* tuple) const;

  size_t width_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> tuples_;  // count_ x width_
  std::vector<uint32_t> slots_;   // vertex number + 1; 0 = empty; size a power of two
};

}  // namespace tarvi
