// Geometry part of the COLLADA document model: sources, polygon sets with their inputs, meshes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/collada/fcd_entity.h"
#include "platform/os/scratch_memory.h"

namespace tarvi {

class FCDGeometryMesh;

namespace FUDaeGeometryInput {
// Input semantics, in the kit's numbering (TANGENT is GEOTANGENT, BINORMAL is GEOBINORMAL).
enum Semantic {
  POSITION = 0,
  VERTEX = 1,
  NORMAL = 2,
  GEOTANGENT = 3,
  GEOBINORMAL = 4,
  TEXCOORD = 5,
  TEXTANGENT = 6,
  TEXBINORMAL = 7,
  UV = 8,
  COLOR = 9,
  EXTRA = 10,
  POINT_SIZE = 11,
  POINT_ROTATION = 12,
  UNKNOWN = -1,
};
// The semantic of a COLLADA semantic name; UNKNOWN for others.
Semantic FromString(const char* name);
}  // namespace FUDaeGeometryInput

// A float <source> of a mesh: GetValueCount() elements of GetStride() floats each. Its type is the
// semantic of the first input that reads it.
class FCDGeometrySource {
 public:
  const std::string& GetDaeId() const { return dae_id_; }
  const std::string& GetName() const { return name_; }
  FUDaeGeometryInput::Semantic GetType() const { return type_; }
  void SetType(FUDaeGeometryInput::Semantic type) { type_ = type; }
  float* GetData() { return data_.data(); }
  const float* GetData() const { return data_.data(); }
  size_t GetDataCount() const { return data_.size(); }
  uint32_t GetStride() const { return stride_; }
  // Whole elements: GetDataCount() / GetStride().
  size_t GetValueCount() const { return stride_ == 0 ? 0 : data_.size() / stride_; }
  // Replaces the data; the stride must be at least 1. Trailing floats of a partial element are kept.
  void SetData(const std::vector<float>& data, uint32_t stride) {
    data_.assign(data.begin(), data.end());
    stride_ = stride;
  }

 private:
  friend struct ColladaReader;
  std::string dae_id_;
  std::string name_;
  FUDaeGeometryInput::Semantic type_ = FUDaeGeometryInput::UNKNOWN;
  os::ScratchVector<float> data_;
  uint32_t stride_ = 1;
};

// One input of a polygon set. Inputs with the same offset share one index list.
class FCDGeometryPolygonsInput {
 public:
  FUDaeGeometryInput::Semantic GetSemantic() const { return semantic_; }
  FCDGeometrySource* GetSource() const { return source_; }
  uint32_t GetOffset() const { return offset_; }
  int32_t GetSet() const { return set_; }
  // The index of each face-vertex into the source's elements; every index is below the source's value
  // count (checked at load).
  const uint32_t* GetIndices() const;
  size_t GetIndexCount() const;

 private:
  friend struct ColladaReader;
  friend class FCDGeometryPolygons;
  FUDaeGeometryInput::Semantic semantic_ = FUDaeGeometryInput::UNKNOWN;
  FCDGeometrySource* source_ = nullptr;
  uint32_t offset_ = 0;
  int32_t set_ = -1;
  const os::ScratchVector<uint32_t>* indices_ = nullptr;  // owned by the polygon set
};

// One polygon set of a mesh (<triangles>, <polylist>, <polygons>, <tristrips>, <trifans>, <lines>,
// <linestrips>). Faces are listed as vertex counts: <tristrips> become triangle faces, <trifans> one
// polygon per fan, <polygons> holes as extra entries after their face; lines have no face.
class FCDGeometryPolygons {
 public:
  enum PrimitiveType {
    LINES = 0,
    LINE_STRIPS = 1,
    POLYGONS = 2,
    TRIANGLE_FANS = 3,
    TRIANGLE_STRIPS = 4,
    POINTS = 5
  };

  // The lists in memory (the document's: see FCDocument::Memory).
  explicit FCDGeometryPolygons(std::pmr::memory_resource* memory) : inputs_(memory), index_lists_(memory) {}

