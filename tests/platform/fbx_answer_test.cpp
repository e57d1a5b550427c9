// The answer form of an FBX read: a worked answer byte by byte, round trips of every FBX file of
// assimp-testmodels and every fixture, every truncation, and a table of damaged answers, each refused with
// its reason.
#include "platform/fbx/fbx_answer.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/byte_io.h"
#include "tests/support/requirements.h"
#include "tests/support/stored_fixture.h"

namespace tarvi::fbx {
namespace {

// Searched recursively by AllFiles when the folder exists; EveryFileRoundTrips skips or fails
// through TRV_SKIP_OR_FAIL when it does not.
const std::string kModels = "/usr/share/assimp/models/FBX/";
// Only the top level of this folder is listed, and files whose names begin with "crash_" are left
// out of the round trips.
const std::string kFixtures = std::string(TRV_FIXTURES_DIR) + "/fbx/";

// A small answer written field by field: a root and one mesh node "tri" holding a skinned triangle with
// normals by polygon vertex and a UV set through an index array, one material. Each knob names a field a
// case of the error table changes.
struct Knobs {
  // The damage table changes this by one, to 0x41424655, and expects "no answer magic".
  uint32_t magic = 0x41424654;
  uint8_t version = 1;
  uint8_t initialized = 1;
  // Count of history texts; SmallAnswer writes exactly one, so any other value misreads what
  // follows.
  uint32_t history_count = 1;
  // Flags are bytes that must be 0 or 1: a select of 2 is refused as "stack select is 2".
  uint8_t select = 1;
  // The scene byte must agree with initialized: clearing initialized alone is refused as "present
  // exactly when initialized".
  uint8_t scene = 1;
  uint32_t material_count = 1;
  uint32_t node_count = 2;
  // Node index of tri's parent; the root is node 0, and a parent at or after its own child (1) is
  // refused.
  uint32_t tri_parent = 0;
  // The type byte that the worked test reads back as AttributeType::Mesh; 2 is refused.
  uint8_t tri_type = 4;
  // Index into the answer's mesh list; -1 (no mesh on a mesh node) and 1 (past the one mesh) are
  // both refused.
  int32_t tri_mesh = 0;
  uint32_t tri_material = 0;
  // Read back by GetInheritType; 3 is refused.
  uint8_t inherit = 1;
  uint32_t mesh_count = 1;
  // Index of the node that holds the mesh; it must be the node whose mesh index points back at
  // this mesh, so 0 (the root) is refused.
  uint32_t mesh_node = 1;
  // One polygon of three corners; its size must be at least 3, and the sizes must sum to the
  // corner count.
  std::vector<int32_t> sizes = {3};
  std::vector<int32_t> corners = {0, 1, 2};
  uint8_t point_width = 4;
  // Four values per control point, so 12 values make the three points that corners 0 to 2 address;
  // 11 is not a whole number of points.
  uint32_t point_values = 12;
  uint8_t material_mapping = 4;
  std::vector<int32_t> material_index = {0};
  // Mapping 2 reads back as ByPolygonVertex, which needs one normal per corner: 9 values of 3
  // components for 3 corners.
  uint8_t normal_mapping = 2;
  uint8_t normal_components = 3;
  uint32_t normal_values = 9;
  // Indices into the two UVs written below, one per corner; each must lie in 0..1.
  std::vector<int32_t> uv_index = {0, 1, 1};
  uint32_t uv_sets = 1;
  // Node index of the cluster's link: 1 is tri, 2 is past the two nodes.
  uint32_t cluster_link = 1;
  std::vector<int32_t> cluster_points = {0, 1, 2};
  uint32_t cluster_weights = 3;
  // Zero bytes appended after the answer; any one of them is refused.
  size_t trailing = 0;
};

// Length-prefixed text: a 32-bit byte count and the bytes, with no terminator; an empty text is 4
// bytes.
void Text(ByteWriter& out, const std::string& text) {
  out.U32(static_cast<uint32_t>(text.size()));
  out.Bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Writes the raw IEEE bits, so the decoder gets back exactly the double it was given.
void F64(ByteWriter& out, double v) {
  out.U64(std::bit_cast<uint64_t>(v));
}

// i % 5 == 0 holds for 0, 5, 10 and 15, the diagonal of a 4x4 matrix, so this writes identity in
// 128 bytes.
void Identity(ByteWriter& out) {
  for (int i = 0; i < 16; ++i) F64(out, i % 5 == 0 ? 1.0 : 0.0);
}

// Each value goes out as its 32-bit pattern, so -1 is written as 0xFFFFFFFF and the decoder sees
// it as negative.
void Ints(ByteWriter& out, const std::vector<int32_t>& values) {
  out.U32(static_cast<uint32_t>(values.size()));
  for (int32_t v : values) out.U32(static_cast<uint32_t>(v));
}

// Values 0.5, 1.5, 2.5, ... as f32 (width 4) or f64 (width 8).
void Values(ByteWriter& out, uint8_t width, uint32_t count) {
  // Any width other than 4 writes doubles, so the damaged width-2 case still carries eight-byte
  // values and is refused on the width byte alone.
  out.U8(width);
  out.U32(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (width == 4)
      out.F32(static_cast<float>(i) + 0.5f);
    else
      F64(out, static_cast<double>(i) + 0.5);
  }
}

// The head of an answer up to its scene's material count: the magic, version 1, initialised and sniffed,
// file version 7400, status 0 with no error text, no history, no stacks, and a scene.
void SceneAnswerHead(ByteWriter& out) {
  out.U32(0x41424654);
  out.U8(1);
  out.U8(1);
  out.U8(1);
  out.U32(7400);
  out.U32(0);
  Text(out, "");
  // No history texts and, next, no stacks; the caller writes the material count that follows the
  // scene byte.
  out.U32(0);
  out.U32(0);
  out.U8(1);
}

std::vector<uint8_t> SmallAnswer(const Knobs& k) {
  ByteWriter out;
  out.U32(k.magic);
  out.U8(k.version);
  out.U8(k.initialized);
  // Values that SmallAnswer does not vary: they are fixed so the worked test can check them field
  // by field.
  out.U8(1);      // sniffed
  out.U32(7400);  // file version
  out.U32(1);     // status code
  Text(out, "last error");
  // history_count texts follow; with 0x10000000 the count is refused before any text is read, as
  // the count-limit test expects.
  out.U32(k.history_count);
  Text(out, "last error");
  out.U32(1);  // one stack
  Text(out, "Take 001");
  Text(out, "");
  Text(out, "Take 001");
  // Stack select flag; read back as takes[0].select.
  out.U8(k.select);
  out.U8(k.scene);
  out.U32(k.material_count);
  Text(out, "paint");
  out.U8(1);  // phong
  // Five doubles; the worked test checks the first as diffuse red (0.8) and the last as opacity
  // (0.5).
  F64(out, 0.8);
  F64(out, 0.2);
  F64(out, 0.1);
  F64(out, 0.0);
  F64(out, 0.5);
  out.U32(k.node_count);
  // The root record: parent 0xFFFFFFFF for none, type 0, mesh 0xFFFFFFFF for none, no materials,
  // two identity matrices and an inherit byte.
  Text(out, "RootNode");
  out.U32(0xFFFFFFFFu);
  out.U8(0);
  out.U32(0xFFFFFFFFu);
  out.U32(0);
  Identity(out);
  Identity(out);
  out.U8(0);
  Text(out, "tri");
  out.U32(k.tri_parent);
  out.U8(k.tri_type);
  out.U32(static_cast<uint32_t>(k.tri_mesh));
  // tri names one material, given as an index into the scene's material list.
  out.U32(1);
  out.U32(k.tri_material);
  Identity(out);
  Identity(out);
  out.U8(k.inherit);
  out.U32(k.mesh_count);
  out.U32(k.mesh_node);
  Ints(out, k.sizes);
  Ints(out, k.corners);
  Values(out, k.point_width, k.point_values);
  // materials
  out.U8(k.material_mapping);
  // Each layer element starts with three bytes: mapping, reference and components; the UV set's
  // 2,2,2 reads back as IndexToDirect, and the material element's reference 2 goes with the index
  // array below.
  out.U8(2);
  out.U8(0);
  Values(out, 4, 0);
  Ints(out, k.material_index);
  // normals
  out.U8(k.normal_mapping);
  out.U8(0);
  out.U8(k.normal_components);
  Values(out, 4, k.normal_values);
  Ints(out, {});
  // Each absent element is three zero bytes, an empty float list (5 bytes) and an empty index list
  // (4 bytes), 12 bytes in all.
  for (int absent = 0; absent < 3; ++absent) {  // tangents, binormals, colours
    out.U8(0);
    out.U8(0);
    out.U8(0);
    Values(out, 4, 0);
    Ints(out, {});
  }
  out.U32(k.uv_sets);
  out.U8(2);
  out.U8(2);
  out.U8(2);
  // Four doubles, read as two two-component UVs; they are exact in float, so re-encoding narrows
  // them.
  Values(out, 8, 4);  // two UVs
  Ints(out, k.uv_index);
  out.U32(1);  // one cluster
  out.U32(k.cluster_link);
  Ints(out, k.cluster_points);
  // Weights 0.5, 1.5 and 2.5, one per cluster point; the count must match the point count.
  Values(out, 4, k.cluster_weights);
  // The cluster's offset matrix; the worked test reads its last element as 1.0.
  Identity(out);
  out.Zeros(k.trailing);
  return out.Take();
}

TEST(FbxAnswer, WorkedAnswerDecodesToItsFields) {
  ReadResult read;
  std::string error;
  ASSERT_TRUE(DecodeReadAnswer(SmallAnswer({}), &read, &error)) << error;
  EXPECT_TRUE(read.initialized);
  EXPECT_TRUE(read.sniffed);
  EXPECT_EQ(read.version, 7400u);
  EXPECT_EQ(read.status.code, 1);
  EXPECT_EQ(read.status.error_text, "last error");
  EXPECT_EQ(read.status.history, std::vector<std::string>{"last error"});
  ASSERT_EQ(read.takes.size(), 1u);
  EXPECT_EQ(read.takes[0].name, "Take 001");
  EXPECT_EQ(read.takes[0].import_name, "Take 001");
  EXPECT_TRUE(read.takes[0].select);

  // The scene byte was 1 and initialized was set, so the decoder builds the scene data.
  ASSERT_TRUE(read.data);
  ASSERT_EQ(read.data->nodes.size(), 2u);
  const Node* root = read.data->nodes[0].get();
  EXPECT_STREQ(root->GetName(), "RootNode");
  EXPECT_EQ(root->GetParent(), nullptr);
  ASSERT_EQ(root->GetChildCount(), 1);
  const Node* tri = root->GetChild(0);
  EXPECT_STREQ(tri->GetName(), "tri");
  EXPECT_EQ(tri->GetParent(), root);
  EXPECT_EQ(tri->GetAttributeType(), AttributeType::Mesh);
  EXPECT_EQ(tri->GetInheritType(), 1);
  ASSERT_EQ(tri->GetMaterialCount(), 1);
  const Material* paint = tri->GetMaterial(0);
  EXPECT_STREQ(paint->GetName(), "paint");
  EXPECT_TRUE(paint->IsPhong());
  EXPECT_EQ(paint->GetDiffuseColor()[0], 0.8);
  EXPECT_EQ(paint->GetOpacity(), 0.5);

  const Mesh* mesh = tri->GetMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->GetNode(), tri);
  EXPECT_EQ(mesh->GetPolygonCount(), 1);
  EXPECT_EQ(mesh->GetPolygonVertexIndex(0), 0);
  EXPECT_EQ(mesh->GetPolygonSize(0), 3);
  EXPECT_EQ(mesh->GetControlPointsCount(), 3);
  // Values writes i + 0.5, so the twelfth point value is 11.5.
  EXPECT_EQ(mesh->GetControlPoints()[11], 11.5);
  EXPECT_EQ(mesh->GetElementMaterial()->mapping, MappingMode::AllSame);
  ASSERT_EQ(mesh->GetElementNormalCount(), 1);
  EXPECT_EQ(mesh->GetElementNormal()->mapping, MappingMode::ByPolygonVertex);
  EXPECT_EQ(mesh->GetElementNormal()->direct[8], 8.5);
  EXPECT_EQ(mesh->GetElementTangentCount(), 0);
  EXPECT_EQ(mesh->GetElementVertexColorCount(), 0);
  ASSERT_EQ(mesh->GetElementUVCount(), 1);
  EXPECT_EQ(mesh->GetElementUV(0)->reference, ReferenceMode::IndexToDirect);
  EXPECT_EQ(mesh->GetElementUV(0)->direct, (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
  ASSERT_EQ(mesh->GetSkinCount(), 1);
  const Cluster* cluster = mesh->GetSkin()->GetCluster(0);
  EXPECT_EQ(cluster->GetLink(), tri);
  EXPECT_STREQ(cluster->GetName(), "tri");
  EXPECT_EQ(cluster->GetControlPointIndicesCount(), 3);
  EXPECT_EQ(cluster->GetControlPointWeights()[2], 2.5);
  EXPECT_EQ(cluster->GetOffsetMatrix()[15], 1.0);

  // Encoded again: the UVs, sent as doubles, fit floats and go out narrowed; from then on every round
  // gives the same bytes.
  const std::vector<uint8_t> again = EncodeReadAnswer(read);
  ReadResult twice;
  ASSERT_TRUE(DecodeReadAnswer(again, &twice, &error)) << error;
  EXPECT_EQ(EncodeReadAnswer(twice), again);
}

TEST(FbxAnswer, ValuesNarrowOnlyWhenEveryOneWidensBack) {
  ReadResult read;
  std::string error;
  ASSERT_TRUE(DecodeReadAnswer(SmallAnswer({}), &read, &error)) << error;
  const std::vector<uint8_t> narrow = EncodeReadAnswer(read);
  // 0.1 does not fit a float: the normals go out as doubles, 8 bytes more per value.
  const_cast<LayerElement*>(read.data->meshes[0]->GetElementNormal())->direct[4] = 0.1;
  const std::vector<uint8_t> wide = EncodeReadAnswer(read);
  EXPECT_EQ(wide.size(), narrow.size() + 9 * 4);
  ReadResult back;
  ASSERT_TRUE(DecodeReadAnswer(wide, &back, &error)) << error;
  // The widened normals carry 0.1 exactly, and their other values keep the i + 0.5 pattern.
  EXPECT_EQ(back.data->meshes[0]->GetElementNormal()->direct[4], 0.1);
  EXPECT_EQ(back.data->meshes[0]->GetElementNormal()->direct[5], 5.5);
}

TEST(FbxAnswer, AFailedReadCarriesNoScene) {
  // A 6100 file is sniffed but not initialized, so its answer has status, version and error text
  // but no scene.
  ReadResult read = ReadFbxFile(kFixtures + "version_6100.fbx");
  ASSERT_FALSE(read.initialized);
  ReadResult back;
  std::string error;
  ASSERT_TRUE(DecodeReadAnswer(EncodeReadAnswer(read), &back, &error)) << error;
  EXPECT_FALSE(back.initialized);
  EXPECT_TRUE(back.sniffed);
  EXPECT_EQ(back.version, 6100u);
  EXPECT_EQ(back.status.code, kStatusInvalidFileVersion);
  EXPECT_EQ(back.status.error_text, read.status.error_text);
  EXPECT_EQ(back.data, nullptr);
}

// Sorted so the round trips run in the same order on every machine.
std::vector<std::string> AllFiles() {
  std::vector<std::string> files;
  if (std::filesystem::is_directory(kModels))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kModels)) {
      std::string extension = entry.path().extension().string();
      // Extensions of the installed models are compared case-insensitively; the fixtures need
      // exactly ".fbx".
      std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
      if (extension == ".fbx") files.push_back(entry.path().string());
    }
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures))
    if (entry.path().extension() == ".fbx" && entry.path().filename().string().rfind("crash_", 0) != 0)
      files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The scene as the loaders see it through the layer's accessors, one line per item.
void Describe(const Node* node, std::string* out) {
  *out += std::string(node->GetName()) + " type " + std::to_string(static_cast<int>(node->GetAttributeType()))
          + " parent " + (node->GetParent() ? node->GetParent()->GetName() : "-") + " materials";
  for (int i = 0; i < node->GetMaterialCount(); ++i)
    *out += std::string(" ") + node->GetMaterial(i)->GetName();
  // std::to_string prints six decimals, so this line only shows differences in the local matrix
  // that are larger than that.
  for (int i = 0; i < 16; ++i) *out += " " + std::to_string(node->GetLocalMatrix()[i]);
  if (const Mesh* mesh = node->GetMesh()) {
    *out += " mesh of " + std::string(mesh->GetNode()->GetName()) + " polygons "
            + std::to_string(mesh->GetPolygonCount()) + " points "
            + std::to_string(mesh->GetControlPointsCount()) + " uvs "
            + std::to_string(mesh->GetElementUVCount()) + " skin " + std::to_string(mesh->GetSkinCount());
    if (mesh->GetSkinCount())
      for (int c = 0; c < mesh->GetSkin()->GetClusterCount(); ++c)
        *out += std::string(" ") + mesh->GetSkin()->GetCluster(c)->GetName();
  }
  *out += "\n";
  for (int i = 0; i < node->GetChildCount(); ++i) Describe(node->GetChild(i), out);
}

TEST(FbxAnswer, EveryFileRoundTrips) {
  if (!std::filesystem::is_directory(kModels)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  for (const std::string& path : AllFiles()) {
    SCOPED_TRACE(path);
    const ReadResult read = ReadFbxFile(path);
    const std::vector<uint8_t> bytes = EncodeReadAnswer(read);
    ReadResult back;
    std::string error;
    ASSERT_TRUE(DecodeReadAnswer(bytes, &back, &error)) << error;
    // The decoded answer must encode back to the same bytes, not only to an equal scene.
    EXPECT_EQ(EncodeReadAnswer(back), bytes);
    EXPECT_EQ(back.initialized, read.initialized);
    EXPECT_EQ(back.status.history, read.status.history);
    // A failed read has no nodes, so there is no tree to describe.
    if (!read.initialized) continue;
    std::string before, after;
    Describe(read.data->nodes[0].get(), &before);
    Describe(back.data->nodes[0].get(), &after);
    EXPECT_EQ(after, before);
  }
}

TEST(FbxAnswer, EveryTruncationIsRefused) {
  for (const char* name : {"mesh_skin_weights.fbx", "mesh_uv_sets.fbx", "mesh_material_by_polygon.fbx"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = EncodeReadAnswer(ReadFbxFile(kFixtures + name));
    // Every prefix, the empty one included, must fail with a reason and leave no scene behind.
    for (size_t size = 0; size < bytes.size(); ++size) {
      ReadResult back;
      std::string error;
      ASSERT_FALSE(DecodeReadAnswer(std::span(bytes.data(), size), &back, &error)) << size;
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(back.data, nullptr);
    }
  }
}

// The answers of three fixtures as stored bytes (also the seeds of the answer decoder's fuzz target): the
// layout does not drift without a rewrite (TRV_WRITE_FIXTURES=1) that shows in review.
TEST(FbxAnswer, StoredAnswersKeepTheirBytes) {
  for (const char* name : {"mesh_skin_weights", "mesh_uv_sets", "mesh_material_by_polygon"}) {
    SCOPED_TRACE(name);
    testing::MatchOrWriteFixture(std::string(TRV_FIXTURES_DIR) + "/fbx_answer/" + name + ".answer",
                                 EncodeReadAnswer(ReadFbxFile(kFixtures + name + ".fbx")));
  }
}

// One case of the damage table: a change to the worked answer's knobs and the text the error must
// contain.
struct Damage {
  const char* name;
  std::function<void(Knobs&)> change;
  const char* error;  // a part of the decoder's reason
};

TEST(FbxAnswer, DamagedAnswersAreRefusedWithTheirReason) {
  const Damage kDamages[] = {
      {"magic", [](Knobs& k) { k.magic = 0x41424655; }, "no answer magic"},
      {"version", [](Knobs& k) { k.version = 2; }, "another version"},
      {"flag of 2", [](Knobs& k) { k.select = 2; }, "stack select is 2"},
      {"scene without initialized", [](Knobs& k) { k.initialized = 0; }, "present exactly when initialized"},
      {"history count past the end", [](Knobs& k) { k.history_count = 0x10000000; },
       "history count 268435456"},
      {"no nodes", [](Knobs& k) { k.node_count = 0; }, "without a root node"},
      {"parent after the child", [](Knobs& k) { k.tri_parent = 1; }, "node 1 has parent 1"},
      {"node type 2", [](Knobs& k) { k.tri_type = 2; }, "attribute type 2"},
      {"mesh node without mesh", [](Knobs& k) { k.tri_mesh = -1; }, "holds mesh -1"},
      {"mesh past the list", [](Knobs& k) { k.tri_mesh = 1; }, "holds mesh 1"},
      {"material past the list", [](Knobs& k) { k.tri_material = 1; }, "names material 1 of 1"},
      {"inherit type 3", [](Knobs& k) { k.inherit = 3; }, "inherit type 3"},
      {"mesh of a node that does not hold it", [](Knobs& k) { k.mesh_node = 0; }, "does not hold it"},
      {"polygon of two corners", [](Knobs& k) { k.sizes = {2}; }, "polygon of 2 corners"},
      {"corners the polygons do not cover",
       [](Knobs& k) {
         // One polygon of three corners leaves the fourth corner uncovered.
         k.corners = {0, 1, 2, 0};
       },
       "3 corners of 4"},
      {"corner past the points",
       [](Knobs& k) {
         // Three control points give valid corners 0 to 2.
         k.corners = {0, 1, 3};
       },
       "polygon vertex 3 of 3"},
      {"value width 2", [](Knobs& k) { k.point_width = 2; }, "value width 2"},
      {"points not in fours", [](Knobs& k) { k.point_values = 11; }, "11 control point values"},
      {"material slot past the node's", [](Knobs& k) { k.material_index = {1}; }, "material slot 1"},
      {"material element by control point", [](Knobs& k) { k.material_mapping = 1; }, "neither by polygon"},
      {"normals of 4 components", [](Knobs& k) { k.normal_components = 4; }, "has 4 components"},
      {"normals not whole", [](Knobs& k) { k.normal_values = 8; }, "not whole items"},
      {"normals fewer than the corners", [](Knobs& k) { k.normal_values = 6; }, "2 values for 3 slots"},
      {"normals by polygon",
       [](Knobs& k) {
         // By polygon there is one slot for the one polygon, and no values fill it.
         k.normal_values = 0;
         k.normal_mapping = 3;
       },
       "0 values for 1 slots"},
      {"mapping 5", [](Knobs& k) { k.normal_mapping = 5; }, "normals 5 out of range"},
      {"UV index past the values",
       [](Knobs& k) {
         // Only two UVs exist, so index 2 is one past the end.
         k.uv_index = {0, 1, 2};
       },
       "index 2 is 2 of 2"},
      {"UV index negative",
       [](Knobs& k) {
         k.uv_index = {0, -1, 1};
       },
       "index 1 is -1"},
      {"UV indices fewer than the corners",
       [](Knobs& k) {
         // Two indices for three corners by polygon vertex.
         k.uv_index = {0, 1};
       },
       "2 indices for 3 slots"},
      {"cluster on no node", [](Knobs& k) { k.cluster_link = 2; }, "cluster on node 2 of 2"},
      {"cluster point past the points",
       [](Knobs& k) {
         k.cluster_points = {0, 1, 3};
       },
       "control point 3 of 3"},
      {"cluster weights fewer", [](Knobs& k) { k.cluster_weights = 2; }, "3 points and 2 weights"},
      {"trailing byte", [](Knobs& k) { k.trailing = 1; }, "1 bytes after the answer"},
  };
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    // A fresh Knobs for each case, so every answer differs from the worked one in only the fields
    // that case sets.
    Knobs knobs;
    damage.change(knobs);
    ReadResult back;
    std::string error;
    EXPECT_FALSE(DecodeReadAnswer(SmallAnswer(knobs), &back, &error));
    EXPECT_NE(error.find(damage.error), std::string::npos) << error;
    EXPECT_EQ(back.data, nullptr);
    // Even when the damage lies after the scene flags, a refused answer reports as not
    // initialized.
    EXPECT_FALSE(back.initialized);
  }
}

// Each list's count against its records' least size: a count one record beyond what the bytes after it
// could hold is refused before anything is made for it (what a malformed answer makes the decoding
// allocate stays within a multiple of its length), and the count the bytes could just hold passes that
// check (the records then fail as they are).
TEST(FbxAnswer, CountsBeyondTheBytesAreRefusedBeforeAnythingIsMade) {
  // Least bytes of one record per list: an empty text is 4; a material is text 4, phong 1 and five
  // doubles 40 (45); a node is text 4, parent 4, type 1, mesh 4, material count 4, two matrices
  // 256 and inherit 1 (274); a UV set is 3 header bytes, 5 and 4 (12).
  const struct {
    const char* what;
    uint32_t Knobs::*count;
    size_t least;
  } kLists[] = {
      {"history", &Knobs::history_count, 4}, {"material", &Knobs::material_count, 45},
      {"node", &Knobs::node_count, 274},     {"mesh", &Knobs::mesh_count, 85},
      {"UV set", &Knobs::uv_sets, 12},
  };
  // A count whose four bytes can be found in the encoded answer, so the test learns where the
  // count sits.
  constexpr uint32_t kMarker = 0x7EADBEEF;
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.what);
    Knobs knobs;
    knobs.*list.count = kMarker;
    const std::vector<uint8_t> marked = SmallAnswer(knobs);
    // ByteWriter writes little-endian, so 0x7EADBEEF appears as these bytes.
    const uint8_t marker_bytes[4] = {0xEF, 0xBE, 0xAD, 0x7E};
    const auto at =
        std::search(marked.begin(), marked.end(), std::begin(marker_bytes), std::end(marker_bytes));
    ASSERT_NE(at, marked.end());
    // The bytes after the count field, the only room its records can have.
    const size_t remaining = static_cast<size_t>(marked.end() - at) - 4;
    // For example, 900 remaining bytes and nodes of 274 give 900 / 274 = 3: a count of 4 must be
    // refused as "beyond", a count of 3 must not be, though it still fails later on the records.
    for (const size_t count : {remaining / list.least + 1, remaining / list.least}) {
      knobs.*list.count = static_cast<uint32_t>(count);
      ReadResult back;
      std::string error;
      EXPECT_FALSE(DecodeReadAnswer(SmallAnswer(knobs), &back, &error));
      const std::string refused = std::string(list.what) + " count " + std::to_string(count) + " beyond";
      EXPECT_EQ(error.find(refused) != std::string::npos, count > remaining / list.least)
          << count << ": " << error;
    }
  }
}

