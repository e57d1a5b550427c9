// The editable figure's skin palette: palette joints, bone influences, contiguity and the Indices words
// rewritten as palette positions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_test_resources.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

constexpr uint32_t kNone = kJointIndexNone;

struct VertexSkin {
  uint32_t joints[4];
  float weights[4];
};

// A mesh appended to figure as the loaders append them: Indices (4 ints) at word 0 and, when with_weights,
// Weights (4 floats) at word 4. The figure owns and frees it.
EditableMesh* AppendMesh(tarviEditableFigure& figure, const std::vector<VertexSkin>& vertices,
                         bool with_weights, bool with_indices = true) {
  auto* mesh = static_cast<EditableMesh*>(std::calloc(1, sizeof(EditableMesh)));
  mesh->gpuRecordIndex = -1;
  mesh->alpha = 1.0f;
  mesh->materialHash = 0x1234;
  std::vector<VertexAttribute> attributes;
  if (with_indices) attributes.push_back(DefaultVertexAttribute(AttributeIndices));
  if (with_weights) {
    attributes.push_back(DefaultVertexAttribute(AttributeWeights));
    attributes.back().offset = with_indices ? 4 : 0;
  }
  mesh->numAttributes = static_cast<uint32_t>(attributes.size());
  mesh->attributes =
      static_cast<VertexAttribute*>(std::malloc(sizeof(VertexAttribute) * (attributes.size() + 1)));
  if (!attributes.empty()) {
    std::memcpy(mesh->attributes, attributes.data(), sizeof(VertexAttribute) * attributes.size());
  }
  mesh->stride = 4 * mesh->numAttributes;
  mesh->numVertices = static_cast<uint32_t>(vertices.size());
  mesh->vertexBytes = mesh->stride * 4 * mesh->numVertices;
  mesh->vertices = static_cast<uint32_t*>(std::calloc(1, mesh->vertexBytes + 4));
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    uint32_t* words = mesh->vertices + v * mesh->stride;
    if (with_indices) std::memcpy(words, vertices[v].joints, 16);
    if (with_weights) std::memcpy(words + (with_indices ? 4 : 0), vertices[v].weights, 16);
  }
  figure.meshes.push_back(mesh);
  figure.meshNames.push_back("mesh");
  return mesh;
}

// A material record named 0x1234 with flags.
void AppendMaterial(tarviEditableFigure& figure, uint8_t flags) {
  auto* material = static_cast<FigureMaterial*>(std::calloc(1, FigureMaterial::RecordSize(0)));
  material->nameHash = 0x1234;
  material->flags = flags;
  figure.materials.push_back(material);
  figure.materialNames.push_back("m");
}

std::vector<uint32_t> Palette(const EditableMesh& mesh) {
  if (mesh.palette == nullptr) return {};
  return std::vector<uint32_t>(mesh.palette, mesh.palette + mesh.numPaletteJoints);
}

std::vector<uint32_t> IndexWords(const EditableMesh& mesh, uint32_t vertex) {
  const uint32_t* words = mesh.vertices + std::size_t{vertex} * mesh.stride;
  return std::vector<uint32_t>(words, words + 4);
}

struct PaletteCase {
  const char* name;
  std::vector<VertexSkin> vertices;
  bool withWeights;
  std::vector<uint32_t> palette;
  uint32_t influences;
  uint8_t contiguous;
  std::vector<std::vector<uint32_t>> words;  // Indices words per vertex after the rewrite
};

