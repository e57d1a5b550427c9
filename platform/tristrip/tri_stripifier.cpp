// Triangle-strip generator: greedy growth across directed edges shared by triangles of matching winding.
#include "platform/tristrip/tri_stripifier.h"

#include <algorithm>
#include <utility>

namespace tarvi {
namespace {

uint64_t EdgeKey(uint32_t from, uint32_t to) {
  return (uint64_t{from} << 32) | to;
}

bool Degenerate(uint32_t a, uint32_t b, uint32_t c) {
  return a == b || b == c || a == c;
}

std::array<uint32_t, 3> Canonical(uint32_t a, uint32_t b, uint32_t c) {
  if (b < a && b <= c) return {b, c, a};
  if (c < a && c < b) return {c, a, b};
  return {a, b, c};
}

// Directed edges of the triangles, sorted by key: each triangle (a, b, c) lists a->b, b->c and c->a with
// the vertex that completes it.
class EdgeTable {
 public:
  explicit EdgeTable(std::span<const uint32_t> indices, const std::vector<uint32_t>& triangles) {
    entries_.reserve(triangles.size() * 3);
    for (uint32_t t : triangles) {
      const uint32_t a = indices[3 * size_t{t}], b = indices[3 * size_t{t} + 1],
                     c = indices[3 * size_t{t} + 2];
      entries_.push_back({EdgeKey(a, b), t, c});
      entries_.push_back({EdgeKey(b, c), t, a});
      entries_.push_back({EdgeKey(c, a), t, b});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
      return x.key != y.key ? x.key < y.key : x.triangle < y.triangle;
    });
  }

  // The first unused triangle holding the directed edge from -> to, and its third vertex.
  bool find(uint32_t from, uint32_t to, const std::vector<uint8_t>& used, uint32_t* out_triangle,
            uint32_t* out_third) const {
    const uint64_t key = EdgeKey(from, to);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, uint64_t k) { return e.key < k; });
    for (; it != entries_.end() && it->key == key; ++it) {
      if (used[it->triangle] == 0) {
        *out_triangle = it->triangle;
        *out_third = it->third;
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    uint64_t key;
    uint32_t triangle;
    uint32_t third;
  };
  std::vector<Entry> entries_;
};

}  // namespace

bool GenerateTriangleStrips(std::span<const uint32_t> triangle_indices, const TriStripSettings& settings,
                            std::vector<TriStripGroup>* out_groups, std::string* out_error) {
  if (triangle_indices.size() % 3 != 0) {
    if (out_error)
      *out_error = "strips: " + std::to_string(triangle_indices.size())
                   + " indices is not a whole number of triangles";
    return false;
  }
  out_groups->clear();
  const size_t triangle_count = triangle_indices.size() / 3;
  std::vector<uint32_t> drawn;  // the non-degenerate triangles
  drawn.reserve(triangle_count);
  for (size_t t = 0; t < triangle_count; ++t)
    if (!Degenerate(triangle_indices[3 * t], triangle_indices[3 * t + 1], triangle_indices[3 * t + 2]))
      drawn.push_back(static_cast<uint32_t>(t));
  const EdgeTable edges(triangle_indices, drawn);
  std::vector<uint8_t> used(triangle_count, 0);

  // Grows a strip from the start triangle's three vertices in the given order, marking what it takes.
  std::vector<uint32_t> taken;
  auto extend = [&](std::vector<uint32_t>& strip) {
    for (;;) {
      // The next triangle, at position k = size - 2, is (s[k], s[k+1], new) for even k and
      // (s[k+1], s[k], new) for odd k: it must hold that directed edge.
      const size_t k = strip.size() - 2;
      const uint32_t p = strip[k], q = strip[k + 1];
      uint32_t triangle = 0, third = 0;
      const bool found =
          k % 2 == 0 ? edges.find(p, q, used, &triangle, &third) : edges.find(q, p, used, &triangle, &third);
      if (!found) break;
      used[triangle] = 1;
      taken.push_back(triangle);
      strip.push_back(third);
    }
  };
  auto grow = [&](uint32_t start, std::array<uint32_t, 3> first, std::vector<uint32_t>& strip) {
    taken.assign(1, start);
    used[start] = 1;
    strip.assign(first.begin(), first.end());
    extend(strip);
    // A strip of even length read backwards draws the same triangles with the same windings, so growing
    // the reversed strip forwards grows the original backwards.
    if (strip.size() % 2 == 0) {
      std::reverse(strip.begin(), strip.end());
      extend(strip);
    }
  };
  std::vector<std::vector<uint32_t>> strips;
  std::vector<uint32_t> trial, best;
  for (uint32_t start : drawn) {
    if (used[start] != 0) continue;
    const uint32_t a = triangle_indices[3 * size_t{start}], b = triangle_indices[3 * size_t{start} + 1],
                   c = triangle_indices[3 * size_t{start} + 2];
    // Each of the three rotations starts the strip across another edge; keep the longest.
    const std::array<uint32_t, 3> rotations[3] = {{a, b, c}, {b, c, a}, {c, a, b}};
    int best_rotation = 0;
    size_t best_size = 0;
    for (int r = 0; r < 3; ++r) {
      grow(start, rotations[r], trial);
      for (uint32_t t : taken) used[t] = 0;
      if (trial.size() > best_size) best_size = trial.size(), best_rotation = r;
    }
    grow(start, rotations[best_rotation], best);
    strips.push_back(best);
  }
  if (strips.empty()) return true;

  if (!settings.stitch_strips) {
    for (auto& strip : strips) out_groups->push_back({std::move(strip)});
    return true;
  }
  TriStripGroup joined;
  for (auto& strip : strips) {
    if (!joined.indices.empty()) {
      // Repeat the last index and the next strip's first so that every joining triangle is degenerate;
      // one more repeat when the next strip would otherwise start at an odd position (reversed winding).
      joined.indices.push_back(joined.indices.back());
      joined.indices.push_back(strip.front());
      if (joined.indices.size() % 2 != 0) joined.indices.push_back(strip.front());
    }
    joined.indices.insert(joined.indices.end(), strip.begin(), strip.end());
  }
  out_groups->push_back(std::move(joined));
  return true;
}

std::vector<std::array<uint32_t, 3>> StripTriangles(std::span<const uint32_t> strip) {
  std::vector<std::array<uint32_t, 3>> out;
  for (size_t k = 0; k + 2 < strip.size(); ++k) {
    uint32_t a = strip[k], b = strip[k + 1];
    const uint32_t c = strip[k + 2];
    if (k % 2 != 0) std::swap(a, b);
    if (!Degenerate(a, b, c)) out.push_back(Canonical(a, b, c));
  }
  return out;
}

}  // namespace tarvi
