// Triangulation of polygon run lists (fans, and ear clipping for polygons a fan does not cover) and
// welding of equal vertices.
#include "trvtools/mesh_polygons.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/scratch_memory.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// How far a fan triangle may turn against its polygon and the fan still count as covering it, as the sine
// of the angle between the triangle's edges from the first corner: positions rounded to floats put
// collinear corners a little off their line, and such a polygon keeps its fan.
constexpr double kFanSlack = 1e-5;
// Ear clipping takes at most this many steps per corner of the polygon (ring steps and corners tested
// against an ear); what remains past them is fanned, so that the time a polygon of many reflex corners
// takes stays in proportion to its size.
constexpr size_t kClipStepsPerCorner = 8192;

int* WriteFan(const int* corners, uint32_t n, int* out) {
  for (uint32_t c = 2; c < n; ++c, out += 3) {
    out[0] = corners[0];
    out[1] = corners[c - 1];
    out[2] = corners[c];
  }
  return out;
}

// Cuts one polygon at a time into triangles; its scratch serves every polygon of a run list.
class PolygonCutter {
 public:
  explicit PolygonCutter(const VertexPositions* positions) : positions_(positions) {}

  // Writes the n - 2 triangles of the polygon corners[0 .. n-1] (n >= 3) at out and returns their end.
  int* Cut(const int* corners, uint32_t n, int* out) {
    if (n == 3 || positions_ == nullptr || (n == 4 && QuadFanCovers(corners)) || !Measure(corners, n)
        || FanCovers(n))
      return WriteFan(corners, n, out);
    Project(n);
    if (int* end = ClipEars(corners, n, out)) return end;
    return WriteFan(corners, n, out);  // the polygon crosses itself: no cut covers it once
  }

 private:
  void Position(int vertex, double out[3]) const {
    const VertexPositions& p = *positions_;
    const size_t element = p.index != nullptr ? p.index[static_cast<size_t>(vertex) * p.index_stride]
                                              : static_cast<size_t>(vertex);
    const float* values = p.data + element * p.stride;
    if (p.components >= 3) {
      out[0] = values[0], out[1] = values[1], out[2] = values[2];
      return;
    }
    for (size_t k = 0; k < 3; ++k) out[k] = k < p.components ? static_cast<double>(values[k]) : 0.0;
  }

