// COLLADA model loads of assimp-testmodels: invariants of every file that loads, the strips of every mesh,
// and exact skeletons, texture-coordinate sets and colours of a few.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include "platform/tristrip/tri_stripifier.h"
#include "tests/support/figure_invariants.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Folder of the test models, with no trailing slash, so every path built from it below joins the
// file name with "/".
const char kColladaModels[] = "/usr/share/assimp/models/Collada";

// Collects the full paths of the folder's .dae and .DAE files; the error_code form of the iterator
// leaves the list empty instead of throwing when the folder is missing, and each test reads an
// empty list as the models not being installed.
std::vector<std::string> ColladaFiles() {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kColladaModels, error)) {
    std::string extension = entry.path().extension().string();
    if (extension == ".dae" || extension == ".DAE") out.push_back(entry.path().string());
  }
  // Sorted so the files are loaded in the same order on every run and the mesh counts in failure
  // messages refer to the same meshes.
  std::sort(out.begin(), out.end());
  return out;
}

// Loads a model with the export options reset; null when the load fails.
std::unique_ptr<tarviEditableFigure> Load(const std::string& path) {
  // The config manager is a single shared instance, so it is reset first and no export option set
  // by an earlier load carries into this one.
  tarviFigureExportConfigManager::Instance().Reset();
  auto figure = testing::NewFigure();
  // Log lines and stdout written during the load are captured and dropped, keeping the output of a
  // sweep over the whole folder readable.
  testing::LogCapture quiet;
  ::testing::internal::CaptureStdout();
  const bool ok = tarviColladaLoader().LoadCollada(path.c_str(), figure.get());
  ::testing::internal::GetCapturedStdout();
  // A failed load gives null, which the sweeps use to skip that file.
  return ok ? std::move(figure) : nullptr;
}

using testing::Attribute;
using testing::CheckFigure;

