// Geometry of the COLLADA document model and its reader: sources with accessors, <vertices>, and the seven
// primitive elements turned into faces with one shared index list per input offset.
#include "platform/collada/fcd_geometry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace FUDaeGeometryInput {
// Linear scan of the thirteen names with an exact, case-sensitive strcmp, so "texcoord" or
// "TEXCOORD0" give UNKNOWN; "TANGENT" and "BINORMAL" map to GEOTANGENT and GEOBINORMAL.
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
  // A null name is answered before the loop, because strcmp must not be given null.
  if (!name) return UNKNOWN;
  for (const auto& entry : kNames)
    if (std::strcmp(entry.name, name) == 0) return entry.semantic;
  return UNKNOWN;
}
}  // namespace FUDaeGeometryInput

// indices_ points at the polygon set's shared list for this input's offset; until the reader sets
// it, this gives null and GetIndexCount gives 0.
const uint32_t* FCDGeometryPolygonsInput::GetIndices() const {
  return indices_ ? indices_->data() : nullptr;
}
size_t FCDGeometryPolygonsInput::GetIndexCount() const {
  return indices_ ? indices_->size() : 0;
}

// First match in input order; inputs taken from <vertices> stand where the VERTEX input stood, so
// they are found in that position.
FCDGeometryPolygonsInput* FCDGeometryPolygons::FindInput(FUDaeGeometryInput::Semantic semantic) const {
  for (const auto& input : inputs_)
    if (input->GetSemantic() == semantic) return input.get();
  return nullptr;
}

// Linear search in document order; when two sources share an id, the earlier one always wins.
FCDGeometrySource* FCDGeometryMesh::FindSourceById(std::string_view id) const {
  for (const auto& source : sources_)
    if (source->GetDaeId() == id) return source.get();
  return nullptr;
}

// Only the <vertices> sources are searched, and a source keeps the semantic of the first input
// that named it; the first one typed POSITION is returned.
FCDGeometrySource* FCDGeometryMesh::GetPositionSource() const {
  for (FCDGeometrySource* source : vertex_sources_)
    if (source->GetType() == FUDaeGeometryInput::POSITION) return source;
  return nullptr;
}

// ---- reader ----

