// Triangle-strip generator over meshoptimizer: the drawn triangles in vertex-cache order, strung into strips
// joined with degenerate triangles; without stitching, that strip is cut at its joins.
#include "platform/tristrip/tri_stripifier.h"

#include <algorithm>
#include <utility>

#include <meshoptimizer.h>

namespace tarvi {
namespace {

bool Degenerate(uint32_t a, uint32_t b, uint32_t c) {
  return a == b || b == c || a == c;
}

std::array<uint32_t, 3> Canonical(uint32_t a, uint32_t b, uint32_t c) {
  if (b < a && b <= c) return {b, c, a};
  if (c < a && c < b) return {c, a, b};
  return {a, b, c};
}

// Cuts a stitched strip into its runs of drawn triangles, one group each. A run that starts at an odd
// position draws its first triangle with the first two indices swapped: read backwards (odd triangle count)
// it draws the same triangles from position 0; otherwise its first index is repeated, which shifts it to an
// odd position behind one degenerate triangle.
void SplitAtJoins(const std::vector<uint32_t>& strip, std::vector<TriStripGroup>* out_groups) {
  size_t k = 0;
  while (k + 2 < strip.size()) {
    if (Degenerate(strip[k], strip[k + 1], strip[k + 2])) {
      ++k;
      continue;
    }
    const size_t first = k;
    while (k + 2 < strip.size() && !Degenerate(strip[k], strip[k + 1], strip[k + 2])) ++k;
    const size_t triangles = k - first;
    TriStripGroup group;
    group.indices.assign(strip.begin() + static_cast<std::ptrdiff_t>(first),
                         strip.begin() + static_cast<std::ptrdiff_t>(k + 2));
    if (first % 2 != 0) {
      if (triangles % 2 != 0)
        std::reverse(group.indices.begin(), group.indices.end());
      else
        group.indices.insert(group.indices.begin(), group.indices.front());
    }
    out_groups->push_back(std::move(group));
  }
}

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

  // The drawn triangles, their indices renumbered densely (the optimizer sizes its tables by vertex count).
  std::vector<uint32_t> vertices;  // dense number -> input index
  std::vector<uint32_t> list;
  list.reserve(triangle_indices.size());
  for (size_t t = 0; t < triangle_indices.size(); t += 3)
    if (!Degenerate(triangle_indices[t], triangle_indices[t + 1], triangle_indices[t + 2]))
      list.insert(list.end(), triangle_indices.begin() + static_cast<std::ptrdiff_t>(t),
                  triangle_indices.begin() + static_cast<std::ptrdiff_t>(t + 3));
  if (list.empty()) return true;
  vertices = list;
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  for (uint32_t& index : list)
    index =
        static_cast<uint32_t>(std::lower_bound(vertices.begin(), vertices.end(), index) - vertices.begin());

  std::vector<uint32_t> ordered(list.size());
  meshopt_optimizeVertexCache(ordered.data(), list.data(), list.size(), vertices.size());
  TriStripGroup joined;
  joined.indices.resize(meshopt_stripifyBound(ordered.size()));
  // Restart index 0: strips are joined with degenerate triangles, with an extra repeat where the next strip
  // would otherwise start with its winding reversed.
  joined.indices.resize(
      meshopt_stripify(joined.indices.data(), ordered.data(), ordered.size(), vertices.size(), 0));
  for (uint32_t& index : joined.indices) index = vertices[index];

  if (settings.stitch_strips)
    out_groups->push_back(std::move(joined));
  else
    SplitAtJoins(joined.indices, out_groups);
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