  PrimitiveType GetPrimitiveType() const { return primitive_type_; }
  FCDGeometryMesh* GetParent() const { return parent_; }
  // Inputs in document order, a VERTEX input replaced in place by the <vertices> inputs.
  size_t GetInputCount() const { return inputs_.size(); }
  FCDGeometryPolygonsInput* GetInput(size_t i) const {
    return i < inputs_.size() ? inputs_[i].get() : nullptr;
  }
  // The first input of this semantic, or null.
  FCDGeometryPolygonsInput* FindInput(FUDaeGeometryInput::Semantic semantic) const;
  // Face entries, holes included.
  size_t GetFaceVertexCountCount() const { return face_vertex_counts_.size(); }
  uint32_t GetFaceVertexCount(size_t i) const {
    return i < face_vertex_counts_.size() ? face_vertex_counts_[i] : 0;
  }
  const uint32_t* GetFaceVertexCounts() const { return face_vertex_counts_.data(); }
  size_t GetHoleFaceCount() const { return hole_faces_.size(); }
  // Entry index of each hole.
  const std::vector<uint32_t>& GetHoleFaces() const { return hole_faces_; }
  size_t GetFaceCount() const { return face_vertex_counts_.size() - hole_faces_.size(); }
  // The material symbol (<triangles material="...">).
  const std::string& GetMaterialSemantic() const { return material_semantic_; }

 private:
  friend struct ColladaReader;
  PrimitiveType primitive_type_ = POLYGONS;
  FCDGeometryMesh* parent_ = nullptr;
  // In the document's memory, as are the sources, polygon sets and meshes.
  std::pmr::vector<FCDOwned<FCDGeometryPolygonsInput>> inputs_;
  std::pmr::vector<FCDOwned<os::ScratchVector<uint32_t>>> index_lists_;  // one per offset
  os::ScratchVector<uint32_t> face_vertex_counts_;
  std::vector<uint32_t> hole_faces_;
  std::string material_semantic_;
};

// A <mesh>: its sources (in document order) and polygon sets.
class FCDGeometryMesh {
 public:
  // The lists in memory (the document's: see FCDocument::Memory).
  explicit FCDGeometryMesh(std::pmr::memory_resource* memory)
      : sources_(memory), polygons_(memory), vertex_sources_(memory) {}

  size_t GetSourceCount() const { return sources_.size(); }
  FCDGeometrySource* GetSource(size_t i) const { return i < sources_.size() ? sources_[i].get() : nullptr; }
  FCDGeometrySource* FindSourceById(std::string_view id) const;
  size_t GetPolygonsCount() const { return polygons_.size(); }
  FCDGeometryPolygons* GetPolygons(size_t i) const {
    return i < polygons_.size() ? polygons_[i].get() : nullptr;
  }
  // The sources of <vertices>, in its input order.
  size_t GetVertexSourceCount() const { return vertex_sources_.size(); }
  FCDGeometrySource* GetVertexSource(size_t i) const {
    return i < vertex_sources_.size() ? vertex_sources_[i] : nullptr;
  }
  // The POSITION source of <vertices>, or null.
  FCDGeometrySource* GetPositionSource() const;

 private:
  friend struct ColladaReader;
  std::pmr::vector<FCDOwned<FCDGeometrySource>> sources_;
  std::pmr::vector<FCDOwned<FCDGeometryPolygons>> polygons_;
  std::pmr::vector<FCDGeometrySource*> vertex_sources_;
};

// A <geometry>; only <mesh> geometry is read (splines and convex meshes give no mesh).
class FCDGeometry : public FCDEntity {
 public:
  explicit FCDGeometry(FCDocument* document) : FCDEntity(document, GEOMETRY) {}
  bool IsMesh() const { return mesh_ != nullptr; }
  FCDGeometryMesh* GetMesh() const { return mesh_.get(); }

 private:
  friend struct ColladaReader;
  FCDOwned<FCDGeometryMesh> mesh_;
};

}  // namespace tarvi