// Half the length of the cross product of two edges, worked in double; for (0,0,0), (1,0,0),
// (0,1,0) the edges are (1,0,0) and (0,1,0), the cross product is (0,0,1) and the area is 0.5.
double TriangleArea(const float* a, const float* b, const float* c) {
  const double e[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double f[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
  const double n[3] = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
  return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

TEST(ColladaRealModels, EveryFileThatLoadsIsSound) {
  const std::vector<std::string> files = ColladaFiles();
  if (files.empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  int loaded = 0, meshes = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const auto figure = Load(path);
    // Only the files that load are checked; a file that fails is not an error here.
    if (!figure) continue;
    ++loaded;
    meshes += static_cast<int>(figure->meshes.size());
    CheckFigure(*figure);
  }
  // Lower bounds rather than exact counts, so the test fails when most of the folder stops
  // loading.
  EXPECT_GE(loaded, 20);
  EXPECT_GT(meshes, 20);
}

// The strips of every mesh draw exactly its triangles with their windings, stitched or one group per strip.
TEST(ColladaRealModels, StripsDrawEveryMeshsTriangles) {
  const std::vector<std::string> files = ColladaFiles();
  if (files.empty()) GTEST_SKIP() << "assimp-testmodels not installed";
  // Takes its argument by value and returns it sorted, so two triangle lists compare as multisets
  // whatever order the strips emit them in.
  auto sorted = [](std::vector<std::array<uint32_t, 3>> triangles) {
    std::sort(triangles.begin(), triangles.end());
    return triangles;
  };
  size_t meshes = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const auto figure = Load(path);
    if (!figure) continue;
    for (const EditableMesh* mesh : figure->meshes) {
      // The index buffer holds three 32-bit indices per triangle.
      const std::span<const uint32_t> list(static_cast<const uint32_t*>(mesh->indices),
                                           size_t{mesh->numTriangles} * 3);
      std::vector<std::array<uint32_t, 3>> expected;
      for (size_t t = 0; t < list.size(); t += 3) {
        // Each expected triangle goes through the same reader as the strips, so both sides have
        // the same form and compare directly.
        const auto one = StripTriangles(list.subspan(t, 3));  // a single triangle reads as a strip
        expected.insert(expected.end(), one.begin(), one.end());
      }
      expected = sorted(std::move(expected));
      // Both stitched output and one group per strip must reproduce the same triangles.
      for (bool stitch : {true, false}) {
        std::vector<TriStripGroup> groups;
        ASSERT_TRUE(GenerateTriangleStrips(list, TriStripSettings{stitch}, &groups, nullptr));
        std::vector<std::array<uint32_t, 3>> drawn;
        for (const TriStripGroup& g : groups) {
          const auto t = StripTriangles(g.indices);
          drawn.insert(drawn.end(), t.begin(), t.end());
        }
        // The mesh number counts meshes across all files, in the sorted file order.
        EXPECT_EQ(sorted(std::move(drawn)), expected) << "mesh " << meshes << " stitch " << stitch;
      }
      ++meshes;
    }
  }
  EXPECT_GT(meshes, 20u);
}

TEST(ColladaRealModels, SkinnedSkeletons) {
  if (ColladaFiles().empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  const struct {
    const char* file;
    std::vector<std::string> joints;
    std::vector<int32_t> parents;
  } cases[] = {
      {"box_nested_animation.dae", {"Armature", "Bone"}, {-1, 0}},
      {"library_animation_clips.dae",
       {"Armature", "Bone", "Bone.001", "Bone.002", "Bone.003", "Bone.004"},
       {-1, 0, 1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto figure = Load(std::string(kColladaModels) + "/" + c.file);
    ASSERT_TRUE(figure);
    // Parent -1 marks the root joint; every other entry is the index of an earlier joint.
    EXPECT_EQ(figure->skeleton->numJoints, c.joints.size());
    EXPECT_EQ(figure->skeleton->jointNames, c.joints);
    EXPECT_EQ(figure->skeleton->parents, c.parents);
    // The skinned cube is bound to the bones, never to the armature node.
    ASSERT_EQ(figure->meshNames, std::vector<std::string>{"Cube"});
    const EditableMesh& mesh = *figure->meshes[0];
    size_t skinned = 0;
    for (uint32_t v = 0; v < mesh.numVertices; ++v) {
      // Each vertex has four joint slots, and the first must never be joint 0, which is "Armature"
      // in both cases.
      EXPECT_NE(mesh.jointIndices[v * 4], 0u);
      skinned += mesh.jointIndices[v * 4] != kJointIndexNone;
    }
    // Every vertex has a real joint in its first slot, so none is left unskinned.
    EXPECT_EQ(skinned, mesh.numVertices);
  }
}

// The area of every triangle of a figure's meshes, in mesh space.
double MeshArea(const tarviEditableFigure& figure) {
  // Meshes without a position attribute add nothing; each of the others adds the area of every
  // triangle its index buffer names.
  double area = 0;
  for (const EditableMesh* mesh : figure.meshes) {
    const VertexAttribute* position = Attribute(*mesh, AttributePosition);
    if (position == nullptr) continue;
    const auto* indices = static_cast<const uint32_t*>(mesh->indices);
    for (size_t t = 0; t < size_t{mesh->numTriangles} * 3; t += 3) {
      float p[3][3];
      for (int k = 0; k < 3; ++k)
        std::memcpy(p[k], mesh->vertices + size_t{indices[t + k]} * mesh->stride + position->offset,
                    sizeof(p[k]));
      area += TriangleArea(p[0], p[1], p[2]);
    }
  }
  return area;
}

// A concave polygon of 66 corners (a ring cut open, its cut walked both ways) covers what Assimp's
// triangulation of it covers, no more.
TEST(ColladaRealModels, ConcavePolygonCoversTheAreaAssimpGivesIt) {
  if (ColladaFiles().empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  const std::string path = std::string(kColladaModels) + "/ConcavePolygon.dae";
  Assimp::Importer importer;
  // Assimp splits the polygon into triangles here; that split is the reference that the figure's
  // own triangulation is compared against.
  const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate);
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  double expected = 0;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh& mesh = *scene->mMeshes[m];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      // Faces that are not triangles, such as points or lines, have no area and are skipped.
      if (mesh.mFaces[f].mNumIndices != 3) continue;
      float p[3][3];
      for (int k = 0; k < 3; ++k) {
        const aiVector3D& v = mesh.mVertices[mesh.mFaces[f].mIndices[k]];
        p[k][0] = v.x, p[k][1] = v.y, p[k][2] = v.z;
      }
      expected += TriangleArea(p[0], p[1], p[2]);
    }
  }
  // Checks the reference itself before the figure is compared with it.
  EXPECT_NEAR(expected, 0.2455, 0.0005);  // the ring's own area, worked from its corners
  const auto figure = Load(path);
  ASSERT_TRUE(figure);
  // A relative tolerance of 1e-4 allows for float rounding, but no overlapping or missing
  // triangle.
  EXPECT_NEAR(MeshArea(*figure), expected, expected * 1e-4);
}

TEST(ColladaRealModels, TextureCoordinateSetsAndColours) {
  if (ColladaFiles().empty()) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  // The cube has exactly two texture-coordinate sets, so the first two slots are filled and the
  // third stays empty.
  const auto two_uvs = Load(std::string(kColladaModels) + "/cube_with_2UVs.DAE");
  ASSERT_TRUE(two_uvs);
  ASSERT_FALSE(two_uvs->meshes.empty());
  for (const EditableMesh* mesh : two_uvs->meshes) {
    EXPECT_NE(Attribute(*mesh, AttributeTexcoord0), nullptr);
    EXPECT_NE(Attribute(*mesh, AttributeTexcoord1), nullptr);
    EXPECT_EQ(Attribute(*mesh, AttributeTexcoord2), nullptr);
  }

  // Colours are compared across all meshes of the file, so one shared colour repeated everywhere
  // would fail.
  const auto colours = Load(std::string(kColladaModels) + "/kwxport_test_vcolors.dae");
  ASSERT_TRUE(colours);
  ASSERT_FALSE(colours->meshes.empty());
  // The vertex colours (red, green, blue of the file's COLOR source) differ across the file's meshes.
  std::set<std::array<float, 3>> seen;
  for (const EditableMesh* mesh : colours->meshes) {
    const VertexAttribute* colour = Attribute(*mesh, AttributeColor);
    ASSERT_NE(colour, nullptr);
    // Colour is stored as three components, with no alpha.
    EXPECT_EQ(colour->components, 3u);
    for (uint32_t v = 0; v < mesh->numVertices; ++v) {
      const float* c =
          reinterpret_cast<const float*>(mesh->vertices + size_t{v} * mesh->stride) + colour->offset;
      seen.insert({c[0], c[1], c[2]});
    }
  }
  // More than one distinct colour shows that the colours come from the file and are not one
  // default value.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace tarvi
