// Mesh helpers shared by the scene loaders: triangulation of polygon run lists (a fan for a polygon its fan
// covers, ear clipping in the polygon's plane for any other) and welding of vertices whose whole data is
// equal. Plain procedural code over malloc and free; caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi {

struct EditableMesh;

// Where the triangulation finds each vertex number's position: vertex v's position is the first
// `components` floats (at most 3; the others read as 0) of element e, at data + e * stride, where e is
// index[v * index_stride] when index is set and v otherwise. The caller guarantees that every vertex number
// of the runs names an element there.
struct VertexPositions {
  const float* data = nullptr;
  std::size_t stride = 3;      // floats from one element to the next
  std::size_t components = 3;  // floats read of each element
  const uint32_t* index = nullptr;
  std::size_t index_stride = 1;  // index entries from one vertex number to the next
};

// Triangulates runs of vertex numbers separated by -1 (any negative value separates): a run of k >= 3
// corners gives k - 2 triangles over its own vertex numbers, wound as the run is; runs of 0, 1 or 2 corners
// give none and the runs after them are still read. All count values of runs are read.
// A run's fan, (c[0], c[i-1], c[i]) for i = 2 ... k-1 in order, is kept when positions is null, for a
// triangle, and wherever the fan covers the polygon (every fan triangle turns the polygon's way, up to a
// rounding slack: every convex polygon). Any other polygon is cut by ear clipping in the plane of its
// Newell normal, so that its triangles cover the polygon and nothing outside it. A polygon that crosses
// itself where ear clipping finds it out (no ear left, or triangles that would turn against it), or that
// has no area, keeps its fan; every polygon, degenerate ones too (repeated or collinear corners), gives
// its k - 2 triangles, and the sum of their signed areas is the polygon's signed area.
// *out_triangles receives a malloc block of 3 ints per triangle (null when there is none; the caller frees
// it) and *out_triangle_count the triangle count. False, with null and 0, when the block cannot be
// allocated or the count passes INT_MAX / 3.
bool TriangulatePolygonRuns(const int* runs, std::size_t count, const VertexPositions* positions,
                            int** out_triangles, int* out_triangle_count);

// TriangulatePolygonRuns over a run list of face_count faces whose corner counts are known: counts[f]
// vertex numbers and then one separator for each face f, read face by face through the counts rather
// than by a search for each separator. A face of fewer than 3 corners gives no triangle.
bool TriangulateFaces(const int* runs, const uint32_t* counts, std::size_t face_count,
                      const VertexPositions* positions, int** out_triangles, int* out_triangle_count);

// qsort comparator of ints, ascending (without the overflow of a subtraction).
int CompareInts(const void* a, const void* b);

// Sorts count values ascending and moves the distinct ones to the front; returns how many are distinct.
unsigned SortUnique(int* values, unsigned count);

// Points every triangle index of mesh at the first used vertex whose data is equal word for word: its
// stride words of vertex data and, when the mesh has joint indices, its four joint indices too (two
// vertices equal in data but skinned to different joints stay apart). Merged vertices stay in the vertex
// data, unreferenced; the vertex count does not change. Uses an open-addressing table of at least 2n
// slots (n the distinct vertex numbers used, a power of two) with linear probing. Returns the number of
// vertex numbers merged; 0 (nothing changed) for a mesh without triangles, with an index size other than 2 or
// 4, or with an index past its vertices.
int WeldVertices(EditableMesh* mesh);

// WeldVertices with a hash that reads only each vertex's first hashed_words words and, when hash_joints is
// false, none of its joint indices, for a mesh whose other words and joint indices are the same in every
// vertex: the words it leaves out tell no two vertices apart there. The result is WeldVertices' for any
// mesh (every word and joint index is still compared); only on other meshes can it take longer.
int WeldVerticesHashing(EditableMesh* mesh, std::size_t hashed_words, bool hash_joints);

}  // namespace tarvi
