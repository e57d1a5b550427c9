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
    {"COLLADA.dae", true, 0xB8761E94888B6907u, 0x467616D20A14763Bu, 0x65A4884D67096C15u},
    {"COLLADA_triangulate.dae", true, 0xB8761E94888B6907u, 0x467616D20A14763Bu, 0x65A4884D67096C15u},
    {"Cinema4D.dae", true, 0x49E857AFFA057C64u, 0x80D8C4266BD8E1D3u, 0x65A4884D67096C15u},
    {"ConcavePolygon.dae", true, 0xC9335EE127E7AF4Eu, 0x0E6128CEF05137D3u, 0x65A4884D67096C15u},
    {"anims_with_full_rotations_between_keys.DAE", true, 0x9BC39FD133E767D7u, 0xFA260FFEF4FA4F82u,
     0x65A4884D67096C15u},
    {"box_nested_animation.dae", true, 0x3B2AE99490C9761Au, 0x975E0B21F6C38039u, 0x65A4884D67096C15u},
    {"cameras.dae", true, 0xAAB48FDB875CEF5Bu, 0x899E4F36918A10F2u, 0xFE58078ED7A36069u},
    {"cube_UTF16LE.dae", true, 0xEB9A475DA25A1C23u, 0x6DC1DBDD7E991078u, 0x65A4884D67096C15u},
    {"cube_UTF8BOM.dae", true, 0xEB9A475DA25A1C23u, 0x6DC1DBDD7E991078u, 0x65A4884D67096C15u},
    {"cube_emptyTags.dae", true, 0x6C3C54436EB79390u, 0xEBABFC777BB06C30u, 0x65A4884D67096C15u},
    {"cube_triangulate.dae", true, 0xB99326BB46A059A6u, 0x236DFF5B4168BFA5u, 0x65A4884D67096C15u},
    {"cube_tristrips.dae", true, 0xCFECFEF18D65E1F6u, 0xBBF8741E6F1FEF7Cu, 0x65A4884D67096C15u},
    {"cube_with_2UVs.DAE", true, 0xAB2DA51814DBDCA8u, 0xECB9607430DCCB1Cu, 0x65A4884D67096C15u},
    {"cube_xmlspecialchars.dae", true, 0xA5C53579C1C82460u, 0x844C977B3F56B143u, 0x65A4884D67096C15u},
    {"duck.dae", true, 0xCDB9FC4CA1F4E798u, 0x6D6AE7F2F86CF3DBu, 0x65A4884D67096C15u},
    {"duck_triangulate.dae", true, 0xCB3C10E3DA2AE86Bu, 0xE30DE7DAE3A2D4ACu, 0x65A4884D67096C15u},
    {"earthCylindrical.DAE", true, 0x6BFCC9807474D484u, 0xA35E75F4394B95ACu, 0x65A4884D67096C15u},
    {"kwxport_test_vcolors.dae", true, 0x2DC47A312996DE9Fu, 0x24D67F55E4DDC699u, 0x65A4884D67096C15u},
    {"library_animation_clips.dae", true, 0x89A4E2B9BEAD56D9u, 0x246B8147A21B5AF4u, 0x65A4884D67096C15u},
    {"lights.dae", true, 0x12434B8431062218u, 0x27DF714EE0D21997u, 0xFE58078ED7A36069u},
    {"regr01.dae", true, 0x7AA96BC18B02C963u, 0x56B3CA5A453DDEFCu, 0x65A4884D67096C15u},
    {"sphere.dae", true, 0x3D6C9319A9593564u, 0x6391A8D1AD5A92E7u, 0x65A4884D67096C15u},
    {"sphere_triangulate.dae", true, 0x3D6C9319A9593564u, 0x6391A8D1AD5A92E7u, 0x65A4884D67096C15u},
    {"teapot_instancenodes.DAE", true, 0x676D14B0717C3CC7u, 0x096829D6AE0C4256u, 0x65A4884D67096C15u},
    {"teapots.DAE", true, 0x133BC235ACBF4C5Eu, 0x0E4F43B4E50EC967u, 0x65A4884D67096C15u},
    {"tube", true, 0xD4CB7A2D73B0D2D6u, 0x8CFF34EEE98FD5D9u, 0x65A4884D67096C15u},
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