  // The quads of most meshes, decided without the general measure: the fan's two triangles, of area vectors
  // a and b, turn about the quad's normal a + b as the quad does when a . b >= 0 (then a . (a + b) and
  // b . (a + b) are both at least 0), as FanCovers would find. A quad this does not settle (a . b < 0, or
  // not a number) goes the general way.
  bool QuadFanCovers(const int* corners) const {
    double p[4][3];
    for (int i = 0; i < 4; ++i) Position(corners[i], p[i]);
    double d[3][3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) d[i][k] = p[i + 1][k] - p[0][k];
    const double a[3] = {d[0][1] * d[1][2] - d[0][2] * d[1][1], d[0][2] * d[1][0] - d[0][0] * d[1][2],
                         d[0][0] * d[1][1] - d[0][1] * d[1][0]};
    const double b[3] = {d[1][1] * d[2][2] - d[1][2] * d[2][1], d[1][2] * d[2][0] - d[1][0] * d[2][2],
                         d[1][0] * d[2][1] - d[1][1] * d[2][0]};
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] >= 0;
  }

  // The corners' offsets from the first corner in offsets_ and twice the polygon's area vector (its Newell
  // normal) in normal_. False when the polygon has no area, or values past the double range: its fan is as
  // good as any cut.
  bool Measure(const int* corners, uint32_t n) {
    offsets_.resize(size_t{n} * 3);
    double first[3];
    Position(corners[0], first);
    double* normal = normal_;
    normal[0] = normal[1] = normal[2] = 0;
    for (uint32_t i = 0; i < n; ++i) {
      double* d = &offsets_[size_t{i} * 3];
      Position(corners[i], d);
      for (int k = 0; k < 3; ++k) d[k] -= first[k];
      if (i == 0) continue;
      const double* e = d - 3;  // twice the area vector is the sum of the offsets' cross products
      normal[0] += e[1] * d[2] - e[2] * d[1];
      normal[1] += e[2] * d[0] - e[0] * d[2];
      normal[2] += e[0] * d[1] - e[1] * d[0];
    }
    return std::isfinite(normal[0]) && std::isfinite(normal[1]) && std::isfinite(normal[2])
           && (normal[0] != 0 || normal[1] != 0 || normal[2] != 0);
  }

  // The corners in the plane of the polygon's normal (Measure's), with the normal towards the viewer (the
  // polygon winds counter-clockwise there), in x_ and y_.
  void Project(uint32_t n) {
    const double* normal = normal_;
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (std::fabs(normal[k]) > std::fabs(normal[axis])) axis = k;
    // Dropping the axis keeps the other two in cyclic order, so the projected area has the normal's sign.
    const int u = (axis + 1) % 3, w = (axis + 2) % 3;
    const double flip = normal[axis] > 0 ? 1.0 : -1.0;
    x_.resize(n);
    y_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      x_[i] = offsets_[size_t{i} * 3 + u];
      y_[i] = flip * offsets_[size_t{i} * 3 + w];
    }
  }

  // Whether every fan triangle turns about the polygon's normal as the polygon does (within kFanSlack):
  // then the fan covers the polygon once and nothing outside it. Measured in space, not in the plane, so
  // that a quad a little out of its plane is judged by its own normal.
  bool FanCovers(uint32_t n) const {
    const double* n3 = normal_;
    const double normal_length = n3[0] * n3[0] + n3[1] * n3[1] + n3[2] * n3[2];
    for (uint32_t i = 1; i + 1 < n; ++i) {
      const double* d = &offsets_[size_t{i} * 3];
      const double* e = d + 3;
      const double turn = (d[1] * e[2] - d[2] * e[1]) * n3[0] + (d[2] * e[0] - d[0] * e[2]) * n3[1]
                          + (d[0] * e[1] - d[1] * e[0]) * n3[2];
      if (turn >= 0) continue;
      const double lengths = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
                             * (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) * normal_length;
      if (turn * turn > kFanSlack * kFanSlack * lengths) return false;
    }
    return true;
  }

  // Twice the signed area of the triangle (a, b, c) in the plane.
  double Cross(uint32_t a, uint32_t b, uint32_t c) const {
    return (x_[b] - x_[a]) * (y_[c] - y_[a]) - (y_[b] - y_[a]) * (x_[c] - x_[a]);
  }
  // The turn at corner v between its neighbours in the ring: positive where the corner is convex.
  double Turn(uint32_t v) const { return Cross(prev_[v], v, next_[v]); }
  bool SamePoint(uint32_t a, uint32_t b) const { return x_[a] == x_[b] && y_[a] == y_[b]; }

  // The corners that are not convex (reflex, or straight) are the only ones that can lie inside an ear of
  // a simple polygon: they are kept in a list of their own.
  void LinkReflex(uint32_t v) {
    reflex_next_[v] = reflex_next_[head_];
    reflex_prev_[v] = head_;
    reflex_prev_[reflex_next_[head_]] = v;
    reflex_next_[head_] = v;
    reflex_[v] = 1;
  }
  void UnlinkReflex(uint32_t v) {
    reflex_next_[reflex_prev_[v]] = reflex_next_[v];
    reflex_prev_[reflex_next_[v]] = reflex_prev_[v];
    reflex_[v] = 0;
  }
  void UpdateReflex(uint32_t v) {
    const bool reflex = !(Turn(v) > 0);
    if (reflex && reflex_[v] == 0) LinkReflex(v);
    if (!reflex && reflex_[v] != 0) UnlinkReflex(v);
  }

  // Whether the corner v can be cut off as the triangle (prev, v, next): a straight or doubled-back corner
  // always can (its triangle has no area, so the rest covers what the polygon covers); a convex one when no
  // other corner that is not convex lies in its closed triangle, corners at the triangle's own points aside
  // (where a polygon touches itself, as along a cut to a hole). Each corner tested takes a step.
  bool IsEar(uint32_t v, size_t* steps) const {
    const uint32_t a = prev_[v], c = next_[v];
    const double turn = Turn(v);
    if (turn < 0) return false;
    if (turn == 0) return true;
    for (uint32_t r = reflex_next_[head_]; r != head_; r = reflex_next_[r]) {
      if (*steps == 0) return false;
      --*steps;
      if (r == a || r == c || SamePoint(r, a) || SamePoint(r, v) || SamePoint(r, c)) continue;
      if (Cross(a, v, r) >= 0 && Cross(v, c, r) >= 0 && Cross(c, a, r) >= 0) return false;
    }
    return true;
  }

  // Cuts ears off the polygon in the plane until a triangle remains, writing each at out; returns the end
  // of what it wrote, or null (what it wrote is meaningless) when the polygon crosses itself: no ear is
  // left to cut, or the last triangles turn against it.
  int* ClipEars(const int* corners, uint32_t n, int* out) {
    prev_.resize(n);
    next_.resize(n);
    reflex_.assign(n, 0);
    head_ = n;
    reflex_prev_.assign(size_t{n} + 1, n);
    reflex_next_.assign(size_t{n} + 1, n);
    for (uint32_t i = 0; i < n; ++i) {
      prev_[i] = i == 0 ? n - 1 : i - 1;
      next_[i] = i + 1 == n ? 0 : i + 1;
    }
    for (uint32_t i = 0; i < n; ++i) UpdateReflex(i);
    auto cut = [&](uint32_t v) {
      const uint32_t a = prev_[v], c = next_[v];
      out[0] = corners[a];
      out[1] = corners[v];
      out[2] = corners[c];
      out += 3;
      next_[a] = c;
      prev_[c] = a;
      if (reflex_[v] != 0) UnlinkReflex(v);
      UpdateReflex(a);
      UpdateReflex(c);
      return c;
    };

    size_t steps = size_t{n} * kClipStepsPerCorner;
    uint32_t remaining = n, v = 0, misses = 0;
    while (remaining > 3 && steps != 0) {
      --steps;
      if (IsEar(v, &steps)) {
        v = cut(v);
        --remaining;
        misses = 0;
        continue;
      }
      v = next_[v];
      // A whole turn of the ring without an ear: the polygon crosses itself.
      if (++misses == remaining) return nullptr;
    }
    // The last triangle, or what remains past the step bound, as a fan from v; a triangle of it that turns
    // against the polygon shows the polygon crosses itself.
    for (uint32_t b = next_[v], k = 2; k < remaining; ++k, b = next_[b]) {
      if (Cross(v, b, next_[b]) < 0) return nullptr;
      out[0] = corners[v];
      out[1] = corners[b];
      out[2] = corners[next_[b]];
      out += 3;
    }
    return out;
  }

  const VertexPositions* positions_;
  double normal_[3] = {0, 0, 0};  // twice the polygon's area vector
  std::vector<double> offsets_;   // 3 per corner
  std::vector<double> x_, y_;
  std::vector<uint32_t> prev_, next_;                // the ring of corners not yet cut off
  std::vector<uint32_t> reflex_prev_, reflex_next_;  // the list of corners that are not convex, from head_
  std::vector<uint8_t> reflex_;
  uint32_t head_ = 0;
};