// Further seeds of the answer decoder's fuzz target: a scene of empty meshes, each of the least mesh
// record, and the same answer claiming one mesh more than its bytes hold.
TEST(FbxAnswer, SeedsOfLeastMeshRecords) {
  for (const bool one_too_many : {false, true}) {
    ByteWriter out;
    SceneAnswerHead(out);
    out.U32(0);  // materials
    constexpr uint32_t kMeshes = 3;
    // The root and one node per mesh; node i holds mesh i - 1.
    out.U32(kMeshes + 1);  // the root and one node per mesh
    for (uint32_t i = 0; i <= kMeshes; ++i) {
      Text(out, i == 0 ? "RootNode" : "m");
      // Every mesh node is a child of the root; the root has parent and mesh 0xFFFFFFFF, meaning
      // none.
      out.U32(i == 0 ? 0xFFFFFFFFu : 0);
      out.U8(i == 0 ? 0 : 4);
      out.U32(i == 0 ? 0xFFFFFFFFu : i - 1);
      out.U32(0);
      Identity(out);
      Identity(out);
      out.U8(0);
    }
    // In the one_too_many case the count claims a fourth mesh, and the 255 bytes after it cannot
    // hold 4 × 85 = 340.
    out.U32(kMeshes + (one_too_many ? 1 : 0));
    const size_t first_mesh = out.size();
    for (uint32_t i = 0; i < kMeshes; ++i) {
      out.U32(i + 1);  // its node
      Ints(out, {});   // polygon sizes
      Ints(out, {});   // polygon vertices
      Values(out, 4, 0);
      out.U8(3);  // materials by polygon, none
      out.U8(2);
      out.U8(0);
      Values(out, 4, 0);
      Ints(out, {});
      for (int absent = 0; absent < 4; ++absent) {
        out.U8(0);
        out.U8(0);
        out.U8(0);
        Values(out, 4, 0);
        Ints(out, {});
      }
      out.U32(0);  // UV sets
      out.U32(0);  // clusters
    }
    // Each empty mesh is 85 bytes: node 4, two empty lists 8, empty points 5, material element 12,
    // four absent elements 48, UV set count 4 and cluster count 4.
    EXPECT_EQ(out.size() - first_mesh, kMeshes * 85u);
    ReadResult back;
    std::string error;
    // The exact count decodes; the count one too many is refused.
    EXPECT_EQ(DecodeReadAnswer(out.bytes(), &back, &error), !one_too_many) << error;
    if (!one_too_many) {
      ASSERT_NE(back.data, nullptr);
      EXPECT_EQ(back.data->meshes.size(), kMeshes);
    }
    testing::MatchOrWriteFixture(std::string(TRV_FIXTURES_DIR) + "/fbx_answer/"
                                     + (one_too_many ? "mesh_count_beyond.answer" : "least_meshes.answer"),
                                 out.bytes());
  }
}

