// Polygon triangulation: the faces most meshes are made of (the convex quads of a height field a little out
// of their planes, and convex hexagons) cut with their positions, which keeps each one's fan after checking
// that it covers the face, against the plain fan of the same faces; and the ear clipping of concave faces
// (L shapes listed from the corner beside their notch) against their fan. 512 x 512 faces, hot caches.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "trvtools/mesh_polygons.h"

namespace {

constexpr int kSide = 512;

// Faces of one shape on a kSide x kSide grid: their vertex positions (three floats each) and the run list
// with its corner counts.
struct Faces {
  std::vector<float> positions;
  std::vector<int> runs;
  std::vector<uint32_t> counts;
};

enum class Shape { kQuad, kHexagon, kConcave };

// A point of a height field: each face on it a little out of its plane.
void AddPoint(Faces* faces, double x, double y) {
  faces->positions.insert(faces->positions.end(), {static_cast<float>(x), static_cast<float>(y),
                                                   static_cast<float>(0.05 * std::sin(x * 0.7 + y * 1.3))});
}

Faces MakeFaces(Shape shape) {
  // Corners of one face in its cell, (u, v) in [0, 1].
  std::vector<std::pair<double, double>> corners;
  switch (shape) {
    case Shape::kQuad:
      corners = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
      break;
    case Shape::kHexagon:
      for (int k = 0; k < 6; ++k)
        corners.emplace_back(0.5 + 0.5 * std::cos(k * 1.0471975511965976),
                             0.5 + 0.5 * std::sin(k * 1.0471975511965976));
      break;
    case Shape::kConcave:
      corners = {{1, 0}, {1, 0.5}, {0.5, 0.5}, {0.5, 1}, {0, 1}, {0, 0}};
      break;
  }
  Faces faces;
  if (shape == Shape::kQuad) {
    // Each grid point is one vertex that the quads around it share, as in a mesh.
    for (int y = 0; y <= kSide; ++y)
      for (int x = 0; x <= kSide; ++x) AddPoint(&faces, x, y);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        for (const auto& [u, v] : corners) faces.runs.push_back((y + int(v)) * (kSide + 1) + x + int(u));
        faces.runs.push_back(-1);
        faces.counts.push_back(4);
      }
    }
    return faces;
  }
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      for (const auto& [u, v] : corners) {
        faces.runs.push_back(static_cast<int>(faces.positions.size() / 3));
        AddPoint(&faces, x + u, y + v);
      }
      faces.runs.push_back(-1);
      faces.counts.push_back(static_cast<uint32_t>(corners.size()));
    }
  }
  return faces;
}

void Triangulate(benchmark::State& state, Shape shape, bool with_positions) {
  const Faces faces = MakeFaces(shape);
  tarvi::VertexPositions positions;
  positions.data = faces.positions.data();
  for (auto _ : state) {
    int* triangles = nullptr;
    int count = 0;
    const bool made = tarvi::TriangulateFaces(faces.runs.data(), faces.counts.data(), faces.counts.size(),
                                              with_positions ? &positions : nullptr, &triangles, &count);
    benchmark::DoNotOptimize(triangles);
    std::free(triangles);
    if (!made) state.SkipWithError("the triangles could not be made");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(faces.counts.size()));
}

void triangulateQuads(benchmark::State& state, bool with_positions) {
  Triangulate(state, Shape::kQuad, with_positions);
}
void triangulateHexagons(benchmark::State& state, bool with_positions) {
  Triangulate(state, Shape::kHexagon, with_positions);
}
void triangulateConcave(benchmark::State& state, bool with_positions) {
  Triangulate(state, Shape::kConcave, with_positions);
}

}  // namespace

BENCHMARK_CAPTURE(triangulateQuads, Cut, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(triangulateQuads, Fan, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(triangulateHexagons, Cut, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(triangulateHexagons, Fan, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(triangulateConcave, Cut, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(triangulateConcave, Fan, false)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
