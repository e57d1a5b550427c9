// The steps of an FBX model load: setting up the scene layer and printing its report, making node names
// unique, and the walks that turn the scene's materials, joints, meshes and bind matrices into an editable
// figure. Each walk visits a node before its children, children in order. Caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fbx/fbx_scene.h"

namespace tarvi {

class Joint;
class tarviEditableFigure;

// ---- set-up and report (appended to report, which the load writes to standard output) ----

// Creates the manager (printing "Autodesk FBX SDK version %s\n" with the layer's version text), its
// settings "IOSRoot" and the scene "My Scene". False, after "Error: Unable to create FBX Manager!\n" or
// "Error: Unable to create FBX scene!\n", when either cannot be made.
bool InitFbxSdk(std::unique_ptr<fbx::Manager>* out_manager, std::unique_ptr<fbx::Scene>* out_scene,
                std::string* report);
// Initialises an importer on path, prints the version lines and the stack list, imports into scene and
// prints the failure or warning block. True when the import succeeded (possibly with errors). When the
// reader process gave no answer, its reason goes to *out_reader_failure (nullable; else left empty).
bool ImportFbxFile(fbx::Manager* manager, fbx::Scene* scene, const char* path, std::string* report,
                   std::string* out_reader_failure = nullptr);
// The node's name and then its descendants', one per line, depth first.
void PrintFbxNodeNames(const fbx::Node* node, std::string* report);
// Destroys the manager; prints "Program Success!\n" when ok.
void ShutdownFbxSdk(std::unique_ptr<fbx::Manager> manager, bool ok, std::string* report);

// Gives every node below root (root excluded) a name whose hash no earlier node in pre-order has,
// appending copy suffixes and logging "rename %s to %s".
void MakeFbxNodeNamesUnique(fbx::Node* root);

// ---- materials ----

// Builds a figure material for each material of each mesh node: DiffuseColor (r, g, b, opacity),
// blending below opacity 0.99, ambient type 1, one directional lamp, alpha reference 0.5.
void LoadFbxMaterials(const fbx::Node* node, tarviEditableFigure* figure);

// ---- joints and bind matrices ----

// Adds every null, skeleton and unskinned mesh node as a joint under the nearest joint above it.
void LoadFbxJoints(const fbx::Node* node, tarviEditableFigure* figure);
// The node's local transform as a joint pose: translation, the rotation from the XYZ Euler degrees,
// scale. Leaves the translation's fourth value and the scale's fourth value as they were.
void GetFbxLocalTransform(const fbx::Node* node, Joint* joint);

// out = a x b for row-major 4x4 matrices of doubles; out may be a or b.
void Multiply4x4(const double* a, const double* b, double* out);

// The world matrix G of a skinned mesh node (the local matrices from the root down to the node; 16 doubles,
// row-major, column-vector form) and inverse(G): the mesh's geometry is baked with G and its bones' inverse
// binds are the offset matrices times inverse(G). False, with both the identity, when G is not finite, not
// affine or cannot be inverted: the mesh then stays in its own space.
bool GetFbxSkinnedMeshWorld(const fbx::Node* node, double world[16], double inverse[16]);

// Bind matrices by node name: 3x4 floats, row-major, column-vector form (translation in the last column).
using FbxBindMatrixMap = std::unordered_map<std::string, std::array<float, 12>>;
// Enters the identity under every node's name.
void CollectFbxNodeMatrices(const fbx::Node* node, FbxBindMatrixMap* map);
// Enters each skin cluster's offset matrix times the inverse of its mesh node's world matrix (the inverse
// of the bone's bind world) under its bone's name; the later of two different matrices for one bone wins,
// with one warning per load.
void CollectFbxBindMatrices(const fbx::Node* node, FbxBindMatrixMap* map);
// Stores every entry whose name is a joint as that joint's inverse-bind matrix.
void StoreFbxBindMatrices(const FbxBindMatrixMap& map, tarviEditableFigure* figure);

// ---- meshes ----

// One vertex of a sub-mesh: eleven slots of four 32-bit values.
struct ImportedVertex {
  float position[4];  // x, y, z, 0
  float normal[4];    // x, y, z, 0
  float tangent[4];   // x, y, z, handedness (+1, -1; 0 without binormals)
  float binormal[4];  // x, y, z, 0: only for the handedness
  float uv[4][4];     // sets 0-3: u, v, 0, 0
  float color[4];     // r, g, b, a
  int32_t joints[4];  // -1 for an empty influence
  float weights[4];   // 0 for an empty influence
};
static_assert(sizeof(ImportedVertex) == 176, "eleven slots of four 32-bit values");

// A vertex with every value 0 and the joint indices -1.
ImportedVertex MakeImportedVertex();

// The sum of the n products of a and b, in single precision, in array order.
float DotFloats(const float* a, const float* b, int n);

// A sub-mesh's vertex list with de-duplication: a vertex is equal to an earlier one when position,
// normal, tangent (with w), the u and v of the four UV sets and the colour each differ by less than
// 0.0001, and its joint indices are the same and its weights within the same tolerance. The first equal
// vertex wins; a NaN never compares equal. Vertices are found through a hash of position cells (a few cells
// per look-up), not a walk of the list.
class ImportedVertexList {
 public:
  // The index of the first equal vertex, appending vertex when there is none.
  int FindOrAddVertex(const ImportedVertex& vertex);
  const std::vector<ImportedVertex>& Vertices() const { return vertices_; }

 private:
  // The vertices of the position cells with one key, a chain through next_ in ascending order; an empty
  // slot has first -1.
  struct Chain {
    uint64_t key;
    int first;
    int last;
  };
  // The chain of key, or null.
  Chain* FindChain(uint64_t key);
  // Appends vertex to the chain of key, making the chain when there is none.
  void AddToChain(uint64_t key, int vertex);

  std::vector<ImportedVertex> vertices_;
  std::vector<int> next_;      // per vertex: the next vertex of its cell, or -1
  std::vector<Chain> chains_;  // open addressing by key (keys are mixed), a power of two of slots
  size_t chain_count_ = 0;
};

// Adds one editable mesh per material of every mesh node, named after the node, skinned to the figure's
// joints by bone name (the four largest positive influences, scaled to sum 1; rigid meshes to their node's
// joint), with the node's geometric transform applied (and, for a skinned mesh, its world matrix, see
// GetFbxSkinnedMeshWorld). Polygons without material go to "DefaultMaterial".
// A mesh whose material the figure lacks, or whose (name, material) pair it holds already, is left out, with
// a line naming the node and the material.
void LoadFbxMeshes(const fbx::Node* node, tarviEditableFigure* figure);

}  // namespace tarvi
