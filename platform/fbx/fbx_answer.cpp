// The answer form of a read: encoder and checking decoder (layout in fbx_answer.h).
#include "platform/fbx/fbx_answer.h"

#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/os/byte_io.h"

namespace tarvi::fbx {

namespace {

constexpr uint32_t kAnswerMagic = 0x41424654;  // "TFBA"
constexpr uint8_t kAnswerVersion = 1;
// Sentinel index written for a null or unlisted pointer: the root's parent, or a node holding no
// mesh.
constexpr uint32_t kNoParent = 0xFFFFFFFFu;
// Sixteen doubles of eight bytes each.
constexpr size_t kMatrixBytes = 16 * 8;

// Little-endian stores and loads of one value (the arrays' values are written and read a run at a time,
// not byte by byte through the writer and the cursor).
template <typename T>
void StoreLe(T value, uint8_t* out) {
  // On little-endian hosts the bytes are copied as they lie. Elsewhere each byte is shifted out,
  // low byte first, so the stream is little-endian on every host.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof value; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}
template <typename T>
T LoadLe(const uint8_t* in) {
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, in, sizeof value);
  } else {
    // The inner cast widens the byte to T before shifting, so shifts of 8 or more bits do not go
    // through int.
    for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  }
  return value;
}

bool FitsFloat(double value) {
  return std::bit_cast<uint64_t>(static_cast<double>(static_cast<float>(value)))
         == std::bit_cast<uint64_t>(value);
}

}  // namespace

// Reaches the layer's private fields for both directions.
class AnswerCodec {
 public:
  // ---- encoding ----

