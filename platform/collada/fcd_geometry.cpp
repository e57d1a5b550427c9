// Geometry of the COLLADA document model and its reader: sources with accessors, <vertices>, and the seven
// primitive elements turned into faces with one shared index list per input offset.
#include "platform/collada/fcd_geometry.h"

#include <cstring>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace FUDaeGeometryInput {
Semantic FromString(const char* name) {
  static const struct {
    const char* name;
    Semantic semantic;
  } kNames[] = {{"POSITION", POSITION},
                {"VERTEX", VERTEX},
                {"NORMAL", NORMAL},
                {"TANGENT", GEOTANGENT},
                {"BINORMAL", GEOBINORMAL},
                {"TEXCOORD", TEXCOORD},
                {"TEXTANGENT", TEXTANGENT},
                {"TEXBINORMAL", TEXBINORMAL},
                {"UV", UV},
                {"COLOR", COLOR},
                {"EXTRA", EXTRA},
                {"POINT_SIZE", POINT_SIZE},
                {"POINT_ROTATION", POINT_ROTATION}};
  if (!name) return UNKNOWN;
  for (const auto& entry : kNames)
    if (std::strcmp(entry.name, name) == 0) return entry.semantic;
  return UNKNOWN;
}
}  // namespace FUDaeGeometryInput

const uint32_t* FCDGeometryPolygonsInput::GetIndices() const {
  return indices_ ? indices_->data() : nullptr;
}
size_t FCDGeometryPolygonsInput::GetIndexCount() const {
  return indices_ ? indices_->size() : 0;
}

FCDGeometryPolygonsInput* FCDGeometryPolygons::FindInput(FUDaeGeometryInput::Semantic semantic) const {
  for (const auto& input : inputs_)
    if (input->GetSemantic() == semantic) return input.get();
  return nullptr;
}

FCDGeometrySource* FCDGeometryMesh::FindSourceById(const std::string& id) const {
  for (const auto& source : sources_)
    if (source->GetDaeId() == id) return source.get();
  return nullptr;
}

FCDGeometrySource* FCDGeometryMesh::GetPositionSource() const {
  for (FCDGeometrySource* source : vertex_sources_)
    if (source->GetType() == FUDaeGeometryInput::POSITION) return source;
  return nullptr;
}

// ---- reader ----

namespace {

// Offsets above this are refused: they would only size empty index lists.
constexpr uint32_t kMaxInputOffset = 255;

struct PendingInput {
  FUDaeGeometryInput::Semantic semantic;
  FCDGeometrySource* source;
  uint32_t offset;
  int32_t set;
};

}  // namespace

bool ColladaReader::readGeometry(const xmlNode* element) {
  FCDGeometry* geometry = doc.geometries_.AddEntity();
  readEntityCommon(element, *geometry);
  const xmlNode* mesh = FirstChild(element, "mesh");
  if (!mesh) return true;  // splines and convex meshes are not read
  return readMesh(mesh, *geometry);
}