struct FreeDeleter {
  void operator()(int* block) const { std::free(block); }
};

// Allocates the block of `triangles` triangles and has write fill it, handing it over when whole.
template <class Write>
bool WriteTriangles(size_t triangles, int** out_triangles, int* out_triangle_count, Write write) {
  *out_triangles = nullptr;
  *out_triangle_count = 0;
  if (triangles > INT_MAX / 3) return false;
  if (triangles == 0) return true;
  std::unique_ptr<int, FreeDeleter> block(static_cast<int*>(std::malloc(triangles * 3 * sizeof(int))));
  if (block == nullptr) return false;
  write(block.get());
  *out_triangles = block.release();
  *out_triangle_count = static_cast<int>(triangles);
  return true;
}

}  // namespace

bool TriangulatePolygonRuns(const int* runs, std::size_t count, const VertexPositions* positions,
                            int** out_triangles, int* out_triangle_count) {
  *out_triangles = nullptr;
  *out_triangle_count = 0;
  if (runs == nullptr) return count == 0;
  size_t triangles = 0;
  size_t run = 0;
  for (size_t i = 0; i < count; ++i) {
    if (runs[i] < 0) {
      if (run >= 3) triangles += run - 2;
      run = 0;
    } else {
      ++run;
    }
  }
  if (run >= 3) triangles += run - 2;  // a last run without its -1
  return WriteTriangles(triangles, out_triangles, out_triangle_count, [&](int* out) {
    PolygonCutter cutter(positions);
    size_t first = 0;  // index of the current run's first corner
    for (size_t i = 0; i <= count; ++i) {
      if (i < count && runs[i] >= 0) continue;
      if (i - first >= 3) out = cutter.Cut(runs + first, static_cast<uint32_t>(i - first), out);
      first = i + 1;
    }
  });
}

