// The FBX model road pinned byte for byte: the digest of the whole editable figure (figure_digest.h), the
// load's result, and its error text, log and standard output, for every FBX file of assimp-testmodels and
// every fixture of tests/fixtures/fbx.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_digest.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// The assimp-testmodels folder is read from this fixed install path; when it is missing the whole
// test is skipped or failed before any load runs.
const std::string kTestModels = "/usr/share/assimp/models/FBX/";
const std::string kFixtures = std::string(TRV_FIXTURES_DIR) + "/fbx/";

// One expected row per file, looked up by its file string; the table must list the files in the
// same sorted order that ListedFiles returns, or the list comparison in the test fails.
struct Pinned {
  const char* file;  // under assimp-testmodels' FBX folder, or "fixture:" and a name in tests/fixtures/fbx
  // What LoadModel is expected to return; the crash_ fixtures, version_6100 and transparentTest
  // are pinned as failing loads.
  bool loads;
  uint64_t figure;    // FigureDigest after a load into a new figure with default options
  uint64_t messages;  // digest of the error text, the log and standard output of the load
};

// Taken with the read in the loading process and unchanged since it moved into the reader process (the
// crash_ fixtures excepted: they end the process that reads them).
const Pinned kPinned[] = {
    {"animation_with_skeleton.fbx", true, 0x6D624C9961E7A427u, 0x2B613B7C9E7ED81Bu},
    {"box.fbx", true, 0xB560BA7B9685A93Du, 0xDEE8C74D3250A9C8u},
    {"boxWithCompressedCTypeArray.FBX", true, 0x05E20216E4A2E73Au, 0x2428326FA8629C7Du},
    {"boxWithUncompressedCTypeArray.FBX", true, 0x05E20216E4A2E73Au, 0x2428326FA8629C7Du},
    {"box_orphant_embedded_texture.fbx", true, 0x4A9917004CD6AD5Cu, 0x64189C9E407D902Eu},
    {"close_to_identity_transforms.fbx", true, 0x152A0738FE2E3391u, 0x103FB27A28C7C71Fu},
    {"cubes_nonames.fbx", true, 0xD8ABFC55753528AAu, 0x873FA3F2AEAF224Au},
    {"cubes_with_mirroring_and_pivot.fbx", true, 0xE2DB62FD746B10D6u, 0x103FB27A28C7C71Fu},
    {"cubes_with_names.fbx", true, 0x11D3E5288A685632u, 0x6D86927B88E6C4FFu},
    {"cubes_with_outofrange_float.fbx", true, 0xB2F3C9942DCBC5D3u, 0x873FA3F2AEAF224Au},
    {"embedded_ascii/box.FBX", true, 0x9CB5620BB513B936u, 0x60A22FB6C923547Eu},
    {"embedded_ascii/box_embedded_texture_fragmented.fbx", true, 0x4A9917004CD6AD5Cu, 0x64189C9E407D902Eu},
    {"fixture:bad_polygon_index.fbx", true, 0xA90205C2DB8D3F8Bu, 0x4B89EE390679BAFBu},
    {"fixture:crash_deep_nesting.fbx", false, 0xDA251DFAE077902Du, 0xB84AFCBC7927BAB7u},
    {"fixture:crash_double_free.fbx", false, 0xDA251DFAE077902Du, 0xB84AFCBC7927BAB7u},
    {"fixture:crash_parent_cycle.fbx", false, 0xDA251DFAE077902Du, 0xB84AFCBC7927BAB7u},
    {"fixture:crash_self_parent.fbx", false, 0xDA251DFAE077902Du, 0xB84AFCBC7927BAB7u},
    {"fixture:empty_scene.fbx", true, 0xDA251DFAE077902Du, 0x2E88CEAC9CAE18BFu},
    {"fixture:joints_chain.fbx", true, 0xB679E35933FF7166u, 0x9A2AB58CE01CA852u},
    {"fixture:joints_inherit_type.fbx", true, 0x4E12B3B68ACC410Au, 0x2D7E44C9B6A3A1D4u},
    {"fixture:joints_only.fbx", true, 0xAFE54B59E9097E2Bu, 0x0020F1D88EFEF943u},
    {"fixture:joints_rotation.fbx", true, 0x63E1F22590452B19u, 0xAE61363A5B741C04u},
    {"fixture:joints_rotation_order.fbx", true, 0x5386FC4F4D689281u, 0x15E32F881C709953u},
    {"fixture:joints_under_camera.fbx", true, 0xB5CB7B989D139DEFu, 0xE9C2015DD60EDF2Cu},
    {"fixture:material_diffuse_factor.fbx", true, 0xEAAD549E7B554A23u, 0xC9F1745684D01D90u},
    {"fixture:material_lambert.fbx", true, 0x22595AB6F9F0BE87u, 0xC9F1745684D01D90u},
    {"fixture:material_opacity_half.fbx", true, 0x3779E434670C7028u, 0xC9F1745684D01D90u},
    {"fixture:material_opacity_near_one.fbx", true, 0x0158874CABF013CFu, 0x012A71B1553FEEA5u},
    {"fixture:material_phong.fbx", true, 0x106160CB2E53EB72u, 0xC9F1745684D01D90u},
    {"fixture:material_shared.fbx", true, 0xC2B63EEE8C22B4D7u, 0x68E632D1DA71A313u},
    {"fixture:material_texture.fbx", true, 0x00E0B175B9660461u, 0xC9F1745684D01D90u},
    {"fixture:material_transparent_color.fbx", true, 0x71217055E94EF338u, 0xC9F1745684D01D90u},
    {"fixture:mesh_concave.fbx", true, 0xC759457E5747BD4Bu, 0xAE804E4D060CA6B6u},
    {"fixture:mesh_geometric_transform.fbx", true, 0xD78B1237C0FA5807u, 0x5CCA8363C97ECFF9u},
    {"fixture:mesh_material_by_polygon.fbx", true, 0x266537F8E1E34006u, 0x4FBB9C7D4B05C4F8u},
    {"fixture:mesh_mirrored.fbx", true, 0xB4C1754F1272131Fu, 0xA14040EA22BB2BC4u},
    {"fixture:mesh_no_material.fbx", true, 0xCE478612B1863CC4u, 0xF22705DA81CE037Eu},
    {"fixture:mesh_no_triangle.fbx", true, 0x9C9EE175A0FF2105u, 0x221293B830AD1FCEu},
    {"fixture:mesh_normals_by_control_point.fbx", true, 0xF6E8F8E4C2EB86C3u, 0xA7A14F26DC8895F1u},
    {"fixture:mesh_normals_by_polygon.fbx", true, 0xBE749EDAFE72BC94u, 0xBA70341AD1B9E9BFu},
    {"fixture:mesh_polygon_ends_early.fbx", true, 0xAF430C8B3260B5B8u, 0x96FFD6F30F29FBB0u},
    {"fixture:mesh_quad.fbx", true, 0x6E0E2A22DCB959B2u, 0x141D2BC402A3B817u},
    {"fixture:mesh_rigid_under_joint.fbx", true, 0xF5F3A8DB83D0A8DFu, 0x2CB4A04C3930E3A8u},
    {"fixture:mesh_seam.fbx", true, 0x8C9477F0ADC40A9Bu, 0x3DA1EAC980AE6C9Cu},
    {"fixture:mesh_shared_edge.fbx", true, 0x4FB6F62879674457u, 0x3DA1EAC980AE6C9Cu},
    {"fixture:mesh_skin_split.fbx", true, 0xEAE9D0DB883F1AECu, 0x296123506D255D44u},
    {"fixture:mesh_skin_weights.fbx", true, 0x031B056D63D32A0Cu, 0x13650453408D857Du},
    {"fixture:mesh_tangents_only.fbx", true, 0x715E5ED193EDFB4Au, 0x3A2646EFCE5B81E0u},
    {"fixture:mesh_uv_apart.fbx", true, 0xCF072E8E4FA2CA3Fu, 0x3DA1EAC980AE6C9Cu},
    {"fixture:mesh_uv_near.fbx", true, 0x374529A7A6A4B697u, 0x3DA1EAC980AE6C9Cu},
    {"fixture:mesh_uv_sets.fbx", true, 0x547675083089940Du, 0x16B15A2712ADC8E6u},
    {"fixture:names_empty_and_repeated.fbx", true, 0x6432C0E6AECE2C3Fu, 0x938A30CA3106A9E3u},
    {"fixture:skin_bind_disagree.fbx", true, 0xD976589B10BF3719u, 0x35D46EDBC59F4458u},
    {"fixture:skin_bind_offset.fbx", true, 0xEB66D0E926AC0154u, 0x2A0044CAEED06D15u},
    {"fixture:skin_five_clusters.fbx", true, 0x95DDF3ED6D9E55DFu, 0x390442B2BF9650D0u},
    {"fixture:skin_two_objects.fbx", true, 0x059BCA9471EB2F86u, 0xA010DE7F0F9F3A0Fu},
    {"fixture:skin_unweighted_corner.fbx", true, 0x81C9932EB2F2F8B9u, 0x030A1F6DB7FA280Eu},
    {"fixture:version_6100.fbx", false, 0xDA251DFAE077902Du, 0xB66399A0FBBE4773u},
    {"global_settings.fbx", true, 0x21B41877B3C39B5Eu, 0xE329437A43EB9997u},
    {"huesitos.fbx", true, 0x1181F69D57B22244u, 0xE5E52967CF2ED070u},
    {"maxPbrMaterial_metalRough.fbx", true, 0x88D59F086F0D77B9u, 0xC53FEE6F4B18FA6Fu},
    {"maxPbrMaterial_specGloss.fbx", true, 0x16802C1BB266C52Cu, 0xC53FEE6F4B18FA6Fu},
    {"phong_cube.fbx", true, 0x635CCDC15F4ACAF6u, 0xFA372E66DC0AAE7Au},
    {"spider.fbx", true, 0x7AABB1D875AD845Fu, 0x9B53C97565A83410u},
    {"transparentTest.fbx", false, 0xDA251DFAE077902Du, 0xD26B6118B1C617CFu},
};