namespace {

// Offsets above this are refused: they would only size empty index lists.
constexpr uint32_t kMaxInputOffset = 255;

// The position of each name is its PrimitiveKind value: PrimitiveKindOf casts the index to the
// kind, and the static_assert keeps the count equal to kLineStrips + 1.
constexpr const char* kPrimitiveNames[] = {"triangles", "polylist", "polygons",  "tristrips",
                                           "trifans",   "lines",    "linestrips"};
static_assert(std::size(kPrimitiveNames) == static_cast<size_t>(PrimitiveKind::kLineStrips) + 1);

// triangles, polylist and polygons all become POLYGONS, because every face is stored as a vertex
// count whatever its size.
FCDGeometryPolygons::PrimitiveType PrimitiveTypeOf(PrimitiveKind kind) {
  switch (kind) {
    case PrimitiveKind::kTriangles:
    case PrimitiveKind::kPolylist:
    case PrimitiveKind::kPolygons:
      return FCDGeometryPolygons::POLYGONS;
    case PrimitiveKind::kTristrips:
      return FCDGeometryPolygons::TRIANGLE_STRIPS;
    case PrimitiveKind::kTrifans:
      return FCDGeometryPolygons::TRIANGLE_FANS;
    case PrimitiveKind::kLines:
      return FCDGeometryPolygons::LINES;
    case PrimitiveKind::kLineStrips:
      return FCDGeometryPolygons::LINE_STRIPS;
  }
  // Reached only for a value outside the enum.
  return FCDGeometryPolygons::POLYGONS;
}

// The index values of a primitive element's index lists (<p>, and <h> inside <ph>), concatenated, with
// the vertex count (values / inputs per vertex) of each list in document order.
struct PrimitiveIndices {
  // One parsed <p> or <h>; vertices is its index value count divided by the inputs per vertex.
  struct List {
    size_t vertices;
    bool hole;  // an <h> of a <ph>
  };
  // All lists back to back, so later stages can address any vertex group as group * stride.
  os::ScratchVector<uint32_t> values;
  std::vector<List> lists;
};

// The faces over the index groups: one vertex count per face entry, the entry index of each hole, and for
// tristrips the group order once the strips are cut into triangles.
struct PrimitiveFaces {
  // One entry per face, hole entries included; triangles get 3 each.
  os::ScratchVector<uint32_t> counts;
  // For each hole, its entry index in counts.
  std::vector<uint32_t> holes;
  // Group indices, three per triangle, into the concatenated values.
  std::vector<uint32_t> strip_order;
};

// Stage 3: the index lists. triangles, polylist and lines read their first <p> (count announces its size;
// corners, the sum of a polylist's <vcount>, when not 0); polygons every <p> and <ph> (the <h> of a <ph>
// whose <p> is empty are not read); strips and fans every <p>.
bool ReadPrimitiveIndices(pugi::xml_node element, PrimitiveKind kind, uint64_t count, uint64_t corners,
                          size_t stride, const MessageLabel& label, PrimitiveIndices& out,
                          std::string* out_error) {
  // Parses one list onto the end of values and records it; expected only reserves room. A list
  // that is not whole groups fails: with stride 3, a <p> of 7 values is refused.
  auto read_list = [&](pugi::xml_node p, size_t expected, bool hole) -> bool {
    const size_t before = out.values.size();
    std::string message;
    if (!ParseUInts(p, out.values, &message, expected)) {
      if (out_error) *out_error = label() + ": " + message;
      return false;
    }
    const size_t added = out.values.size() - before;
    if (added % stride != 0) {
      if (out_error) {
        *out_error = label() + ": a <" + std::string(Name(p)) + "> holds " + std::to_string(added)
                     + " indices, not a multiple of the " + std::to_string(stride) + " inputs per vertex";
      }
      return false;
    }
    out.lists.push_back({added / stride, hole});
    return true;
  };
  switch (kind) {
    case PrimitiveKind::kTriangles:
    case PrimitiveKind::kPolylist:
    case PrimitiveKind::kLines: {
      pugi::xml_node p = FirstChild(element, "p");
      // A missing <p> leaves no lists; BuildPrimitiveFaces then sees 0 vertices and refuses any
      // nonzero count.
      if (!p) return true;
      const uint64_t per = kind == PrimitiveKind::kTriangles ? 3 : 2;  // a guess for polylists, only for room
      // Example: 4 triangles at stride 2 reserve 4 * 3 * 2 = 24 values; a polylist with a vcount
      // sum of 10 reserves 10 * 2 = 20.
      const uint64_t announced = corners != 0 ? corners : count * per;
      // An announced size of 2^32 or more gives a hint of 0 (no reservation) instead of a product
      // that could be huge.
      const uint64_t expected = announced < (uint64_t{1} << 32) ? announced * stride : 0;
      return read_list(p, static_cast<size_t>(expected), false);
    }
    case PrimitiveKind::kPolygons:
      // Each child's kind and name are asked once; text between the elements is passed over.
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = child.name();
        // Compares the element name by character rather than with strcmp; "p" and "ph" are the
        // only names taken, all other children are skipped.
        if (name[0] == 'p' && name[1] == '\0') {
          if (!read_list(child, 0, false)) return false;
        } else if (name[0] == 'p' && name[1] == 'h' && name[2] == '\0') {
          pugi::xml_node p = FirstChild(child, "p");
          if (!p) {
            if (out_error) *out_error = label() + ": a <ph> without <p>";
            return false;
          }
          if (!read_list(p, 0, false)) return false;
          // The empty <p> stays in lists as a 0-vertex entry, which BuildPrimitiveFaces skips; its
          // holes are never read.
          if (out.lists.back().vertices == 0) continue;
          for (pugi::xml_node h = FirstChild(child, "h"); h; h = NextSibling(h, "h"))
            if (!read_list(h, 0, true)) return false;
        }
      }
      return true;
    case PrimitiveKind::kTristrips:
    case PrimitiveKind::kTrifans:
    case PrimitiveKind::kLineStrips:
      // Each <p> is one strip or fan, kept as its own list so stage 4 can tell where one ends.
      for (pugi::xml_node p = FirstChild(element, "p"); p; p = NextSibling(p, "p"))
        if (!read_list(p, 0, false)) return false;
      return true;
  }
  return true;
}