  static void Text(ByteWriter& out, const std::string& text) {
    out.U32(static_cast<uint32_t>(text.size()));
    out.Bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Writes a one-byte width (4 or 8), the count, then the values. Floats are used only if every
  // value fits, so decoding returns the exact doubles. An empty list is written with width 4 and
  // count 0.
  static void Values(ByteWriter& out, const double* values, size_t count) {
    bool narrow = true;
    for (size_t i = 0; i < count && narrow; ++i) narrow = FitsFloat(values[i]);
    out.U8(narrow ? 4 : 8);
    out.U32(static_cast<uint32_t>(count));
    // The run is built in one buffer and handed to the writer in a single call.
    std::vector<uint8_t> run(count * (narrow ? 4 : 8));
    for (size_t i = 0; i < count; ++i) {
      if (narrow)
        StoreLe(std::bit_cast<uint32_t>(static_cast<float>(values[i])), run.data() + i * 4);
      else
        StoreLe(std::bit_cast<uint64_t>(values[i]), run.data() + i * 8);
    }
    out.Bytes(run);
  }

  static void Matrix(ByteWriter& out, const double* m) {
    for (int i = 0; i < 16; ++i) out.U64(std::bit_cast<uint64_t>(m[i]));
  }

  static void Ints(ByteWriter& out, const std::vector<int>& values) {
    out.U32(static_cast<uint32_t>(values.size()));
    std::vector<uint8_t> run(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) StoreLe(static_cast<uint32_t>(values[i]), run.data() + i * 4);
    out.Bytes(run);
  }

  static void Element(ByteWriter& out, const LayerElement& element) {
    out.U8(static_cast<uint8_t>(element.mapping));
    out.U8(static_cast<uint8_t>(element.reference));
    out.U8(static_cast<uint8_t>(element.components));
    Values(out, element.direct.data(), element.direct.size());
    Ints(out, element.index);
  }

  // Writes the header, status, history and takes. The scene follows only when the result is
  // initialized and has data. Pointers between nodes, meshes, materials and clusters are written
  // as indices into their lists.
  static std::vector<uint8_t> Encode(const ReadResult& result) {
    ByteWriter out;
    out.U32(kAnswerMagic);
    out.U8(kAnswerVersion);
    out.U8(result.initialized ? 1 : 0);
    out.U8(result.sniffed ? 1 : 0);
    out.U32(result.version);
    out.U32(static_cast<uint32_t>(result.status.code));
    Text(out, result.status.error_text);
    out.U32(static_cast<uint32_t>(result.status.history.size()));
    for (const std::string& entry : result.status.history) Text(out, entry);
    out.U32(static_cast<uint32_t>(result.takes.size()));
    for (const TakeInfo& take : result.takes) {
      Text(out, take.name);
      Text(out, take.description);
      Text(out, take.import_name);
      out.U8(take.select ? 1 : 0);
    }
    // The scene-present flag must equal the initialized flag, and Decode checks exactly that.
    const SceneData* data = result.initialized ? result.data.get() : nullptr;
    out.U8(data != nullptr ? 1 : 0);
    if (data == nullptr) return out.Take();

    out.U32(static_cast<uint32_t>(data->materials.size()));
    for (const auto& material : data->materials) {
      Text(out, material->name_);
      out.U8(material->phong_ ? 1 : 0);
      for (double v : material->diffuse_) out.U64(std::bit_cast<uint64_t>(v));
      out.U64(std::bit_cast<uint64_t>(material->transparency_factor_));
      out.U64(std::bit_cast<uint64_t>(material->opacity_));
    }
    // Nodes, meshes and materials by index.
    std::unordered_map<const void*, uint32_t> index;
    auto number = [&index](const auto& list) {
      for (size_t i = 0; i < list.size(); ++i) index.emplace(list[i].get(), static_cast<uint32_t>(i));
    };
    number(data->nodes);
    number(data->meshes);
    number(data->materials);
    // Null and unknown pointers both map to kNoParent. That covers the root's null parent and a
    // node's null mesh.
    auto index_of = [&index](const void* item) {
      const auto found = index.find(item);
      return found != index.end() ? found->second : kNoParent;
    };
    out.U32(static_cast<uint32_t>(data->nodes.size()));
    for (const auto& each : data->nodes) {
      const Node& node = *each;
      Text(out, node.name_);
      out.U32(index_of(node.parent_));
      out.U8(static_cast<uint8_t>(node.type_));
      out.U32(index_of(node.mesh_));
      out.U32(static_cast<uint32_t>(node.materials_.size()));
      for (const Material* material : node.materials_) out.U32(index_of(material));
      Matrix(out, node.local_);
      Matrix(out, node.geometric_);
      out.U8(static_cast<uint8_t>(node.inherit_type_));
    }
    out.U32(static_cast<uint32_t>(data->meshes.size()));
    for (const auto& mesh : data->meshes) {
      out.U32(index_of(mesh->node_));
      out.U32(static_cast<uint32_t>(mesh->polygon_sizes_.size()));
      // Written as a count followed by 32-bit sizes, the same layout Ints produces, so the decoder
      // reads it back with Ints.
      for (int size : mesh->polygon_sizes_) out.U32(static_cast<uint32_t>(size));
      Ints(out, mesh->polygon_vertices_);
      Values(out, mesh->control_points_.data(), mesh->control_points_.size());
      Element(out, mesh->materials_);
      Element(out, mesh->normals_);
      Element(out, mesh->tangents_);
      Element(out, mesh->binormals_);
      Element(out, mesh->colors_);
      out.U32(static_cast<uint32_t>(mesh->uvs_.size()));
      for (const LayerElement& uv : mesh->uvs_) Element(out, uv);
      out.U32(static_cast<uint32_t>(mesh->skin_.clusters_.size()));
      for (const Cluster& cluster : mesh->skin_.clusters_) {
        out.U32(index_of(cluster.link_));
        Ints(out, cluster.indices_);
        Values(out, cluster.weights_.data(), cluster.weights_.size());
        Matrix(out, cluster.offset_);
      }
    }
    return out.Take();
  }

  // ---- decoding ----

  class Decoder {
   public:
    explicit Decoder(std::span<const uint8_t> bytes) : in_(bytes) {}

    // Keeps only the first error, since later failures usually follow from it. The offset is the
    // cursor's failure offset once it has failed, otherwise its current offset.
    bool Fail(const std::string& what) {
      if (error_.empty())
        error_ = what + " at byte " + std::to_string(in_.failed() ? in_.failure_offset() : in_.offset());
      return false;
    }
    const std::string& error() const { return error_; }

    // A count of items of at least min_bytes each that the remaining bytes can hold.
    bool Count(const char* what, size_t min_bytes, uint32_t* out) {
      *out = in_.U32();
      if (in_.failed()) return Fail(std::string("truncated ") + what + " count");
      if (static_cast<uint64_t>(*out) * min_bytes > in_.remaining())
        return Fail(std::string(what) + " count " + std::to_string(*out) + " beyond the answer's end");
      return true;
    }

    bool Flag(const char* what, bool* out) {
      const uint8_t v = in_.U8();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      if (v > 1) return Fail(std::string(what) + " is " + std::to_string(v) + ", not 0 or 1");
      *out = v == 1;
      return true;
    }

    bool Text(const char* what, std::string* out) {
      uint32_t length = 0;
      if (!Count(what, 1, &length)) return false;
      // Count has already checked that length bytes remain, so Sub gets the whole string.
      const std::span<const uint8_t> bytes = in_.Sub(length);
      out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    }

    bool Double(const char* what, double* out) {
      *out = std::bit_cast<double>(in_.U64());
      return in_.ok() || Fail(std::string("truncated ") + what);
    }

    bool Matrix(const char* what, double* m) {
      // Checking all 128 bytes up front lets the loop read without testing the cursor after each
      // value.
      if (in_.remaining() < kMatrixBytes) return Fail(std::string("truncated ") + what);
      for (int i = 0; i < 16; ++i) m[i] = std::bit_cast<double>(in_.U64());
      return true;
    }

    // Rejects any width other than 4 or 8. The run is sliced once and converted in place, and
    // 4-byte values widen exactly back to double.
    bool Values(const char* what, std::vector<double>* out) {
      const uint8_t width = in_.U8();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      if (width != 4 && width != 8)
        return Fail(std::string(what) + " value width " + std::to_string(width) + ", not 4 or 8");
      uint32_t count = 0;
      if (!Count(what, width, &count)) return false;
      const uint8_t* run = in_.Sub(size_t{count} * width).data();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      out->resize(count);
      double* values = out->data();
      if (width == 4) {
        for (size_t i = 0; i < count; ++i) values[i] = std::bit_cast<float>(LoadLe<uint32_t>(run + i * 4));
      } else {
        for (size_t i = 0; i < count; ++i) values[i] = std::bit_cast<double>(LoadLe<uint64_t>(run + i * 8));
      }
      return true;
    }

    bool Ints(const char* what, std::vector<int>* out) {
      uint32_t count = 0;
      if (!Count(what, 4, &count)) return false;
      const uint8_t* run = in_.Sub(size_t{count} * 4).data();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      out->resize(count);
      int* values = out->data();
      for (size_t i = 0; i < count; ++i) values[i] = static_cast<int>(LoadLe<uint32_t>(run + i * 4));
      return true;
    }

    // Used for enum bytes whose highest valid value is max. For example, a mapping byte above
    // AllSame's value fails as out of range.
    bool U8In(const char* what, uint8_t max, uint8_t* out) {
      *out = in_.U8();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      if (*out > max) return Fail(std::string(what) + " " + std::to_string(*out) + " out of range");
      return true;
    }

    // components: the kind's count (0 for the material element); present: whether it must be there.
    bool Element(const char* what, int components, LayerElement* element) {
      uint8_t mapping = 0, reference = 0, count = 0;
      if (!U8In(what, static_cast<uint8_t>(MappingMode::AllSame), &mapping)) return false;
      if (!U8In(what, static_cast<uint8_t>(ReferenceMode::IndexToDirect), &reference)) return false;
      count = in_.U8();
      if (in_.failed()) return Fail(std::string("truncated ") + what);
      if (count != 0 && count != components)
        return Fail(std::string(what) + " has " + std::to_string(count) + " components");
      element->mapping = static_cast<MappingMode>(mapping);
      element->reference = static_cast<ReferenceMode>(reference);
      element->components = count;
      if (!Values(what, &element->direct) || !Ints(what, &element->index)) return false;
      if (count > 0 && element->direct.size() % count != 0)
        return Fail(std::string(what) + " holds " + std::to_string(element->direct.size())
                    + " values, not whole items");
      return true;
    }

    // Every slot the loaders reach for a mesh of `points` control points, `corners` polygon vertices and
    // `polygons` polygons lies in the element's values.
    bool CheckSlots(const char* what, const LayerElement& element, size_t points, size_t corners,
                    size_t polygons) {
      if (element.components == 0) return true;
      size_t needed = corners > 0 ? 1 : 0;
      if (element.mapping == MappingMode::ByControlPoint) needed = points;
      if (element.mapping == MappingMode::ByPolygonVertex) needed = corners;
      if (element.mapping == MappingMode::ByPolygon) needed = polygons;
      const size_t values = element.DirectCount();
      if (element.reference == ReferenceMode::Direct) {
        if (values < needed)
          return Fail(std::string(what) + " has " + std::to_string(values) + " values for "
                      + std::to_string(needed) + " slots");
        return true;
      }
      // For indexed reference, the first needed indices must each fall in [0, values).
      if (element.index.size() < needed)
        return Fail(std::string(what) + " has " + std::to_string(element.index.size()) + " indices for "
                    + std::to_string(needed) + " slots");
      for (size_t i = 0; i < needed; ++i)
        if (element.index[i] < 0 || static_cast<size_t>(element.index[i]) >= values)
          return Fail(std::string(what) + " index " + std::to_string(i) + " is "
                      + std::to_string(element.index[i]) + " of " + std::to_string(values) + " values");
      return true;
    }

    bool Decode(ReadResult* result) {
      // The magic and version are checked first, so a foreign or differently versioned buffer
      // fails before anything is allocated.
      if (in_.U32() != kAnswerMagic || in_.failed()) return Fail("no answer magic");
      if (in_.U8() != kAnswerVersion || in_.failed()) return Fail("an answer of another version");
      if (!Flag("initialized", &result->initialized) || !Flag("sniffed", &result->sniffed)) return false;
      result->version = in_.U32();
      result->status.code = static_cast<int>(in_.U32());
      if (in_.failed()) return Fail("truncated header");
      if (!Text("error text", &result->status.error_text)) return false;
      uint32_t count = 0;
      // Each history entry takes at least its 4-byte length.
      if (!Count("history", 4, &count)) return false;
      result->status.history.resize(count);
      for (std::string& entry : result->status.history)
        if (!Text("history entry", &entry)) return false;
      // Each take takes at least three 4-byte text lengths and one flag byte, which is 13 bytes.
      if (!Count("stack", 13, &count)) return false;
      result->takes.resize(count);
      for (TakeInfo& take : result->takes)
        if (!Text("stack name", &take.name) || !Text("stack description", &take.description)
            || !Text("stack import name", &take.import_name) || !Flag("stack select", &take.select))
          return false;
      bool has_scene = false;
      if (!Flag("scene", &has_scene)) return false;
      if (has_scene != result->initialized) return Fail("a scene present exactly when initialized");
      if (has_scene) {
        result->data = std::make_unique<SceneData>();
        if (!DecodeScene(result->data.get())) return false;
      }
      // Trailing bytes fail the decode, so only a buffer of exactly one answer is accepted.
      if (in_.remaining() != 0) return Fail(std::to_string(in_.remaining()) + " bytes after the answer");
      return true;
    }

    bool DecodeScene(SceneData* data) {
      uint32_t count = 0;
      // The least material record is a 4-byte name length, a flag byte and five 8-byte values.
      if (!Count("material", 4 + 1 + 5 * 8, &count)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        auto material = std::make_unique<Material>();
        if (!Text("material name", &material->name_) || !Flag("material phong", &material->phong_))
          return false;
        for (double& v : material->diffuse_)
          if (!Double("material diffuse", &v)) return false;
        if (!Double("material transparency", &material->transparency_factor_)
            || !Double("material opacity", &material->opacity_))
          return false;
        data->materials.push_back(std::move(material));
      }

      // A name length, parent, type byte, mesh index, material count, two matrices and the inherit
      // byte add up to 274 bytes.
      constexpr size_t kNodeBytes = 4 + 4 + 1 + 4 + 4 + 2 * kMatrixBytes + 1;
      if (!Count("node", kNodeBytes, &count)) return false;
      if (count == 0) return Fail("a scene without a root node");
      std::vector<uint32_t> depth(count, 0);
      std::vector<uint32_t> mesh_of(count, kNoParent);
      // All nodes are created before any is read, so a parent's pointer is available when its
      // child arrives.
      for (uint32_t i = 0; i < count; ++i) data->nodes.push_back(std::make_unique<Node>());
      for (uint32_t i = 0; i < count; ++i) {
        Node& node = *data->nodes[i];
        const std::string where = "node " + std::to_string(i);
        if (!Text("node name", &node.name_)) return false;
        const uint32_t parent = in_.U32();
        uint8_t type = 0;
        if (!U8In("node type", 10, &type)) return false;
        // These type values are refused even though they are within range.
        if (type == 2 || type == 5 || type == 6 || type == 8 || type == 9)
          return Fail(where + " has attribute type " + std::to_string(type));
        mesh_of[i] = in_.U32();
        uint32_t materials = 0;
        if (!Count("node material", 4, &materials)) return false;
        // Only node 0 may lack a parent, and every parent must come earlier in the list. That
        // rules out cycles and lets depth be taken from the parent, which is already decoded. For
        // example, node 3 with parent 1 gets depth[1] + 1.
        if ((i == 0) != (parent == kNoParent) || (i > 0 && parent >= i))
          return Fail(where + " has parent " + std::to_string(parent));
        if (i > 0) {
          depth[i] = depth[parent] + 1;
          if (depth[i] > kAnswerMaxDepth)
            return Fail(where + " lies deeper than " + std::to_string(kAnswerMaxDepth) + " levels");
          node.parent_ = data->nodes[parent].get();
          node.parent_->children_.push_back(&node);
        }
        node.type_ = static_cast<AttributeType>(type);
        for (uint32_t m = 0; m < materials; ++m) {
          const uint32_t material = in_.U32();
          if (material >= data->materials.size())
            return Fail(where + " names material " + std::to_string(material) + " of "
                        + std::to_string(data->materials.size()));
          node.materials_.push_back(data->materials[material].get());
        }
        if (!Matrix("node local matrix", node.local_) || !Matrix("node geometric matrix", node.geometric_))
          return false;
        uint8_t inherit = 0;
        if (!U8In("node inherit type", 2, &inherit)) return false;
        node.inherit_type_ = inherit;
      }

      // A mesh's least record: its node, polygon and corner counts, the control points' width and count,
      // five elements of 12 bytes (three bytes, an empty value list, an index count), the UV set and
      // cluster counts.
      constexpr size_t kMeshBytes = 4 + 4 + 4 + 5 + 5 * 12 + 4 + 4;
      // A mesh is at least 85 bytes.
      if (!Count("mesh", kMeshBytes, &count)) return false;
      for (uint32_t i = 0; i < count; ++i) data->meshes.push_back(std::make_unique<Mesh>());
      for (uint32_t n = 0; n < data->nodes.size(); ++n) {
        Node& node = *data->nodes[n];
        const bool holds = mesh_of[n] != kNoParent;
        // A node holds a mesh exactly when its type is Mesh, and the index must lie below the mesh
        // count. Several nodes may name the same mesh.
        if (holds != (node.type_ == AttributeType::Mesh) || (holds && mesh_of[n] >= count))
          return Fail("node " + std::to_string(n) + " of type " + std::to_string(static_cast<int>(node.type_))
                      + " holds mesh " + std::to_string(static_cast<int32_t>(mesh_of[n])));
        if (holds) node.mesh_ = data->meshes[mesh_of[n]].get();
      }
      for (uint32_t i = 0; i < count; ++i)
        if (!DecodeMesh(data, i, mesh_of)) return false;
      return true;
    }

    bool DecodeMesh(SceneData* data, uint32_t i, const std::vector<uint32_t>& mesh_of) {
      Mesh& mesh = *data->meshes[i];
      const std::string where = "mesh " + std::to_string(i);
      const uint32_t holder = in_.U32();
      if (in_.failed()) return Fail("truncated " + where);
      // The mesh's own node field must point back at a node that holds this mesh.
      if (holder >= data->nodes.size() || mesh_of[holder] != i)
        return Fail(where + " names node " + std::to_string(holder) + ", which does not hold it");
      mesh.node_ = data->nodes[holder].get();
      std::vector<int> sizes;
      if (!Ints("polygon size", &sizes) || !Ints("polygon vertex", &mesh.polygon_vertices_)) return false;
      uint64_t corners = 0;
      // Every polygon needs at least 3 corners. The loop records each polygon's start and stops
      // early once the running total passes the vertex count. The total must then equal the vertex
      // count exactly.
      for (int size : sizes) {
        if (size < 3) return Fail(where + " has a polygon of " + std::to_string(size) + " corners");
        mesh.polygon_starts_.push_back(static_cast<int>(corners));
        mesh.polygon_sizes_.push_back(size);
        corners += static_cast<uint64_t>(size);
        if (corners > mesh.polygon_vertices_.size()) break;
      }
      if (corners != mesh.polygon_vertices_.size())
        return Fail(where + "'s polygons have " + std::to_string(corners) + " corners of "
                    + std::to_string(mesh.polygon_vertices_.size()));
      if (!Values("control points", &mesh.control_points_)) return false;
      // Control points come as four values each. Capping the point count at the largest int keeps
      // every valid vertex index within int.
      if (mesh.control_points_.size() % 4 != 0 || mesh.control_points_.size() / 4 > 0x7FFFFFFFu)
        return Fail(where + " has " + std::to_string(mesh.control_points_.size()) + " control point values");
      const size_t points = mesh.control_points_.size() / 4;
      for (int v : mesh.polygon_vertices_)
        if (v < 0 || static_cast<size_t>(v) >= points)
          return Fail(where + " has polygon vertex " + std::to_string(v) + " of " + std::to_string(points));

      if (!Element("material element", 0, &mesh.materials_)) return false;
      const LayerElement& materials = mesh.materials_;
      // The material element must be indexed, with one index per polygon or exactly one index for
      // the whole mesh.
      const bool by_polygon =
          materials.mapping == MappingMode::ByPolygon && materials.index.size() == sizes.size();
      const bool all_same = materials.mapping == MappingMode::AllSame && materials.index.size() == 1;
      if (materials.reference != ReferenceMode::IndexToDirect || !(by_polygon || all_same))
        return Fail(where + "'s material element is neither by polygon nor all-same");
      // Every node holding this mesh is checked, so a material index is valid for each of them.
      for (uint32_t n = 0; n < data->nodes.size(); ++n) {
        if (mesh_of[n] != i) continue;
        for (int material : materials.index)
          if (material < 0 || material >= data->nodes[n]->GetMaterialCount())
            return Fail(where + " uses material slot " + std::to_string(material) + " of node "
                        + std::to_string(n) + ", which has "
                        + std::to_string(data->nodes[n]->GetMaterialCount()));
      }

      const size_t polygons = sizes.size();
      const size_t corner_count = mesh.polygon_vertices_.size();
      if (!Element("normals", 3, &mesh.normals_) || !Element("tangents", 3, &mesh.tangents_)
          || !Element("binormals", 3, &mesh.binormals_) || !Element("colours", 4, &mesh.colors_))
        return false;
      // Absent elements (0 components) pass, as CheckSlots returns early for them.
      for (const auto& [what, element] :
           {std::pair<const char*, const LayerElement*>{"normals", &mesh.normals_},
            {"tangents", &mesh.tangents_},
            {"binormals", &mesh.binormals_},
            {"colours", &mesh.colors_}})
        if (!CheckSlots(what, *element, points, corner_count, polygons)) return false;
      uint32_t count = 0;
      // Each UV set takes at least 12 bytes. Unlike the other elements, each UV set must carry 2
      // components.
      if (!Count("UV set", 3 + 5 + 4, &count)) return false;
      mesh.uvs_.resize(count);
      for (LayerElement& uv : mesh.uvs_) {
        if (!Element("UV set", 2, &uv)) return false;
        if (uv.components != 2) return Fail(where + " has a UV set without values");
        if (!CheckSlots("UV set", uv, points, corner_count, polygons)) return false;
      }

      // A cluster takes at least its link, an index count, the weight width and count, and its
      // matrix: 141 bytes.
      if (!Count("cluster", 4 + 4 + 5 + kMatrixBytes, &count)) return false;
      mesh.skin_.clusters_.resize(count);
      for (Cluster& cluster : mesh.skin_.clusters_) {
        const uint32_t link = in_.U32();
        if (in_.failed()) return Fail("truncated cluster");
        if (link >= data->nodes.size())
          return Fail(where + " has a cluster on node " + std::to_string(link) + " of "
                      + std::to_string(data->nodes.size()));
        cluster.link_ = data->nodes[link].get();
        if (!Ints("cluster control point", &cluster.indices_)
            || !Values("cluster weights", &cluster.weights_))
          return false;
        // Control point indices and weights pair up one to one, and each index must name an
        // existing control point.
        if (cluster.indices_.size() != cluster.weights_.size())
          return Fail(where + " has a cluster of " + std::to_string(cluster.indices_.size()) + " points and "
                      + std::to_string(cluster.weights_.size()) + " weights");
        for (int v : cluster.indices_)
          if (v < 0 || static_cast<size_t>(v) >= points)
            return Fail(where + " has a cluster on control point " + std::to_string(v) + " of "
                        + std::to_string(points));
        if (!Matrix("cluster offset matrix", cluster.offset_)) return false;
      }
      return true;
    }

   private:
    ByteCursor in_;
    std::string error_;
  };
};

std::vector<uint8_t> EncodeReadAnswer(const ReadResult& result) {
  return AnswerCodec::Encode(result);
}

// Decodes into a local result. Only on success is it moved into out. On failure out is reset, so
// callers never see a partly filled result.
bool DecodeReadAnswer(std::span<const uint8_t> bytes, ReadResult* out, std::string* out_error) {
  ReadResult result;
  AnswerCodec::Decoder decoder(bytes);
  if (!decoder.Decode(&result)) {
    *out = ReadResult{};
    if (out_error != nullptr) *out_error = decoder.error();
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace tarvi::fbx
