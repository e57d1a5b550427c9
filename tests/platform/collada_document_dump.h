// A text dump of a loaded COLLADA document for comparing two loads: the asset, every library entity with
// its id, name and <extra> tree (names, attributes, text), geometry sources and primitive indices (as
// digests), and the visual scenes' nodes with their world matrices.
#pragma once

#include <cstdio>
#include <string>

#include "platform/collada/fcollada.h"
#include "tests/support/figure_digest.h"

namespace tarvi::testing {

// Writes one <extra> node per line, indented two spaces per depth level, so a technique at depth 2
// starts with four spaces. Attributes follow in the order GetAttributes yields them, and the
// content goes in brackets so empty content still shows. Children then follow recursively, one
// level deeper.
inline void DumpExtraNode(const FCDENode& node, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "<" + node.GetName();
  for (const auto& [name, value] : node.GetAttributes()) out += " " + name + "=\"" + value + "\"";
  out += "> [" + std::string(node.GetContent()) + "]\n";
  for (size_t i = 0; i < node.GetChildNodeCount(); ++i) DumpExtraNode(*node.GetChildNode(i), depth + 1, out);
}

// The type is printed as its number, with id and name in brackets, so two loads compare equal only
// if all three match. Every extra type follows, with each technique's profile and node tree.
inline void DumpEntity(const FCDEntity& entity, std::string& out) {
  out +=
      std::to_string(entity.GetType()) + " id=[" + entity.GetDaeId() + "] name=[" + entity.GetName() + "]\n";
  const FCDExtra* extra = entity.GetExtra();
  for (size_t t = 0; t < extra->GetTypeCount(); ++t) {
    const FCDEType* type = extra->GetType(t);
    out += " extra type=[" + type->GetName() + "]\n";
    for (size_t k = 0; k < type->GetTechniqueCount(); ++k) {
      out += "  profile=[" + type->GetTechnique(k)->GetProfile() + "]\n";
      DumpExtraNode(*type->GetTechnique(k), 2, out);
    }
  }
}

// Prints the title and entity count, then each entity in library order, so any reordering between
// two loads shows as a difference.
template <class T>
void DumpLibrary(const char* title, FCDLibrary<T>* library, std::string& out) {
  out += std::string(title) + " " + std::to_string(library->GetEntityCount()) + "\n";
  for (size_t i = 0; i < library->GetEntityCount(); ++i) DumpEntity(*library->GetEntity(i), out);
}

inline std::string DocumentDump(FCDocument& doc) {
  std::string out;
  char line[128];
  const FCDAsset& asset = *doc.GetAsset();
  // %a prints each float in exact hexadecimal form, so any difference in the unit factor, up axis
  // or frame rate, even in the last bit, changes the dump. The two Has flags print as integers.
  std::snprintf(line, sizeof line, "asset units %d %a [%s] up %d %a %a %a frame rate %a\n", asset.HasUnits(),
                static_cast<double>(asset.GetUnitConversionFactor()), asset.GetUnitName().c_str(),
                asset.HasUpAxis(), static_cast<double>(asset.GetUpAxis().x),
                static_cast<double>(asset.GetUpAxis().y), static_cast<double>(asset.GetUpAxis().z),
                static_cast<double>(doc.GetFrameRate()));
  out += line;
  DumpLibrary("animations", doc.GetAnimationLibrary(), out);
  DumpLibrary("cameras", doc.GetCameraLibrary(), out);
  DumpLibrary("controllers", doc.GetControllerLibrary(), out);
  DumpLibrary("effects", doc.GetEffectLibrary(), out);
  DumpLibrary("images", doc.GetImageLibrary(), out);
  DumpLibrary("lights", doc.GetLightLibrary(), out);
  DumpLibrary("materials", doc.GetMaterialLibrary(), out);
  DumpLibrary("nodes", doc.GetNodeLibrary(), out);
  DumpLibrary("geometries", doc.GetGeometryLibrary(), out);
  // Geometries without a mesh are skipped. For meshes, each source and primitive is reduced to a
  // digest, which keeps the dump short while a change in values or indices still alters it.
  for (size_t g = 0; g < doc.GetGeometryLibrary()->GetEntityCount(); ++g) {
    const FCDGeometryMesh* mesh = doc.GetGeometryLibrary()->GetEntity(g)->GetMesh();
    if (!mesh) continue;
    for (size_t s = 0; s < mesh->GetSourceCount(); ++s) {
      const FCDGeometrySource& source = *mesh->GetSource(s);
      Digest values;
      values.bytes(source.GetData(), source.GetDataCount() * sizeof(float));
      std::snprintf(line, sizeof line, " stride %u count %zu values %016llx\n", source.GetStride(),
                    source.GetDataCount(), static_cast<unsigned long long>(values.result()));
      out += " source [" + source.GetDaeId() + "]" + line;
    }
    for (size_t p = 0; p < mesh->GetPolygonsCount(); ++p) {
      const FCDGeometryPolygons& polygons = *mesh->GetPolygons(p);
      Digest indices;
      // The digest takes the face vertex counts first, then each input in order with its semantic,
      // set, offset and indices. Changing any of these, or the order of the inputs, feeds
      // different data into the hash.
      indices.bytes(polygons.GetFaceVertexCounts(), polygons.GetFaceVertexCountCount() * sizeof(uint32_t));
      for (size_t i = 0; i < polygons.GetInputCount(); ++i) {
        const FCDGeometryPolygonsInput& input = *polygons.GetInput(i);
        indices.value(input.GetSemantic());
        indices.value(input.GetSet());
        indices.value(input.GetOffset());
        indices.bytes(input.GetIndices(), input.GetIndexCount() * sizeof(uint32_t));
      }
      std::snprintf(line, sizeof line, " primitives %d inputs %zu faces %zu indices %016llx\n",
                    static_cast<int>(polygons.GetPrimitiveType()), polygons.GetInputCount(),
                    polygons.GetFaceCount(), static_cast<unsigned long long>(indices.result()));
      // The material semantic goes on its own line after the counts.
      out += line + polygons.GetMaterialSemantic() + "\n";
    }
  }
  DumpLibrary("visual scenes", doc.GetVisualSceneLibrary(), out);
  // The iterator visits the nodes of each visual scene in turn. For each node it dumps the entity
  // data, then the child, instance and transform counts, then the 16 world-matrix entries in %a
  // form.
  for (size_t s = 0; s < doc.GetVisualSceneLibrary()->GetEntityCount(); ++s)
    for (FCDSceneNodeIterator it(doc.GetVisualSceneLibrary()->GetEntity(s)); !it.IsDone(); it.Next()) {
      const FCDSceneNode* node = it.GetNode();
      DumpEntity(*node, out);
      std::snprintf(line, sizeof line, " children %zu instances %zu transforms %zu world",
                    node->GetChildrenCount(), node->GetInstanceCount(), node->GetTransformCount());
      out += line;
      const FMMatrix44 world = node->CalculateWorldTransform();
      for (int i = 0; i < 16; ++i) {
        std::snprintf(line, sizeof line, " %a", static_cast<double>(world.data()[i]));
        out += line;
      }
      out += "\n";
    }
  return out;
}

}  // namespace tarvi::testing