// Stage 4: the faces over the index lists, checked against count and <vcount>; index values that no face
// uses (past the announced faces, fans of fewer than 3 vertices) are dropped.
bool BuildPrimitiveFaces(PrimitiveKind kind, uint64_t count, const os::ScratchVector<uint32_t>& vcount,
                         size_t stride, const MessageLabel& label, PrimitiveIndices& indices,
                         PrimitiveFaces& out, std::string* out_error) {
  // Prefixes the element label and stores the message; always returns false so callers can return
  // it directly.
  auto failure = [&](const std::string& message) {
    if (out_error) *out_error = label() + ": " + message;
    return false;
  };
  os::ScratchVector<uint32_t>& values = indices.values;
  switch (kind) {
    case PrimitiveKind::kPolylist: {
      // Only the first <p> was read, so its vertex count is the whole supply.
      const size_t vertex_total = indices.lists.empty() ? 0 : indices.lists[0].vertices;
      // Entries of <vcount> beyond count are ignored; too few is an error.
      if (vcount.size() < count) {
        return failure("count " + std::to_string(count) + " but <vcount> lists "
                       + std::to_string(vcount.size()) + " faces");
      }
      uint64_t needed = 0;
      // Summed in 64 bits from 32-bit entries.
      for (size_t f = 0; f < count; ++f) needed += vcount[f];
      if (needed > vertex_total) {
        return failure("<vcount> needs " + std::to_string(needed) + " vertices, <p> holds "
                       + std::to_string(vertex_total));
      }
      out.counts.reserve(static_cast<size_t>(count));
      // Example: count 2, <vcount> 3 4 5, <p> of 8 vertices: needed is 7, counts become [3, 4],
      // and values are cut to 7 groups.
      for (size_t f = 0; f < count; ++f)
        if (vcount[f] != 0) out.counts.push_back(vcount[f]);  // an empty face would end a run list early
      // Drops the index groups past the announced faces.
      values.resize(static_cast<size_t>(needed) * stride);
      return true;
    }
    case PrimitiveKind::kTriangles:
    case PrimitiveKind::kLines: {
      const size_t vertex_total = indices.lists.empty() ? 0 : indices.lists[0].vertices;
      const uint64_t per = kind == PrimitiveKind::kTriangles ? 3 : 2;
      // Dividing the supply avoids overflowing count * per. Example: 2 triangles with 7 vertices
      // pass (7 / 3 = 2) and the seventh vertex is dropped.
      if (count > vertex_total / per) {
        return failure("count " + std::to_string(count) + " needs " + std::to_string(count * per)
                       + " vertices, <p> holds " + std::to_string(vertex_total));
      }
      // Lines get no counts: they have no faces.
      if (kind == PrimitiveKind::kTriangles) out.counts.assign(static_cast<size_t>(count), 3);
      values.resize(static_cast<size_t>(count * per) * stride);
      return true;
    }
    case PrimitiveKind::kPolygons:
      for (const PrimitiveIndices::List& list : indices.lists) {
        // Lists with no vertices add no entry, so an empty <p> makes no face and shifts no hole
        // index.
        if (list.vertices == 0) continue;
        // The hole's index is the next entry's position. Example: <p> of 4, then <ph> with <p> of
        // 3 and one <h> of 4 give counts [4, 3, 4] and holes [2].
        if (list.hole) out.holes.push_back(static_cast<uint32_t>(out.counts.size()));
        out.counts.push_back(static_cast<uint32_t>(list.vertices));
      }
      return true;
    // values are left whole; strip_order picks groups. first is the group where the current strip
    // begins in the concatenated values.
    case PrimitiveKind::kTristrips: {
      size_t first = 0;
      for (const PrimitiveIndices::List& list : indices.lists) {
        // A strip of n vertices yields n - 2 triangles; strips of fewer than 3 give none.
        for (size_t k = 0; k + 2 < list.vertices; ++k) {
          const size_t a = first + k, b = first + k + 1, c = first + k + 2;
          // Every odd triangle swaps its first two corners to keep one winding: a 5-vertex strip
          // gives (0,1,2), (2,1,3), (2,3,4).
          if (k % 2 == 0)
            out.strip_order.insert(out.strip_order.end(), {uint32_t(a), uint32_t(b), uint32_t(c)});
          else
            out.strip_order.insert(out.strip_order.end(), {uint32_t(b), uint32_t(a), uint32_t(c)});
          out.counts.push_back(3);
        }
        first += list.vertices;
      }
      return true;
    }
    // Compacts values in place, keeping only fans of 3 or more vertices; kept never passes read,
    // so the forward copy only moves data toward the front.
    case PrimitiveKind::kTrifans: {
      size_t kept = 0, read = 0;  // in values
      for (const PrimitiveIndices::List& list : indices.lists) {
        const size_t size = list.vertices * stride;
        if (list.vertices >= 3) {  // a fan of fewer than 3 vertices is no face
          out.counts.push_back(static_cast<uint32_t>(list.vertices));
          // Example at stride 1: fans of 2 and 4 vertices keep only the second, moved to the
          // front, and values shrink to 4.
          std::copy(values.begin() + static_cast<std::ptrdiff_t>(read),
                    values.begin() + static_cast<std::ptrdiff_t>(read + size),
                    values.begin() + static_cast<std::ptrdiff_t>(kept));
          kept += size;
        }
        read += size;
      }
      values.resize(kept);
      return true;
    }
    // Line strips keep every value and add no faces.
    case PrimitiveKind::kLineStrips:
      return true;
  }
  return true;
}

}  // namespace