bool ColladaReader::readMesh(const xmlNode* element, FCDGeometry& geometry) {
  geometry.mesh_ = std::make_unique<FCDGeometryMesh>();
  FCDGeometryMesh& mesh = *geometry.mesh_;
  const std::string label = "geometry '" + geometry.GetDaeId() + "'";

  for (const xmlNode* source = FirstChild(element, "source"); source;
       source = NextSibling(source, "source")) {
    auto out = std::make_unique<FCDGeometrySource>();
    out->dae_id_ = Attr(source, "id");
    out->name_ = Attr(source, "name");
    const std::string source_label = label + ": source '" + out->dae_id_ + "'";
    std::vector<float> values;
    if (const xmlNode* array = FirstChild(source, "float_array")) {
      std::string message;
      uint64_t count = 0;
      if (!ReadUIntAttr(array, "count", &count, &message)) return fail(source_label + ": " + message);
      if (!ParseFloats(array, values, &message, static_cast<size_t>(count)))
        return fail(source_label + ": " + message);
      if (HasAttr(array, "count")) {
        if (count > values.size()) {
          return fail(source_label + ": <float_array count=\"" + std::to_string(count) + "\"> holds "
                      + std::to_string(values.size()) + " values");
        }
        values.resize(static_cast<size_t>(count));
      }
    }
    uint32_t stride = 1;
    const xmlNode* accessor = FirstChild(FirstChild(source, "technique_common"), "accessor");
    if (accessor) {
      uint64_t count = 0, offset = 0, accessor_stride = 1;
      std::string message;
      if (!ReadUIntAttr(accessor, "count", &count, &message)
          || !ReadUIntAttr(accessor, "offset", &offset, &message)
          || !ReadUIntAttr(accessor, "stride", &accessor_stride, &message))
        return fail(source_label + ": " + message);
      if (accessor_stride == 0 || accessor_stride > 1024) {
        return fail(source_label + ": accessor stride " + Attr(accessor, "stride") + " (expected 1 to 1024)");
      }
      // 64-bit, by subtraction: offset + count * stride must fit the array.
      if (offset > values.size() || count > (values.size() - offset) / accessor_stride) {
        return fail(source_label + ": accessor of " + std::to_string(count) + " x "
                    + std::to_string(accessor_stride) + " values from " + std::to_string(offset)
                    + " overruns its " + std::to_string(values.size()) + "-value array");
      }
      stride = static_cast<uint32_t>(accessor_stride);
      if (offset != 0 || count * accessor_stride != values.size()) {
        values = std::vector<float>(
            values.begin() + static_cast<std::ptrdiff_t>(offset),
            values.begin() + static_cast<std::ptrdiff_t>(offset + count * accessor_stride));
      }
    }
    out->data_ = std::move(values);
    out->stride_ = stride;
    mesh.sources_.push_back(std::move(out));
  }

  auto resolve = [&](const std::string& url) -> FCDGeometrySource* {
    const std::string_view id = LocalId(url);
    return id.empty() ? nullptr : mesh.FindSourceById(std::string(id));
  };

  std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>> vertices;
  std::string vertices_id;
  if (const xmlNode* element_vertices = FirstChild(element, "vertices")) {
    vertices_id = Attr(element_vertices, "id");
    for (const xmlNode* input = FirstChild(element_vertices, "input"); input;
         input = NextSibling(input, "input")) {
      const std::string url = Attr(input, "source");
      FCDGeometrySource* source = resolve(url);
      if (!source)
        return fail(label + ": <vertices> input source \"" + url + "\" names no source of the mesh");
      const auto semantic = FUDaeGeometryInput::FromString(Attr(input, "semantic").c_str());
      if (source->type_ == FUDaeGeometryInput::UNKNOWN) source->type_ = semantic;
      vertices.emplace_back(semantic, source);
      mesh.vertex_sources_.push_back(source);
    }
  }

  for (const xmlNode* child = FirstChild(element); child; child = NextSibling(child)) {
    const std::string_view name = Name(child);
    if (name == "triangles" || name == "polylist" || name == "polygons" || name == "tristrips"
        || name == "trifans" || name == "lines" || name == "linestrips") {
      if (!readPolygons(child, mesh, geometry, vertices, vertices_id)) return false;
    }
  }
  return true;
}