// The raw result of one load; messages stays plain text here and is only digested by the test, so
// a failure can print the text itself.
struct Outcome {
  bool loads = false;
  uint64_t figure = 0;
  std::string messages;
};

// Loads into a fresh figure each call, so no earlier load's meshes reach the digest; the error
// text, log and standard output are joined with newlines in that order.
Outcome LoadModel(const std::string& path) {
  Outcome outcome;
  auto figure = testing::NewFigure();
  std::string error;
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  outcome.loads = tarviSceneLoader().LoadModel(path.c_str(), figure.get(), &error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  outcome.figure = testing::FigureDigest(*figure);
  outcome.messages = error + "\n" + log.text() + "\n" + out;
  // Every copy of the path becomes "<path>", so the messages digest does not depend on where the
  // fixtures or test models are installed; the search restarts from the front after each
  // replacement.
  for (size_t at; (at = outcome.messages.find(path)) != std::string::npos;)
    outcome.messages.replace(at, path.size(), "<path>");
  // The signal that ends the reader on a crash_ fixture is the sanitizer's abort in the sanitizer tree:
  // the digest leaves its number out (the crash files' own test checks it).
  const std::string stopped = "stopped on this file (signal ";
  // The erase starts at the space that ends "(signal " and stops before ')': "(signal 11)" and
  // "(signal 6)" both become "(signal)", so sanitized and plain builds give one digest.
  for (size_t at = outcome.messages.find(stopped); at != std::string::npos;
       at = outcome.messages.find(stopped, at + 1))
    outcome.messages.erase(at + stopped.size() - 1,
                           outcome.messages.find(')', at) - (at + stopped.size() - 1));
  // The figure digest was taken above, while the figure was still alive; the outcome holds only
  // values and text.
  return outcome;
}

// Lists every file the test must cover: test models recursively with a case-blind extension, named
// by their path relative to the folder, and fixtures only at the top level with exactly ".fbx".
std::vector<std::string> ListedFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestModels)) {
    std::string extension = entry.path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    if (extension == ".fbx") files.push_back(std::filesystem::relative(entry.path(), kTestModels).string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures))
    if (entry.path().extension() == ".fbx") files.push_back("fixture:" + entry.path().filename().string());
  // Sorted as plain byte strings: for example "box.fbx" comes before
  // "boxWithCompressedCTypeArray.FBX" because '.' is below 'W', and "embedded_ascii/..." before
  // "fixture:..." because 'e' is below 'f'.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FbxLoadDigest, EveryFigureKeepsItsBytes) {
  if (!std::filesystem::is_directory(kTestModels)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  // Both are created before any load, as for the module's start-up, since the materials' shaders
  // build through the resource manager.
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  std::vector<std::string> listed;
  for (const Pinned& pinned : kPinned) listed.push_back(pinned.file);
  const std::vector<std::string> files = ListedFiles();
  // A file without a row, a row without a file, or a row out of order all fail here, yet the loop
  // below still checks each listed file.
  EXPECT_EQ(files, listed) << "every FBX file and fixture has a pinned row";
  // Collects this build's rows in the table's own format, printed at the end if anything failed.
  std::string table;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // rfind at position 0 tests the "fixture:" prefix, and substr(8) drops its eight characters to
    // leave the fixture's file name.
    const std::string path = file.rfind("fixture:", 0) == 0 ? kFixtures + file.substr(8) : kTestModels + file;
    {
      // A first load builds the shaders of the file's materials: the pinned load finds them built
      // whichever tests ran before.
      testing::ExportOptions options;
      // The warm-up load's outcome is thrown away; only the second load is compared.
      LoadModel(path);
    }
    Outcome outcome;
    {
      // The pinned load gets its own ExportOptions scope, like the warm-up, so both loads run
      // under the same options.
      testing::ExportOptions options;
      outcome = LoadModel(path);
    }
    // The messages are compared as one 64-bit digest of the text rather than as the text itself.
    testing::Digest messages;
    messages.text(outcome.messages);
    // The row is found by name, not by position, so a file missing from or out of order in the
    // table does not shift the other files' checks.
    const auto pinned = std::find_if(std::begin(kPinned), std::end(kPinned),
                                     [&](const Pinned& row) { return file == row.file; });
    // A file with no row only fails this check; its row is still added to the printed table.
    EXPECT_NE(pinned, std::end(kPinned));
    if (pinned != std::end(kPinned)) {
      EXPECT_EQ(outcome.loads, pinned->loads);
      EXPECT_EQ(outcome.figure, pinned->figure);
      EXPECT_EQ(messages.result(), pinned->messages) << outcome.messages;
    }
    // A name long enough to overflow the 200 bytes is cut short by snprintf; the hex values are
    // padded to 16 upper-case digits as in the table.
    char row[200];
    std::snprintf(row, sizeof row, "    {\"%s\", %s, 0x%016" PRIX64 "u, 0x%016" PRIX64 "u},\n", file.c_str(),
                  outcome.loads ? "true" : "false", outcome.figure, messages.result());
    table += row;
  }
  // HasFailure covers every failed check of this test, the list comparison included, so any
  // mismatch prints the full table of rows this build produced.
  if (HasFailure()) std::printf("Rows of this build:\n%s", table.c_str());
}

}  // namespace
}  // namespace tarvi
