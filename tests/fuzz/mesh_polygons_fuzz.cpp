// libFuzzer target for the polygon triangulation of the scene loaders: any table of corner positions and
// any run list give every run of k >= 3 corners its k - 2 triangles over its own vertex numbers, and with
// small integer positions (exact in every product) the triangles' area vectors, twice their areas about
// the origin, add up to the polygon's.
// Layout: byte 0 picks the positions' form (bit 0: raw floats, else signed bytes), byte 1 the number of
// vertices V (at least 1), then V positions (three values each), then the run list, a byte each: 255
// separates runs, any other value names vertex value % V.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trvtools/mesh_polygons.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using Vector = std::array<int64_t, 3>;

Vector CrossOf(const float* a, const float* b) {
  auto at = [](const float* p, int k) { return static_cast<int64_t>(p[k]); };
  return {at(a, 1) * at(b, 2) - at(a, 2) * at(b, 1), at(a, 2) * at(b, 0) - at(a, 0) * at(b, 2),
          at(a, 0) * at(b, 1) - at(a, 1) * at(b, 0)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool raw_floats = (data[0] & 1) != 0;
  const size_t vertex_count = data[1] == 0 ? 1 : data[1];
  size_t at = 2;
  std::vector<float> positions(vertex_count * 3, 0.0f);
  for (float& value : positions) {
    if (raw_floats) {
      if (size - at < 4) return 0;
      std::memcpy(&value, data + at, 4);
      at += 4;
    } else {
      if (at == size) return 0;
      value = static_cast<float>(static_cast<int8_t>(data[at++]));
    }
  }
  std::vector<int> runs;
  for (; at < size; ++at) runs.push_back(data[at] == 255 ? -1 : static_cast<int>(data[at] % vertex_count));

  tarvi::VertexPositions where;
  where.data = positions.data();
  int* triangles = nullptr;
  int count = 0;
  Require(tarvi::TriangulatePolygonRuns(runs.data(), runs.size(), &where, &triangles, &count));
  const int* triangle = triangles;
  size_t first = 0;
  for (size_t i = 0; i <= runs.size(); ++i) {
    if (i < runs.size() && runs[i] >= 0) continue;
    const size_t corners = i - first;
    Vector polygon = {0, 0, 0}, cut = {0, 0, 0};
    for (size_t c = 0; !raw_floats && corners >= 3 && c < corners; ++c) {
      const Vector v = CrossOf(&positions[size_t(runs[first + c]) * 3],
                               &positions[size_t(runs[first + (c + 1) % corners]) * 3]);
      for (int k = 0; k < 3; ++k) polygon[k] += v[k];
    }
    for (size_t t = 0; corners >= 3 && t + 2 < corners; ++t, triangle += 3) {
      Require(triangle + 3 <= triangles + 3 * size_t(count));
      for (int k = 0; k < 3; ++k) {
        bool in_run = false;
        for (size_t c = first; c < i; ++c) in_run = in_run || runs[c] == triangle[k];
        Require(in_run);
      }
      const float* p[3] = {&positions[size_t(triangle[0]) * 3], &positions[size_t(triangle[1]) * 3],
                           &positions[size_t(triangle[2]) * 3]};
      if (raw_floats) continue;
      const Vector a = CrossOf(p[0], p[1]), b = CrossOf(p[1], p[2]), c = CrossOf(p[2], p[0]);
      for (int k = 0; k < 3; ++k) cut[k] += a[k] + b[k] + c[k];
    }
    if (!raw_floats) Require(cut == polygon);
    first = i + 1;
  }
  Require(triangle == triangles + 3 * size_t(count));
  std::free(triangles);
  return 0;
}