bool ColladaReader::readPolygons(
    const xmlNode* element, FCDGeometryMesh& mesh, const FCDGeometry& geometry,
    const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
    const std::string& vertices_id) {
  const std::string_view kind = Name(element);
  const std::string label = "geometry '" + geometry.GetDaeId() + "': <" + std::string(kind) + ">";
  auto polygons = std::make_unique<FCDGeometryPolygons>();
  polygons->parent_ = &mesh;
  polygons->material_semantic_ = Attr(element, "material");
  if (kind == "triangles" || kind == "tristrips") polygons->primitive_type_ = FCDGeometryPolygons::POLYGONS;
  if (kind == "trifans") polygons->primitive_type_ = FCDGeometryPolygons::TRIANGLE_FANS;
  if (kind == "tristrips") polygons->primitive_type_ = FCDGeometryPolygons::TRIANGLE_STRIPS;
  if (kind == "lines") polygons->primitive_type_ = FCDGeometryPolygons::LINES;
  if (kind == "linestrips") polygons->primitive_type_ = FCDGeometryPolygons::LINE_STRIPS;

  // Inputs, VERTEX expanded in place.
  std::vector<PendingInput> inputs;
  uint32_t max_offset = 0;
  for (const xmlNode* input = FirstChild(element, "input"); input; input = NextSibling(input, "input")) {
    const std::string semantic_name = Attr(input, "semantic");
    const std::string url = Attr(input, "source");
    uint64_t offset = 0;
    int32_t set = -1;
    std::string message;
    if (!ReadUIntAttr(input, "offset", &offset, &message) || !ReadIntAttr(input, "set", &set, &message))
      return fail(label + ": " + message);
    if (offset > kMaxInputOffset)
      return fail(label + ": input offset " + Attr(input, "offset") + " (at most 255)");
    max_offset = std::max(max_offset, static_cast<uint32_t>(offset));
    const auto semantic = FUDaeGeometryInput::FromString(semantic_name.c_str());
    if (semantic == FUDaeGeometryInput::VERTEX) {
      if (LocalId(url) != vertices_id || vertices_id.empty()) {
        return fail(label + ": VERTEX input source \"" + url + "\" is not the mesh's <vertices>");
      }
      for (const auto& [vertex_semantic, source] : vertices)
        inputs.push_back({vertex_semantic, source, static_cast<uint32_t>(offset), set});
      continue;
    }
    FCDGeometrySource* source = nullptr;
    if (const std::string_view id = LocalId(url); !id.empty()) source = mesh.FindSourceById(std::string(id));
    if (!source)
      return fail(label + ": " + semantic_name + " input source \"" + url + "\" names no source of the mesh");
    if (source->type_ == FUDaeGeometryInput::UNKNOWN) source->type_ = semantic;
    inputs.push_back({semantic, source, static_cast<uint32_t>(offset), set});
  }
  const size_t stride = inputs.empty() ? 1 : static_cast<size_t>(max_offset) + 1;

  // Raw index groups ("vertices") and the faces over them.
  std::vector<uint32_t> raw;          // all <p> values, concatenated
  std::vector<uint32_t> face_counts;  // per face entry
  std::vector<uint32_t> holes;        // entry index of each hole
  std::vector<uint32_t> strip_order;  // tristrips: vertex order after expansion
  std::string message;
  auto read_p = [&](const xmlNode* p, size_t& out_vertices, size_t expected) -> bool {
    const size_t before = raw.size();
    if (!ParseUInts(p, raw, &message, expected)) return fail(label + ": " + message);
    const size_t added = raw.size() - before;
    if (added % stride != 0) {
      return fail(label + ": a <" + std::string(Name(p)) + "> holds " + std::to_string(added)
                  + " indices, not a multiple of the " + std::to_string(stride) + " inputs per vertex");
    }
    out_vertices = added / stride;
    return true;
  };
  uint64_t count = 0;
  if (!ReadUIntAttr(element, "count", &count, &message)) return fail(label + ": " + message);

  if (kind == "triangles" || kind == "polylist" || kind == "lines") {
    size_t vertex_total = 0;
    if (const xmlNode* p = FirstChild(element, "p")) {
      const uint64_t per = kind == "triangles" ? 3 : 2;  // a guess for polylists, trusted only for room
      const uint64_t expected = count < (uint64_t{1} << 32) ? count * per * stride : 0;
      if (!read_p(p, vertex_total, static_cast<size_t>(expected))) return false;
    }
    if (kind == "polylist") {
      std::vector<uint32_t> vcount;
      if (const xmlNode* node = FirstChild(element, "vcount"))
        if (!ParseUInts(node, vcount, &message)) return fail(label + ": " + message);
      if (vcount.size() < count) {
        return fail(label + ": count " + std::to_string(count) + " but <vcount> lists "
                    + std::to_string(vcount.size()) + " faces");
      }
      vcount.resize(static_cast<size_t>(count));
      uint64_t needed = 0;
      for (uint32_t n : vcount) needed += n;
      if (needed > vertex_total) {
        return fail(label + ": <vcount> needs " + std::to_string(needed) + " vertices, <p> holds "
                    + std::to_string(vertex_total));
      }
      for (uint32_t n : vcount)
        if (n != 0) face_counts.push_back(n);  // an empty face would end a run list early
      raw.resize(static_cast<size_t>(needed) * stride);
    } else {
      const uint64_t per = kind == "triangles" ? 3 : 2;
      if (count > vertex_total / per) {
        return fail(label + ": count " + std::to_string(count) + " needs " + std::to_string(count * per)
                    + " vertices, <p> holds " + std::to_string(vertex_total));
      }
      if (kind == "triangles") face_counts.assign(static_cast<size_t>(count), 3);
      raw.resize(static_cast<size_t>(count * per) * stride);
    }
  } else if (kind == "polygons") {
    for (const xmlNode* child = FirstChild(element); child; child = NextSibling(child)) {
      if (IsElement(child, "p")) {
        size_t n = 0;
        if (!read_p(child, n, 0)) return false;
        if (n != 0) face_counts.push_back(static_cast<uint32_t>(n));
      } else if (IsElement(child, "ph")) {
        size_t n = 0;
        const xmlNode* p = FirstChild(child, "p");
        if (!p) return fail(label + ": a <ph> without <p>");
        if (!read_p(p, n, 0)) return false;
        if (n == 0) continue;
        face_counts.push_back(static_cast<uint32_t>(n));
        for (const xmlNode* h = FirstChild(child, "h"); h; h = NextSibling(h, "h")) {
          if (!read_p(h, n, 0)) return false;
          if (n == 0) continue;
          holes.push_back(static_cast<uint32_t>(face_counts.size()));
          face_counts.push_back(static_cast<uint32_t>(n));
        }
      }
    }
  } else {  // tristrips, trifans, linestrips: one <p> per strip or fan
    size_t first = 0;
    for (const xmlNode* p = FirstChild(element, "p"); p; p = NextSibling(p, "p")) {
      size_t n = 0;
      if (!read_p(p, n, 0)) return false;
      if (kind == "trifans" && n >= 3) face_counts.push_back(static_cast<uint32_t>(n));
      if (kind == "trifans" && n < 3)
        raw.resize(first * stride);  // a fan of fewer than 3 vertices is no face
      if (kind == "tristrips") {
        for (size_t k = 0; k + 2 < n; ++k) {
          const size_t a = first + k, b = first + k + 1, c = first + k + 2;
          if (k % 2 == 0)
            strip_order.insert(strip_order.end(), {uint32_t(a), uint32_t(b), uint32_t(c)});
          else
            strip_order.insert(strip_order.end(), {uint32_t(b), uint32_t(a), uint32_t(c)});
          face_counts.push_back(3);
        }
      }
      first = raw.size() / stride;
    }
  }

  // One index list per offset in use; vertices in face order (tristrips expanded into triangles).
  const size_t vertex_count = kind == "tristrips" ? strip_order.size() : raw.size() / stride;
  std::vector<int> list_of_offset(stride, -1);
  for (const PendingInput& input : inputs) {
    if (list_of_offset[input.offset] >= 0) continue;
    list_of_offset[input.offset] = static_cast<int>(polygons->index_lists_.size());
    auto list = std::make_unique<std::vector<uint32_t>>();
    if (stride == 1 && kind != "tristrips") {  // the common single-offset case: the values are the list
      *list = std::move(raw);
      polygons->index_lists_.push_back(std::move(list));
      break;
    }
    list->reserve(vertex_count);
    for (size_t v = 0; v < vertex_count; ++v) {
      const size_t group = kind == "tristrips" ? strip_order[v] : v;
      list->push_back(raw[group * stride + input.offset]);
    }
    polygons->index_lists_.push_back(std::move(list));
  }
  for (const PendingInput& input : inputs) {
    auto out = std::make_unique<FCDGeometryPolygonsInput>();
    out->semantic_ = input.semantic;
    out->source_ = input.source;
    out->offset_ = input.offset;
    out->set_ = input.set;
    out->indices_ = polygons->index_lists_[static_cast<size_t>(list_of_offset[input.offset])].get();
    const size_t value_count = input.source->GetValueCount();
    for (uint32_t index : *out->indices_) {
      if (index >= value_count) {
        return fail(label + ": index " + std::to_string(index) + " at offset " + std::to_string(input.offset)
                    + " is past source '" + input.source->GetDaeId() + "' (" + std::to_string(value_count)
                    + " values)");
      }
    }
    polygons->inputs_.push_back(std::move(out));
  }
  polygons->face_vertex_counts_ = std::move(face_counts);
  polygons->hole_faces_ = std::move(holes);
  mesh.polygons_.push_back(std::move(polygons));
  return true;
}

}  // namespace tarvi