TEST(FbxAnswer, TreesDeeperThanTheLimitAreRefused) {
  // A chain of nodes, each the child of the one before: at the limit it decodes, one deeper it does not.
  for (const uint32_t depth : {kAnswerMaxDepth, kAnswerMaxDepth + 1}) {
    ByteWriter out;
    SceneAnswerHead(out);
    out.U32(0);          // materials
    // depth + 1 nodes chained make depth parent links below the root, so the root counts as depth
    // zero.
    out.U32(depth + 1);  // nodes
    for (uint32_t i = 0; i <= depth; ++i) {
      Text(out, "n");
      out.U32(i == 0 ? 0xFFFFFFFFu : i - 1);
      // Type 1 with mesh index 0xFFFFFFFF: each node in the chain holds no mesh.
      out.U8(1);
      out.U32(0xFFFFFFFFu);
      out.U32(0);
      Identity(out);
      Identity(out);
      out.U8(0);
    }
    out.U32(0);  // meshes
    ReadResult back;
    std::string error;
    // The chain decodes at the limit and is refused one link deeper.
    EXPECT_EQ(DecodeReadAnswer(out.bytes(), &back, &error), depth == kAnswerMaxDepth) << depth << error;
  }
}

}  // namespace
}  // namespace tarvi::fbx
