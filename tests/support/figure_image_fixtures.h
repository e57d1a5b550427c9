// Small editable figures put together record by record for the figure-image tests: meshes with chosen
// attributes and values, material records with chosen entries, a joint chain and a key-list clip.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/name_hash.h"
#include "platform/gl/gl_enums.h"
#include "tests/support/figure_test_resources.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/render_state_ids.h"

namespace tarvi::testing {

// Appends a mesh of default float attributes (ids in order) with the given per-vertex words (stride words
// each, in attribute order), joint slots (4 per vertex, may be empty) and triangle indices.
inline EditableMesh* AppendMesh(tarviEditableFigure& figure, const char* name, const char* material,
                                const std::vector<int>& ids, const std::vector<float>& words,
                                const std::vector<uint32_t>& joints, const std::vector<uint32_t>& triangles) {
  auto* mesh = static_cast<EditableMesh*>(std::calloc(1, sizeof(EditableMesh)));
  mesh->nameHash = NameHash(name);
  mesh->materialHash = NameHash(material);
  mesh->numAttributes = static_cast<uint32_t>(ids.size());
  mesh->attributes = static_cast<VertexAttribute*>(std::calloc(ids.size() + 1, sizeof(VertexAttribute)));
  uint32_t stride = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    mesh->attributes[i] = DefaultVertexAttribute(ids[i]);
    mesh->attributes[i].offset = static_cast<uint16_t>(stride);
    stride += mesh->attributes[i].components;
  }
  mesh->stride = stride;
  mesh->numVertices = stride == 0 ? 0 : static_cast<uint32_t>(words.size() / stride);
  mesh->vertexBytes = static_cast<uint32_t>(4 * words.size());
  mesh->vertices = static_cast<uint32_t*>(std::calloc(words.size() + 1, 4));
  std::memcpy(mesh->vertices, words.data(), 4 * words.size());
  // Indices words hold integers, not floats.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != AttributeIndices) continue;
    for (uint32_t v = 0; v < mesh->numVertices; ++v)
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t& word = mesh->vertices[v * stride + mesh->attributes[i].offset + c];
        const float value = words[v * stride + mesh->attributes[i].offset + c];
        word = value < 0 ? kJointIndexNone : static_cast<uint32_t>(value);
      }
  }
  if (!joints.empty()) {
    mesh->jointIndexBytes = static_cast<uint32_t>(4 * joints.size());
    mesh->jointIndices = static_cast<uint32_t*>(std::malloc(4 * joints.size()));
    std::memcpy(mesh->jointIndices, joints.data(), 4 * joints.size());
  }
  mesh->numTriangles = static_cast<uint32_t>(triangles.size() / 3);
  mesh->indexSize = mesh->numVertices > 0xFFFF ? 4 : 2;
  mesh->indexBytes = static_cast<uint32_t>(triangles.size() * mesh->indexSize);
  mesh->indices = std::calloc(triangles.size() + 1, mesh->indexSize);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    if (mesh->indexSize == 2)
      static_cast<uint16_t*>(mesh->indices)[i] = static_cast<uint16_t>(triangles[i]);
    else
      static_cast<uint32_t*>(mesh->indices)[i] = triangles[i];
  }
  mesh->primitiveMode = 4;
  mesh->gpuRecordIndex = -1;
  mesh->alpha = 1.0f;
  figure.meshes.push_back(mesh);
  figure.meshNames.emplace_back(name);
  return mesh;
}

struct EntrySpec {
  const char* name;  // uniform name, or null for a render state (id in words[0] position: stateId)
  int32_t type;
  uint32_t words[4];
  uint32_t stateId = 0;
};

// Appends a material record: descriptor word 7 = key, the parameters, the states, numSpare zeroed spares.
inline FigureMaterial* AppendMaterial(tarviEditableFigure& figure, const char* name, uint32_t key,
                                      const std::vector<EntrySpec>& params,
                                      const std::vector<EntrySpec>& states, uint8_t spare,
                                      uint8_t pass = kMaterialPassOpaque) {
  const std::size_t entries = params.size() + states.size() + spare;
  auto* record = static_cast<FigureMaterial*>(std::calloc(1, FigureMaterial::RecordSize(entries)));
  record->descriptor[0] = 0x11110000u + key;
  record->descriptor[7] = key;
  record->nameHash = NameHash(name);
  record->numParams = static_cast<uint8_t>(params.size());
  record->numStates = static_cast<uint8_t>(states.size());
  record->numSpare = spare;
  record->pass = pass;
  std::size_t i = 0;
  for (const EntrySpec& p : params) {
    FigureMaterialParam& e = record->Entries()[i++];
    std::memcpy(e.value.words, p.words, 16);
    e.nameHash = NameHash(p.name);
    e.type = p.type;
  }
  for (const EntrySpec& s : states) {
    FigureMaterialParam& e = record->Entries()[i++];
    std::memcpy(e.value.words, s.words, 16);
    e.nameHash = s.stateId;
    e.type = MaterialParamRenderState;
  }
  figure.materials.push_back(record);
  figure.materialNames.emplace_back(name);
  return record;
}

inline uint32_t FloatWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  return word;
}

// The tiny figure: one joint "root", a base animation of 3 frames, texture source "tex/stone", materials
// "matA" (sampler ColorSampler on texture 0, DiffuseColor, blend_enable 0, one spare) and "matB" (one float,
// no spare), one mesh "tri" of 3 vertices: Position, Texcoord0, Indices (joint 0).
inline std::unique_ptr<tarviEditableFigure> TinyFigure() {
  auto figure = NewFigure();
  Joint pose;
  pose.translation = Vec<3>(1.0f, 2.0f, 3.0f);
  figure->AddJoint(-1, pose, false, "root");
  const float bind[12] = {1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3};
  figure->SetInverseBindMatrix(0, bind);
  figure->baseAnimation = TurningClip(*figure, 3);
  TextureSource source{};
  std::strcpy(source.path, "tex/stone");
  figure->textureSources.push_back(source);
  AppendMaterial(*figure, "matA", 1,
                 {{"ColorSampler", MaterialParamSampler, {0, 0, 0, 0x0012}},
                  {"DiffuseColor", 4, {FloatWord(1.0f), FloatWord(0.5f), FloatWord(0.25f), FloatWord(1.0f)}}},
                 {{nullptr, MaterialParamRenderState, {0, 0, 0, 0}, kRenderStateBlendEnable}}, 1);
  AppendMaterial(*figure, "matB", 2, {{"SpecularPower", 1, {FloatWord(8.0f), 0, 0, 0}}}, {}, 0);
  AppendMesh(*figure, "tri", "matA", {AttributePosition, AttributeTexcoord0, AttributeIndices},
             {0, 0, 0, 0.0f, 0.0f, 0, -1, -1, -1,  //
              1, 0, 0, 1.0f, 0.0f, 0, -1, -1, -1,  //
              0, 1, 0, 0.5f, 1.0f, 0, -1, -1, -1},
             {0, kJointIndexNone, kJointIndexNone, kJointIndexNone, 0, kJointIndexNone, kJointIndexNone,
              kJointIndexNone, 0, kJointIndexNone, kJointIndexNone, kJointIndexNone},
             {0, 1, 2});
  return figure;
}

}  // namespace tarvi::testing