// Leaves out untouched and returns false for any name not in the table.
bool PrimitiveKindOf(std::string_view name, PrimitiveKind* out) {
  for (size_t i = 0; i < std::size(kPrimitiveNames); ++i) {
    if (name == kPrimitiveNames[i]) {
      *out = static_cast<PrimitiveKind>(i);
      return true;
    }
  }
  return false;
}

bool ColladaReader::readGeometry(pugi::xml_node element) {
  // The geometry joins the library before its content is read, so it stays there even when the
  // mesh fails.
  FCDGeometry* geometry = doc.geometries_.AddEntity();
  readEntityCommon(element, *geometry);
  pugi::xml_node mesh = FirstChild(element, "mesh");
  // Such a geometry has no mesh: IsMesh() is false.
  if (!mesh) return true;  // splines and convex meshes are not read
  return readMesh(mesh, *geometry);
}

bool ColladaReader::readMesh(pugi::xml_node element, FCDGeometry& geometry) {
  // The mesh and its lists live in the document's memory.
  geometry.mesh_ = MakeInMemory<FCDGeometryMesh>(doc.memory_, &doc.memory_);
  FCDGeometryMesh& mesh = *geometry.mesh_;
  mesh.sources_.reserve(4);  // positions, normals, texture coordinates and colours take one block
  auto label = [&] { return "geometry '" + geometry.GetDaeId() + "'"; };

  for (pugi::xml_node source = FirstChild(element, "source"); source;
       source = NextSibling(source, "source")) {
    FCDOwned<FCDGeometrySource> out = MakeInMemory<FCDGeometrySource>(doc.memory_);
    out->dae_id_ = Attr(source, "id");
    out->name_ = Attr(source, "name");
    auto source_label = [&] { return label() + ": source '" + out->dae_id_ + "'"; };
    os::ScratchVector<float> values;
    if (pugi::xml_node array = FirstChild(source, "float_array")) {
      std::string message;
      uint64_t count = 0;
      // A bad count text fails the whole mesh read, naming the source.
      if (!ReadUIntAttr(array, "count", &count, &message)) return fail(source_label() + ": " + message);
      if (!ParseFloats(array, values, &message, static_cast<size_t>(count)))
        return fail(source_label() + ": " + message);
      // With a count attribute, extra floats are cut off and too few is an error; without one,
      // every parsed value is kept.
      if (HasAttr(array, "count")) {
        if (count > values.size()) {
          return fail(source_label() + ": <float_array count=\"" + std::to_string(count) + "\"> holds "
                      + std::to_string(values.size()) + " values");
        }
        values.resize(static_cast<size_t>(count));
      }
    }
    // Without an accessor, each float is one element.
    uint32_t stride = 1;
    pugi::xml_node accessor = FirstChild(FirstChild(source, "technique_common"), "accessor");
    if (accessor) {
      uint64_t count = 0, offset = 0, accessor_stride = 1;
      std::string message;
      if (!ReadUIntAttr(accessor, "count", &count, &message)
          || !ReadUIntAttr(accessor, "offset", &offset, &message)
          || !ReadUIntAttr(accessor, "stride", &accessor_stride, &message))
        return fail(source_label() + ": " + message);
      // Keeping the stride in 1..1024 makes the division below safe and lets it fit the uint32_t
      // stride.
      if (accessor_stride == 0 || accessor_stride > 1024) {
        return fail(source_label() + ": accessor stride " + Attr(accessor, "stride")
                    + " (expected 1 to 1024)");
      }
      // 64-bit, by subtraction: offset + count * stride must fit the array.
      if (offset > values.size() || count > (values.size() - offset) / accessor_stride) {
        return fail(source_label() + ": accessor of " + std::to_string(count) + " x "
                    + std::to_string(accessor_stride) + " values from " + std::to_string(offset)
                    + " overruns its " + std::to_string(values.size()) + "-value array");
      }
      stride = static_cast<uint32_t>(accessor_stride);
      // Narrows the data to the accessor's window: offset 2, count 2, stride 3 keep values 2
      // through 7.
      if (offset != 0 || count * accessor_stride != values.size()) {
        values = os::ScratchVector<float>(
            values.begin() + static_cast<std::ptrdiff_t>(offset),
            values.begin() + static_cast<std::ptrdiff_t>(offset + count * accessor_stride));
      }
    }
    out->data_ = std::move(values);
    out->stride_ = stride;
    mesh.sources_.push_back(std::move(out));
  }

  // An empty local id resolves to no source instead of searching.
  auto resolve = [&](std::string_view url) -> FCDGeometrySource* {
    const std::string_view id = LocalId(url);
    return id.empty() ? nullptr : mesh.FindSourceById(id);
  };

  std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>> vertices;
  // Valid while the XML tree is; it is compared against VERTEX input urls below.
  std::string_view vertices_id;  // into the tree
  if (pugi::xml_node element_vertices = FirstChild(element, "vertices")) {
    vertices_id = element_vertices.attribute("id").value();
    for (pugi::xml_node input = FirstChild(element_vertices, "input"); input;
         input = NextSibling(input, "input")) {
      const std::string_view url = input.attribute("source").value();
      FCDGeometrySource* source = resolve(url);
      if (!source) {
        return fail(label() + ": <vertices> input source \"" + std::string(url)
                    + "\" names no source of the mesh");
      }
      const auto semantic = FUDaeGeometryInput::FromString(input.attribute("semantic").value());
      // Only an untyped source takes the semantic, so the first input that names a source fixes
      // its type.
      if (source->type_ == FUDaeGeometryInput::UNKNOWN) source->type_ = semantic;
      vertices.emplace_back(semantic, source);
      mesh.vertex_sources_.push_back(source);
    }
  }

  // Children other than the seven primitive names are skipped; the first failing primitive ends
  // the read, leaving earlier polygon sets in the mesh.
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    PrimitiveKind kind;
    if (PrimitiveKindOf(Name(child), &kind)
        && !readPolygons(child, kind, mesh, geometry, vertices, vertices_id))
      return false;
  }
  return true;
}