TEST(EditableFigurePalette, PaletteInfluencesAndPositions) {
  const std::vector<PaletteCase> cases = {
      {"zero weights leave joints out",
       {{{5, 9, 5, kNone}, {0.5f, 0.5f, 0, 0}}},
       true,
       {5, 9},
       2,
       0,
       {{0, 1, 0, kNone}}},
      {"most positive weights of a vertex",
       {{{3, 4, 5, kNone}, {0.2f, 0.3f, 0.5f, 0}}, {{4, 2, 6, 7}, {1, 0, 0, 0}}},
       true,
       {3, 4, 5},
       3,
       1,
       {{0, 1, 2, kNone}, {1, 0, 0, 0}}},
      {"without weights the first joint",
       {{{7, 2, 1, 0}, {}}, {{8, 7, 7, 7}, {}}},
       false,
       {7, 8},
       1,
       1,
       {{0, 0, 0, 0}, {1, 0, 0, 0}}},
      {"all weights zero", {{{2, 3, kNone, kNone}, {0, 0, 0, 0}}}, true, {}, 0, 1, {{0, 0, kNone, kNone}}},
      // Joints past the skeleton (which keep the mesh from being drawn) still find their positions.
      {"joints past the skeleton",
       {{{40000, 1, kNone, kNone}, {0.5f, 0.5f, 0, 0}}, {{0x7FFFFFFF, 1, 0, 0}, {0.5f, 0.5f, 0, 0}}},
       true,
       {1, 40000, 0x7FFFFFFF},
       2,
       0,
       {{1, 0, kNone, kNone}, {2, 0, 0, 0}}},
  };
  for (const PaletteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = testing::NewFigure();  // no skeleton: every joint lies past it
    EditableMesh* mesh = AppendMesh(*figure, c.vertices, c.withWeights);
    mesh->boneInfluences = 99;
    figure->PrepareSkinPalette(mesh);
    EXPECT_EQ(Palette(*mesh), c.palette);
    EXPECT_EQ(mesh->boneInfluences, c.influences);
    EXPECT_EQ(mesh->paletteContiguous, c.contiguous);
    for (uint32_t v = 0; v < c.words.size(); ++v) EXPECT_EQ(IndexWords(*mesh, v), c.words[v]) << v;
    // The weights are left as they are.
    if (c.withWeights) {
      float first;
      std::memcpy(&first, mesh->vertices + 4, 4);
      EXPECT_EQ(first, c.vertices[0].weights[0]);
    }
  }
}

// The joint-index block, when the mesh has one, is the source; the interleaved words only receive
// positions, so preparing again gives the same words.
TEST(EditableFigurePalette, JointBlockIsTheSource) {
  auto figure = testing::NewFigure();
  EditableMesh* mesh = AppendMesh(*figure, {{{0, 0, 0, 0}, {0.25f, 0.75f, 0, 0}}}, true);
  mesh->jointIndices = static_cast<uint32_t*>(std::malloc(16));
  mesh->jointIndexBytes = 16;
  const uint32_t joints[4] = {12, 30, kNone, kNone};
  std::memcpy(mesh->jointIndices, joints, 16);
  for (int round = 0; round < 2; ++round) {
    figure->PrepareSkinPalette(mesh);
    EXPECT_EQ(Palette(*mesh), (std::vector<uint32_t>{12, 30}));
    EXPECT_EQ(IndexWords(*mesh, 0), (std::vector<uint32_t>{0, 1, kNone, kNone}));
  }
}

struct NoIndicesCase {
  const char* name;
  bool skinnedMaterial;
  bool withWeights;
  std::vector<uint32_t> palette;
};

TEST(EditableFigurePalette, MeshWithoutIndices) {
  const std::vector<NoIndicesCase> cases = {
      {"skinned material, no weights", true, false, {0}},
      {"skinned material with weights", true, true, {}},
      {"material not skinned", false, false, {}},
  };
  for (const NoIndicesCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = testing::NewFigure();
    AppendMaterial(*figure, c.skinnedMaterial ? kMaterialFlagSkinning : 0);
    EditableMesh* mesh = AppendMesh(*figure, {{{}, {1, 0, 0, 0}}}, c.withWeights, false);
    figure->PrepareSkinPalette(mesh);
    EXPECT_EQ(Palette(*mesh), c.palette);
    EXPECT_EQ(mesh->boneInfluences, 0u);
    EXPECT_EQ(mesh->paletteContiguous, 1);
  }
}

// An Indices attribute with fewer components than four: only its own words are written, the next
// attribute's stay.
TEST(EditableFigurePalette, NarrowIndicesWriteOnlyTheirWords) {
  auto figure = testing::NewFigure();
  EditableMesh* mesh = AppendMesh(*figure, {{{6, 2, 0, 0}, {1, 0, 0, 0}}}, true);
  mesh->attributes[0].components = 1;
  mesh->attributes[1].offset = 1;
  mesh->stride = 5;
  const float weights[4] = {1, 0, 0, 0};
  std::memcpy(mesh->vertices + 1, weights, 16);
  figure->PrepareSkinPalette(mesh);
  EXPECT_EQ(Palette(*mesh), (std::vector<uint32_t>{6}));
  EXPECT_EQ(mesh->vertices[0], 0u);
  float first;
  std::memcpy(&first, mesh->vertices + 1, 4);
  EXPECT_EQ(first, 1.0f);
}

}  // namespace
}  // namespace tarvi
