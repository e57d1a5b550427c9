// Fan triangulation of polygon run lists and welding of equal vertices.
#include "trvtools/mesh_polygons.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "trvcore/tarviEditableFigure.h"

namespace tarvi {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

uint32_t ReadIndex(const EditableMesh& mesh, size_t i) {
  if (mesh.indexSize == 2) return static_cast<const uint16_t*>(mesh.indices)[i];
  return static_cast<const uint32_t*>(mesh.indices)[i];
}

void WriteIndex(EditableMesh& mesh, size_t i, uint32_t value) {
  if (mesh.indexSize == 2)
    static_cast<uint16_t*>(mesh.indices)[i] = static_cast<uint16_t>(value);
  else
    static_cast<uint32_t*>(mesh.indices)[i] = value;
}

}  // namespace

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
  std::qsort(values, count, sizeof(int), CompareInts);
  unsigned kept = 1;
  for (unsigned i = 1; i < count; ++i)
    if (values[i] != values[kept - 1]) values[kept++] = values[i];
  return kept;
}

int WeldVertices(EditableMesh* mesh) {
  if (mesh == nullptr || mesh->numTriangles == 0 || mesh->indices == nullptr || mesh->vertices == nullptr)
    return 0;
  if (mesh->indexSize != 2 && mesh->indexSize != 4) return 0;
  const size_t index_count = size_t{mesh->numTriangles} * 3;
  if (index_count > UINT_MAX) return 0;
  std::unique_ptr<int[], FreeDeleter> used(static_cast<int*>(std::malloc(index_count * sizeof(int))));
  if (!used) return 0;
  for (size_t i = 0; i < index_count; ++i) {
    const uint32_t v = ReadIndex(*mesh, i);
    if (v >= mesh->numVertices) return 0;  // an index past the vertices: leave the mesh as it is
    used[i] = static_cast<int>(v);
  }
  const unsigned n = SortUnique(used.get(), static_cast<unsigned>(index_count));
  if (n == 0) return 0;

  const size_t stride = mesh->stride;
  const uint32_t* data = mesh->vertices;
  const uint32_t* joints = mesh->jointIndices;
  const size_t remap_size = static_cast<size_t>(used[n - 1]) + 1;
  const size_t slots = size_t{n} * 3 + 1;
  std::unique_ptr<int[], FreeDeleter> remap(static_cast<int*>(std::malloc(remap_size * sizeof(int))));
  std::unique_ptr<int[], FreeDeleter> table(static_cast<int*>(std::malloc(slots * sizeof(int))));
  if (!remap || !table) return 0;
  for (size_t i = 0; i < remap_size; ++i) remap[i] = -1;
  for (size_t i = 0; i < slots; ++i) table[i] = -1;

  auto same = [&](size_t a, size_t b) {
    if (std::memcmp(data + a * stride, data + b * stride, stride * sizeof(uint32_t)) != 0) return false;
    return joints == nullptr || std::memcmp(joints + a * 4, joints + b * 4, 4 * sizeof(uint32_t)) == 0;
  };
  int merges = 0;
  for (unsigned k = 0; k < n; ++k) {
    const size_t u = static_cast<size_t>(used[k]);
    uint32_t hash = 0;
    for (size_t w = 0; w < stride; ++w) hash += (hash >> 16) ^ (hash << 8) ^ data[u * stride + w];
    if (joints != nullptr)
      for (size_t w = 0; w < 4; ++w) hash += (hash >> 16) ^ (hash << 8) ^ joints[u * 4 + w];
    for (size_t j = 0;; ++j) {
      int& slot = table[(hash % slots + j) % slots];
      if (slot < 0) {
        slot = static_cast<int>(k);
        remap[u] = static_cast<int>(u);
        break;
      }
      const size_t d = static_cast<size_t>(used[static_cast<size_t>(slot)]);
      if (same(d, u)) {
        remap[u] = static_cast<int>(d);
        ++merges;
        break;
      }
    }
  }
  for (size_t i = 0; i < index_count; ++i)
    WriteIndex(*mesh, i, static_cast<uint32_t>(remap[ReadIndex(*mesh, i)]));
  return merges;
}

}  // namespace tarvi