// Stage 1 of a primitive element: its inputs.
bool ColladaReader::readPrimitiveInputs(
    pugi::xml_node element, const FCDGeometryMesh& mesh,
    const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
    std::string_view vertices_id, const MessageLabel& label, std::vector<PrimitiveInput>& inputs,
    size_t& stride) {
  auto failure = [&](const std::string& message) { return fail(label() + ": " + message); };
  // Bounded by kMaxInputOffset, so stride never passes 256 and fits list_of_offset in
  // readPolygons.
  uint32_t max_offset = 0;
  for (pugi::xml_node input = FirstChild(element, "input"); input; input = NextSibling(input, "input")) {
    const char* const semantic_name = input.attribute("semantic").value();
    const std::string_view url = input.attribute("source").value();
    uint64_t offset = 0;
    int32_t set = -1;
    std::string message;
    if (!ReadUIntAttr(input, "offset", &offset, &message) || !ReadIntAttr(input, "set", &set, &message))
      return failure(message);
    if (offset > kMaxInputOffset) return failure("input offset " + Attr(input, "offset") + " (at most 255)");
    max_offset = std::max(max_offset, static_cast<uint32_t>(offset));
    const auto semantic = FUDaeGeometryInput::FromString(semantic_name);
    // A VERTEX input expands into every <vertices> input, all at its offset and set: POSITION and
    // NORMAL in <vertices> give two inputs at offset 0.
    if (semantic == FUDaeGeometryInput::VERTEX) {
      // A mesh without <vertices>, or whose <vertices> has no id, refuses every VERTEX input.
      if (LocalId(url) != vertices_id || vertices_id.empty())
        return failure("VERTEX input source \"" + std::string(url) + "\" is not the mesh's <vertices>");
      for (const auto& [vertex_semantic, source] : vertices)
        inputs.push_back({vertex_semantic, source, static_cast<uint32_t>(offset), set});
      continue;
    }
    FCDGeometrySource* source = nullptr;
    if (const std::string_view id = LocalId(url); !id.empty()) source = mesh.FindSourceById(id);
    if (!source) {
      return failure(std::string(semantic_name) + " input source \"" + std::string(url)
                     + "\" names no source of the mesh");
    }
    if (source->type_ == FUDaeGeometryInput::UNKNOWN) source->type_ = semantic;
    inputs.push_back({semantic, source, static_cast<uint32_t>(offset), set});
  }
  // The stride is the highest offset plus one, so unused offsets still count: offsets 0 and 2 give
  // stride 3 with slot 1 never read.
  stride = inputs.empty() ? 1 : static_cast<size_t>(max_offset) + 1;
  return true;
}

