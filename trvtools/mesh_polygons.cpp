// Fan triangulation of polygon run lists and welding of equal vertices.
#include "trvtools/mesh_polygons.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/scratch_memory.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
bool TriangulatePolygonRuns(const int* runs, std::size_t count, int** out_triangles,
                            int* out_triangle_count) {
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
  if (triangles > INT_MAX / 3) return false;
  if (triangles == 0) return true;
  int* out = static_cast<int*>(std::malloc(triangles * 3 * sizeof(int)));
  if (out == nullptr) return false;
  size_t w = 0;
  size_t first = 0;  // index of the current run's first corner
  for (size_t i = 0; i <= count; ++i) {
    if (i < count && runs[i] >= 0) continue;
    for (size_t c = first + 2; c < i; ++c) {
      out[w++] = runs[first];
      out[w++] = runs[c - 1];
      out[w++] = runs[c];
    }
    first = i + 1;
  }
  *out_triangles = out;
  *out_triangle_count = static_cast<int>(triangles);
  return true;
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
