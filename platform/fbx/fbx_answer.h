// What one read of an FBX file gives (the sniff, the status, the stack list and the scene) and its answer
// form: the bytes the reader process sends back for one request, decoded by the loading process.
//
// Answer layout, little-endian, written and read through ByteWriter and ByteCursor:
//   u32 magic "TFBA" (0x41424654), u8 version 1
//   u8 initialized (0/1), u8 sniffed (0/1), u32 file version (7400 for 7.4.0)
//   status: i32 code, text error, u32 n, n x text history
//   u32 n, n x take: text name, text description, text import name, u8 select (0/1)
//   u8 scene (0/1, equal to initialized); when 1:
//     u32 n, n x material: text name, u8 phong, f64 x3 diffuse, f64 transparency factor, f64 opacity
//     u32 n (>= 1), n x node in pre-order, the root first:
//       text name, u32 parent (0xFFFFFFFF for the root, else an earlier node), u8 attribute type,
//       i32 mesh (-1 or a mesh index, given exactly when the type is Mesh), u32 m, m x u32 material,
//       f64 x16 local matrix, f64 x16 geometric matrix, u8 inherit type (0-2)
//     u32 n, n x mesh: u32 node (the first holder, which holds it), u32 p, p x i32 polygon size (>= 3),
//       u32 c, c x i32 control point of each polygon vertex (c = the sum of the sizes; each below the
//       control point count), values control points (4 per point), element materials, element normals,
//       element tangents, element binormals, element colours, u32 k, k x element UV set,
//       u32 clusters, each: u32 link node, u32 w, w x i32 control point, values weights (w of them),
//       f64 x16 offset matrix
//   text:    u32 length, bytes
//   values:  u8 width (4: each value an f32 that widens exactly to the double; 8: f64), u32 count, values
//   element: u8 mapping (0-4), u8 reference (0-2), u8 components (kind's: normals, tangents, binormals 3,
//            colours 4, UVs 2; 0 for an absent element and the materials), values direct,
//            u32 i, i x i32 index
// Every slot the loaders reach through an element (by control point, polygon vertex or polygon, through the
// index array when the reference is not Direct) is checked to lie in the values; the material element
// maps by polygon or all-same onto the materials of every node holding the mesh.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/fbx/fbx_scene.h"

namespace tarvi::fbx {

// The nodes, meshes and materials of one read; pointers between them stay inside.
class SceneData {
 public:
  std::vector<std::unique_ptr<Node>> nodes;  // pre-order, the root first
  std::vector<std::unique_ptr<Mesh>> meshes;
  std::vector<std::unique_ptr<Material>> materials;
};

// One read of one file: what Importer::Initialize learns.
struct ReadResult {
  bool initialized = false;  // the read gave a scene
  bool sniffed = false;      // the file's header said FBX
  uint32_t version = 0;      // from the sniff
  Status status;
  std::vector<TakeInfo> takes;
  std::unique_ptr<SceneData> data;  // set exactly when initialized
};

// Reads path in this process, through Assimp: the reader process's work.
ReadResult ReadFbxFile(const std::string& path);

// Deepest node tree an answer may hold (the loaders' walks recurse once per level).
constexpr uint32_t kAnswerMaxDepth = 10000;

// The answer bytes of a read.
std::vector<uint8_t> EncodeReadAnswer(const ReadResult& result);
// Decodes answer bytes into *out. False, with *out_error naming the field and where it is, on any
// truncation, trailing byte, count beyond the bytes, index out of range or value outside its set; *out is
// then left empty (a default ReadResult). Every count is checked against the least size of its records
// before anything is made for them, so what the decoding allocates stays within a small multiple of the
// answer's length (a few times: records of a few bytes become objects of tens).
bool DecodeReadAnswer(std::span<const uint8_t> bytes, ReadResult* out, std::string* out_error);

}  // namespace tarvi::fbx
