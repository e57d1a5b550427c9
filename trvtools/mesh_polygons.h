// Mesh helpers shared by the scene loaders: fan triangulation of polygon run lists and welding of vertices
// whose whole data is equal. Plain procedural code over malloc and free; caller's thread.
#pragma once

#include <cstddef>

namespace tarvi {

struct EditableMesh;

// Fan-triangulates runs of vertex numbers separated by -1 (any negative value separates): a run
// c[0] ... c[k-1] of k >= 3 corners gives the triangles (c[0], c[i-1], c[i]) for i = 2 ... k-1, in order;
// runs of 0, 1 or 2 corners give none and the runs after them are still read. All count values of runs
// are read. *out_triangles receives a malloc block of 3 ints per triangle (null when there is none; the
// caller frees it) and *out_triangle_count the triangle count. False, with null and 0, when the block
// cannot be allocated or the count passes INT_MAX / 3.
bool TriangulatePolygonRuns(const int* runs, std::size_t count, int** out_triangles, int* out_triangle_count);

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
