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
  shift_ = SlotShift(slots);
}

void ColladaVertexMap::grow() {
  os::ScratchVector<uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
  while (slots.size() < (count_ + 1) * 2) slots.resize(slots.size() * 2);  // after DropTable
  const size_t mask = slots.size() - 1;
  const unsigned shift = SlotShift(slots.size());
  for (uint32_t v = 0; v < count_; ++v) {
    size_t s = Hash(Tuple(v), width_) >> shift;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = v + 1;
  }
  slots_.swap(slots);
  shift_ = shift;
}

void ColladaVertexMap::growTuples(size_t words) {
  // Within the block Reset reserved while it lasts; past it (more tuples than expected), doubling.
  size_t size = tuples_.size() + kTupleStep;
  if (size > tuples_.capacity()) size = tuples_.capacity();
  if (size < words) size = words > tuples_.size() * 2 ? words : tuples_.size() * 2;
  tuples_.resize(size);
}

}  // namespace tarvi
