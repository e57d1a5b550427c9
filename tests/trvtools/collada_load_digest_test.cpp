// The COLLADA model road pinned byte for byte: the digest of the whole editable figure (figure_digest.h),
// the load's result, its error text and its log, for every .dae of assimp-testmodels and the generated
// skinned tube (the materials' shaders built), with default options and with the options that rewrite
// geometry and joints.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_digest.h"
#include "tests/support/figure_invariants.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/skinned_tube_document.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const std::string kColladaModels = "/usr/share/assimp/models/Collada/";

struct Pinned {
  const char* file;  // under assimp-testmodels' Collada folder, or "tube" for the generated document
  bool loads;
  uint64_t figure;    // FigureDigest after a load into a new figure with default options
  uint64_t reshaped;  // the same with the geometry and joint options set
  uint64_t messages;  // digest of the error text, the log and standard output of both loads
};

const Pinned kPinned[] = {
    {"COLLADA.dae", true, 0x52B14C3D7B916321u, 0x83EF4DB12C705D25u, 0x65A4884D67096C15u},
    {"COLLADA_triangulate.dae", true, 0x52B14C3D7B916321u, 0x83EF4DB12C705D25u, 0x65A4884D67096C15u},
    {"Cinema4D.dae", true, 0x5B3DB99E7019D197u, 0x16515E1556141F08u, 0x65A4884D67096C15u},
    {"ConcavePolygon.dae", true, 0xD63F5F6C585BBF13u, 0x343DB8FF7CFA030Eu, 0x65A4884D67096C15u},
    {"anims_with_full_rotations_between_keys.DAE", true, 0x75A3E36931B18A57u, 0x9FDF0AC030F17442u,
     0x65A4884D67096C15u},
    {"box_nested_animation.dae", true, 0x805C57E9E72F18DCu, 0x5B4CDBB6B30FF706u, 0x65A4884D67096C15u},
    {"cameras.dae", true, 0x76E86EFCC13941F6u, 0xF0FDD4438047A187u, 0xFE58078ED7A36069u},
    {"cube_UTF16LE.dae", true, 0x3AB210369958EBDAu, 0xC0A43F05AFD56A91u, 0x65A4884D67096C15u},
    {"cube_UTF8BOM.dae", true, 0x3AB210369958EBDAu, 0xC0A43F05AFD56A91u, 0x65A4884D67096C15u},
    {"cube_emptyTags.dae", true, 0x2C0DF68EAFBE6E81u, 0x171AF85090EB3369u, 0x65A4884D67096C15u},
    {"cube_triangulate.dae", true, 0x8D6B5122C3DA9A2Bu, 0x4F35894DBDAEAD88u, 0x65A4884D67096C15u},
    {"cube_tristrips.dae", true, 0x0DBB0FA01D78689Bu, 0xC747F1B0E23E87C7u, 0x65A4884D67096C15u},
    {"cube_with_2UVs.DAE", true, 0x9BEE054302D4240Au, 0x68A885079DF44FE6u, 0x65A4884D67096C15u},
    {"cube_xmlspecialchars.dae", true, 0x1EBFC0D54C5938BDu, 0xFE6F3F1979BED1A6u, 0x65A4884D67096C15u},
    {"duck.dae", true, 0x37094BAC6D274DC1u, 0x9788C8986CEF1942u, 0x65A4884D67096C15u},
    {"duck_triangulate.dae", true, 0x26FE5A482DCAA3F2u, 0x8293ED2042CDD655u, 0x65A4884D67096C15u},
    {"earthCylindrical.DAE", true, 0x5F8C6585FCDC7332u, 0x893C69702B03D65Au, 0x65A4884D67096C15u},
    {"kwxport_test_vcolors.dae", true, 0x7B73BC0474A70F82u, 0x8F0E9CF62C1D3EC4u, 0x65A4884D67096C15u},
    {"library_animation_clips.dae", true, 0xEBC5EAB27D57EDE7u, 0xA4A186604D50632Bu, 0x65A4884D67096C15u},
    {"lights.dae", true, 0x855C7DEAB46943CCu, 0x9C6AC2FF5FD0C033u, 0xFE58078ED7A36069u},
    {"regr01.dae", true, 0x1EA18128F439E904u, 0xF0348BD8FC4B1EBBu, 0x65A4884D67096C15u},
    {"sphere.dae", true, 0x69DB7EE028A75DBFu, 0xBFBE441CFEC0906Cu, 0x65A4884D67096C15u},
    {"sphere_triangulate.dae", true, 0x69DB7EE028A75DBFu, 0xBFBE441CFEC0906Cu, 0x65A4884D67096C15u},
    {"teapot_instancenodes.DAE", true, 0xF0D8B6E4FBB0B32Eu, 0xB99509173E3A823Cu, 0xC764C497BF8CEDE5u},
    {"teapots.DAE", true, 0x77CA0B4036BC3E9Fu, 0xAECE96C1E4FFEAC6u, 0x65A4884D67096C15u},
    {"tube", true, 0x410E2E64D39AC97Eu, 0x6E46BA86CD974212u, 0x65A4884D67096C15u},
};

