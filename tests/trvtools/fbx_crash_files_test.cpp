// FBX files on which Assimp's own read ends the process running it (a node that is its own parent, two
// nodes parenting each other, a tree 10,000 deep, a damaged text file that makes the reader free a block
// twice): each, loaded into a figure that already holds a model, fails with the reader's reason, leaves
// the figure as it was, and the next load in the same process succeeds.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/figure_digest.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

std::string Fixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/fbx/" + name;
}

struct CrashFile {
  const char* name;
  int signal;  // what ends the reader on it
};

// Under AddressSanitizer the reader's faults end in the sanitizer's report, then abort (the tests run
// with abort_on_error=1): signal 6 for every file.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(FbxCrashFiles, EachFailsItsLoadAndTheNextLoadWorks) {
  tarviResourceManager::Create();
  tarviRenderContext::CreateInstance(nullptr);
  tarviFigureExportConfigManager::Instance().Reset();
  const CrashFile kFiles[] = {
      {"crash_self_parent.fbx", 11},
      {"crash_parent_cycle.fbx", 11},
      {"crash_deep_nesting.fbx", 11},
      {"crash_double_free.fbx", 6},
  };
  auto figure = testing::NewFigure();
  ASSERT_TRUE(tarviSceneLoader().LoadModel(Fixture("mesh_quad.fbx").c_str(), figure.get()));
  for (const CrashFile& file : kFiles) {
    SCOPED_TRACE(file.name);
    const std::string path = Fixture(file.name);
    const uint64_t before = testing::FigureDigest(*figure);
    std::string error;
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(tarviSceneLoader().LoadModel(path.c_str(), figure.get(), &error));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string reason =
        "the FBX reader stopped on this file (signal " + std::to_string(kSanitized ? 6 : file.signal) + ")";
    EXPECT_EQ(error, path + ": " + reason);
    EXPECT_EQ(testing::FigureDigest(*figure), before);
    // The report says the read failed, with the same reason; no scene, so the root's name alone.
    EXPECT_NE(printed.find("Call to FbxImporter::Initialize() failed.\nError returned: " + reason + "\n\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Program Success!"), std::string::npos);
    EXPECT_EQ(printed.substr(printed.size() - 9), "RootNode\n");

    // The next load in this process reads and adds a model.
    auto next = testing::NewFigure();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(tarviSceneLoader().LoadModel(Fixture("skin_five_clusters.fbx").c_str(), next.get()));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Program Success!"), std::string::npos);
    EXPECT_FALSE(next->meshes.empty());
  }
}

}  // namespace
}  // namespace tarvi