bool TriangulateFaces(const int* runs, const uint32_t* counts, std::size_t face_count,
                      const VertexPositions* positions, int** out_triangles, int* out_triangle_count) {
  size_t triangles = 0;
  for (size_t f = 0; f < face_count; ++f)
    if (counts[f] >= 3) triangles += counts[f] - 2;
  return WriteTriangles(triangles, out_triangles, out_triangle_count, [&](int* out) {
    PolygonCutter cutter(positions);
    for (size_t f = 0; f < face_count; ++f) {
      if (counts[f] >= 3) out = cutter.Cut(runs, counts[f], out);
      runs += size_t{counts[f]} + 1;
    }
  });
}

int CompareInts(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

unsigned SortUnique(int* values, unsigned count) {
  if (count == 0) return 0;
  std::sort(values, values + count);
  unsigned kept = 1;
  for (unsigned i = 1; i < count; ++i)
    if (values[i] != values[kept - 1]) values[kept++] = values[i];
  return kept;
}

namespace {

// Welding over an index list of one width.
template <class Index>
int WeldIndexed(EditableMesh& mesh, Index* indices, size_t index_count, size_t hashed_words,
                bool hash_joints) {
  // The vertex numbers used: marked in a table of the vertices, which the welding loop reads in order.
  const size_t vertex_count = mesh.numVertices;
  os::ScratchVector<uint8_t> marked(vertex_count, 0);
  for (size_t i = 0; i < index_count; ++i) {
    const uint32_t v = indices[i];
    if (v >= vertex_count) return 0;  // an index past the vertices: leave the mesh as it is
    marked[v] = 1;
  }
  size_t n = 0;
  for (size_t v = 0; v < vertex_count; ++v) n += marked[v];
  if (n == 0) return 0;

  // Each used vertex, in ascending order, finds the first earlier vertex of equal words through an
  // open-addressing table of its representatives; which slot a vertex lands in does not change the result.
  const size_t stride = mesh.stride;
  const uint32_t* data = mesh.vertices;
  const uint32_t* joints = mesh.jointIndices;
  size_t slots = 16;
  while (slots < n * 2) slots *= 2;
  const size_t mask = slots - 1;
  // Read only at used vertex numbers, each written before it is read.
  const std::unique_ptr<int[]> remap = std::make_unique_for_overwrite<int[]>(vertex_count);
  os::ScratchVector<int> table(slots, -1);

  // Words compared two at a time, every pair read (two vertices that meet in a slot are mostly equal).
  auto pair_at = [](const uint32_t* words) {
    uint64_t pair;
    std::memcpy(&pair, words, sizeof pair);
    return pair;
  };
  auto same = [&](size_t a, size_t b) {
    const uint32_t* x = data + a * stride;
    const uint32_t* y = data + b * stride;
    uint64_t differ = 0;
    size_t w = 0;
    for (; w + 4 <= stride; w += 4)
      differ |= (pair_at(x + w) ^ pair_at(y + w)) | (pair_at(x + w + 2) ^ pair_at(y + w + 2));
    for (; w < stride; ++w) differ |= x[w] ^ y[w];
    if (joints != nullptr)
      differ |= (pair_at(joints + a * 4) ^ pair_at(joints + b * 4))
                | (pair_at(joints + a * 4 + 2) ^ pair_at(joints + b * 4 + 2));
    return differ == 0;
  };
  // Two interleaved multiply chains over the words two at a time (and the joint indices), so that neither
  // waits on the other.
  const size_t hashed = std::min(hashed_words, stride);
  constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  auto hash_of = [&](size_t u) {
    const uint32_t* words = data + u * stride;
    uint64_t even = 0x9E3779B97F4A7C15ull, odd = 0xC2B2AE3D27D4EB4Full;
    size_t w = 0;
    for (; w + 4 <= hashed; w += 4) {
      even = (even ^ pair_at(words + w)) * kMultiplier;
      odd = (odd ^ pair_at(words + w + 2)) * kMultiplier;
    }
    for (; w < hashed; ++w) even = (even ^ words[w]) * kMultiplier;
    if (joints != nullptr && hash_joints) {
      const uint32_t* j = joints + u * 4;
      even = (even ^ (j[0] | uint64_t{j[1]} << 32)) * kMultiplier;
      odd = (odd ^ (j[2] | uint64_t{j[3]} << 32)) * kMultiplier;
    }
    const uint64_t hash = (even ^ (odd >> 31)) * kMultiplier;
    return hash ^ (hash >> 29);
  };
  int merges = 0;
  for (size_t u = 0; u < vertex_count; ++u) {
    if (marked[u] == 0) continue;
    for (size_t s = hash_of(u) & mask;; s = (s + 1) & mask) {
      int& slot = table[s];
      if (slot < 0) {
        slot = static_cast<int>(u);
        remap[u] = static_cast<int>(u);
        break;
      }
      const size_t d = static_cast<size_t>(slot);
      if (same(d, u)) {
        remap[u] = static_cast<int>(d);
        ++merges;
        break;
      }
    }
  }
  for (size_t i = 0; i < index_count; ++i) indices[i] = static_cast<Index>(remap[indices[i]]);
  return merges;
}

}  // namespace

int WeldVertices(EditableMesh* mesh) {
  return WeldVerticesHashing(mesh, SIZE_MAX, true);
}

int WeldVerticesHashing(EditableMesh* mesh, size_t hashed_words, bool hash_joints) {
  if (mesh == nullptr || mesh->numTriangles == 0 || mesh->indices == nullptr || mesh->vertices == nullptr)
    return 0;
  const size_t index_count = size_t{mesh->numTriangles} * 3;
  if (index_count > UINT_MAX) return 0;
  if (mesh->indexSize == 2)
    return WeldIndexed(*mesh, static_cast<uint16_t*>(mesh->indices), index_count, hashed_words, hash_joints);
  if (mesh->indexSize == 4)
    return WeldIndexed(*mesh, static_cast<uint32_t*>(mesh->indices), index_count, hashed_words, hash_joints);
  return 0;
}

}  // namespace tarvi