struct Outcome {
  bool loads = false;
  uint64_t figure = 0;
  std::string messages;
  std::unique_ptr<tarviEditableFigure> loaded;
};

Outcome LoadModel(const std::string& path) {
  Outcome outcome;
  auto figure = testing::NewFigure();
  std::string error;
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  outcome.loads = tarviSceneLoader().LoadModel(path.c_str(), figure.get(), &error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  outcome.figure = testing::FigureDigest(*figure);
  outcome.loaded = std::move(figure);
  outcome.messages = error + "\n" + log.text() + "\n" + out;
  // The generated document lives in a fresh folder: its path reads as its name.
  for (size_t at; (at = outcome.messages.find(path)) != std::string::npos;)
    outcome.messages.replace(at, path.size(), "<path>");
  return outcome;
}

TEST(ColladaLoadDigest, EveryFigureKeepsItsBytes) {
  if (!std::filesystem::is_directory(kColladaModels)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  testing::ScratchDirectory scratch;
  const std::string tube = (scratch.path() / "tube.dae").string();
  ASSERT_TRUE(testing::WriteSkinnedTubeDocument(tube));
  std::vector<std::string> files, listed;
  for (const auto& entry : std::filesystem::directory_iterator(kColladaModels)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".dae" || extension == ".DAE") files.push_back(entry.path().filename().string());
  }
  for (const Pinned& pinned : kPinned)
    if (std::string(pinned.file) != "tube") listed.push_back(pinned.file);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, listed) << "every document of the folder has a pinned row";
  std::string table;
  for (const Pinned& pinned : kPinned) {
    SCOPED_TRACE(pinned.file);
    const std::string file = pinned.file;
    const std::string path = file == "tube" ? tube : kColladaModels + file;
    Outcome plain, reshaped;
    {
      // A first load builds the shaders of the file's materials: the pinned loads find them built
      // whichever tests ran before.
      testing::ExportOptions options;
      LoadModel(path);
    }
    {
      testing::ExportOptions options;
      plain = LoadModel(path);
    }
    {
      testing::ExportOptions options;
      options.Set("FREEZE_GEOMETORY").Set("TRIANGLE_STRIP").Set("CLOP_JOINT").Set("INHERIT_JOINT_NAME");
      options.Set("COMPUTE_PERIOD").BaseScale(0.01f);
      reshaped = LoadModel(path);
    }
    if (file == "tube") {
      // The generated document loads as what it describes: one sound mesh of all its triangles, skinned
      // to its eight joints, with the animated angles as keys.
      const tarviEditableFigure& figure = *plain.loaded;
      testing::CheckFigure(figure);
      ASSERT_EQ(figure.meshes.size(), 1u);
      EXPECT_EQ(figure.meshes[0]->numTriangles, uint32_t{testing::kTubeTriangles});
      EXPECT_GT(figure.meshes[0]->numVertices, uint32_t{testing::kTubeAround * (testing::kTubeUp + 1)});
      ASSERT_TRUE(figure.skeleton);
      EXPECT_EQ(figure.skeleton->numJoints, uint32_t{testing::kTubeJoints});
      ASSERT_TRUE(figure.baseAnimation);
      size_t animated = 0;  // tracks whose rotation changes over the keys
      for (const JointTrack& track : figure.baseAnimation->jointTracks) {
        bool moves = false;
        for (const AnimKey& key : track.rotationKeys) {
          const AnimKey& first = track.rotationKeys.front();
          moves = moves || key.x != first.x || key.y != first.y || key.z != first.z || key.w != first.w;
        }
        animated += moves;
      }
      EXPECT_EQ(animated, 2u);
    }
    testing::Digest messages;
    messages.text(plain.messages);
    messages.text(reshaped.messages);
    EXPECT_EQ(plain.loads, pinned.loads);
    EXPECT_EQ(reshaped.loads, pinned.loads);
    EXPECT_EQ(plain.figure, pinned.figure);
    EXPECT_EQ(reshaped.figure, pinned.reshaped);
    EXPECT_EQ(messages.result(), pinned.messages) << plain.messages << reshaped.messages;
    char row[160];
    std::snprintf(row, sizeof row,
                  "    {\"%s\", %s, 0x%016" PRIX64 "u, 0x%016" PRIX64 "u, 0x%016" PRIX64 "u},\n", pinned.file,
                  plain.loads ? "true" : "false", plain.figure, reshaped.figure, messages.result());
    table += row;
  }
  if (HasFailure()) std::printf("Rows of this build:\n%s", table.c_str());
}

}  // namespace
}  // namespace tarvi
