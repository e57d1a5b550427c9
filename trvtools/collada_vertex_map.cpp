// The vertex map of a COLLADA polygon set: flat index tuples behind a linear-probing hash table.
#include "trvtools/collada_vertex_map.h"

namespace tarvi {

bool UniqueVertCompare::operator()(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return a.size() < b.size();
}

void ColladaVertexMap::Reset(size_t width, size_t expected_tuples) {
  width_ = width;
  count_ = 0;
  tuples_.clear();
  tuples_.reserve(expected_tuples * width);
  size_t slots = 16;
  while (slots < expected_tuples * 2) slots *= 2;
  slots_.assign(slots, 0);
}

inline uint32_t ColladaVertexMap::hash(const uint32_t* tuple) const {
  uint32_t h = 0x9E3779B9u;
  for (size_t i = 0; i < width_; ++i) {
    h ^= tuple[i] + 0x9E3779B9u + (h << 6) + (h >> 2);
    h *= 0x85EBCA6Bu;
  }
  return h ^ (h >> 15);
}

void ColladaVertexMap::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
  while (slots.size() < (count_ + 1) * 2) slots.resize(slots.size() * 2);  // after DropTable
  const size_t mask = slots.size() - 1;
  for (uint32_t v = 0; v < count_; ++v) {
    size_t s = hash(Tuple(v)) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = v + 1;
  }
  slots_.swap(slots);
}

uint32_t ColladaVertexMap::Insert(const uint32_t* tuple) {
  if ((count_ + 1) * 2 > slots_.size()) grow();  // at most half full
  const size_t mask = slots_.size() - 1;
  const size_t width = width_;
  for (size_t s = hash(tuple) & mask;; s = (s + 1) & mask) {
    const uint32_t entry = slots_[s];
    if (entry == 0) {
      slots_[s] = static_cast<uint32_t>(count_) + 1;
      tuples_.insert(tuples_.end(), tuple, tuple + width);
      return static_cast<uint32_t>(count_++);
    }
    // Tuples are a few indices: compared in place (a set without inputs has empty tuples, all equal).
    const uint32_t* stored = Tuple(entry - 1);
    size_t i = 0;
    while (i < width && stored[i] == tuple[i]) ++i;
    if (i == width) return entry - 1;
  }
}

}  // namespace tarvi