bool ColladaReader::readPolygons(
    pugi::xml_node element, PrimitiveKind kind, FCDGeometryMesh& mesh, const FCDGeometry& geometry,
    const std::vector<std::pair<FUDaeGeometryInput::Semantic, FCDGeometrySource*>>& vertices,
    std::string_view vertices_id) {
  const MessageLabel label = [&] {
    return "geometry '" + geometry.GetDaeId() + "': <" + std::string(Name(element)) + ">";
  };
  // Built apart from the mesh; it is appended only at the end, so a failure drops it.
  FCDOwned<FCDGeometryPolygons> polygons = MakeInMemory<FCDGeometryPolygons>(doc.memory_, &doc.memory_);
  polygons->parent_ = &mesh;
  polygons->material_semantic_ = Attr(element, "material");
  polygons->primitive_type_ = PrimitiveTypeOf(kind);

  std::string message;
  // The reader's shared vector is reused across primitive elements and cleared for each one.
  std::vector<PrimitiveInput>& inputs = primitive_inputs;
  inputs.clear();
  size_t stride = 1;
  if (!readPrimitiveInputs(element, mesh, vertices, vertices_id, label, inputs, stride)) return false;

  // Stage 2, counts: the count attribute, and a polylist's <vcount>.
  uint64_t count = 0;
  if (!ReadUIntAttr(element, "count", &count, &message)) return fail(label() + ": " + message);
  // A polylist's <vcount> is read before its <p>, so that their sum sizes the index list once; a fault in
  // <p> is still told before one in <vcount>.
  os::ScratchVector<uint32_t> vcount;
  std::string vcount_message;
  bool vcount_ok = true;
  uint64_t corners = 0;
  if (kind == PrimitiveKind::kPolylist)
    if (pugi::xml_node node = FirstChild(element, "vcount")) {
      // A <vcount> parse fault is only recorded here; corners are summed only from a full parse.
      vcount_ok = ParseUInts(node, vcount, &vcount_message);
      if (vcount_ok)
        for (const uint32_t n : vcount) corners += n;
    }
  PrimitiveIndices indices;
  if (!ReadPrimitiveIndices(element, kind, count, corners, stride, label, indices, &message))
    return fail(message);
  // Reported only after <p> has been read without a fault.
  if (!vcount_ok) return fail(label() + ": " + vcount_message);

  PrimitiveFaces faces;
  if (!BuildPrimitiveFaces(kind, count, vcount, stride, label, indices, faces, &message))
    return fail(message);

  // Stage 5: one index list per offset in use; vertices in face order (tristrips expanded into triangles).
  os::ScratchVector<uint32_t>& raw = indices.values;
  const bool strips = kind == PrimitiveKind::kTristrips;
  // Strips expand to three groups per triangle; other kinds keep one entry per index group.
  const size_t vertex_count = strips ? faces.strip_order.size() : raw.size() / stride;
  std::array<int, kMaxInputOffset + 1> list_of_offset;  // stride is at most kMaxInputOffset + 1
  // Only the first stride entries are reset; offsets are always below stride, so the rest are
  // never read.
  std::fill_n(list_of_offset.begin(), stride, -1);
  for (const PrimitiveInput& input : inputs) {
    // Inputs that share an offset share the list built for the first of them.
    if (list_of_offset[input.offset] >= 0) continue;
    list_of_offset[input.offset] = static_cast<int>(polygons->index_lists_.size());
    FCDOwned<os::ScratchVector<uint32_t>> list = MakeInMemory<os::ScratchVector<uint32_t>>(doc.memory_);
    // At stride 1 every input has offset 0, so this one list serves them all and the loop can
    // stop.
    if (stride == 1 && !strips) {  // the common single-offset case: the values are the list
      *list = std::move(raw);
      polygons->index_lists_.push_back(std::move(list));
      break;
    }
    list->resize(vertex_count);
    uint32_t* to = list->data();
    const uint32_t* from = raw.data();
    const size_t offset = input.offset;
    if (strips) {
      // Example at stride 2, offset 1: triangle corner v takes the value at group strip_order[v] *
      // 2 + 1.
      for (size_t v = 0; v < vertex_count; ++v) to[v] = from[faces.strip_order[v] * stride + offset];
    } else {
      for (size_t v = 0; v < vertex_count; ++v) to[v] = from[v * stride + offset];
    }
    polygons->index_lists_.push_back(std::move(list));
  }
  polygons->inputs_.reserve(inputs.size());
  for (const PrimitiveInput& input : inputs) {
    FCDOwned<FCDGeometryPolygonsInput> out = MakeInMemory<FCDGeometryPolygonsInput>(doc.memory_);
    out->semantic_ = input.semantic;
    out->source_ = input.source;
    out->offset_ = input.offset;
    out->set_ = input.set;
    out->indices_ = polygons->index_lists_[static_cast<size_t>(list_of_offset[input.offset])].get();
    // Each index is checked against whole elements of its own source; a failure drops the whole
    // polygon set.
    const size_t value_count = input.source->GetValueCount();
    for (uint32_t index : *out->indices_) {
      if (index >= value_count) {
        return fail(label() + ": index " + std::to_string(index) + " at offset "
                    + std::to_string(input.offset) + " is past source '" + input.source->GetDaeId() + "' ("
                    + std::to_string(value_count) + " values)");
      }
    }
    polygons->inputs_.push_back(std::move(out));
  }
  // The counts and holes are moved in last, once every index has passed its range check.
  polygons->face_vertex_counts_ = std::move(faces.counts);
  polygons->hole_faces_ = std::move(faces.holes);
  mesh.polygons_.push_back(std::move(polygons));
  return true;
}

}  // namespace tarvi
